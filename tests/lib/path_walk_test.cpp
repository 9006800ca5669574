/*
 * Tests path walkers that never follow a link unless asked and never leave their base:
 * open_beneath, open_from_root, DirectoryChain and open_levels_beneath. The PathWalk fixture
 * builds a small tree with links at first, middle and last components, plus links that lead out or
 * loop. Each open is reduced to an Outcome (text, a directory or link marker, or a set of accepted
 * errno values) for comparison. open_beneath tables run twice, once through openat2 and once
 * through the forced component walk, and both runs must give the same answers.
 */
#include "support/subprocess.hpp"
#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace mrvn::files {
namespace {

namespace fs = std::filesystem;

using mrvn::testing::TempDir;

// Forces the component walk of `open_beneath` (or not) while it lives; the
// default again after it, however the test ends.
class ForcedBeneathFallback {
 public:
  // The destructor sets the switch to false, not to the value it had before.
  explicit ForcedBeneathFallback(bool force) { force_open_beneath_fallback_for_test(force); }
  ~ForcedBeneathFallback() { force_open_beneath_fallback_for_test(false); }
  // Copying is deleted so that a copy's destructor cannot turn the switch off early.
  ForcedBeneathFallback(const ForcedBeneathFallback&) = delete;
  ForcedBeneathFallback& operator=(const ForcedBeneathFallback&) = delete;
};

// What an open gave: the file's text, "<dir>" for a directory, or errno
// values any of which is right (O_DIRECTORY with O_NOFOLLOW answers a link
// with ENOTDIR on some paths of the kernel, ELOOP on others).
struct Outcome {
  std::string text;
  std::set<int> errors;
};

// Reduces a result to an Outcome: the error, fstat's errno, a directory or link marker, or the
// whole file read with pread from offset 0, where a short read is reported through errno.
Outcome opened(std::expected<UniqueFd, int> fd) {
  if (!fd) return Outcome{{}, {fd.error()}};
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Outcome{{}, {errno}};
  if (S_ISDIR(st.st_mode)) return Outcome{"<dir>", {}};
  // An O_PATH | O_NOFOLLOW open of a link gives a descriptor of the link itself.
  if (S_ISLNK(st.st_mode)) return Outcome{"<link>", {}};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(fd->get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return Outcome{{}, {errno}};
  return Outcome{text, {}};
}

// For failure messages: the text in quotes, or errno followed by each accepted value.
std::string describe(const Outcome& outcome) {
  if (outcome.errors.empty()) return "\"" + outcome.text + "\"";
  std::string out = "errno";
  for (const int e : outcome.errors) out += " " + std::to_string(e);
  return out;
}

// A success must match the text exactly with no error; a failure matches when its single errno is
// one of the accepted values.
bool matches(const Outcome& got, const Outcome& want) {
  if (want.errors.empty()) return got.errors.empty() && got.text == want.text;
  return got.errors.size() == 1 && want.errors.contains(*got.errors.begin());
}

// base/a/b/file, base/blobs/x and links at every place a walk meets one.
class PathWalk : public ::testing::Test {
 protected:
  // Canonical base, so that the walks from / meet no link in the temporary directory's own path.
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "a" / "b");
    mrvn::testing::write_text((base_ / "a" / "b" / "file").string(), "data");
    fs::create_directories(base_ / "blobs");
    mrvn::testing::write_text((base_ / "blobs" / "x").string(), "blob");
    fs::create_directories(base_ / "snapshots" / "rev");
    fs::create_symlink("../../blobs/x", base_ / "snapshots" / "rev" / "f");
    fs::create_directory_symlink("a", base_ / "dir_link");
    fs::create_symlink("b/file", base_ / "a" / "file_link");
    fs::create_directory_symlink("b", base_ / "a" / "b_link");
    fs::create_directory_symlink("/etc", base_ / "abs_link");
    // escape points to the base's parent, outside the tree; loop points at itself.
    fs::create_directory_symlink("..", base_ / "escape");
    fs::create_symlink("loop", base_ / "loop");
  }

  TempDir dir_;
  fs::path base_;
};

struct BeneathCase {
  std::string relative;
  FollowLinks follow;
  int flags;
  Outcome want;
};

