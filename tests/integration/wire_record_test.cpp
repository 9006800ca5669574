// What the controller receives from a real daemon: the registration
// messages and the answers to a fixed set of commands. Every command gets
// exactly one answer. With MRVN_WIRE_RECORD set, the messages are also
// written to that file, one per line, with the fields that change from run
// to run (timestamps, build, port, fresh keys, free memory) blanked, so that two builds can be
// compared byte for byte.
#include "support/build_paths.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Keys whose values differ between two runs on one machine.
bool varies(const std::string& key) {
  static const std::set<std::string> keys = {
      // The build, the controller's port, a fresh key and id per run.
      "timestamp", "buildInfo", "version", "controllerPort", "dataGatewayCsr", "installationId",
      // The host's memory and load.
      "ram_free_gb", "ram_used_gb", "uptime", "uptimeSeconds", "loadAverage"};
  return keys.contains(key);
}

Json blank_varying(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = varies(key) ? Json("*") : blank_varying(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(blank_varying(item));
    return out;
  }
  return value;
}

class WireRecordTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    write_text(dir_.file("nvml.json"), Json{{"gpus", {stand_in_gpu(0), stand_in_gpu(1)}}}.dump());
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["LD_LIBRARY_PATH"] = mrvn::build_paths::fake_nvml_dir;
    env_["MRVN_FAKE_NVML_SCENARIO"] = dir_.file("nvml.json");
    // No Docker daemon answers here, whatever the machine runs.
    env_["DOCKER_HOST"] = "unix://" + dir_.file("no-docker.sock");
  }

  std::vector<Json> of_type(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& j : controller_.ws_texts()) {
      if (j.is_object() && j.value("type", std::string()) == type) out.push_back(j);
    }
    return out;
  }

  Json answer(const std::string& request_id, std::chrono::milliseconds limit) const {
    const auto found = wait_for_command_response(controller_, 0, request_id, limit);
    return found ? controller_.ws_texts()[found->index] : Json(nullptr);
  }

  TestController controller_;
};

TEST_F(WireRecordTest, RegistrationAndCommandAnswers) {
  const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  Child daemon(spec({"run"}));
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon.err_so_far();
  controller_.ws_send_text(R"({"type":"controller:register_ack","payload":{},"timestamp":1})");

  // Commands whose answers do not depend on the machine's load.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"cmd:no_such_command", "{}"},
      {"cmd:gpu_details", "{}"},
      {"cmd:gpu_details", R"({"gpuIndex":"x"})"},
      {"cmd:gpu_xid_journal", "{}"},
      {"cmd:handover_status", "{}"},
      {"cmd:docker_inspect", R"({"containerId":"mrvn-none"})"},
      {"cmd:docker_inspect", "{}"},
      {"cmd:run_benchmark", "{}"},
      {"cmd:model_transfer_status", "{}"},
      {"cmd:list_stage_operations", "{}"},
      {"cmd:pcie_aer", "{}"},
      {"cmd:host_led", R"({"action":"bogus"})"},
      {"cmd:apply_throttles", R"({"gpus":"x"})"},
      {"cmd:registry_config", "[]"},
      {"cmd:app_preflight", "{}"},
      {"cmd:host_update", "{}"},
      {"cmd:gpu_live_stop", "{}"},
      {"cmd:cancel_model_import", "{}"},
      {"cmd:lan_discovery_config", R"({"enabled":"x"})"},
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string id = "wire-" + std::to_string(i);
    controller_.ws_send_text(R"({"type":")" + commands[i].first + R"(","requestId":")" + id +
                             R"(","payload":)" + commands[i].second + R"(,"timestamp":1})");
    const Json reply = answer(id, 15s);
    ASSERT_FALSE(reply.is_null()) << commands[i].first << "\n" << daemon.err_so_far();
    lines.push_back(commands[i].first + " " + commands[i].second + " -> " + blank_varying(reply).dump());
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::size_t answers = 0;
    for (const auto& r : of_type("worker:command_response")) {
      if (r["payload"].value("requestId", std::string()) == "wire-" + std::to_string(i)) ++answers;
    }
    EXPECT_EQ(answers, 1u) << commands[i].first;
  }

  const auto texts = controller_.ws_texts();
  ASSERT_GE(texts.size(), 2u);
  std::vector<std::string> record{blank_varying(texts[0]).dump(), blank_varying(texts[1]).dump()};
  for (const auto& images : of_type("worker:images_event")) record.push_back(blank_varying(images).dump());
  record.insert(record.end(), lines.begin(), lines.end());
  if (const char* path = std::getenv("MRVN_WIRE_RECORD")) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : record) out << line << "\n";
  }
  EXPECT_TRUE(stop(daemon));
}

}  // namespace
}  // namespace mrvn::testing
