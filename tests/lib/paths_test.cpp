/*
 * Tests the path helpers. Lexical normal forms and containment are checked from tables of text
 * pairs. A fixture builds a small real tree with a directory link and a dangling link, and the
 * on-disk tests use it to check would-be paths, nearest existing ancestors and the identity chain
 * walk. Each table case is fed to the function and compared, and the case is streamed into the
 * failure message. One test briefly changes the working directory and restores it before asserting
 * on what it got there.
 */
#include "lib/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/io_error.hpp"
#include "support/subprocess.hpp"

namespace mrvn::paths {
namespace {

namespace fs = std::filesystem;

// Dots and repeated or trailing separators drop out, ".." above the root stays at "/", a relative
// path is joined to the working directory (so "rel/x/../y" becomes cwd/rel/y), and an empty path
// stays empty.
TEST(Paths, NormalForm) {
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path path;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"/var/lib/docker/..", "/var/lib"},
      {"/var/lib/./", "/var/lib"},
      {"/var//lib///", "/var/lib"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"rel/x/../y", cwd / "rel" / "y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_form(c.path), c.want) << c.path;
}

// Each case is checked four ways: the text and path forms of at_or_under must agree, and
// same_place must give the same answer with inner and outer swapped.
TEST(Paths, AtOrUnderAndSamePlace) {
  struct Case {
    std::string inner;
    std::string outer;
    bool at_or_under;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/data/a", "/data/a", true, true},
      {"/data/a/b", "/data/a", true, false},
      {"/data/a", "/data/a/b", false, false},
      // By components, not by characters.
      {"/data/ab", "/data/a", false, false},
      {"/data/a", "/data/ab", false, false},
      // Separators and "." count for nothing.
      {"/data//a/", "/data/a", true, true},
      {"/data/./a/b", "/data/a/", true, false},
      {"/data/a", "/data/a/.", true, true},
      // ".." is a name like any other: normal forms are compared.
      {"/data/a/../b", "/data/b", false, false},
      {"/data/a/../b", "/data/a", true, false},
      // Everything absolute is under "/".
      {"/x", "/", true, false},
      {"/", "/", true, true},
      {"/", "/x", false, false},
      // Absolute and relative never meet; an empty path is no place.
      {"/data/a", "data/a", false, false},
      {"data/a", "/data/a", false, false},
      {"data/a/b", "data/a", true, false},
      {"/data/a", "", false, false},
      {"", "/", false, false},
      {"", "", false, false},
  };
  // Note the ".." rows: "/data/a/../b" counts as under "/data/a" and not the same as "/data/b", so
  // ".." is kept as a component rather than cancelling the one before it.
  for (const auto& c : cases) {
    EXPECT_EQ(at_or_under_text(c.inner, c.outer), c.at_or_under) << c.inner << " under " << c.outer;
    EXPECT_EQ(at_or_under(fs::path(c.inner), fs::path(c.outer)), c.at_or_under) << c.inner << " under " << c.outer;
    EXPECT_EQ(same_place(fs::path(c.inner), fs::path(c.outer)), c.same) << c.inner << " same as " << c.outer;
    EXPECT_EQ(same_place(fs::path(c.outer), fs::path(c.inner)), c.same) << c.outer << " same as " << c.inner;
  }
}

// Builds a tree under a temp directory with a/b, to_a as a link to a, and dangling as a link to a
// name that is never created.
class PathsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonicalizing first keeps any link in the temp location itself out of every expected path.
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "a" / "b");
    fs::create_directory_symlink(base_ / "a", base_ / "to_a");
    fs::create_directory_symlink(base_ / "nowhere", base_ / "dangling");
  }

  // Identity of the path itself through lstat, so for a link it is the link's own identity; a
  // failing lstat is reported but the test goes on.
  files::FileId id(const fs::path& path) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return files::file_id_of(st);
  }

  mrvn::testing::TempDir dir_;
  fs::path base_;
};

