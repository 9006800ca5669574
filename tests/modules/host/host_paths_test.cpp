/*
 * Checks the pure path rules behind the host module. It covers the fixed node policy's verdict and
 * reason for sample paths, and validate_host_path's refusals of raw input. It also checks
 * create_directories_beneath_root, which builds a tree under a temporary root and refuses to pass
 * through a symlink or a file. Verdict names and the scope object are compared as exact text.
 */
#include "modules/host/host_paths.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "json/write.hpp"
#include "modules/host/host_tree.hpp"

namespace mrvn::host {
namespace {

namespace fs = std::filesystem;

// Denial matches whole path components: /usr is denied but /usrlocal and /var/lib/dockerish are
// selectable. Doubled slashes still match, and the reason quotes the input as given. /, /home,
// /var and /root/, trailing slash included, are only traversable.
TEST(FixedNodePolicy, Verdicts) {
  struct Case {
    const char* path;
    Verdict verdict;
    std::string reason;
  };
  const std::string traversable = "Browse to a specific subdirectory before selecting a cache folder.";
  const std::string selectable = "Allowed by the fixed node policy.";
  const Case cases[] = {
      {"/", Verdict::Traversable, traversable},
      {"/root/", Verdict::Traversable, traversable},
      {"/home", Verdict::Traversable, traversable},
      {"/var", Verdict::Traversable, traversable},
      {"/var/lib", Verdict::Selectable, selectable},
      {"/var/lib/docker", Verdict::Denied, "\"/var/lib/docker\" is at or under the system directory /var/lib/docker"},
      {"/var/lib/docker/volumes", Verdict::Denied,
       "\"/var/lib/docker/volumes\" is at or under the system directory /var/lib/docker"},
      {"/var/lib/dockerish", Verdict::Selectable, selectable},
      {"/var/run/x", Verdict::Denied, "\"/var/run/x\" is at or under the system directory /var/run"},
      {"/usr", Verdict::Denied, "\"/usr\" is at or under the system directory /usr"},
      {"//etc//ssl", Verdict::Denied, "\"//etc//ssl\" is at or under the system directory /etc"},
      {"/lib64/x", Verdict::Denied, "\"/lib64/x\" is at or under the system directory /lib64"},
      {"/usrlocal", Verdict::Selectable, selectable},
      {"/home/alice", Verdict::Selectable, selectable},
      {"/mnt/nvme0/hf", Verdict::Selectable, selectable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto v = check_fixed_node_path_policy(c.path);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.reason, c.reason);
  }
  EXPECT_EQ(verdict_name(Verdict::Denied), "denied");
  EXPECT_EQ(verdict_name(Verdict::Traversable), "traversable");
  EXPECT_EQ(verdict_name(Verdict::Selectable), "selectable");
  EXPECT_EQ(json::write_compact(fixed_browse_scope_value()).value(),
            R"({"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})");
}

TEST(ValidateHostPath, Refusals) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Whitespace is not trimmed: whitespace-only input is empty, a leading space makes the path
  // relative, and a trailing space stays part of an accepted path. Only a component that is
  // exactly .. is refused, so ..x and . pass. The NUL case passes length 10 to keep the embedded
  // NUL in the string.
  const Case cases[] = {
      {"", "path is required"},
      {" \t\n", "path is required"},
      {"tmp/x", "path must be absolute"},
      {" /tmp/x", "path must be absolute"},
      {"/tmp/../etc", "path traversal ('..') is not allowed"},
      {"/tmp/..", "path traversal ('..') is not allowed"},
      {std::string("/tmp/x\0/y", 10), "path must not contain NUL characters"},
      {"/tmp/..x/./y/", ""},
      {"/tmp/x ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = validate_host_path(c.text);
    // Accepted paths come back unchanged, including ./ and a trailing slash.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->native(), c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class HostPaths : public testing::HostTree {};

TEST_F(HostPaths, CreationWalksWithoutFollowingLinks) {
  EXPECT_TRUE(create_directories_beneath_root(root_ / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  // Repeating the creation of an existing tree succeeds.
  EXPECT_TRUE(create_directories_beneath_root(root_ / "a/b/c"));  // already there

  // A link anywhere on the way, to an existing or a missing target, stops
  // the walk; nothing appears behind it.
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "a/link");
  fs::create_directory_symlink(root_ / "missing", root_ / "a/dangling");
  std::ofstream(root_ / "a/file") << "x";
  struct Case {
    const char* name;
    fs::path path;
    std::vector<int> errors;
  };
  // A link may fail as ELOOP or ENOTDIR, so either is accepted; a regular file in the way gives
  // ENOTDIR only.
  const Case cases[] = {
      {"link in the middle", root_ / "a/link/new", {ELOOP, ENOTDIR}},
      {"link last", root_ / "a/link", {ELOOP, ENOTDIR}},
      {"dangling link", root_ / "a/dangling/new", {ELOOP, ENOTDIR}},
      {"a file on the way", root_ / "a/file/new", {ENOTDIR}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = create_directories_beneath_root(c.path);
    ASSERT_FALSE(r);
    EXPECT_NE(std::ranges::find(c.errors, r.error().raw_os_error()), c.errors.end()) << r.error().to_string();
  }
  // Nothing was created through either link.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
}  // namespace mrvn::host
