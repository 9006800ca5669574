#include "modules/docker/hub_binds.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/staging/engine/engine_metrics_recovery.hpp"
#include "support/subprocess.hpp"

namespace mrvn::docker {
namespace {

namespace fs = std::filesystem;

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
               {"Type": "volume", "Source": "/var/lib/docker/volumes/x/_data", "Destination": "/in/x", "RW": true},
               {"Type": "bind", "Source": "/i", "Destination": "/in/i", "RW": "no"}]
  })");
  const std::vector<ContainerBind> expected = {
      {"/a", "/in/a", true},
      {"/b", "/in/b", false},
      {"/c", "/in/c", true},
      {"/d", "/in/d", false},
      {"/f", "/in/f", false},
      {"/g", "/in/g", true},
      {"/h", "/in/h", false},
      {"/var/lib/docker/volumes/x/_data", "/in/x", true},
      // Anything not marked read-only is writable.
      {"/i", "/in/i", true},
  };
  EXPECT_EQ(container_binds(inspection), expected);
  EXPECT_TRUE(container_binds(json::Value::parse(R"({"HostConfig": null, "Mounts": {}})")).empty());
}

// A cache disk with its hub, a second disk, and places beside them.
struct Cache {
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "srv" / "cache";
  fs::path hub = root / "hub";
  fs::path second = base / "disk2" / "hub";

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
    std::vector<bind_policy::MountEntry> mounts = {};
  };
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
      // The hub mounted again under a directory that is bound.
      {"a directory beneath which a mount shows the hub",
       (b / "other").string(),
       true,
       cache.hub,
       {{7, 1, "/", "/"}, {7, 1, cache.hub.string(), (b / "other" / "h").string()}}},
      {"a directory beneath which a mount shows something else",
       (b / "other").string(),
       true,
       std::nullopt,
       {{7, 1, "/", "/"}, {7, 1, (cache.root / "engines").string(), (b / "other" / "h").string()}}},
  };
  for (const Case& c : cases) {
    const std::vector<ContainerBind> binds = {{(b / "other").string() + "-ro", "/ro", false},
                                              {c.source, "/root/.cache/huggingface", c.writable}};
    const auto found = find_writable_hub_bind(binds, {cache.hub, cache.second}, c.mounts);
    ASSERT_EQ(found.has_value(), c.reached.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->hub, *c.reached) << c.what;
      EXPECT_EQ(found->bind, binds[1]) << c.what;
    }
  }
}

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
  for (const Case& c : cases) {
    ContainerInspect container;
    container.id = "0123abcd";
    container.name = c.name;
    container.config.emplace();
    if (c.engine_label) container.config->labels[std::string(staging::engine::kEngineMetricsEngineLabel)] = "vllm";
    container.raw = {{"HostConfig", {{"Binds", json::Value::array({c.bind})}}}};
    EXPECT_EQ(judge_container_hub_binds(container, manifest).has_value(), c.refused) << c.what;
  }

  const WritableHubBind found{{cache.root.string(), "/root/.cache/huggingface", true}, cache.hub};
  EXPECT_EQ(writable_hub_refusal("start", "old-engine", found),
            "refusing to start container old-engine: its bind of " + cache.root.string() +
                " at /root/.cache/huggingface is writable and reaches the model cache's hub " + cache.hub.string() +
                "; relaunch it (a new launch binds the hub read-only)");
}

}  // namespace
}  // namespace mrvn::docker
