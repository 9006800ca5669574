// Torture runs end to end: the module over the NVML and CUDA stand-ins, on
// a process clock that runs 50 times faster than real time.
#include <gtest/gtest.h>

#include "gpu/cuda_scenario.hpp"
#include "json/write.hpp"
#include "module_fixture.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using gpu::testing::Json;
// One MiB in bytes.
constexpr std::uint64_t kMib = 1048576;

std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

// connect builds a fresh module and connection each time, while state_, claims_ and clock_ persist
// across every call within a test.
class StandInTortureTest : public gpu::testing::NvmlScenarioTest {
 protected:
  void TearDown() override {
    // Only shuts down a module that was actually created.
    if (module_) test::run_async([&](boost::asio::any_io_executor) { return testing::shut_down(*module_); });
    NvmlScenarioTest::TearDown();
  }
  // A new connection, and a module over a backend of `scenario` (the GPU
  // tests' state stays).
  void connect(Json scenario) {
    module_ = new_gpu_reintegration_module(open(std::move(scenario)), state_);
    connection_.emplace(testing::connect());
  }
  // Starts a 60 s torture of GPU 0 on `scenario` and returns its result.
  json::Value torture(Json scenario, std::vector<json::Value>* progress = nullptr) {
    connect(std::move(scenario));
    const auto started = testing::command(*module_, *connection_, "cmd:gpu_torture_start",
                                          Json{{"gpuUuid", gpu::testing::cuda_uuid(0)}, {"durationSec", 60}});
    EXPECT_TRUE(started) << test::error_text(started);
    std::optional<module::WsMessage> result;
    // The 60 s run uses the scaled clock, so 30 s of wall time is ample.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result && std::chrono::steady_clock::now() < deadline) {
      // Polls without blocking and keeps progress payloads when the caller asks for them.
      auto m = connection_->receiver.try_recv();
      if (!m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (m->type == "worker:gpu_torture_progress" && progress != nullptr) progress->push_back(module::payload_of(*m));
      if (m->type == "worker:gpu_torture_result") result = std::move(m);
    }
    // Exactly one result: nothing follows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (auto m = connection_->receiver.try_recv()) EXPECT_NE(m->type, "worker:gpu_torture_result");
    EXPECT_TRUE(result);
    // The run's claim was released on the way out.
    auto guard = claims_->lock();
    for (const auto& [name, claim] : guard.claims()) {
      if (name.starts_with("mrvn-reintegration-torture-")) {
        EXPECT_TRUE(claim.released_at) << name;
      }
    }
    // Returns a null value when no result arrived.
    return result ? module::payload_of(*result) : json::Value();
  }
  // A single GPU with 600 MiB free and one SM. update lets extra override or add CUDA keys.
  static Json small_gpu(const Json& extra = Json::object()) {
    Json cuda = {{"free", 600 * kMib}, {"sm_count", 1}};
    cuda.update(extra);
    return gpu::testing::cuda_gpus(1, cuda);
  }

  rt::ClockPtr clock_ = std::make_shared<rt::ScaledClock>(0.02);
  // The claim registry runs on the same scaled clock and is shared with the reintegration state.
  gpu::GpuClaimRegistryPtr claims_ = std::make_shared<gpu::GpuClaimRegistry>(clock_);
  ReintegrationStatePtr state_ = new_reintegration_state(std::make_shared<xid_journal::XidJournal>(), claims_, clock_);
  module::WorkerModulePtr module_;
  std::optional<testing::Connection> connection_;
};

TEST_F(StandInTortureTest, HealthyGpuPasses) {
  std::vector<json::Value> progress;
  const auto result = torture(small_gpu(), &progress);
  EXPECT_EQ(result["passed"], true) << compact(result);
  EXPECT_EQ(result["failure"], nullptr);
  // The detail starts with the amount tested, rounded to a tenth of a GiB.
  EXPECT_TRUE(result["detail"].get<std::string>().starts_with("0.1 GiB tested over ")) << result["detail"];
  EXPECT_EQ(result["driverVersion"], "550.54.15");
  EXPECT_EQ(compact(result["eccBefore"]), R"({"corrected":7,"uncorrected":1,"retiredPending":false})");
  EXPECT_EQ(result["thermal"]["maxCoreC"], 51.0);
  EXPECT_EQ(result["patternErrors"], 0);
  ASSERT_GE(progress.size(), 2u);
  // Progress starts in the memory phase and ends in the compute phase.
  EXPECT_EQ(progress.front()["phase"], "memory");
  EXPECT_EQ(progress.back()["phase"], "compute");
}

TEST_F(StandInTortureTest, VerdictsFromTheStandIns) {
  struct Case {
    std::string name;
    Json scenario;
    std::string failure;
    std::string detail;
    std::uint64_t pattern_errors;
  };
  Json hot = small_gpu();
  // This throttle-reasons value is what the thermal_slowdown case expects to trip.
  hot["gpus"][0]["throttle_reasons"] = 0x40;
  Json busy = small_gpu();
  busy["gpus"][0]["processes"] = {31337};
  const std::vector<Case> cases{
      {"bad words", small_gpu({{"bad_words", {7, 1000}}}), "pattern_mismatch",
       "2 memory word(s) read back wrong over 0.1 GiB", 2},
      {"launch failure", small_gpu({{"errors_after", {{"cuLaunchKernel", {1, 719}}}}}), "cuda_error",
       "cuLaunchKernel failed (CUresult 719: unspecified launch failure)", 0},
      {"too little memory", small_gpu({{"free", 100 * kMib}}), "cuda_error",
       "only 99 MiB of VRAM free — too little to test", 0},
      {"thermal slowdown", hot, "thermal_slowdown", "HW thermal slowdown asserted at 51 °C", 0},
  };
  // state_ and claims_ persist between cases, so each later case also checks that every earlier
  // run's claim stays released.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = torture(c.scenario);
    EXPECT_EQ(result["passed"], false);
    EXPECT_EQ(result["failure"], c.failure);
    EXPECT_EQ(result["detail"], c.detail);
    EXPECT_EQ(result["patternErrors"], c.pattern_errors);
  }
  // The busy GPU only needs connect: the start is refused up front and no result follows.
  connect(busy);
  EXPECT_EQ(test::error_text(testing::command(*module_, *connection_, "cmd:gpu_torture_start",
                                              Json{{"gpuUuid", gpu::testing::cuda_uuid(0)}, {"durationSec", 60}})),
            "gpu_busy: compute process(es) PID 31337 on this GPU");
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
