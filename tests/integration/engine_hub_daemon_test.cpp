// An engine container's view of the model cache, through a real daemon's
// `cmd:launch_recipe` on the test run's private dockerd: code in the engine
// (a static probe in the hub, started before the engine stand-in) tries to
// change the staged model's hub in every way it could, and nothing there
// changes, nor in a file system mounted under the hub; the engine's own
// HF_HOME beside the hub is writable, but what it plants there no host
// user reaches and no other engine finds.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kEngineImage = "mrvn-test/engine:latest";
// Where engines find the cache unless the manifest says otherwise.
constexpr std::string_view kEngineRoot = "/root/.cache/huggingface";
constexpr const char* kRepo = "acme/tiny";
constexpr const char* kRepoDir = "models--acme--tiny";
const std::string kRevision(40, 'a');

std::vector<std::pair<std::string, std::string>> model_files() {
  return {{"config.json", R"({"model_type":"tiny"})"}, {"model.safetensors", patterned((1u << 20) + 777, 5)}};
}

class EngineHubDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
    ASSERT_NE(host, nullptr) << "run through ctest (fixture \"dockerd\")";
    ::setenv("DOCKER_HOST", host, 1);
    remove_all_containers();
    cache_ = fs::canonical(dir_.file("hf-cache"));
    env_["DOCKER_HOST"] = host;
    env_["PATH"] = std::string("/usr/bin:/bin:") + std::getenv("PATH");
    env_["MRVN_ENGINE_RUNTIME"] = std::nullopt;
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["MRVN_DATA_GATEWAY"] = "off";
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_[proxy] = std::nullopt;
    }
    const Json manifest = {{"image", "i"},
                           {"dataRoot", dir_.file("data")},
                           {"cacheDisks", Json::array({{{"hostPath", cache_.string()}}})}};
    write_text(dir_.file("etc/manifest.json"), manifest.dump());
    upstream_.emplace([files = model_files()](const FixtureRequest& request) {
      for (const auto& [path, bytes] : files) {
        if (request.target == "/" + path) return HttpFixture::serve_range(bytes, request);
      }
      return FixtureReply::status_only(404);
    });
  }

  void TearDown() override {
    if (daemon_) (void)stop(*daemon_);
    daemon_.reset();
    remove_all_containers();
  }

  void start_daemon() {
    auto enroll = spec({"enroll", "--controller", controller_.url(), "--token-stdin"});
    enroll.stdin_data = controller_.token() + "\n";
    const auto enrolled = run_process(enroll);
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    daemon_.emplace(spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon_->err_so_far();
  }

  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text(message.dump());
  }

  /// The command response of `request_id`; null after `limit`.
  Json await_response(const std::string& request_id, std::chrono::seconds limit = 120s) const {
    const auto found = wait_for_command_response(controller_, 0, request_id, limit);
    return found ? found->payload : Json(nullptr);
  }

  Json model() const {
    return {{"hfRepo", kRepo},
            {"source", "hf"},
            {"downloadable", true},
            {"revision", kRevision},
            {"manifest", weights_manifest(model_files())}};
  }

  Json source_plan() const {
    Json plan = Json::array();
    for (const auto& [path, bytes] : model_files()) {
      plan.push_back({{"relPath", path},
                      {"sizeBytes", bytes.size()},
                      {"integrity", {{"algorithm", "sha256"}, {"digest", digest_hex(bytes)}}},
                      {"sources", Json::array({{{"kind", "upstream"}, {"url", upstream_->url("/" + path)}}})}});
    }
    return {{"files", plan}};
  }

  /// Stages the model; whether the worker answered staged.
  bool stage(const std::string& request_id) {
    send("cmd:stage_resources", request_id,
         {{"model", model()}, {"sourcePlan", source_plan()}, {"targetStorage", "primary"}, {"operationId", request_id}});
    const Json staged = await_response(request_id);
    EXPECT_TRUE(staged.is_object()) << daemon_->err_so_far();
    EXPECT_EQ(staged.value("data", Json()), Json::parse(R"({"staged":true})")) << staged.dump();
    return staged.is_object() && staged.value("data", Json()) == Json::parse(R"({"staged":true})");
  }

  /// Every regular file, directory and link under the hub, with a file's
  /// bytes' digest or a link's target.
  std::map<std::string, std::string> hub_contents() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(cache_ / "hub", ec)) return {{"", "no hub"}};
    for (const auto& entry : fs::recursive_directory_iterator(cache_ / "hub")) {
      const std::string rel = fs::relative(entry.path(), cache_ / "hub").string();
      if (entry.is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        out[rel] = digest_hex(read_file_bytes(entry.path()));
      } else {
        out[rel] = "dir";
      }
    }
    return out;
  }

  /// Copies the probe into the hub, where the engine finds it (read-only).
  void install_probe() const {
    fs::copy_file(build_paths::engine_hub_probe, cache_ / "hub" / "engine-hub-probe");
    fs::permissions(cache_ / "hub" / "engine-hub-probe", fs::perms(0755));
  }

  /// Launches an engine whose command is the probe with `probe_args`; the
  /// command's response.
  Json launch_probe(const std::string& request_id, const std::string& probe_args) {
    const Json launch = {
        {"name", "hub-probe"},
        {"gpuIds", Json::array()},
        {"engine",
         {{"name", "vllm"},
          {"dockerImage", std::string(kEngineImage)},
          {"processCommand", std::string(kEngineRoot) + "/hub/engine-hub-probe " + probe_args},
          {"argsMap", R"({"port": ["--port", "runtime.port"]})"},
          {"healthCheck", R"({"path": "/health", "port_source": "runtime"})"}}},
        {"model", model()},
        {"sourcePlan", source_plan()}};
    send("cmd:launch_recipe", request_id, launch);
    return await_response(request_id);
  }

  /// The probe's lines in the engine's log: attempt and result.
  static std::map<std::string, std::string> probe_report(const std::string& container) {
    std::map<std::string, std::string> seen;
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto logs = docker_cli({"logs", container});
      if (logs.out.find("probe: done") == std::string::npos) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      std::istringstream lines(logs.out);
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("probe: ") || line == "probe: done") continue;
        const auto blank = line.rfind(' ');
        seen[line.substr(7, blank - 7)] = line.substr(blank + 1);
      }
      break;
    }
    return seen;
  }

  TestController controller_;
  fs::path cache_;
  std::optional<HttpFixture> upstream_;
  std::optional<Child> daemon_;
};

