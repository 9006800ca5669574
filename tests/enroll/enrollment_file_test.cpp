/*
 * Tests read_enrollment_token_file on one kind of path per case, each made in a fresh temporary
 * directory. A regular file is read with surrounding blanks dropped, and a file of exactly the cap
 * is accepted. A missing file, one byte over the cap, a symbolic link, a FIFO and a directory are
 * each refused with their own IoKind. Each read runs on another thread, so a read that blocks on a
 * FIFO fails the case instead of hanging the test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "enroll/enrollment_calls.hpp"
#include "support/subprocess.hpp"

namespace mrvn::enroll {
namespace {

namespace fs = std::filesystem;

// make builds whatever should sit at the path at, given the directory. kind is checked only for
// refusals. says is part of the refusal text, or for an accepted read the expected token, where an
// empty value means the token's length is checked instead.
struct FileCase {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& at)> make;
  bool ok;
  IoKind kind;     // when refused
  const char* says;  // part of the refusal's text, or the token read
};

TEST(EnrollmentTokenFile, ReadsOnlyASmallRegularFileWithoutFollowingLinksOrBlocking) {
  const std::string big(kMaxEnrollmentTokenFileBytes + 1, 'a');
  const FileCase cases[] = {
      {"regular", [](const fs::path&, const fs::path& at) { testing::write_text(at.string(), "  tok-1\n"); }, true,
       IoKind::Other, "tok-1"},
      {"at the cap",
       [](const fs::path&, const fs::path& at) {
         testing::write_text(at.string(), std::string(kMaxEnrollmentTokenFileBytes, 'b'));
       },
       true, IoKind::Other, ""},
      {"missing", [](const fs::path&, const fs::path&) {}, false, IoKind::NotFound, ""},
      {"oversized", [&big](const fs::path&, const fs::path& at) { testing::write_text(at.string(), big); }, false,
       IoKind::InvalidData, "at most 65536 bytes"},
      {"link to a token",
       [](const fs::path& dir, const fs::path& at) {
         // The link points at a readable token file, so the refusal comes from the link itself and
         // not from what it names.
         testing::write_text((dir / "real").string(), "tok-2");
         fs::create_symlink(dir / "real", at);
       },
       false, IoKind::InvalidInput, "symbolic link"},
      {"fifo", [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false,
       IoKind::InvalidInput, "regular file"},
      {"directory", [](const fs::path&, const fs::path& at) { fs::create_directory(at); }, false, IoKind::Other,
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path at = dir.path() / "token";
    c.make(dir.path(), at);
    // A FIFO with no writer must not hang the read: bounded by a future.
    // A read that blocks is released by a writer that comes and goes (the
    // future's end would wait for it for ever), then fails the case.
    auto reading = std::async(std::launch::async, [&at] { return read_enrollment_token_file(at); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // O_NONBLOCK keeps this open from waiting for a reader. Opening releases a reader blocked on
      // the FIFO, and closing at once gives that reader end of file.
      const int writer = ::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      reading.wait();
      ADD_FAILURE() << "reading the token file blocked";
      continue;
    }
    const auto got = reading.get();
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      if (*c.says != '\0') EXPECT_EQ(*got, c.says);
      else EXPECT_EQ(got->size(), kMaxEnrollmentTokenFileBytes);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(c.says), std::string::npos) << got.error().to_string();
  }
}

}  // namespace
}  // namespace mrvn::enroll
