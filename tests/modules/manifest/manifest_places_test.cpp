/*
 * Tests check_manifest_places, which refuses a manifest whose data root, cache disks or
 * shared-origin path lie inside or at one another where a writable place would hold another.
 * Places are compared after resolving "." and ".." parts, trailing separators, symbolic links and
 * bind mounts from the mount table. Refusals start with "manifest places nest: " and name both
 * places with their roles; a path it cannot resolve gives "manifest places cannot be judged". The
 * last test shows apply_manifest_patch runs the same check and leaves the manifest unchanged on
 * refusal.
 */
#include "modules/manifest/manifest_places.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "modules/manifest/manifest_patch.hpp"
#include "support/subprocess.hpp"

namespace mrvn::manifest {
namespace {

namespace fs = std::filesystem;

// One cache disk to build; writable unless read_only is set.
struct Disk {
  std::string path;
  bool read_only = false;
};

// An empty origin leaves sharedOrigin unset; otherwise it becomes a path origin.
Manifest manifest_of(const std::string& data_root, std::vector<Disk> disks, std::string origin = "") {
  Manifest m;
  m.dataRoot = data_root;
  for (auto& d : disks) m.cacheDisks.push_back(CacheDisk{.hostPath = std::move(d.path), .readOnly = d.read_only});
  if (!origin.empty()) m.sharedOrigin = SharedOrigin{SharedOrigin::Path{std::move(origin)}};
  return m;
}

// Paths are relative to a fresh directory ("@/..." below) in which "cache",
// "cache/shared", "cache/ro", "data", "data/apps/app1", "other" exist and
// "alias" is a link to "cache".
TEST(ManifestPlaces, RefusesAWritablePlaceHoldingAnotherPlace) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  for (const char* d : {"cache/shared", "cache/ro", "data/apps/app1", "other", "ro2"}) fs::create_directories(root / d);
  fs::create_directory_symlink(root / "cache", root / "alias");
  // An empty relative path stays empty, so a case without an origin gives none.
  const auto at = [&root](const std::string& rel) { return rel.empty() ? rel : (root / rel).string(); };

