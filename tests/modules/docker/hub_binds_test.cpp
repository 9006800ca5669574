/*
 * Tests for the logic that stops a container from getting a writable bind onto a model cache's hub
 * directory. container_binds turns docker inspect JSON into a list of ContainerBind entries.
 * hub_policy builds a policy from the hub directories, and find_writable_hub_bind uses it to
 * decide which writable bind, if any, reaches a hub. volume_host_directory says where a volume's
 * data lives on the host, and make_hub_bind_judge with judge_container_hub_binds applies the check
 * to a whole container using the disks named in a manifest file. writable_hub_refusal words the
 * resulting refusal.
 */
#include "modules/docker/hub_binds.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "modules/staging/engine/engine_metrics_recovery.hpp"
#include "support/subprocess.hpp"

namespace mrvn::docker {
namespace {

namespace fs = std::filesystem;

// Binds strings are read as source:target[:options], and "ro" anywhere in the comma list marks
// them read-only. A name without a leading slash is a named volume, whose source stays empty.
// Entries without a target, and entries that are not strings, are dropped, and tmpfs mounts are
// skipped. In the top-level Mounts, volumes are kept only when they carry a Name, so the anonymous
// one is absent from the expected list.
TEST(ContainerBinds, ReadsEveryFormAndItsReadOnlyMark) {
  const json::Value inspection = json::Value::parse(R"({
    "HostConfig": {
      "Binds": ["/a:/in/a", "/b:/in/b:ro", "/c:/in/c:rw,Z", "/d:/in/d:Z,ro", "volume:/in/v", "/e", 7],
      "Mounts": [{"Type": "bind", "Source": "/f", "Target": "/in/f", "ReadOnly": true},
                 {"Type": "bind", "Source": "/g", "Target": "/in/g"},
                 {"Type": "volume", "Source": "named", "Target": "/in/n"},
                 {"Type": "tmpfs", "Target": "/in/t"}]
    },
    "Mounts": [{"Type": "bind", "Source": "/h", "Destination": "/in/h", "RW": false},
               {"Type": "volume", "Name": "x", "Source": "/var/lib/docker/volumes/x/_data", "Destination": "/in/x", "RW": true},
               {"Type": "volume", "Source": "/var/lib/docker/volumes/anonymous/_data", "Destination": "/in/y"},
               {"Type": "bind", "Source": "/i", "Destination": "/in/i", "RW": "no"}]
  })");
  const std::vector<ContainerBind> expected = {
      {"/a", "/in/a", true},
      {"/b", "/in/b", false},
      {"/c", "/in/c", true},
      {"/d", "/in/d", false},
      {"", "/in/v", true, "volume"},
      {"/f", "/in/f", false},
      {"/g", "/in/g", true},
      {"", "/in/n", true, "named"},
      {"/h", "/in/h", false},
      {"/var/lib/docker/volumes/x/_data", "/in/x", true, "x"},
      // Anything not marked read-only is writable.
      {"/i", "/in/i", true},
  };
  EXPECT_EQ(container_binds(inspection), expected);
  // A null HostConfig and a Mounts that is an object rather than an array give no binds instead of
  // an error.
  EXPECT_TRUE(container_binds(json::Value::parse(R"({"HostConfig": null, "Mounts": {}})")).empty());
}

// A cache disk with its hub, a second disk, and places beside them.
struct Cache {
  // base is canonical, so paths built from it contain no links and compare equal to the hubs that
  // the policy reports.
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "srv" / "cache";
  fs::path hub = root / "hub";
  fs::path second = base / "disk2" / "hub";

