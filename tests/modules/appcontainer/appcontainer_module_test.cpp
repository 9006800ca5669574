/*
 * Drives the appcontainer module's commands inside a temporary root: capability reporting,
 * host_apply, host_update and host_manifest. The fixture unsets environment variables that pick
 * the runtime or cache paths, and points the default cache disk into the root. It builds a context
 * whose manifest and runtime directory live there. Every command goes through
 * test::handle_command: success renders as "ok " plus JSON, failure as its error text. Patch tests
 * check that refusals leave the manifest and worker state untouched, and that a patch waits for
 * the manifest lock. AppcontainerApplyOrder puts a logging docker script first on PATH to check
 * call order, serialization and pulls.
 */
#include "modules/appcontainer/appcontainer_module.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "handover/release_key.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/worker_state.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::appcontainer {
namespace {

namespace fs = std::filesystem;

class AppcontainerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset so values from the test's own environment cannot change the capability or the cache
    // disks the module reads.
    env_.set("MRVN_ENGINE_RUNTIME", std::nullopt);
    env_.set("HF_HOME", std::nullopt);
    env_.set("MRVN_MODELS_SHARED_PATH", std::nullopt);
    // Canonical so the paths embedded in expected messages match their resolved form.
    root_ = fs::canonical(dir_.path());
    // The default cache disk, which reading the cache disks creates, is the test's own.
    env_.set("MRVN_CACHE_HOST_PATH", (root_ / "hf-cache").string());
    manifest_path_ = root_ / "manifest.json";
    // Starts from the shared test context and overrides the manifest path and runtime directory
    // before freezing it as a const shared context.
    auto ctx = *test::module_context();
    ctx.manifest_path = manifest_path_;
    ctx.runtime_dir = root_ / "run";
    ctx_ = std::make_shared<const module::ModuleContext>(std::move(ctx));
    // The cache tables are replaced before the module is built from services_, so the module sees
    // fresh tables.
    services_.cache = std::make_shared<cache::CacheTables>(rt::process_clock());
    module_ = new_appcontainer_module(services_);
  }

  void write_manifest(const std::string& text) { mrvn::testing::write_text(manifest_path_.string(), text); }
  std::string run(const std::string& command, const json::Value& payload) {
    const auto result = test::handle_command(*module_, command, payload, ctx_);
    return result ? "ok " + result->dump() : test::error_text(result);
  }

  mrvn::testing::TempDir dir_;
  test::ScopedEnv env_;
  fs::path root_;
  fs::path manifest_path_;
  module::ModuleContextPtr ctx_;
  AppcontainerServices services_ = new_standalone_appcontainer_services(rt::process_clock());
  module::WorkerModulePtr module_;
};

TEST_F(AppcontainerModuleTest, CapabilityFollowsTheManifestAndTheRuntime) {
  EXPECT_EQ(module_->name(), "appcontainer");
  const auto detail = [&] {
    const auto c = module_->capability(*ctx_);
    return std::string(c.available ? "available: " : "unavailable: ") + c.detail;
  };
  // A missing manifest still leaves the module available, only inert.
  EXPECT_EQ(detail(), "available: inert (no app container in manifest)");
  write_manifest(R"({"image": "  ", "dataRoot": "/srv"})");
  // A whitespace-only image counts as no image.
  EXPECT_EQ(detail(), "available: inert (no app container in manifest)");
  write_manifest(R"({"image": "app:1", "dataRoot": "/srv"})");
  EXPECT_EQ(detail(), "available: app container configured");
  // The process runtime makes the module unavailable, and host_apply is refused with a capability
  // error naming that runtime.
  env_.set("MRVN_ENGINE_RUNTIME", "process");
  EXPECT_EQ(detail(), "unavailable: host application controls unavailable in process runtime");
  EXPECT_EQ(run("cmd:host_apply", json::Value::object()),
            "capability unavailable: host application and self-update unavailable in process runtime");
}

TEST_F(AppcontainerModuleTest, CommandsOfANodeWithoutAppContainer) {
  const std::string none = "no app container in manifest (this node runs GPU workloads only)";
  // A missing file, unparsable JSON and an empty image all give the same answer.
  EXPECT_EQ(run("cmd:host_apply", json::Value::object()), none);  // no manifest file
  write_manifest("{not json");
  EXPECT_EQ(run("cmd:host_apply", json::Value::object()), none);
  write_manifest(R"({"image": "", "dataRoot": "/srv"})");
  EXPECT_EQ(run("cmd:host_apply", json::Value::object()), none);
  // The worker's own update; a build without a signing key fetches nothing.
  if (!handover::embedded_update_public_key()) {
    EXPECT_EQ(run("cmd:host_update", json::Value::object()),
              "capability unavailable: self-update is not configured (no signing key embedded)");
  }
  // host_status is not among this module's commands.
  EXPECT_EQ(run("cmd:host_status", json::Value::object()),
            "capability unavailable: appcontainer owns no command cmd:host_status");
}