TEST_F(EngineHubDaemonTest, AnEngineChangesNothingInTheHub) {
  start_daemon();
  ASSERT_TRUE(stage("stage-1"));
  const fs::path weights = cache_ / "hub" / kRepoDir / "snapshots" / kRevision / "model.safetensors";
  install_probe();
  const auto before = hub_contents();
  ASSERT_TRUE(before.contains(std::string(kRepoDir) + ".mrvn.manifest.ok"));

  const Json launched = launch_probe("launch-1", std::string("hub ") + kRepoDir + " model.safetensors");
  ASSERT_TRUE(launched.is_object()) << daemon_->err_so_far();
  ASSERT_EQ(launched.value("success", false), true) << launched.dump();

  // A read-only mount refuses writes with EROFS, a writable map of a file
  // opened for reading with EACCES; the hub is a mount point in the engine.
  const std::map<std::string, std::string> expected = {
      {"open-read-write", "EROFS"},       {"append", "EROFS"},
      {"map-shared-write", "EACCES"},     {"map-then-protect-write", "EACCES"},
      {"truncate", "EROFS"},              {"chmod", "EROFS"},
      {"rewrite-marker", "EROFS"},        {"create-file", "EROFS"},
      {"create-import-place", "EROFS"},   {"delete-marker", "EROFS"},
      {"rename-ref", "EROFS"},            {"symlink", "EROFS"},
      {"hard-link", "EROFS"},             {"move-hub-aside", "EBUSY"},
      {"engine-own-cache", "ok"},
  };
  const std::string container = launched["data"].value("dockerContainerId", std::string());
  EXPECT_EQ(probe_report(container), expected) << docker_cli({"logs", container}).out;

  EXPECT_EQ(hub_contents(), before);
  EXPECT_EQ(read_file_bytes(weights), model_files()[1].second);
  // The engine's own caches are its own, not the cache root's.
  EXPECT_FALSE(fs::exists(cache_ / "modules"));

  // The daemon still vouches for the model, and its bytes are the staged ones.
  const std::size_t fetched = upstream_->requests().size();
  ASSERT_TRUE(stage("stage-2"));
  EXPECT_EQ(upstream_->requests().size(), fetched);
  EXPECT_EQ(read_file_bytes(weights), model_files()[1].second);
}