  // Builds a repository inside the hub, an engine directory beside it, a second disk's hub, an
  // unrelated directory, and base/alias as a directory link to the cache root.
  Cache() {
    fs::create_directories(hub / "models--a--b");
    fs::create_directories(root / "engines" / "e1");
    fs::create_directories(second);
    fs::create_directories(base / "other" / "h");
    fs::create_directory_symlink(root, base / "alias");
  }
};

TEST(WritableHubBind, FindsEveryWritableBindThatReachesAHub) {
  const Cache cache;
  const fs::path& b = cache.base;
  struct Case {
    const char* what;
    std::string source;
    bool writable;
    std::optional<fs::path> reached;
  };
  // The bind reaches a hub when it is writable and its source is the hub, any ancestor of it up to
  // "/", or anything inside it, including paths that do not exist yet. Sources are normalised
  // first: trailing separators, "." and "..", and links. A sibling of the hub or an unrelated
  // directory does not reach it, and neither does any read-only bind.
  const Case cases[] = {
      {"the cache root, writable (an older engine)", cache.root.string(), true, cache.hub},
      {"the cache root, read-only", cache.root.string(), false, std::nullopt},
      {"the hub, read-only (a new engine)", cache.hub.string(), false, std::nullopt},
      {"the hub, writable", cache.hub.string(), true, cache.hub},
      {"a repository in the hub", (cache.hub / "models--a--b").string(), true, cache.hub},
      {"a parent of the root", (b / "srv").string(), true, cache.hub},
      {"the file system's root", "/", true, cache.hub},
      {"the root with a trailing separator", cache.root.string() + "/", true, cache.hub},
      {"the hub through \".\" and \"..\"", (cache.root / "engines" / ".." / "." / "hub").string(), true, cache.hub},
      {"the root through a link", (b / "alias").string(), true, cache.hub},
      {"the hub through a link", (b / "alias" / "hub").string(), true, cache.hub},
      {"a private directory beside the hub", (cache.root / "engines" / "e1").string(), true, std::nullopt},
      {"a directory elsewhere", (b / "other").string(), true, std::nullopt},
      {"a missing directory in the hub", (cache.hub / "gone" / "x").string(), true, cache.hub},
      {"a missing directory elsewhere", (b / "gone").string(), true, std::nullopt},
      {"the second disk's hub", cache.second.string(), true, cache.second},
      // A volume whose source is not known (the daemon makes a plain one).
      {"a volume without a directory", "", true, std::nullopt},
  };
  const bind_policy::BindPolicy hubs = hub_policy({cache.hub, cache.second});
  for (const Case& c : cases) {
    // The first bind is read-only, so it is never chosen; the match must be the second bind, which
    // the loop checks.
    const std::vector<ContainerBind> binds = {{(b / "other").string() + "-ro", "/ro", false},
                                              {c.source, "/root/.cache/huggingface", c.writable}};
    // The result holds an error when a bind cannot be judged, an empty optional when nothing
    // reaches a hub, and otherwise the bind with the hub it reaches.
    const auto found = find_writable_hub_bind(binds, hubs);
    ASSERT_TRUE(found.has_value()) << c.what << ": " << found.error();
    ASSERT_EQ(found->has_value(), c.reached.has_value()) << c.what;
    if (*found) {
      EXPECT_EQ((*found)->hub, *c.reached) << c.what;
      EXPECT_EQ((*found)->bind, binds[1]) << c.what;
    }
  }
}

// The mount table is read once, with the hubs: a directory beneath which a
// mount shows the hub reaches it, and a table that cannot be read leaves
// every writable bind unjudged, so nothing is started.
TEST(WritableHubBind, ThroughTheMountTableAndRefusedWithoutIt) {
  // Bind mounts and covering /proc both need root, so the test skips when not run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // Must succeed (an empty message) before anything is mounted below.
  ASSERT_EQ(mrvn::testing::enter_private_lock_namespace(), "");
  const Cache cache;
  const fs::path shown = cache.base / "other" / "h";
  // Bind-mounts the hub at other/h, so a writable bind of other reaches the hub only through the
  // mount table.
  ASSERT_EQ(::mount(cache.hub.c_str(), shown.c_str(), nullptr, MS_BIND, nullptr), 0);
  // The policy is built while the mount exists, so the mount table it reads shows the hub under
  // other/h.
  const bind_policy::BindPolicy hubs = hub_policy({cache.hub});
  const std::vector<ContainerBind> through = {{(cache.base / "other").string(), "/data", true}};
  const auto found = find_writable_hub_bind(through, hubs);
  ::umount2(shown.c_str(), MNT_DETACH);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->hub, cache.hub);

  // No mount table: /proc covered in this namespace while the hubs are read.
  ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755"), 0);
  // /proc is covered while this policy is built, and uncovering it afterwards does not help. The
  // policy keeps what it saw at construction.
  const bind_policy::BindPolicy blind = hub_policy({cache.hub});
  ::umount2("/proc", MNT_DETACH);
  const fs::path elsewhere = cache.base / "other";
  // With no mount table, a writable bind outside every hub cannot be ruled out, so it becomes an
  // error rather than a pass.
  const auto unjudged = find_writable_hub_bind({{elsewhere.string(), "/data", true}}, blind);
  ASSERT_FALSE(unjudged.has_value());
  EXPECT_EQ(unjudged.error(), "\"" + elsewhere.string() + "\" cannot be judged: the mount table cannot be read");
  // Read-only binds are not judged at all.
  const auto read_only = find_writable_hub_bind({{elsewhere.string(), "/data", false}}, blind);
  ASSERT_TRUE(read_only.has_value());
  EXPECT_FALSE(read_only->has_value());
}

