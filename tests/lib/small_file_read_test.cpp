/*
 * Exercises read_small_regular_file and its descriptor-relative form in a temp directory. Plain
 * files within the byte limit must be read, including a file exactly at the limit and an empty
 * file at limit zero. Planted FIFOs, links, devices, directories and oversized files must each
 * fail promptly with a specific error, checked either by raw errno or by IoKind.
 */
#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/subprocess.hpp"

namespace mrvn::files {
namespace {

namespace fs = std::filesystem;

using mrvn::testing::TempDir;

TEST(ReadSmallRegularFile, ReadsAPlainFileWithinItsLimit) {
  TempDir dir;
  mrvn::testing::write_text((dir.path() / "f").string(), "0123456789");
  // The limit is inclusive: ten bytes at limit 10 are read, while the eleven-byte "big" file fails
  // at the same limit.
  EXPECT_EQ(*read_small_regular_file(dir.path() / "f", 10), "0123456789");
  EXPECT_EQ(*read_small_regular_file(dir.path() / "f", 64), "0123456789");
  mrvn::testing::write_text((dir.path() / "empty").string(), "");
  EXPECT_EQ(*read_small_regular_file(dir.path() / "empty", 0), "");
}

// Planted things at a fixed name: none blocks, none is followed, none is
// read without bound.
TEST(ReadSmallRegularFile, RefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  TempDir dir;
  mrvn::testing::write_text((dir.path() / "target").string(), "secret");
  // A FIFO with no writer would block an ordinary open for reading; the case below expects an
  // immediate InvalidInput instead.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  mrvn::testing::write_text((dir.path() / "big").string(), std::string(11, 'x'));

  struct Case {
    const char* name;
    const char* path;  // absolute when it begins with "/"
    int os_error;      // 0: a worker-made error of `kind`
    IoKind kind;
  };
  const Case cases[] = {
      {"a FIFO (no writer) fails at once", "fifo", 0, IoKind::InvalidInput},
      {"a link to a file is not followed", "link", ELOOP, IoKind::Other},
      {"a link to /dev/zero is not followed", "zero", ELOOP, IoKind::Other},
      {"a device is not a regular file", "/dev/zero", 0, IoKind::InvalidInput},
      {"a directory is not a regular file", ".", 0, IoKind::InvalidInput},
      {"a file over the limit", "big", 0, IoKind::InvalidData},
      {"a missing file", "missing", ENOENT, IoKind::NotFound},
  };
  for (const auto& c : cases) {
    // Relative case paths are joined to the temp directory; "." therefore names the directory
    // itself.
    const fs::path path = c.path[0] == '/' ? fs::path(c.path) : dir.path() / c.path;
    auto r = read_small_regular_file(path, 10);
    ASSERT_FALSE(r.has_value()) << c.name;
    // By default a link is refused with ELOOP, the errno of opening without following; the other
    // refusals are built by the reader and compared by kind.
    if (c.os_error != 0) {
      EXPECT_EQ(r.error().raw_os_error(), c.os_error) << c.name;
    } else {
      EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    }
  }
  // The size error names the limit that was exceeded.
  EXPECT_EQ(read_small_regular_file(dir.path() / "big", 10).error().to_string(), "file larger than 10 bytes");

  // Asked to follow links: a link's target is read under the same rules.
  EXPECT_EQ(read_small_regular_file(dir.path() / "link", 10, FollowLinks::Yes).value_or(""), "secret");
  // Followed, a link to a device still fails as not regular, and a link to an oversized file still
  // fails the limit.
  EXPECT_EQ(read_small_regular_file(dir.path() / "zero", 10, FollowLinks::Yes).error().kind(), IoKind::InvalidInput);
  fs::create_symlink(dir.path() / "big", dir.path() / "big-link");
  EXPECT_EQ(read_small_regular_file(dir.path() / "big-link", 10, FollowLinks::Yes).error().kind(),
            IoKind::InvalidData);
}

TEST(ReadSmallRegularFile, ReadsRelativeToADirectoryDescriptor) {
  TempDir dir;
  mrvn::testing::write_text((dir.path() / "f").string(), "abc");
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name is taken relative to fd; the same three-byte file at limit 2 fails.
  EXPECT_EQ(*read_small_regular_file_at(fd, "f", 3), "abc");
  EXPECT_FALSE(read_small_regular_file_at(fd, "f", 2).has_value());
  ::close(fd);
}

}  // namespace
}  // namespace mrvn::files
