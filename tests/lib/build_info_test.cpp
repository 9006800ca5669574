/*
 * Tests the build information compiled into the binary and the script that produces it.
 * get_build_info returns the compiled values plus a SHA-256 of the executable. That hash is cached
 * only after a hash succeeds, and a caller that arrives while hash_executable_ahead is still
 * reading waits for its result. set_executable_path_for_test points the hash at a temporary file
 * and must be reset after each test. Other tests pin the compact JSON member order, the
 * ReleaseBaseSlot holding an announced value, and the build script run through cmake against
 * temporary git trees, which rewrites its output only when the build identity changes.
 */
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"
#include "lib/build_info.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/files.hpp"

namespace mrvn {
namespace {

namespace fs = std::filesystem;

using mrvn::testing::TempDir;

// Runs a shell command and returns everything it wrote to standard output. If popen fails the
// result is empty, and the exit status is ignored.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Wraps a string in single quotes for the shell, writing each inner quote as '\''. For example,
// it'x becomes 'it'\''x'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The values compiled into this test binary.
BuildInfo current() {
  auto info = get_build_info();
  // A failure is reported, but the test goes on with a default-constructed BuildInfo.
  if (!info) ADD_FAILURE() << info.error().to_string();
  return info.value_or(BuildInfo{});
}

TEST(BuildInfo, CompiledValuesHaveTheirFormsAndAgree) {
  const auto info = current();
  // 55 is 14 timestamp digits, a dash and the 40 hex digits of the commit. 20 is the length of a
  // UTC time written as YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(info.buildId.size(), 55u);
  EXPECT_EQ(info.builtAt.size(), 20u);
  EXPECT_TRUE(std::regex_match(info.buildId, std::regex("[0-9]{14}-[0-9a-f]{40}"))) << info.buildId;
  EXPECT_TRUE(std::regex_match(info.builtAt,
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << info.builtAt;
  EXPECT_TRUE(std::regex_match(info.commit, std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(info.protocolRevision, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(info.artifactSha256, std::regex("[0-9a-f]{64}")));

  // buildId = the digits of builtAt, "-", the commit.
  std::string digits;
  for (char c : info.builtAt) {
    if (c >= '0' && c <= '9') digits += c;
  }
  EXPECT_EQ(info.buildId, digits + "-" + info.commit);

  EXPECT_EQ(info.buildProfile.to_string(), MRVN_EXPECTED_PROFILE);
  EXPECT_EQ(build_id(), info.buildId);
  EXPECT_EQ(info.protocolRevision, MRVN_EXPECTED_PROTOCOL_REVISION);
}

TEST(BuildInfo, ArtifactHashIsTheSha256OfTheExecutableAndStaysCached) {
  // /proc/self/exe resolves to the running test binary. Its hash is compared with the first 64
  // characters that sha256sum prints.
  const auto exe = fs::read_symlink("/proc/self/exe");
  const auto line = run("sha256sum " + shell_quote(exe.string()));
  ASSERT_GE(line.size(), 64u) << line;
  const auto first = current();
  EXPECT_EQ(first.artifactSha256, line.substr(0, 64));
  // A second call must return an equal value, served from the cache.
  EXPECT_EQ(current(), first);
}

class ArtifactPathTest : public ::testing::Test {
 protected:
  // Resetting the path keeps the override from reaching other tests, which would otherwise hash a
  // temporary file.
  void TearDown() override { set_executable_path_for_test(std::nullopt); }
  TempDir dir_;
};

TEST_F(ArtifactPathTest, FailureCachesNothingAndSuccessIsKept) {
  const auto exe = dir_.path() / "worker";
  set_executable_path_for_test(exe);

  // The file does not exist yet, so hashing fails with an io error carrying the system's error
  // text and number.
  auto missing = get_build_info();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "io: No such file or directory (os error 2)");

  // A later call tries again.
  ASSERT_TRUE(files::write_private_file_atomically(exe, "abc").has_value());
  auto info = get_build_info();
  ASSERT_TRUE(info.has_value());
  // The expected value is the SHA-256 of the three bytes just written.
  EXPECT_EQ(info->artifactSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The file as it was at the first successful call, also after a replacement.
  ASSERT_TRUE(files::write_private_file_atomically(exe, "replaced").has_value());
  EXPECT_EQ(get_build_info()->artifactSha256, info->artifactSha256);
  std::filesystem::remove(exe);
  // Even removing the file leaves the cached hash in place.
  EXPECT_EQ(get_build_info()->artifactSha256, info->artifactSha256);
}

TEST_F(ArtifactPathTest, HashesFilesLongerThanOneReadBlock) {
  const auto exe = dir_.path() / "worker";
  std::string content;
  // Writes 200000 bytes of a repeating pattern, each byte being i * 7 truncated to a char. The
  // hash must combine several reads to match sha256sum.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
  ASSERT_TRUE(files::write_private_file_atomically(exe, content).has_value());
  set_executable_path_for_test(exe);
  auto info = get_build_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->artifactSha256, run("sha256sum " + shell_quote(exe.string())).substr(0, 64));
}

// The hash taken ahead (the daemon's start) and a call that comes while it
// runs: the call waits for that hash instead of reading the file again. The
// "executable" is a FIFO with a single writer, so a second reading would
// never end.
TEST_F(ArtifactPathTest, ACallDuringTheHashAheadWaitsForItsValue) {
  const auto fifo = dir_.path() / "worker";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  set_executable_path_for_test(fifo);
  // hash_executable_ahead runs on its own thread and blocks opening the FIFO until the writer
  // below opens it.
  std::jthread ahead(hash_executable_ahead);
  // get_build_info is started concurrently. To pass, it must wait for the ahead hash rather than
  // open the FIFO itself.
  auto called = std::async(std::launch::async, [] { return get_build_info(); });
  {
    // Opening blocks until the hashing thread opens the FIFO for reading.
    std::ofstream writer(fifo);
    // The pause lets the concurrent call start while the hash is still in progress, before any
    // data arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writer << "abc";
  }
  // Leaving the block closed the writer, which gives the hashing reader end of input. The
  // concurrent call then has 20 seconds to finish.
  const bool done = called.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!done) {
    // Let a second reader end, so that the test can report.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(done) << "the call read the file again";
  auto info = called.get();
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(info->artifactSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After the ahead thread is joined, a fresh call still returns the same cached hash.
  ahead.join();
  EXPECT_EQ(get_build_info()->artifactSha256, info->artifactSha256);
}

// Builds a BuildInfo with fixed text fields; only the profile and the dirty flag vary between
// cases.
BuildInfo sample(BuildProfile profile, bool dirty) {
  return BuildInfo{
      .buildId = "20240102030405-0123456789abcdef0123456789abcdef01234567",
      .buildProfile = profile,
      .builtAt = "2024-01-02T03:04:05Z",
      .commit = "0123456789abcdef0123456789abcdef01234567",
      .dirty = dirty,
      .artifactSha256 = std::string(64, 'a'),
      .protocolRevision = std::string(64, 'b'),
  };
}

TEST(BuildInfoJson, CompactTextInMemberOrder) {
  struct Case {
    std::string_view name;
    BuildInfo info;
    std::string expected;
  };
  const std::string a64(64, 'a'), b64(64, 'b');
  const std::vector<Case> cases = {
      {"release, clean", sample(BuildProfile::Release, false),
       R"({"buildId":"20240102030405-0123456789abcdef0123456789abcdef01234567","buildProfile":"release",)"
       R"("builtAt":"2024-01-02T03:04:05Z","commit":"0123456789abcdef0123456789abcdef01234567",)"
       R"("dirty":false,"artifactSha256":")" + a64 + R"(","protocolRevision":")" + b64 + R"("})"},
      {"debug, dirty", sample(BuildProfile::Debug, true),
       R"({"buildId":"20240102030405-0123456789abcdef0123456789abcdef01234567","buildProfile":"debug",)"
       R"("builtAt":"2024-01-02T03:04:05Z","commit":"0123456789abcdef0123456789abcdef01234567",)"
       R"("dirty":true,"artifactSha256":")" + a64 + R"(","protocolRevision":")" + b64 + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both writers must give the same compact text, with members in the fixed order. It is not
    // alphabetical, which would put artifactSha256 first.
    EXPECT_EQ(write_build_info_json(c.info), c.expected);
    EXPECT_EQ(serialize_build_info(c.info).dump(), c.expected);
  }
  // The running build serialises the same way, with a boolean dirty flag.
  const auto j = serialize_build_info(current());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                            "artifactSha256", "protocolRevision"}));
  EXPECT_TRUE(j["dirty"].is_boolean());
}

TEST(ReleaseBaseSlot, HoldsTheLastAnnouncedValue) {
  // A new slot holds nothing. Each set replaces the previous value, and an empty string or nullopt
  // clears it.
  ReleaseBaseSlot slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set("https://releases.example/worker");
  EXPECT_EQ(slot.get(), "https://releases.example/worker");
  slot.set("");
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set("https://a.example");
  slot.set(std::nullopt);
  EXPECT_EQ(slot.get(), std::nullopt);

  slot.set("https://b.example");
  // Once poisoned, get returns nullopt and later sets have no visible effect.
  slot.poison_for_test();
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set("https://c.example");
  EXPECT_EQ(slot.get(), std::nullopt);

  // Every call returns a reference to the same slot object.
  EXPECT_EQ(&get_controller_release_base(), &get_controller_release_base());
}

// The build-time script that fixes commit, dirty flag and build time.
class BuildStampScriptTest : public ::testing::Test {
 protected:
  struct Values {
    // Values captured as text from the generated file; a constant that is not found reads as "?".
    std::string build_id, built_at, commit, dirty, release;
  };

  // Runs the script for the source tree `src`; empty `git` means no git.
  void stamp(const fs::path& src, const std::string& git, const std::string& profile = "release") {
    // Runs the script in cmake's script mode (-P). It passes the source tree, the output file, the
    // git executable, the profile and a protocol revision of 64 'c' characters. Standard error is
    // merged so that script failures appear in the assertion message.
    const auto cmd = std::string(mrvn::build_paths::cmake_command) + " -DSOURCE_DIR=" + shell_quote(src.string()) +
                     " -DOUTPUT=" + shell_quote(out_.string()) + " -DGIT_EXECUTABLE=" + git +
                     " -DPROFILE=" + profile + " -DPROTOCOL_REVISION=" + std::string(64, 'c') +
                     " -P " + shell_quote(mrvn::build_paths::build_info_script) + " 2>&1";
    const auto output = run(cmd);
    // Only the existence of the output file is checked, not the exit status of cmake.
    ASSERT_TRUE(fs::exists(out_)) << output;
  }

  Values values() {
    const auto text = files::read_file(out_).value_or("");
    auto grab = [&](const std::string& name) {
      std::smatch m;
      // The pattern allows an optional [] after the name and optional quotes, and captures up to a
      // quote or a semicolon. For example, kCommit[] = "abc"; gives abc, and kDirty = true; gives
      // true.
      std::regex re(name + R"re((?:\[\])? = "?([^";]*)"?;)re");
      return std::regex_search(text, m, re) ? m[1].str() : std::string("?");
    };
    return {grab("kBuildId"), grab("kBuiltAt"), grab("kCommit"), grab("kDirty"), grab("kRelease")};
  }

  void git(const fs::path& repo, const std::string& args) {
    // The name, email and signing settings are passed with each command so that commits succeed
    // without any user git configuration. All output is discarded.
    run("git -C " + shell_quote(repo.string()) +
        " -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false " + args +
        " >/dev/null 2>&1");
  }

  TempDir dir_;
  fs::path out_ = dir_.path() / "out" / "build_info_values.cpp";
};

TEST_F(BuildStampScriptTest, FixesCommitAndDirtyFlagFromTheSourceTree) {
  const std::string zeros(40, '0');
  // The git cases need git on PATH, so the test is skipped without it.
  if (run("command -v git").empty()) GTEST_SKIP() << "git is not installed";
  const auto head = [&](const fs::path& repo) {
    auto s = run("git -C " + shell_quote(repo.string()) + " rev-parse HEAD");
    // rev-parse prints the hash followed by a newline; the first 40 characters drop the newline.
    return s.substr(0, 40);
  };
  fs::create_directories(dir_.path() / "out");

  struct Case {
    std::string_view name;
    std::function<std::string(const fs::path&)> setup;  // returns the expected commit
    std::string git;
    std::string dirty;
  };
  // The cases run from no git executable, to a directory that is not a checkout, to an empty
  // repository, a clean commit and an untracked file. The first three expect a commit of 40 zeros,
  // and only the last expects a dirty tree.
  const std::vector<Case> cases = {
      {"no git", [&](const fs::path&) { return zeros; }, "", "false"},
      {"not a checkout", [&](const fs::path&) { return zeros; }, "git", "false"},
      {"repository without commits",
       [&](const fs::path& r) {
         git(r, "init -q");
         return zeros;
       },
       "git", "false"},
      {"clean checkout",
       [&](const fs::path& r) {
         git(r, "init -q");
         git(r, "commit -q --allow-empty -m one");
         return head(r);
       },
       "git", "false"},
      {"checkout with changes",
       [&](const fs::path& r) {
         git(r, "init -q");
         git(r, "commit -q --allow-empty -m one");
         // An untracked file is enough to mark the tree as changed.
         std::ofstream(r / "new.txt") << "x";
         return head(r);
       },
       "git", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = dir_.path() / "src";
    // Each case starts from an empty source tree and no output, so one case's stamp cannot satisfy
    // the next.
    fs::remove_all(src);
    fs::remove(out_);
    fs::create_directories(src);
    const auto commit = c.setup(src);
    ASSERT_EQ(commit.size(), 40u);
    stamp(src, c.git);
    const auto v = values();
    EXPECT_EQ(v.commit, commit);
    EXPECT_EQ(v.dirty, c.dirty);
    // The profile defaults to release, so the release flag reads true in every case.
    EXPECT_EQ(v.release, "true");
    ASSERT_EQ(v.build_id.size(), 55u);
    // A dash sits at index 14, so the commit starts at index 15.
    EXPECT_EQ(v.build_id.substr(15), commit);
    std::string digits;
    for (char ch : v.built_at) {
      if (ch >= '0' && ch <= '9') digits += ch;
    }
    EXPECT_EQ(v.build_id.substr(0, 14), digits);
  }
}

TEST_F(BuildStampScriptTest, RewritesOnlyWhenTheIdentityChanges) {
  if (run("command -v git").empty()) GTEST_SKIP() << "git is not installed";
  const auto src = dir_.path() / "src";
  fs::create_directories(src);
  fs::create_directories(dir_.path() / "out");
  git(src, "init -q");
  git(src, "commit -q --allow-empty -m one");

  stamp(src, "git");
  const auto first = files::read_file(out_).value();
  // Age the file so that a rewrite would show in its time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(out_, old_time);

  // An unchanged tree gives the same identity, so the script leaves both the file's content and
  // its time as they were.
  stamp(src, "git");
  EXPECT_EQ(files::read_file(out_).value(), first);
  EXPECT_EQ(fs::last_write_time(out_), old_time);

  // The new file flips the dirty flag, which changes the identity and forces a rewrite.
  std::ofstream(src / "new.txt") << "x";
  stamp(src, "git");
  EXPECT_EQ(values().dirty, "true");
  EXPECT_NE(fs::last_write_time(out_), old_time);

  // Switching to the debug profile turns the release flag to false.
  stamp(src, "git", "debug");
  EXPECT_EQ(values().release, "false");
}

}  // namespace
}  // namespace mrvn