// A local volume with no options has no host directory of its own (nullopt), and neither does a
// tmpfs. A type "none" whose o options include bind or rbind yields its device, but only when that
// device is an absolute path. Other mount types, relative devices and non-local drivers are
// refused with text naming the device, type, options or driver.
TEST(VolumeHostDirectory, JudgesWhatTheDriverAndItsOptionsGive) {
  struct Case {
    const char* what;
    docker::VolumeInfo volume;
    std::expected<std::optional<std::string>, std::string> given;
  };
  const Case cases[] = {
      {"a plain local volume", {"plain", "local", "/var/lib/docker/volumes/plain/_data", {}}, std::nullopt},
      {"a bind of a device",
       {"hubvol", "local", "/var/lib/docker/volumes/hubvol/_data", {{"type", "none"}, {"o", "bind"}, {"device", "/srv/cache"}}},
       std::string("/srv/cache")},
      {"a bind among other options",
       {"v", "local", "", {{"type", "none"}, {"o", "ro,rbind"}, {"device", "/srv/cache/hub"}}},
       std::string("/srv/cache/hub")},
      {"a memory file system", {"mem", "local", "", {{"type", "tmpfs"}, {"device", "tmpfs"}, {"o", "size=1m"}}},
       std::nullopt},
      {"a bind of a relative device", {"rel", "local", "", {{"type", "none"}, {"o", "bind"}, {"device", "srv"}}},
       std::unexpected(std::string("volume rel mounts \"srv\" as \"none\" with options \"bind\", which cannot be judged"))},
      {"a block device", {"disk", "local", "", {{"type", "ext4"}, {"device", "/dev/sdb1"}}},
       std::unexpected(std::string("volume disk mounts \"/dev/sdb1\" as \"ext4\" with options \"\", which cannot be judged"))},
      {"a network file system", {"nfs", "local", "", {{"type", "nfs"}, {"o", "addr=10.0.0.1"}, {"device", ":/export"}}},
       std::unexpected(std::string("volume nfs mounts \":/export\" as \"nfs\" with options \"addr=10.0.0.1\", which cannot be judged"))},
      {"another driver", {"remote", "some/plugin", "/mnt/x", {}},
       std::unexpected(std::string("volume remote has the driver \"some/plugin\", whose places cannot be judged"))},
  };
  for (const Case& c : cases) EXPECT_EQ(volume_host_directory(c.volume), c.given) << c.what;
}

// The manifest lists two cache disks, the root and disk2, so the judge checks binds against
// root/hub and disk2/hub. The container named in containerName is spared only when it lacks the
// engine label; an engine carrying that name is still refused.
TEST(WritableHubBind, JudgesAgainstTheManifestsDisksAndSparesItsAppContainer) {
  const Cache cache;
  const fs::path manifest = cache.base / "etc" / "manifest.json";
  fs::create_directories(manifest.parent_path());
  const json::Value written = {{"image", "i"},
                               {"containerName", "node-app"},
                               {"dataRoot", (cache.base / "data").string()},
                               {"cacheDisks", json::Value::array({{{"hostPath", cache.root.string()}},
                                                                  {{"hostPath", (cache.base / "disk2").string()}}})}};
  testing::write_text(manifest.string(), written.dump());

  struct Case {
    const char* what;
    std::string name;
    bool engine_label;
    std::string bind;
    bool refused;
  };
  const Case cases[] = {
      {"an engine with the root writable", "/old-engine", true, cache.root.string() + ":/cache", true},
      {"an engine with the second disk writable", "/e2", true, (cache.base / "disk2").string() + ":/cache", true},
      {"an engine with the hub read-only", "/new-engine", true, cache.hub.string() + ":/cache/hub:ro", false},
      {"any other container with the root writable", "/tool", false, cache.root.string() + ":/c", true},
      {"the app container", "/node-app", false, cache.root.string() + ":/c", false},
      {"an engine named as the app container", "/node-app", true, cache.root.string() + ":/c", true},
  };
  const HubBindJudge judge = make_hub_bind_judge(manifest);
  for (const Case& c : cases) {
    ContainerInspect container;
    container.id = "0123abcd";
    container.name = c.name;
    container.config.emplace();
    // Only engine containers get this label; its value is not what marks them.
    if (c.engine_label) container.config->labels[std::string(staging::engine::kEngineMetricsEngineLabel)] = "vllm";
    // The raw inspection holds just HostConfig.Binds, which container_binds reads back for the
    // judge.
    container.raw = {{"HostConfig", {{"Binds", json::Value::array({c.bind})}}}};
    // A present inner optional means the container was refused.
    const auto judged = judge_container_hub_binds(judge, container, container_binds(container.raw));
    ASSERT_TRUE(judged.has_value()) << c.what << ": " << judged.error();
    EXPECT_EQ(judged->has_value(), c.refused) << c.what;
  }

  // The bind form names the source, the target and the hub it reaches.
  const WritableHubBind found{{cache.root.string(), "/root/.cache/huggingface", true}, cache.hub};
  EXPECT_EQ(writable_hub_refusal("start", "old-engine", found),
            "refusing to start container old-engine: its bind of " + cache.root.string() +
                " at /root/.cache/huggingface is writable and reaches the model cache's hub " + cache.hub.string() +
                "; relaunch it (a new launch binds the hub read-only)");
  // A bind with a volume name is worded as "its volume NAME (SOURCE)" instead of "its bind of
  // SOURCE".
  const WritableHubBind volume{{"/srv/cache", "/cache", true, "hubvol"}, "/srv/cache/hub"};
  EXPECT_EQ(writable_hub_refusal("restart", "old-engine", volume),
            "refusing to restart container old-engine: its volume hubvol (/srv/cache) at /cache is writable and "
            "reaches the model cache's hub /srv/cache/hub; relaunch it (a new launch binds the hub read-only)");
}

}  // namespace
}  // namespace mrvn::docker