  struct Case {
    const char* name;
    std::string data_root;
    std::vector<Disk> disks;
    std::string origin;
    const char* refusal;  // part of the refusal, nullptr when accepted
  };
  // The rules these cases pin: a read-only disk or origin at the first cache disk counts as that
  // disk and is accepted; a place at or inside any other writable disk is refused; a writable disk
  // inside a read-only one, or a read-only disk holding the origin, is accepted; anything inside
  // the data root, or a data root at or inside a cache disk, is refused, and "/" as data root
  // holds everything.
  const Case cases[] = {
      {"apart", "data", {{"cache"}, {"ro2", true}}, "other", nullptr},
      {"origin inside the primary cache", "data", {{"cache"}}, "cache/shared",
       "manifest.sharedOrigin.hostPath (" },
      {"origin inside, trailing separator and dot parts", "data", {{"cache/"}}, "other/../cache/./shared",
       "lies inside manifest.cacheDisks[0]"},
      {"origin inside the cache through a link", "data", {{"alias"}}, "cache/shared", "lies inside manifest.cacheDisks[0]"},
      {"read-only disk inside a writable one", "data", {{"cache"}, {"cache/ro", true}}, "",
       "manifest.cacheDisks[1] ("},
      {"read-only disk inside the second writable disk", "data", {{"other"}, {"cache"}, {"cache/ro", true}}, "",
       "lies inside manifest.cacheDisks[1]"},
      {"read-only disk at a writable disk that is not the primary", "data", {{"other"}, {"cache"}, {"cache", true}}, "",
       "is the same place as manifest.cacheDisks[1]"},
      {"read-only disk at the primary is the primary", "data", {{"cache"}, {"cache", true}}, "", nullptr},
      {"origin at the primary is the primary", "data", {{"cache"}}, "cache", nullptr},
      {"origin at the primary through a link", "data", {{"cache"}}, "alias", nullptr},
      {"writable disk inside a read-only one", "data", {{"cache/ro"}, {"cache", true}}, "", nullptr},
      {"read-only disk holding the origin", "data", {{"other"}, {"cache", true}}, "cache/shared", nullptr},
      {"two writable disks nested", "data", {{"cache"}, {"cache/shared"}}, "", "manifest.cacheDisks[1] ("},
      {"two writable disks at one place", "data", {{"cache"}, {"alias"}}, "", "is the same place as"},
      {"cache disk inside the data root", "data", {{"data/models"}}, "",
       "which the app container and every app may write"},
      {"read-only disk inside the data root", "data", {{"other"}, {"data/ro", true}}, "", "lies inside manifest.dataRoot"},
      {"origin inside the data root", "data", {{"other"}}, "data/origin", "lies inside manifest.dataRoot"},
      {"data root inside a cache disk", "cache/shared", {{"cache"}}, "", "manifest.dataRoot ("},
      {"an app's directory is a cache disk", "data", {{"other"}, {"data/apps/app1"}}, "", "lies inside manifest.dataRoot"},
      {"data root at a cache disk", "cache", {{"cache"}}, "", "is the same place as"},
      {"data root is the filesystem root", "/", {{"cache"}}, "", "lies inside manifest.dataRoot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Disk> disks;
    for (const auto& d : c.disks) disks.push_back({at(d.path), d.read_only});
    // "/" is passed unchanged, not joined under the temporary directory.
    const std::string data_root = c.data_root == "/" ? "/" : at(c.data_root);
    const auto judged = check_manifest_places(manifest_of(data_root, disks, at(c.origin)));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(judged.has_value()) << judged.error();
      continue;
    }
    ASSERT_FALSE(judged.has_value());
    EXPECT_NE(judged.error().find(c.refusal), std::string::npos) << judged.error();
    // Every refusal carries this prefix, whatever the nesting.
    EXPECT_TRUE(judged.error().starts_with("manifest places nest: ")) << judged.error();
  }
}

// The mounts of each case live in a mount namespace only this thread
// enters. Root only.
TEST(ManifestPlaces, SeesThroughTheMountTable) {
  // Making a mount namespace needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  testing::TempDir dir;
  // Canonical, so the paths built by at() match the resolved paths the checker puts in its
  // messages.
  const fs::path root = fs::canonical(dir.path());
  for (const char* d : {"cache/shared", "cache/ro", "data/shown", "mounted", "other"}) fs::create_directories(root / d);
  const auto at = [&root](const std::string& rel) { return (root / rel).string(); };

  struct Case {
    const char* name;
    // A bind mount of `from` at `onto` ("proc": a tmpfs over /proc, so that
    // no mount table can be read).
    std::string from;
    std::string onto;
    std::string data_root;
    std::vector<Disk> disks;
    std::string origin;
    std::string refusal;  // part of the refusal, empty when accepted
  };
  const Case cases[] = {
      // A bind mount of the cache elsewhere has the cache's identity: the
      // origin under the cache is seen under the alias too.
      {"the cache through a bind mount of it elsewhere", "cache", "mounted", "data", {{"mounted"}}, "cache/shared",
       "lies inside manifest.cacheDisks[0]"},
      // The data root's directory shown inside the writable cache disk.
      {"the data root bind-mounted inside the cache", "data", "cache/shared", "data", {{"cache"}}, "",
       "manifest places nest: manifest.dataRoot (" + at("data") +
           ", the data root, holding every app's apps/<name>) lies inside manifest.cacheDisks[0] (" + at("cache") +
           ", a writable cache disk), which the app container, apps and engines may write"},
      {"a read-only disk bind-mounted inside the data root", "cache/ro", "data/shown", "data", {{"other"}, {"cache/ro", true}},
       "", "manifest.cacheDisks[1] (" + at("cache/ro") + ", a read-only cache disk) lies inside manifest.dataRoot"},
      {"the writable disk bind-mounted inside a read-only one", "other", "cache/ro", "data",
       {{"other"}, {"cache", true}}, "", ""},
      {"no mount table", "proc", "", "data", {{"cache"}}, "other",
       "manifest places cannot be judged: \"" + at("other") + "\" cannot be judged: the mount table cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Disk> disks;
    for (const auto& d : c.disks) disks.push_back({at(d.path), d.read_only});
    const Manifest manifest = manifest_of(at(c.data_root), disks, c.origin.empty() ? "" : at(c.origin));
    std::string failure;
    std::optional<std::expected<void, std::string>> judged;
    // unshare makes a new mount namespace for this thread alone, and making "/" recursively
    // private keeps its mounts from propagating out to the host.
    std::thread isolated([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure = std::strerror(errno);
        return;
      }
      // The "proc" case mounts an empty tmpfs over /proc, so no mount table can be read there.
      const int mounted = c.from == "proc" ? ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755")
                                           : ::mount(at(c.from).c_str(), at(c.onto).c_str(), nullptr, MS_BIND, nullptr);
      if (mounted != 0) {
        failure = std::strerror(errno);
        return;
      }
      judged = check_manifest_places(manifest);
    });
    isolated.join();
    // If the namespace or mount cannot be set up, the whole test is skipped rather than failed;
    // the thread returned before judging.
    if (!failure.empty()) GTEST_SKIP() << "private mount: " << failure;
    // judged is always set once the thread got past its setup.
    ASSERT_TRUE(judged.has_value());
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged->has_value()) << judged->error();
      continue;
    }
    // An accepted result has no error to read, so it is reported and the case moves on.
    if (judged->has_value()) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_NE(judged->error().find(c.refusal), std::string::npos) << judged->error();
  }
}

// The controller's patch and the installer are refused with the reason,
// leaving the manifest as it was.
TEST(ManifestPlaces, PatchThatNestsIsRefused) {
  // The patched origin lies inside the only cache disk, so the patch is refused with the origin's
  // role named; an origin outside it is accepted afterwards.
  Manifest m = manifest_of("/srv/data", {{"/srv/cache"}});
  const Manifest before = m;
  const auto patched = apply_manifest_patch(
      m, *json::parse(R"({"sharedOrigin": {"kind": "path", "hostPath": "/srv/cache/shared"}})"));
  ASSERT_FALSE(patched.has_value());
  EXPECT_NE(patched.error().find("manifest.sharedOrigin.hostPath (/srv/cache/shared, the shared origin"),
            std::string::npos)
      << patched.error();
  EXPECT_EQ(m, before);
  EXPECT_TRUE(apply_manifest_patch(m, *json::parse(R"({"sharedOrigin": {"kind": "path", "hostPath": "/srv/o"}})")));
}

}  // namespace
}  // namespace mrvn::manifest