TEST_F(AppcontainerModuleTest, ManifestPatchRefusals) {
  const std::string path = manifest_path_.string();
  // A payload that is not an object, or has no patch, is refused before the manifest is read.
  EXPECT_EQ(run("cmd:host_manifest", json::Value::object()), "cmd:host_manifest requires a 'patch' object");
  EXPECT_EQ(run("cmd:host_manifest", json::Value::array()), "cmd:host_manifest requires a 'patch' object");
  // With no manifest file, the missing file is reported before the patch's type is checked. The
  // text carries the OS error.
  EXPECT_EQ(run("cmd:host_manifest", json::Value{{"patch", 3}}),
            "no manifest to patch at " + path + " (No such file or directory (os error 2)); it is written locally at install");
  write_manifest("{not json");
  const std::string unreadable = run("cmd:host_manifest", json::Value{{"patch", json::Value::object()}});
  // Only the prefix and the recovery instructions are fixed; the parser's detail between them
  // varies.
  EXPECT_TRUE(unreadable.starts_with("manifest is unreadable at " + path + " (")) << unreadable;
  EXPECT_TRUE(unreadable.ends_with("); regenerate it explicitly with: mrvn install --reset-manifest (an installed "
                                   "controller) or sudo ./dev.sh update worker --reset-manifest <data-root> (a dev "
                                   "worker)"))
      << unreadable;
  const std::string original = R"({"image": "", "dataRoot": "/srv"})";
  write_manifest(original);
  // Once the manifest is readable, a patch that is not an object is refused.
  EXPECT_EQ(run("cmd:host_manifest", json::Value{{"patch", 3}}), "patch must be a JSON object");
  EXPECT_EQ(run("cmd:host_manifest", json::Value{{"patch", {{"secretsRef", json::Value::object()}}}}),
            "secretsRef cannot be modified via patch");
  EXPECT_EQ(run("cmd:host_manifest", json::Value{{"patch", {{"dataRoot", " "}}}}), "manifest.dataRoot is empty");
  // None of the refusals rewrote the file.
  EXPECT_EQ(mrvn::testing::read_text(path), original);
}

