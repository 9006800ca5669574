/*
 * Checks that the update public key lives in a 64-byte .mrvn_update_pubkey section that objcopy
 * can extract and overwrite after the build. The probe program prints what it reads, so stamping a
 * copy and running it shows how the key text is trimmed. The worker executable is checked to carry
 * the same section and to stay runnable once stamped.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "minisign_tool.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace fs = std::filesystem;

// Runs a command, records a failure on a nonzero exit, and returns its standard output.
std::string run(const std::vector<std::string>& argv) {
  testing::ProcessSpec spec;
  spec.argv = argv;
  const auto result = testing::run_process(spec);
  EXPECT_EQ(result.exit_code, 0) << argv.front() << ": " << result.err;
  return result.out;
}

std::string section_of(const testing::TempDir& dir, const std::string& program) {
  const std::string out = dir.file("section.bin");
  // Dumps just the raw bytes of the key section into a file and returns them.
  run({build_paths::objcopy_command, "-O", "binary", "--only-section=.mrvn_update_pubkey", program, out});
  return testing::read_text(out);
}

// A copy of `program` with `content` (NUL-padded to 64 bytes) stamped into
// its key section, as a release pipeline does it.
std::string stamped_copy(const testing::TempDir& dir, const std::string& program, const std::string& name,
                         std::string content) {
  const std::string copy = dir.file(name);
  fs::copy_file(program, copy);
  content.resize(64, '\0');
  testing::write_text(dir.file(name + ".key"), content);
  run({build_paths::objcopy_command, "--update-section", ".mrvn_update_pubkey=" + dir.file(name + ".key"), copy});
  return copy;
}

TEST(EmbeddedUpdateKey, ReadsTheKeyStampedIntoTheExecutable) {
  testing::TempDir dir;
  // As built: what the configured key left in the section.
  const std::string built = section_of(dir, build_paths::pubkey_probe);
  ASSERT_EQ(built.size(), 64u);
  // The key configured at build time is the text before the first NUL. With none configured the
  // text is empty, and the probe prints "none".
  const std::string configured = built.substr(0, built.find('\0'));
  EXPECT_EQ(run({build_paths::pubkey_probe}), (configured.empty() ? "none" : configured) + "\n");

  const test::MinisignKeys keys;
  struct Case {
    const char* name;
    std::string stamp;
    std::string printed;
  };
  // Surrounding spaces and line ends are trimmed, and text that trims to nothing counts as no key.
  const Case cases[] = {
      {"key", keys.public_key(), keys.public_key()},
      {"padded", "  " + keys.public_key() + "\n", keys.public_key()},
      {"blank", "   \n", "none"},
      {"empty", "", "none"},
  };
  for (const Case& c : cases) {
    const std::string copy = stamped_copy(dir, build_paths::pubkey_probe, c.name, c.stamp);
    EXPECT_EQ(run({copy}), c.printed + "\n") << c.name;
  }
}

TEST(EmbeddedUpdateKey, TheWorkerCarriesTheSectionToStamp) {
  testing::TempDir dir;
  // The worker as built must carry the section at the same 64-byte size.
  ASSERT_EQ(section_of(dir, build_paths::worker_bin).size(), 64u);
  const test::MinisignKeys keys;
  const std::string copy = stamped_copy(dir, build_paths::worker_bin, "worker", keys.public_key());
  std::string expected = keys.public_key();
  expected.resize(64, '\0');
  EXPECT_EQ(section_of(dir, copy), expected);
  // The stamped worker must still start and print its version.
  EXPECT_FALSE(run({copy, "--version"}).empty());
}

}  // namespace
}  // namespace mrvn::handover
