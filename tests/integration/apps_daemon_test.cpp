// The apps module through a real daemon's command dispatch, under the
// process engine runtime and without a Docker daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "integration/worker_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the daemon under the process engine runtime with discovery off and a DOCKER_HOST socket
// path inside the temporary directory. Nothing in these tests creates that socket, so every Docker
// call fails.
class AppsDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["MRVN_ENGINE_RUNTIME"] = "process";
    env_["DOCKER_HOST"] = "unix://" + dir_.file("no-docker.sock");
    env_["MRVN_DATA_PORT"] = std::to_string(free_loopback_port());
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    // An empty image means the manifest declares no app container; dataRoot under the temporary
    // directory is where the purge and launch commands below create and remove directories.
    write_text(dir_.file("etc/manifest.json"), Json{{"image", ""}, {"dataRoot", data_root().string()}}.dump());
  }

  fs::path data_root() const { return dir_.path() / "data"; }

  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    // Every command uses the same envelope; the timestamp is fixed because these tests do not
    // check it.
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text_to(0, message.dump());
  }

  /// The command response of `request_id`; null after 20 s.
  Json await_response(const std::string& request_id) const {
    // Connection 0 is the daemon's first websocket connection to the test controller.
    const auto found = wait_for_command_response(controller_, 0, request_id, 20s);
    return found ? found->payload : Json(nullptr);
  }

  TestController controller_;
};

TEST_F(AppsDaemonTest, AppsAreServedUnderTheProcessRuntimeWithoutDocker) {
  // The token is passed on standard input with a newline. The daemon then runs under the same
  // environment and commands are sent only after its connection and two frames have arrived.
  const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  Child daemon(spec({"run"}));
  ASSERT_TRUE(controller_.wait_for_ws_connections(1, 20s)) << daemon.err_so_far();
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon.err_so_far();

  send("cmd:host_status", "status-1", Json::object());
  const Json status = await_response("status-1");
  ASSERT_TRUE(status.is_object()) << daemon.err_so_far();
  Json apps;
  // Modules are found by name; if one is missing, apps stays null and the comparison below fails
  // with the full status dumped.
  for (const auto& m : status["data"]["modules"]) {
    if (m.value("name", std::string()) == "apps") apps = m;
  }
  EXPECT_EQ(apps, (Json{{"name", "apps"}, {"available", true}, {"detail", "companion application containers"}}))
      << status.dump();
  Json appcontainer;
  for (const auto& m : status["data"]["modules"]) {
    if (m.value("name", std::string()) == "appcontainer") appcontainer = m;
  }
  EXPECT_EQ(appcontainer, (Json{{"name", "appcontainer"},
                                {"available", false},
                                {"detail", "host application controls unavailable in process runtime"}}))
      << status.dump();
  // host_apply is refused with the same detail the appcontainer module reports as unavailable.
  send("cmd:host_apply", "apply-1", Json::object());
  EXPECT_EQ(await_response("apply-1").value("error", std::string()),
            "capability unavailable: appcontainer — host application controls unavailable in process runtime");

  // Without the Docker socket the docker check fails and the others are
  // still made.
  send("cmd:app_preflight", "preflight-1",
       Json{{"dataSubdir", "apps/x"}, {"hostPort", 0}, {"minFreeBytes", 0}, {"minMemoryBytes", 0},
            {"proxyBaseUrl", "http://host.docker.internal:3128"}});
  const Json checks = await_response("preflight-1").value("data", Json())["checks"];
  // The five checks come back in a fixed order: the assertions rely on index 0 being the docker
  // check, index 2 the port check and index 4 the gateway check.
  ASSERT_EQ(checks.size(), 5u) << checks.dump();
  EXPECT_EQ(checks[0]["verdict"], "fail");
  EXPECT_TRUE(checks[0]["detail"].get<std::string>().starts_with(
      "no Docker socket on this node: capability unavailable: docker socket unavailable: "))
      << checks[0].dump();
  EXPECT_EQ(checks[0]["fix"], "Install Docker on this node, or pick another one.");
  // Port 0 is reported as free, so no port check is made for it.
  EXPECT_EQ(checks[2]["detail"], "port 0 is free");
  EXPECT_TRUE(checks[4]["detail"].get<std::string>().starts_with(
      "the host gateway could not be resolved without Docker: capability unavailable: docker socket unavailable: "))
      << checks[4].dump();

  fs::create_directories(data_root() / "apps/x/sub");
  write_text((data_root() / "apps/x/sub/f").string(), "data");
  // Purge removes the whole subtree, including the nested sub/f file, and reports removed true.
  send("cmd:app_purge_data", "purge-1", Json{{"dataSubdir", "apps/x"}});
  const Json purged = await_response("purge-1");
  EXPECT_EQ(purged.value("data", Json()), (Json{{"ok", true}, {"removed", true}})) << purged.dump();
  EXPECT_FALSE(fs::exists(data_root() / "apps/x"));

  const Json launch = {{"name", "mrvn-app-x"},   {"image", "img"},        {"dataSubdir", "apps/y"},
                       {"containerDataPath", "/d"}, {"env", Json::object()}, {"extraHosts", Json::array()},
                       {"restartPolicy", "always"}};
  send("cmd:app_launch", "launch-1", launch);
  const Json refused = await_response("launch-1");
  // The launch fails at the Docker call, but the stat below shows the data directory apps/y was
  // already created with mode 0700.
  EXPECT_TRUE(refused.value("error", std::string()).starts_with("capability unavailable: docker socket unavailable: "))
      << refused.dump();
  struct stat st {};
  ASSERT_EQ(::stat((data_root() / "apps/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(stop(daemon));
}

}  // namespace
}  // namespace mrvn::testing