// A patch cannot bring in a bind the reconcile or an engine would refuse:
// nothing is written, recorded or created.
TEST_F(AppcontainerModuleTest, ManifestPatchRefusesBindsThePolicyRefuses) {
  const std::string original = R"({"image": "", "dataRoot": "/srv"})";
  write_manifest(original);
  fs::create_directories(root_ / "secret");
  fs::create_directories(root_ / "alice" / "models");
  // The chown must succeed, so the test needs the right to change ownership. The non-root owner is
  // what the last case refuses.
  ASSERT_EQ(::chown((root_ / "alice").c_str(), 65534, 65534), 0);
  // No Docker daemon answers: the host's own trees.
  env_.set("DOCKER_HOST", "unix://" + (root_ / "no-docker.sock").string());
  const std::string root = root_.string();
  struct Case {
    std::string what;
    json::Value patch;
    std::string error;
  };
  // Wraps one cache-disk entry in a cacheDisks array.
  const auto disks = [](json::Value disk) { return json::Value{{"cacheDisks", json::Value::array({std::move(disk)})}}; };
  // Each error is prefixed with the manifest member it concerns, with an index for cache disks.
  const Case cases[] = {
      {"data root with a colon", {{"dataRoot", root + "/secret:/x"}},
       "manifest.dataRoot: refusing to bind-mount " + root + "/secret:/x: a bind-mount path cannot hold \":\""},
      {"data root in a system tree", {{"dataRoot", "/etc/mrvn-appcontainer-test"}},
       "manifest.dataRoot: \"/etc/mrvn-appcontainer-test\" is at or under the system directory /etc"},
      {"relative data root", {{"dataRoot", "srv"}},
       "manifest.dataRoot: refusing to bind-mount srv at srv: the container path must be absolute"},
      {"cache disk with a colon", disks({{"hostPath", root + "/secret:/x"}, {"containerPath", "rw"}}),
       "manifest.cacheDisks[0]: refusing to bind-mount " + root + "/secret:/x: a bind-mount path cannot hold \":\""},
      {"container path with a colon", disks({{"hostPath", root + "/disk"}, {"containerPath", "/m:/n"}}),
       "manifest.cacheDisks[0]: refusing to bind-mount " + root + "/disk at /m:/n: a bind-mount path cannot hold \":\""},
      {"container path with ..", disks({{"hostPath", root + "/disk"}, {"containerPath", "/m/.."}}),
       "manifest.cacheDisks[0]: refusing to bind-mount " + root + "/disk at /m/..: the container path must not hold \"..\""},
      {"cache disk at a broad root", disks({{"hostPath", "/var"}}),
       "manifest.cacheDisks[0]: Browse to a specific subdirectory before selecting a cache folder."},
      {"cache disk holding the container runtimes' data", disks({{"hostPath", "/var/lib/."}}),
       "manifest.cacheDisks[0]: \"/var/lib\" contains the system directory /var/lib/containerd"},
      {"data root holding the worker's update marker", {{"dataRoot", "/var/lib/gpu-morvane"}},
       "manifest.dataRoot: \"/var/lib/gpu-morvane\" contains the worker's update marker "
       "/var/lib/gpu-morvane/workerd-update.json"},
      {"cache disk under a user's directory", disks({{"hostPath", root + "/alice/models"}}),
       "manifest.cacheDisks[0]: \"" + root + "/alice/models\" lies under " + root +
           "/alice, which is owned by uid 65534, not root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("cmd:host_manifest", json::Value{{"patch", c.patch}}), c.error);
    EXPECT_EQ(mrvn::testing::read_text(manifest_path_.string()), original);
    // A colon path accepted and then created would leave a "secret:" directory behind.
    EXPECT_FALSE(fs::exists(root_ / "secret:"));
    // A refused patch must not create the worker state file either.
    EXPECT_FALSE(fs::exists(manifest::resolve_worker_state_path(manifest_path_)));
  }
  // A sound patch of the same members goes through.
  const json::Value sound = {{"dataRoot", root + "/data"},
                             {"cacheDisks", json::Value::array({{{"hostPath", root + "/disk"}, {"containerPath", "/m"}}})}};
  // The same members with plain absolute paths are accepted.
  EXPECT_TRUE(run("cmd:host_manifest", json::Value{{"patch", sound}}).starts_with("ok "));
}

TEST_F(AppcontainerModuleTest, ManifestPatchRecordsTheNewDefaultDisk) {
  write_manifest(R"({"image": "", "dataRoot": "/srv"})");
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  // The single cache disk becomes the default, and the worker state records its host path as
  // localModelsPath.
  const json::Value patch = {{"cacheDisks", json::Value::array({{{"hostPath", disk.string()}, {"label", "d"}}})}};
  const std::string reply = run("cmd:host_manifest", json::Value{{"patch", patch}});
  ASSERT_TRUE(reply.starts_with("ok {\"ok\":true,\"manifest\":{")) << reply;
  EXPECT_NE(reply.find(disk.string()), std::string::npos) << reply;
  const auto written = manifest::read_manifest_file(manifest_path_);
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->cacheDisks.size(), 1u);
  EXPECT_EQ(written->cacheDisks[0].hostPath, disk.string());
  const auto state = manifest::load_worker_state(manifest::resolve_worker_state_path(manifest_path_));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->localModelsPath, disk.string());
  // The worker state file is written with a private file mode.
  EXPECT_TRUE(manifest::check_private_file_mode(manifest::resolve_worker_state_path(manifest_path_)));
}