/// The lines of `argv` run as uid and gid 1000 without supplementary
/// groups (the command's own errors, such as a refused directory, aside).
std::string as_user_1000(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--"});
  return run_process({.argv = std::move(argv)}).out;
}

/// An object anywhere in `value` whose "path" is `path`.
Json find_disk(const Json& value, const std::string& path) {
  if (value.is_object() && value.value("path", Json()) == path) return value;
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) {
      if (Json found = find_disk(item, path); !found.is_null()) return found;
    }
  }
  return nullptr;
}

TEST_F(EngineHubDaemonTest, WhatAnEngineKeepsReachesNoHostUserAndNoOtherEngine) {
  // The cache is open to host users, as a cache disk of a node is.
  fs::permissions(dir_.path(), fs::perms(0755));
  start_daemon();
  ASSERT_TRUE(stage("stage-1"));
  install_probe();
  ASSERT_NE(as_user_1000({"/bin/ls", cache_.string()}).find("hub"), std::string::npos);

  const Json planted = launch_probe("launch-plant", "plant");
  ASSERT_TRUE(planted.is_object()) << daemon_->err_so_far();
  ASSERT_EQ(planted.value("success", false), true) << planted.dump();
  const std::string planter = planted["data"].value("dockerContainerId", std::string());
  auto report = probe_report(planter);
  // The node is made where the kernel lets it; it never opens.
  EXPECT_NE(report["device-open"], "ok");
  report.erase("device-open");
  if (report["device-node"] == "EPERM") report["device-node"] = "ok";
  std::map<std::string, std::string> all_made;
  for (const char* attempt : {"mkdir-tools", "setuid-program", "device-node", "mkdir-modules", "mkdir-transformers-modules",
                              "mkdir-model-modules", "remote-code-init", "remote-code-module", "token", "write-probe-dir"}) {
    all_made[attempt] = "ok";
  }
  EXPECT_EQ(report, all_made) << docker_cli({"logs", planter}).out;

  // Where a host user might look, with the engine still running: the cache,
  // Docker's data root, the engine's own root and the shared memory it
  // shares with the host.
  const std::string docker_root = [] {
    auto info = docker_cli({"info", "--format", "{{.DockerRootDir}}"});
    while (!info.out.empty() && info.out.back() == '\n') info.out.pop_back();
    return info.out;
  }();
  ASSERT_FALSE(docker_root.empty());
  std::string pid = docker_cli({"inspect", "--format", "{{.State.Pid}}", planter}).out;
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  const std::string engine_home = "/proc/" + pid + "/root" + std::string(kEngineRoot);
  ASSERT_TRUE(fs::exists(engine_home + "/.tools/mrvn-planted-setuid")) << "root sees the engine's own home";
  const std::vector<std::string> names = {"(", "-name", "mrvn-planted-*", "-o", "-name", "transformers_modules", "-o",
                                          "-name", ".mrvn-write-probe", "-o", "-name", "token", ")", "-print"};
  std::vector<std::string> user_find = {"/usr/bin/find", cache_.string(), docker_root, engine_home, "/dev/shm"};
  user_find.insert(user_find.end(), names.begin(), names.end());
  EXPECT_EQ(as_user_1000(user_find), "");
  // Not even root finds them on a host path: the home is in the engine's
  // mount namespace only.
  std::vector<std::string> root_find = {"/usr/bin/find", cache_.string(), docker_root};
  root_find.insert(root_find.end(), names.begin(), names.end());
  EXPECT_EQ(run_process({.argv = root_find}).out, "");

  const Json looked = launch_probe("launch-look", "look");
  ASSERT_TRUE(looked.is_object()) << daemon_->err_so_far();
  ASSERT_EQ(looked.value("success", false), true) << looked.dump();
  const std::string looker = looked["data"].value("dockerContainerId", std::string());
  const std::map<std::string, std::string> none = {
      {".tools/mrvn-planted-setuid", "absent"},
      {"mrvn-planted-device", "absent"},
      {"modules/transformers_modules/__init__.py", "absent"},
      {"modules/transformers_modules/acme/tiny/mrvn-planted.py", "absent"},
      {"token", "absent"},
      {".mrvn-write-probe", "absent"},
  };
  EXPECT_EQ(probe_report(looker), none) << docker_cli({"logs", looker}).out;

  send("cmd:refresh_cache_status", "status-1", Json::object());
  const Json status = await_response("status-1");
  ASSERT_TRUE(status.is_object()) << daemon_->err_so_far();
  const Json disk = find_disk(status, cache_.string());
  ASSERT_TRUE(disk.is_object()) << status.dump();
  EXPECT_EQ(disk.value("writable", false), true) << disk.dump();
}