// The table is run through openat2 and through the component walk used
// without it: both must answer alike.
TEST_F(PathWalk, OpenBeneathResolvesAlikeWithAndWithoutOpenat2) {
  constexpr auto No = FollowLinks::No;
  constexpr auto Yes = FollowLinks::Yes;
  constexpr int R = O_RDONLY | O_NONBLOCK;
  constexpr int D = O_RDONLY | O_DIRECTORY;
  // Repeated slashes, "." and a ".." that stays inside resolve normally. "..", an absolute path or
  // a link leading out give EXDEV. With No, a link on the way gives ELOOP unless O_PATH |
  // O_NOFOLLOW asks for the final link itself. With Yes, links inside resolve, but O_NOFOLLOW
  // still refuses a final link.
  const std::vector<BeneathCase> cases = {
      {"a/b/file", No, R, {"data", {}}},
      {"a//b///file", No, R, {"data", {}}},
      {"./a/./b/file", No, R, {"data", {}}},
      {"a/b/../b/file", No, R, {"data", {}}},
      {"a/b/", No, D, {"<dir>", {}}},
      {"a/b/..", No, D, {"<dir>", {}}},
      {".", No, D, {"<dir>", {}}},
      {"a/b/file/", No, R, {{}, {ENOTDIR}}},
      {"a/b/file/x", No, R, {{}, {ENOTDIR}}},
      {"a/missing/file", No, R, {{}, {ENOENT}}},
      {"a/b/missing", No, R, {{}, {ENOENT}}},
      {"", No, R, {{}, {ENOENT}}},
      // Out of the directory.
      {"..", No, D, {{}, {EXDEV}}},
      {"a/../../x", No, R, {{}, {EXDEV}}},
      {"/etc/hostname", No, R, {{}, {EXDEV}}},
      // A link at the first, a middle and the last component.
      {"dir_link/b/file", No, R, {{}, {ELOOP}}},
      {"a/b_link/file", No, R, {{}, {ELOOP}}},
      {"a/file_link", No, R, {{}, {ELOOP}}},
      {"a/file_link", No, O_PATH, {{}, {ELOOP}}},
      {"a/file_link", No, O_PATH | O_NOFOLLOW, {"<link>", {}}},
      {"dir_link/b/file", Yes, R, {"data", {}}},
      {"a/b_link/file", Yes, R, {"data", {}}},
      {"a/file_link", Yes, R, {"data", {}}},
      {"a/file_link", Yes, R | O_NOFOLLOW, {{}, {ELOOP}}},
      {"snapshots/rev/f", Yes, R, {"blob", {}}},
      {"snapshots/rev/f", No, R, {{}, {ELOOP}}},
      // Links that lead out, or nowhere.
      {"abs_link/hostname", Yes, R, {{}, {EXDEV}}},
      {"escape/a/b/file", Yes, R, {{}, {EXDEV}}},
      {"loop", Yes, R, {{}, {ELOOP}}},
  };
  UniqueFd dir(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (const bool fallback : {false, true}) {
    // Built on each pass, so the fallback is off again once the loop ends.
    const ForcedBeneathFallback forced(fallback);
    for (const auto& c : cases) {
      const Outcome got = opened(open_beneath(dir.get(), c.relative, c.flags, c.follow));
      EXPECT_TRUE(matches(got, c.want)) << (fallback ? "component walk: " : "openat2: ") << "\"" << c.relative
                                        << "\" gave " << describe(got) << ", not " << describe(c.want);
    }
  }
}

// From a descriptor of "/" every path is beneath it; ".." at "/" is not.
TEST_F(PathWalk, OpenBeneathFromTheRootDirectory) {
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  // base_ without its leading slash, so the path is relative to the root descriptor.
  const std::string below = base_.relative_path().string();
  const std::vector<BeneathCase> cases = {
      {below + "/a/b/file", FollowLinks::No, O_RDONLY, {"data", {}}},
      {below + "//a//b/file", FollowLinks::No, O_RDONLY, {"data", {}}},
      {below + "/dir_link/b/file", FollowLinks::No, O_RDONLY, {{}, {ELOOP}}},
      {below + "/abs_link/hostname", FollowLinks::Yes, O_RDONLY, {{}, {EXDEV}}},
      {"..", FollowLinks::No, O_RDONLY | O_DIRECTORY, {{}, {EXDEV}}},
  };
  for (const bool fallback : {false, true}) {
    const ForcedBeneathFallback forced(fallback);
    for (const auto& c : cases) {
      const Outcome got = opened(open_beneath(root.get(), c.relative, c.flags, c.follow));
      EXPECT_TRUE(matches(got, c.want)) << (fallback ? "component walk: " : "openat2: ") << "\"" << c.relative
                                        << "\" gave " << describe(got) << ", not " << describe(c.want);
    }
  }
}

TEST(OpenBeneath, MagicLinksAreRefusedEitherWay) {
  UniqueFd self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(self);
  for (const bool fallback : {false, true}) {
    const ForcedBeneathFallback forced(fallback);
    // cwd in /proc/self is a magic link; following it is refused with ELOOP by both walks.
    auto cwd = open_beneath(self.get(), "cwd", O_PATH, FollowLinks::Yes);
    ASSERT_FALSE(cwd.has_value()) << (fallback ? "component walk" : "openat2");
    EXPECT_EQ(cwd.error(), ELOOP);
  }
}

struct ChainCase {
  std::string path;  // "@" stands for the fixture's base
  Outcome want;      // of open_from_root(path, O_RDONLY)
};

TEST_F(PathWalk, FromRootNoLinkIsFollowedAtAnyComponent) {
  // Either errno is accepted for a link on the way.
  const std::set<int> link{ELOOP, ENOTDIR};
  // open_from_root needs an absolute path without "..": even a ".." that comes back inside, or a
  // relative path, gives EINVAL, and / alone opens the root directory.
  const std::vector<ChainCase> cases = {
      {"@/a/b/file", {"data", {}}},
      {"@//a/./b//file", {"data", {}}},
      {"@/a/b", {"<dir>", {}}},
      {"/", {"<dir>", {}}},
      {"@/dir_link/b/file", {{}, link}},
      {"@/a/b_link/file", {{}, link}},
      {"@/a/file_link", {{}, link}},
      {"@/abs_link/hostname", {{}, link}},
      {"@/a/../a/b/file", {{}, {EINVAL}}},
      {"relative/a", {{}, {EINVAL}}},
      {"@/a/missing/file", {{}, {ENOENT}}},
      {"@/a/b/file/x", {{}, {ENOTDIR}}},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // Replaces the leading @ with the fixture's base.
    if (path.starts_with('@')) path = base_.string() + path.substr(1);
    const Outcome got = opened(open_from_root(path, O_RDONLY | O_NONBLOCK));
    EXPECT_TRUE(matches(got, c.want)) << path << " gave " << describe(got) << ", not " << describe(c.want);
  }
}

TEST_F(PathWalk, ChainKeepsEveryLevelAndStopsWhereThePathEnds) {
  auto chain = DirectoryChain::open(base_ / "a" / "b");
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->path(), base_ / "a" / "b");
  const auto below = base_.relative_path();
  // One level for /, one for each component of base below it, plus a and b; a base of /tmp/x gives
  // 2 + 3 = 5.
  const auto levels = static_cast<std::size_t>(std::distance(below.begin(), below.end())) + 3;
  EXPECT_EQ(chain->depth(), levels);
  struct stat st {};
  ASSERT_EQ(::fstatat(chain->fd(), "file", &st, AT_SYMLINK_NOFOLLOW), 0);

  // Up and down again; a link is never entered.
  EXPECT_EQ(chain->pop(), "b");
  EXPECT_EQ(chain->path(), base_ / "a");
  EXPECT_TRUE(chain->descend("b").has_value());
  chain->pop();
  EXPECT_TRUE(std::set<int>({ELOOP, ENOTDIR}).contains(chain->descend("b_link").error()));
  EXPECT_EQ(chain->descend("..").error(), EINVAL);
  ASSERT_EQ(::fstat(chain->fd(), &st), 0);
  // Requiring a device number other than the current level's makes descending into b fail with
  // EXDEV.
  EXPECT_EQ(chain->descend("b", st.st_dev + 1).error(), EXDEV);

  // A missing rest is told, with what was reached.
  auto prefix = DirectoryChain::open_prefix(base_ / "a" / "missing" / "deeper", O_PATH);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->stop_error(), ENOENT);
  EXPECT_EQ(prefix->path(), base_ / "a");
  EXPECT_EQ(prefix->rest(), (std::vector<std::string>{"missing", "deeper"}));
  EXPECT_EQ(DirectoryChain::open(base_ / "a" / "missing").error(), ENOENT);

  // With O_PATH the last component may be anything, a link included, which
  // is then opened itself.
  auto leaf = DirectoryChain::open_prefix(base_ / "a" / "file_link", O_PATH);
  ASSERT_TRUE(leaf.has_value());
  // A stop_error of 0 means the whole path was opened.
  EXPECT_EQ(leaf->stop_error(), 0);
  ASSERT_EQ(::fstat(leaf->fd(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Beneath a directory held open: every level kept, each the directory its
// name held; a link, "..", an absolute path or a missing name ends it.
TEST_F(PathWalk, LevelsBeneathADescriptorFollowNoLink) {
  UniqueFd base(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base);
  struct Case {
    std::string relative;
    std::vector<std::string> levels;  // below the base; empty with errors
    std::set<int> errors;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"a/b", {"a", "a/b"}, {}},
      {"./a//b/", {"a", "a/b"}, {}},
      {"a/b_link", {}, {ELOOP, ENOTDIR}},
      {"dir_link/b", {}, {ELOOP, ENOTDIR}},
      {"a/b/file", {}, {ENOTDIR}},
      {"a/missing", {}, {ENOENT}},
      {"a/../a", {}, {EINVAL}},
      {"/a", {}, {EINVAL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    // Returns the base's descriptor followed by one descriptor per component, in order.
    auto levels = open_levels_beneath(base.get(), c.relative);
    if (!c.errors.empty()) {
      ASSERT_FALSE(levels.has_value());
      EXPECT_TRUE(c.errors.contains(levels.error())) << levels.error();
      continue;
    }
    ASSERT_TRUE(levels.has_value()) << levels.error();
    // One more than the listed levels, since index 0 is the base itself.
    ASSERT_EQ(levels->size(), c.levels.size() + 1);
    for (std::size_t i = 0; i < levels->size(); ++i) {
      const fs::path want = i == 0 ? base_ : base_ / c.levels[i - 1];
      struct stat got {};
      struct stat expected {};
      ASSERT_EQ(::fstat((*levels)[i].get(), &got), 0);
      ASSERT_EQ(::stat(want.c_str(), &expected), 0);
      // Matching inodes tie each descriptor to the directory that currently has that name.
      EXPECT_EQ(got.st_ino, expected.st_ino) << want;
    }
  }
}

}  // namespace
}  // namespace mrvn::files
