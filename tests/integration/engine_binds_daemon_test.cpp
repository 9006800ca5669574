// Engine containers whose binds give the model cache's hub to them to
// change (as an older build made them: the cache root bound read-write, no
// hub bind), through a real daemon on the test run's private dockerd: such
// a container is named in the log at the worker's start while it runs, and
// "cmd:docker_start" and "cmd:docker_restart" refuse it; a container with
// the hub bound read-only starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kImage = "mrvn-test/busybox:latest";
constexpr const char* kEngineLabel = "com.gpu-morvane.engine-metrics.engine=vllm";
constexpr const char* kEngineRoot = "/root/.cache/huggingface";
constexpr const char* kWarning = "a running container can change the model cache's hub; relaunch it";

class EngineBindsDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
    ASSERT_NE(host, nullptr) << "run through ctest (fixture \"dockerd\")";
    ::setenv("DOCKER_HOST", host, 1);
    remove_all_containers();
    cache_ = fs::canonical(dir_.file("hf-cache"));
    fs::create_directories(cache_ / "hub");
    env_["DOCKER_HOST"] = host;
    env_["PATH"] = std::string("/usr/bin:/bin:") + std::getenv("PATH");
    env_["MRVN_ENGINE_RUNTIME"] = std::nullopt;
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["MRVN_DATA_GATEWAY"] = "off";
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    const Json manifest = {{"image", "i"},
                           {"dataRoot", dir_.file("data")},
                           {"cacheDisks", Json::array({{{"hostPath", cache_.string()}}})}};
    write_text(dir_.file("etc/manifest.json"), manifest.dump());
  }

  void TearDown() override {
    if (daemon_) (void)stop(*daemon_);
    daemon_.reset();
    remove_all_containers();
  }

  void start_daemon() {
    const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    daemon_.emplace(spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon_->err_so_far();
  }

  /// The answer to `type` for the container `name`; null after a minute.
  Json command(const std::string& type, const std::string& name) {
    const std::string request_id = type + "-" + name + "-" + std::to_string(++sent_);
    const Json message = {
        {"type", type}, {"requestId", request_id}, {"payload", {{"containerId", name}}}, {"timestamp", 1}};
    controller_.ws_send_text(message.dump());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& j : controller_.ws_texts(0)) {
        if (j.is_object() && j.value("type", std::string()) == "worker:command_response" &&
            j["payload"].value("requestId", std::string()) == request_id) {
          return j["payload"];
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  /// Creates (and with `run` starts) a labelled engine stand-in with the
  /// given mount options.
  static void make_container(const std::string& name, const std::vector<std::string>& mounts, bool run) {
    std::vector<std::string> args = {run ? "run" : "create"};
    if (run) args.emplace_back("-d");
    for (const std::string& more : {std::string("--name"), name, std::string("--label"), std::string(kEngineLabel)}) {
      args.push_back(more);
    }
    args.insert(args.end(), mounts.begin(), mounts.end());
    for (const char* more : {kImage, "sleep", "300"}) args.emplace_back(more);
    const auto made = docker_cli(args);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  static bool running(const std::string& name) {
    const auto inspected = docker_cli({"inspect", "-f", "{{.State.Running}}", name});
    EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
    return inspected.out.starts_with("true");
  }

  TestController controller_;
  fs::path cache_;
  std::optional<Child> daemon_;
  int sent_ = 0;
};

TEST_F(EngineBindsDaemonTest, ContainersThatCanChangeTheHubAreNamedAndNotStarted) {
  const std::string root = cache_.string();
  const std::string hub = (cache_ / "hub").string();
  // As the previous build launched engines: the cache root read-write as a
  // mount object, no hub bind.
  make_container("old-engine", {"--mount", "type=bind,source=" + root + ",target=" + kEngineRoot}, false);
  // One that runs, bound as a "source:target" text, and one whose parent
  // of the cache is bound.
  make_container("old-running", {"-v", root + ":" + kEngineRoot}, true);
  make_container("old-parent", {"-v", cache_.parent_path().string() + ":/host"}, false);
  // As engines are launched now: the hub read-only, a writable place of
  // its own.
  make_container("new-engine",
                 {"--mount", "type=bind,source=" + hub + ",target=" + std::string(kEngineRoot) + "/hub,readonly",
                  "--mount", "type=volume,target=" + std::string(kEngineRoot)},
                 false);

  start_daemon();
  ASSERT_TRUE(daemon_->wait_for_stderr(kWarning, 30s)) << daemon_->err_so_far();
  {
    const std::string log = daemon_->err_so_far();
    const auto at = log.find(kWarning);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("old-running"), std::string::npos) << line;
    EXPECT_NE(line.find(root), std::string::npos) << line;
    // Only the one running container.
    EXPECT_EQ(log.find(kWarning, at + 1), std::string::npos) << log;
  }

  for (const char* name : {"old-engine", "old-parent"}) {
    const Json refused = command("cmd:docker_start", name);
    ASSERT_TRUE(refused.is_object()) << daemon_->err_so_far();
    EXPECT_FALSE(refused.value("success", true)) << refused.dump();
    const std::string error = refused.value("error", std::string());
    EXPECT_TRUE(error.starts_with("refusing to start container " + std::string(name) + ": its bind of "))
        << error;
    EXPECT_NE(error.find("reaches the model cache's hub " + hub + "; relaunch it"), std::string::npos) << error;
    EXPECT_FALSE(running(name)) << name;
  }
  const Json restart = command("cmd:docker_restart", "old-engine");
  ASSERT_TRUE(restart.is_object());
  EXPECT_FALSE(restart.value("success", true)) << restart.dump();
  EXPECT_TRUE(restart.value("error", std::string()).starts_with("refusing to restart container old-engine: "))
      << restart.dump();
  EXPECT_FALSE(running("old-engine"));
  // A running one is not restarted either (it keeps running until it is
  // relaunched).
  const Json restart_running = command("cmd:docker_restart", "old-running");
  ASSERT_TRUE(restart_running.is_object());
  EXPECT_FALSE(restart_running.value("success", true)) << restart_running.dump();

  const Json started = command("cmd:docker_start", "new-engine");
  ASSERT_TRUE(started.is_object());
  EXPECT_TRUE(started.value("success", false)) << started.dump();
  EXPECT_TRUE(running("new-engine"));
  const Json restarted = command("cmd:docker_restart", "new-engine");
  ASSERT_TRUE(restarted.is_object());
  EXPECT_TRUE(restarted.value("success", false)) << restarted.dump();
  EXPECT_TRUE(running("new-engine"));
}

}  // namespace
}  // namespace mrvn::testing