TEST_F(AppcontainerModuleTest, ManifestPatchWaitsForAnotherProcessesLock) {
  write_manifest(R"({"image": "", "dataRoot": "/srv"})");
  // Another open file description stands for another process.
  const int fd = ::open(manifest::manifest_lock_path(manifest_path_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto patching = std::async(std::launch::async, [&] {
    return run("cmd:host_manifest", json::Value{{"patch", {{"cluster", "blue"}}}});
  });
  // After 400ms the patch is still waiting, and the manifest keeps its default cluster.
  EXPECT_EQ(patching.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  EXPECT_EQ(manifest::read_manifest_file(manifest_path_)->cluster, "default");
  ::close(fd);
  // Closing the descriptor releases the lock, and the patch then completes and writes its change.
  ASSERT_EQ(patching.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(patching.get().starts_with("ok ")) << "patch failed";
  EXPECT_EQ(manifest::read_manifest_file(manifest_path_)->cluster, "blue");
  // The default cache disk the patch's inventory refresh made is the test's own.
  EXPECT_TRUE(fs::is_directory(root_ / "hf-cache"));
}

// A stand-in docker tool that records each call and takes its time over it,
// on a daemon where the new container never starts.
class AppcontainerApplyOrder : public AppcontainerModuleTest {
 protected:
  void SetUp() override {
    AppcontainerModuleTest::SetUp();
    fs::create_directories(root_ / "bin");
    log_ = root_ / "docker.log";
    const fs::path script = root_ / "bin" / "docker";
    // The script logs its arguments and sleeps 20ms, so calls from two unserialized applies would
    // interleave. "image inspect" falls to the default branch and succeeds, so the image is
    // present. A container inspect reports nothing, and start always fails.
    mrvn::testing::write_text(script.string(), R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_DOCKER_LOG"
sleep 0.02
case "$1" in
  inspect) echo '[]'; exit 1 ;;
  start) echo 'no device' >&2; exit 1 ;;
  *) exit 0 ;;
esac
)");
    // owner_all makes the script executable.
    fs::permissions(script, fs::perms::owner_all);
    // Prepended so this script is found before any other docker on PATH.
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_DOCKER_LOG", log_.string());
    write_manifest(R"({"image": "app:1", "containerName": "app", "dataRoot": ")" + (root_ / "data").string() +
                   R"("})");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    // No log file yet means no call was made.
    if (!fs::exists(log_)) return lines;
    std::istringstream in(mrvn::testing::read_text(log_.string()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path log_;
};

TEST_F(AppcontainerApplyOrder, TwoAppliesInOneProcessRunOneAfterTheOther) {
  const std::string failed = "docker start failed: no device";
  auto first = std::async(std::launch::async, [&] { return run("cmd:host_apply", json::Value::object()); });
  auto second = std::async(std::launch::async, [&] { return run("cmd:host_apply", json::Value::object()); });
  EXPECT_TRUE(first.get().starts_with(failed));
  EXPECT_TRUE(second.get().starts_with(failed));
  const auto lines = calls();
  // An even count split into two identical halves shows that one apply finished all its calls
  // before the other began.
  ASSERT_GE(lines.size(), 8u);
  ASSERT_EQ(lines.size() % 2, 0u);
  const std::vector<std::string> one(lines.begin(), lines.begin() + lines.size() / 2);
  const std::vector<std::string> other(lines.begin() + lines.size() / 2, lines.end());
  EXPECT_EQ(one.front(), "image inspect app:1");
  EXPECT_EQ(one, other);  // not interleaved
}

TEST_F(AppcontainerApplyOrder, ApplyWaitsForAnotherProcessesReconcile) {
  // Another open file description stands for the `apply` verb's process.
  const int fd =
      ::open(manifest::app_container_lock_path(manifest_path_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto applying = std::async(std::launch::async, [&] { return run("cmd:host_apply", json::Value::object()); });
  // The apply waits on the app container lock and makes no docker call until the lock is released.
  EXPECT_EQ(applying.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  EXPECT_TRUE(calls().empty());
  ::close(fd);
  ASSERT_EQ(applying.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(applying.get().starts_with("docker start failed: no device"));
  EXPECT_EQ(calls().front(), "image inspect app:1");
}

// A manifest from disk whose places nest is refused by whatever applies it,
// before any container is touched.
TEST_F(AppcontainerApplyOrder, ApplyAndUpdateRefuseNestedPlaces) {
  const std::string data = (root_ / "data").string();
  const std::string disk = (root_ / "data" / "cache").string();
  write_manifest(R"({"image": "app:1", "containerName": "app", "dataRoot": ")" + data +
                 R"(", "cacheDisks": [{"hostPath": ")" + disk + R"("}]})");
  // The message names both places, their roles and the member paths.
  const std::string nested = "manifest places nest: manifest.cacheDisks[0] (" + disk +
                             ", a writable cache disk) lies inside manifest.dataRoot (" + data +
                             ", the data root, holding every app's apps/<name>), which the app container and every "
                             "app may write; give each its own directory";
  for (const char* command : {"cmd:host_apply", "cmd:host_update"}) {
    SCOPED_TRACE(command);
    std::error_code ignored;
    // The log is cleared each round, so calls() shows only this command's calls.
    fs::remove(log_, ignored);
    EXPECT_EQ(run(command, json::Value::object()), nested);
    // The refusal comes before any docker call.
    EXPECT_EQ(calls(), std::vector<std::string>{});  // not even a pull
  }
}

// The update pulls the image also when it is present, the apply only when
// it is missing (this docker tool has every image).
TEST_F(AppcontainerApplyOrder, UpdatePullsThePresentImageAndApplyDoesNot) {
  const struct {
    const char* command;
    const char* first_call;
  } cases[] = {{"cmd:host_update", "pull app:1"}, {"cmd:host_apply", "image inspect app:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::error_code ignored;
    fs::remove(log_, ignored);
    EXPECT_TRUE(run(c.command, json::Value::object()).starts_with("docker start failed: no device"));
    const auto lines = calls();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.first_call);
    // The update pulls exactly once; the apply never pulls, because the image inspect succeeds.
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("pull "); }),
              std::string_view(c.first_call).starts_with("pull ") ? 1 : 0);
  }
}

}  // namespace
}  // namespace mrvn::appcontainer
