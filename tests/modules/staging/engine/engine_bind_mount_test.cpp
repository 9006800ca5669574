/*
 * Tests check_engine_bind_mount against the host bind policy, and hub_mount_points against a
 * hand-built mount table. The fixture's root_ is filled with real directories, symlinks, files
 * and, when running as root, tmpfs mounts; each case then calls the check once. It compares either
 * the resulting ModelMount and hub submount list, or the exact refusal message and failure kind.
 * Messages written with "{hub}" or "{root}" placeholders get the generated paths substituted
 * before comparison.
 */
#include "modules/staging/engine/engine_bind_mount.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "modules/host/host_tree.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging::engine {
namespace {

namespace fs = std::filesystem;

// Adds nothing to HostTree; the tests here use only its root_ directory as the place to build
// cases.
class EngineBindMount : public host::testing::HostTree {};

// Only a path that runs through a regular file ("Not a directory", os error 20) carries the
// Storage kind. A missing path gives the same style of message but no kind code. The policy
// refusal for /usr names the link's resolved target, not the link.
TEST_F(EngineBindMount, RefusesWhatThePolicyRefusesWithItsCode) {
  fs::create_directories(root_ / "hub" / "hub");
  fs::create_symlink("/usr/lib", root_ / "usr-lib");
  std::ofstream(root_ / "file") << "x";
  struct Case {
    std::string root;
    std::string engine_root;
    std::optional<std::string> message;  // none: accepted
    std::optional<mrvn::module::FailureKind> code;
  };
  const std::string hub = (root_ / "hub").string();
  const Case cases[] = {
      {hub, "/models", std::nullopt, std::nullopt},
      {(root_ / "usr-lib").string(), "/models", "\"/usr/lib\" is at or under the system directory /usr", std::nullopt},
      {"", "/models", "refusing an empty bind-mount source", std::nullopt},
      {(root_ / "gone").string(), "/models",
       "refusing to bind-mount " + (root_ / "gone").string() +
           ": cannot resolve path (No such file or directory (os error 2))",
       std::nullopt},
      {(root_ / "file" / "x").string(), "/models",
       "refusing to bind-mount " + (root_ / "file" / "x").string() +
           ": cannot resolve path (Not a directory (os error 20))",
       mrvn::module::FailureKind::Storage},
      // Docker would split these at ":": the host's /var/lib/docker at /x.
      {"/var/lib/docker:/x", "rw", "refusing to bind-mount /var/lib/docker:/x: a bind-mount path cannot hold \":\"",
       std::nullopt},
      {hub, "/x:/y", "refusing to bind-mount " + hub + " at /x:/y: a bind-mount path cannot hold \":\"", std::nullopt},
      {hub, "models", "refusing to bind-mount " + hub + " at models: the container path must be absolute",
       std::nullopt},
      {hub, "/models/../etc", "refusing to bind-mount " + hub + " at /models/../etc: the container path must not hold \"..\"",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " at " + c.engine_root);
    const auto mount = check_engine_bind_mount(c.root, c.engine_root, bind_policy::host_bind_policy());
    // A refusal must appear exactly when a message is expected. Accepted cases stop here, since
    // only refusals have text and a code to compare.
    ASSERT_EQ(!mount.has_value(), c.message.has_value());
    if (mount) continue;
    EXPECT_EQ(mount.error().message, *c.message);
    EXPECT_EQ(mount.error().kind_code, c.code);
  }
}

// The source goes through a symlink, a "." and a trailing slash, yet resolves to root_/disk/cache.
// The engine root is kept exactly as given, slash included. The hub target is "/models/hub" for
// both spellings.
TEST_F(EngineBindMount, TheEngineGetsTheCanonicalRootAndItsHubReadOnly) {
  fs::create_directories(root_ / "disk" / "cache" / "hub");
  fs::create_symlink(root_ / "disk", root_ / "link");
  const fs::path cache = root_ / "disk" / "cache";
  for (const std::string engine_root : {"/models", "/models/"}) {
    SCOPED_TRACE(engine_root);
    const auto mount =
        check_engine_bind_mount((root_ / "link" / "." / "cache").string() + "/", engine_root, bind_policy::host_bind_policy());
    ASSERT_TRUE(mount.has_value()) << mount.error().message;
    EXPECT_EQ(*mount, (runtime::ModelMount{cache.string(), engine_root, (cache / "hub").string(),
                                                    "/models/hub"}));
  }
}

// The hub is bound as the root's own directory: never where a link there
// leads, never a file, and not at all when it is missing.
TEST_F(EngineBindMount, RefusesAHubThatIsNotTheRootsOwnDirectory) {
  fs::create_directories(root_ / "elsewhere");
  struct Case {
    std::string name;
    std::function<void(const fs::path& hub)> plant;
    std::string message;  // "{hub}" stands for the hub's path, "{root}" for the cache's
  };
  // Each plant runs on the cache's own hub path before the check. Links are refused whether they
  // point elsewhere, back to the cache, or into /etc; the last one is caught by the
  // system-directory rule instead.
  const Case cases[] = {
      {"missing", [](const fs::path&) {},
       "refusing to bind-mount {hub}: cannot resolve path (No such file or directory (os error 2))"},
      {"link to a directory", [this](const fs::path& hub) { fs::create_directory_symlink(root_ / "elsewhere", hub); },
       "refusing to bind-mount {hub}: not a directory of the model cache {root} itself"},
      {"link to the cache itself", [](const fs::path& hub) { fs::create_directory_symlink(".", hub); },
       "refusing to bind-mount {hub}: not a directory of the model cache {root} itself"},
      {"link into a system directory", [](const fs::path& hub) { fs::create_directory_symlink("/etc", hub); },
       "\"/etc\" is at or under the system directory /etc"},
      {"file", [](const fs::path& hub) { std::ofstream(hub) << "x"; },
       "refusing to bind-mount {hub}: not a directory of the model cache {root} itself"},
      // What the engine reads as the worker's is the worker's alone.
      {"owned by a user",
       [](const fs::path& hub) {
         fs::create_directory(hub);
         // A hub owned by uid 1000 must be refused by owner even though it is a real directory of
         // the cache.
         ASSERT_EQ(::chown(hub.c_str(), 1000, 1000), 0);
       },
       "\"{hub}\" is owned by uid 1000, not root"},
      {"others may write",
       [](const fs::path& hub) {
         fs::create_directory(hub);
         // perms::all plus the sticky bit, mode 1777: the sticky bit does not excuse group or
         // other write access.
         fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
       },
       "\"{hub}\" may be written by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own cache directory, named by its index in the table, so one case's hub
    // never affects another's.
    const fs::path cache = root_ / ("cache-" + std::to_string(&c - cases));
    fs::create_directories(cache);
    const fs::path hub = cache / "hub";
    c.plant(hub);
    const auto mount = check_engine_bind_mount(cache.string(), "/models", bind_policy::host_bind_policy());
    ASSERT_FALSE(mount.has_value());
    std::string message = c.message;
    // Only the first occurrence of each placeholder is replaced; every message here holds at most
    // one of each.
    if (auto at = message.find("{hub}"); at != std::string::npos) message.replace(at, 5, hub.string());
    if (auto at = message.find("{root}"); at != std::string::npos) message.replace(at, 6, cache.string());
    EXPECT_EQ(mount.error().message, message);
  }
}

// A file system mounted under the hub is bound read-only at its place too
// (a read-only bind covers its top mount only), and one that cannot be
// bound so, or that a user owns or others may write, refuses the launch,
// named.
TEST_F(EngineBindMount, EveryMountUnderTheHubIsBoundReadOnly) {
  // Creating tmpfs mounts needs root, so the test is skipped for other users rather than failing.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_EQ(mrvn::testing::enter_private_lock_namespace(), "");
  struct Case {
    std::string name;
    std::vector<std::string> mounts;  // under the cache root, in mount order
    std::vector<std::string> bound;   // under the hub, as bound
    std::string message;              // the refusal ("{root}": the cache), or empty
    std::string options = "mode=0755";
  };
  // "beside" lies outside the hub and is never bound. A mount over the hub itself is not listed;
  // only mounts below it are. Two mounts stacked at one place yield a single bind.
  const Case cases[] = {
      {"none", {"beside"}, {}, ""},
      {"one repository on another disk, and a mount in it",
       {"hub/models--sub--m", "hub/models--sub--m/blobs", "beside"},
       {"models--sub--m", "models--sub--m/blobs"}, ""},
      {"a mount over the hub itself and one under it", {"hub", "hub/models--a--b"}, {"models--a--b"}, ""},
      {"stacked at one place", {"hub/models--x--y", "hub/models--x--y"}, {"models--x--y"}, ""},
      {"a mount the policy refuses to bind", {"hub/models--a:b"}, {},
       "refusing to bind-mount {root}/hub/models--a:b: a bind-mount path cannot hold \":\""},
      {"a user's directory mounted in the hub", {"hub/models--evil--m"}, {},
       "\"{root}/hub/models--evil--m\" is owned by uid 1000, not root", "mode=0755,uid=1000,gid=1000"},
      {"a mount in the hub that others may write", {"hub/models--open--m"}, {},
       "\"{root}/hub/models--open--m\" may be written by group or others", "mode=1777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = root_ / ("mounted-" + std::to_string(&c - cases));
    fs::create_directories(cache / "hub");
    std::vector<fs::path> mounted;
    for (const auto& m : c.mounts) {
      fs::create_directories(cache / m);
      // Each tmpfs gets the case's options, which set the owner and mode the policy judges. A
      // "blobs" directory is then made inside it so later nested mount points exist on the new
      // file system.
      ASSERT_EQ(::mount("tmpfs", (cache / m).c_str(), "tmpfs", 0, c.options.c_str()), 0) << m;
      mounted.push_back(cache / m);
      fs::create_directories(cache / m / "blobs");
    }
    const auto mount = check_engine_bind_mount(cache.string(), "/models", bind_policy::host_bind_policy());
    // The mounts are detached in reverse order before any assertion, so a failing case does not
    // leave tmpfs mounts behind.
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    if (!c.message.empty()) {
      ASSERT_FALSE(mount.has_value());
      std::string message = c.message;
      message.replace(message.find("{root}"), 6, cache.string());
      EXPECT_EQ(mount.error().message, message);
      continue;
    }
    ASSERT_TRUE(mount.has_value()) << mount.error().message;
    std::vector<runtime::ReadOnlyBind> expected;
    // Expected binds keep the table's mount order, each mapped from the host hub to /models/hub/
    // plus the same relative name.
    for (const auto& b : c.bound) expected.push_back({(cache / "hub" / b).string(), "/models/hub/" + b});
    EXPECT_EQ(mount->hub_submounts, expected);
  }
}

// The mounts under the hub are found by their places, whatever the
// spelling of the table's texts.
TEST(HubMountPoints, FindsEachMountUnderTheHubOnceParentsFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> points;  // as the table gives them
    std::vector<std::string> found;
  };
  // "hub" itself, "hubx" and "hub-old" are excluded, so matching is by whole path components, not
  // by text prefix. The last case shows the order: "m-b" sorts between "m" and "m/x" as text,
  // since '-' precedes '/'. The result is still m, m/x, m-b, which is component-wise path order,
  // with duplicates collapsed.
  const Case cases[] = {
      {"none under it", {"/", "/srv/cache", "/srv/cache/hub", "/srv/cache/hubx", "/srv/cache/hub-old/m"}, {}},
      {"nested, stacked and out of order",
       {"/srv/cache/hub/models--a--b/blobs", "/srv/cache/hub/models--a--b", "/srv/cache/hub/models--a--b"},
       {"/srv/cache/hub/models--a--b", "/srv/cache/hub/models--a--b/blobs"}},
      {"odd spellings", {"/srv//cache/hub/./models--a--b/", "/srv/cache/hub//models--c--d", "//srv/cache/./hub"},
       {"/srv/cache/hub/models--a--b", "/srv/cache/hub/models--c--d"}},
      {"a sibling whose text sorts between a parent and its child",
       {"/srv/cache/hub/m/x", "/srv/cache/hub/m-b", "/srv/cache/hub/m"},
       {"/srv/cache/hub/m", "/srv/cache/hub/m/x", "/srv/cache/hub/m-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bind_policy::MountEntry> table;
    // Every entry uses "/" as its root, so only the mount point decides the result.
    for (const auto& point : c.points) table.push_back(bind_policy::MountEntry{.root = "/", .mount_point = point});
    std::vector<fs::path> expected(c.found.begin(), c.found.end());
    EXPECT_EQ(hub_mount_points("/srv/cache/hub", table), expected);
  }
}

}  // namespace
}  // namespace mrvn::staging::engine