// Links in the existing prefix are resolved and the rest is applied by name, so to_a/new/../y
// becomes a/y. The nearest existing ancestor keeps the spelling it was given, dots and links
// included, as base_/./to_a shows.
TEST_F(PathsOnDisk, WouldBePathAndNearestExistingAncestor) {
  struct Case {
    fs::path path;
    fs::path would_be;
    fs::path nearest;
  };
  const fs::path a = base_ / "a";
  const std::vector<Case> cases = {
      {a / "b", a / "b", a / "b"},
      {base_ / "to_a" / "b", a / "b", base_ / "to_a" / "b"},
      {base_ / "to_a" / "new" / "x", a / "new" / "x", base_ / "to_a"},
      {base_ / "to_a" / "new" / ".." / "y", a / "y", base_ / "to_a"},
      {base_ / "." / "to_a" / "" / "new", a / "new", base_ / "." / "to_a"},
      {base_ / "to_a" / "b" / ".." / ".." / "to_a", a, base_ / "to_a" / "b" / ".." / ".." / "to_a"},
      {base_.native() + "/./a//b/./", a / "b", base_.native() + "/./a//b/./"},
      // A dangling link counts as missing.
      {base_ / "dangling" / "x", base_ / "dangling" / "x", base_},
      {"/", "/", "/"},
  };
  // ASSERT on has_value stops the test at the first case that does not resolve, before the value
  // is dereferenced.
  for (const auto& c : cases) {
    auto got = would_be_path(c.path);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(*got, c.would_be) << c.path;
    EXPECT_EQ(nearest_existing_ancestor(c.path), c.nearest) << c.path;
  }
  // A relative path is taken from the working directory; its nearest
  // existing ancestor stays relative, and is none when nothing exists.
  const fs::path cwd = fs::current_path();
  // Working from inside the link makes "b/new" resolve through it; the old directory is restored
  // before any ASSERT, so a failure cannot leave the process elsewhere.
  fs::current_path(base_ / "to_a");
  auto relative = would_be_path("b/new");
  const auto nearest = nearest_existing_ancestor("b/new");
  fs::current_path(cwd);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative, a / "b" / "new");
  // The ancestor comes back in the relative form it was given, not joined to the working
  // directory.
  EXPECT_EQ(nearest, "b");
  // With the working directory restored, a relative path that has no existing component yields no
  // ancestor.
  EXPECT_EQ(nearest_existing_ancestor("relative/path-that-does-not-exist"), std::nullopt);

  // An empty path is nowhere.
  auto empty = would_be_path("");
  ASSERT_FALSE(empty.has_value());
  // The failure carries ENOENT in the error's error field.
  EXPECT_EQ(empty.error().error, ENOENT);
  EXPECT_EQ(nearest_existing_ancestor(""), std::nullopt);
  // The message is "cannot resolve ", the path, ": ", then the IoError text for the errno.
  EXPECT_EQ(describe_resolve_error(ResolveError{"/x", EACCES}),
            "cannot resolve /x: " + IoError::from_errno(EACCES).to_string());
}

// identity_chain records one step per component from "/" down without following links; self() is
// the last step and above() holds every step before it.
TEST_F(PathsOnDisk, IdentityChainWalksWithoutFollowingLinks) {
  const fs::path target = base_ / "a" / "b";
  auto chain = identity_chain(target);
  ASSERT_TRUE(chain.has_value());
  ASSERT_TRUE(chain->complete());
  const auto below = target.relative_path();
  // One step for each component of the relative part plus one for the root: a path like /p/q/a/b
  // has four components, so five steps.
  ASSERT_EQ(chain->steps.size(), static_cast<std::size_t>(std::distance(below.begin(), below.end())) + 1);
  EXPECT_EQ(chain->names.back(), "b");
  ASSERT_NE(chain->self(), nullptr);
  EXPECT_EQ(chain->self()->identity, id(target));
  EXPECT_EQ(chain->steps.front().identity, id("/"));
  EXPECT_TRUE(S_ISDIR(chain->self()->mode));
  EXPECT_EQ(chain->self()->owner, ::geteuid());
  EXPECT_TRUE(chain->holds(id(base_ / "a")));
  EXPECT_EQ(chain->above().size(), chain->steps.size() - 1);
  EXPECT_EQ(chain->above().back(), id(base_ / "a"));

  // A missing rest ends the walk where it stops: every step is above.
  auto missing = identity_chain(base_ / "a" / "gone" / "deeper");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->stop_error, ENOENT);
  EXPECT_EQ(missing->self(), nullptr);
  EXPECT_EQ(missing->above().back(), id(base_ / "a"));

  // A link on the way is not followed: the walk stops at it.
  auto through = identity_chain(base_ / "to_a" / "b");
  ASSERT_TRUE(through.has_value());
  EXPECT_TRUE(std::set<int>({ELOOP, ENOTDIR}).contains(through->stop_error));
  EXPECT_FALSE(through->holds(id(base_ / "a")));
  // A link that is the path itself is taken as the link.
  auto link = identity_chain(base_ / "to_a");
  ASSERT_TRUE(link.has_value());
  ASSERT_NE(link->self(), nullptr);
  EXPECT_TRUE(S_ISLNK(link->self()->mode));
  EXPECT_EQ(link->self()->identity, id(base_ / "to_a"));

  // Relative paths and paths containing ".." are refused with EINVAL instead of being walked.
  EXPECT_EQ(identity_chain("relative/x").error(), EINVAL);
  EXPECT_EQ(identity_chain(base_ / "a" / ".." / "a").error(), EINVAL);
}

}  // namespace
}  // namespace mrvn::paths
