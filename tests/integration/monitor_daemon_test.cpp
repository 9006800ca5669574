// A real daemon with GPUs from the NVML stand-in streaming live GPU stats to
// the test controller.
#include "support/build_paths.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs a daemon against the test controller with a two-GPU scenario file that the library loaded
// from fake_nvml_dir reads.
class MonitorDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // The scenario file is written before MRVN_FAKE_NVML_SCENARIO names it; its two GPUs are what
    // the size check of 2 expects.
    write_text(dir_.file("nvml.json"), Json{{"gpus", {stand_in_gpu(0), stand_in_gpu(1)}}}.dump());
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    // The dynamic loader searches fake_nvml_dir first, so the daemon loads the library found
    // there.
    env_["LD_LIBRARY_PATH"] = mrvn::build_paths::fake_nvml_dir;
    env_["MRVN_FAKE_NVML_SCENARIO"] = dir_.file("nvml.json");
  }

  // Rescans every frame received so far on each call; non-object frames are skipped and a frame
  // without a payload gives a null entry.
  std::vector<Json> payloads(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& j : controller_.ws_texts()) {
      if (j.is_object() && j.value("type", std::string()) == type) out.push_back(j.value("payload", Json()));
    }
    return out;
  }

  // Polls every 10 ms; the count is checked before the deadline, so one reached just at the limit
  // still returns true.
  bool wait_for(const std::string& type, std::size_t count, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (payloads(type).size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  Json command(const std::string& type, const std::string& request_id) {
    // The frame is built by concatenation, so type and request_id must not contain quotes or
    // backslashes.
    controller_.ws_send_text(R"({"type":")" + type + R"(","requestId":")" + request_id +
                             R"(","payload":{},"timestamp":1})");
    const auto found = wait_for_command_response(controller_, 0, request_id, 10s);
    // A null result on timeout makes the caller's is_object check fail.
    return found ? found->payload : Json(nullptr);
  }

  TestController controller_;
};

TEST_F(MonitorDaemonTest, LiveStatsFlowBetweenStartAndStop) {
  const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  // The daemon starts only after enroll has exited with status 0.
  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("connected (mTLS)")) << daemon.err_so_far();

  ASSERT_TRUE(wait_for("worker:heartbeat", 1, 20s)) << daemon.err_so_far();
  // The first heartbeat must have seq 0 and no GPU error, showing both GPUs were read.
  const auto beat = payloads("worker:heartbeat")[0];
  EXPECT_EQ(beat["seq"], 0);
  EXPECT_TRUE(beat["gpuError"].is_null()) << beat.dump();

  const Json started = command("cmd:gpu_live_start", "live-1");
  ASSERT_TRUE(started.is_object()) << daemon.err_so_far();
  EXPECT_EQ(started["data"], Json::parse(R"({"started":true})")) << started.dump();
  // The first at once, the second two seconds later.
  ASSERT_TRUE(wait_for("worker:gpu_stats", 2, 10s)) << daemon.err_so_far();
  // Index 1 is the second stats frame, so streaming went on after the first one.
  const auto stats = payloads("worker:gpu_stats")[1];
  ASSERT_EQ(stats["gpus"].size(), 2u) << stats.dump();
  EXPECT_EQ(stats["gpus"][0]["power_draw"], 400.0);
  EXPECT_EQ(stats["gpus"][0]["throttle_reasons"], Json::parse(R"(["sw_power_cap"])"));

  const Json stopped = command("cmd:gpu_live_stop", "live-2");
  EXPECT_EQ(stopped["data"], Json::parse(R"({"stopped":true})")) << stopped.dump();

  ASSERT_TRUE(stop(daemon));
}

}  // namespace
}  // namespace mrvn::testing