/// A tmpfs mounted at `dir` in this process's mount namespace and in the
/// Docker daemon's, unmounted from both at its end.
class MountedInBoth {
 public:
  MountedInBoth(fs::path dir, std::string daemon_pid) : dir_(std::move(dir)), pid_(std::move(daemon_pid)) {
    fs::create_directories(dir_);
    mine_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "mode=0755") == 0;
    theirs_ = in_daemon({"/bin/mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", dir_.string()}).exit_code == 0;
  }
  ~MountedInBoth() {
    if (theirs_) (void)in_daemon({"/bin/umount", "-l", dir_.string()});
    if (mine_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  MountedInBoth(const MountedInBoth&) = delete;
  MountedInBoth& operator=(const MountedInBoth&) = delete;

  bool ok() const { return mine_ && theirs_; }
  /// Runs `argv` in the Docker daemon's mount namespace.
  ProcessResult in_daemon(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--mount=/proc/" + pid_ + "/ns/mnt", "--"});
    return run_process({.argv = std::move(argv)});
  }

 private:
  fs::path dir_;
  std::string pid_;
  bool mine_ = false;
  bool theirs_ = false;
};

TEST_F(EngineHubDaemonTest, AFileSystemMountedUnderTheHubIsReadOnlyInTheEngine) {
  // The daemon's pid file lies beside its socket.
  std::string socket = std::getenv("MRVN_TEST_DOCKER_HOST");
  socket.erase(0, std::string_view("unix://").size());
  std::string pid = read_text((fs::path(socket).parent_path() / "dockerd.pid").string());
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  ASSERT_FALSE(pid.empty());

  start_daemon();
  ASSERT_TRUE(stage("stage-1"));
  install_probe();
  // One repository on a disk of its own, as Docker and the worker see it.
  const fs::path sub = cache_ / "hub" / "models--sub--m";
  MountedInBoth mounted(sub, pid);
  ASSERT_TRUE(mounted.ok());
  ASSERT_EQ(mounted.in_daemon({"/bin/sh", "-c", "printf weights > " + (sub / "model.bin").string()}).exit_code, 0);

  const Json launched = launch_probe("launch-1", "mounted models--sub--m model.bin");
  ASSERT_TRUE(launched.is_object()) << daemon_->err_so_far();
  ASSERT_EQ(launched.value("success", false), true) << launched.dump();
  const std::string container = launched["data"].value("dockerContainerId", std::string());
  const std::map<std::string, std::string> expected = {
      {"open-read-write", "EROFS"}, {"map-shared-write", "EACCES"}, {"truncate", "EROFS"},
      {"chmod", "EROFS"},           {"create-file", "EROFS"},       {"rename-file", "EROFS"},
  };
  EXPECT_EQ(probe_report(container), expected) << docker_cli({"logs", container}).out;
  EXPECT_EQ(mounted.in_daemon({"/bin/cat", (sub / "model.bin").string()}).out, "weights");
  remove_all_containers();
}

}  // namespace
}  // namespace mrvn::testing
