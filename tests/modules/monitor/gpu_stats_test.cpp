/*
 * Checks the gpu_stats stream. read_live_samples merges backend samples with ownership and
 * throttle state, gpu_stats_payload adds the node id and the latest engine samples, and
 * run_gpu_stats emits that payload as an event on a clock. MonitorHarness supplies an editable GPU
 * backend and records the emitted events. The streaming test drives a ManualClock so that each
 * interval is crossed by an explicit advance.
 */
#include "modules/monitor/gpu_stats.hpp"

#include <gtest/gtest.h>

#include "modules/monitor/engine_samples.hpp"
#include "modules/monitor/gpu_sample_json.hpp"
#include "modules/monitor/monitor_fixture.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mrvn::testing::FakeGpuBackend;
using testing::MonitorHarness;

using GpuStatsTest = testing::MonitorTest;

// The JSON of FakeGpuBackend::sample(index) with the given ownership and
// SM clock, followed by `tail` (throttle members).
std::string sample_json(int index, bool ours, int clock, const std::string& tail = "") {
  // Builds the expected JSON of FakeGpuBackend::sample(index): the fixed fields, then ours and
  // clock_sm_mhz, with tail placed before the closing brace. For example, sample_json(1, true,
  // 1980) is GPU 1, owned, at 1980 MHz, with no throttle members.
  return R"({"index":)" + std::to_string(index) +
         R"(,"name":"NVIDIA H100","vram_total":81920,"vram_used":1000,"ours":)" + (ours ? "true" : "false") +
         R"(,"vram_free":80920,"utilization":40.0,"utilization_memory":10.0,"temperature":50.0,)"
         R"("power_draw":123.5,"power_limit":700.0,"clock_sm_mhz":)" + std::to_string(clock) + tail + "}";
}

TEST_F(GpuStatsTest, SamplesCarryOwnershipAndThrottleState) {
  MonitorHarness h;
  h.gpu->edit([](auto& s) {
    s.samples = std::vector<gpu::GpuSample>{FakeGpuBackend::sample(0), FakeGpuBackend::sample(1),
                                            FakeGpuBackend::sample(2)};
    // GPU 0's throttle sample supplies an SM clock of 1410 that replaces the sample's 1980, and
    // adds throttle_reasons and throttle_at.
    s.throttle[0] = gpu::ThrottleSample{.index = 0, .reasons = {"sw_power_cap"}, .sm_clock_mhz = 1410,
                                        .sampled_at_ms = 1700};
    // Without an SM clock or a time the sample keeps its clock and gets no time.
    s.throttle[2] = gpu::ThrottleSample{.index = 2, .reasons = {}, .sm_clock_mhz = std::nullopt, .sampled_at_ms = 0};
  });
  // numRunning and numWaiting are left unset, so the payload's engine entry lists only ts,
  // workloadId, gpuIds and kvCachePct.
  engine_metrics::EngineSample engine{.ts = 5, .workloadId = "w1", .gpuIds = {1}, .kvCachePct = 50.0};
  engines_->replace_latest({engine});

  // The owned set {1} marks only GPU 1 as ours.
  const auto payload = gpu_stats_payload("node-1", read_live_samples(*h.gpu, {1}), *engines_);
  EXPECT_EQ(payload.dump(),
            R"({"nodeId":"node-1","gpus":[)" +
                sample_json(0, false, 1410, R"(,"throttle_reasons":["sw_power_cap"],"throttle_at":1700)") + "," +
                sample_json(1, true, 1980) + "," + sample_json(2, false, 1980, R"(,"throttle_reasons":[])") +
                R"(],"engineSamples":[{"ts":5,"workloadId":"w1","gpuIds":[1],"kvCachePct":50.0}]})");
}

TEST_F(GpuStatsTest, FailedQueriesNeverStopTheStream) {
  MonitorHarness h;
  h.gpu->edit([](auto& s) {
    s.samples = std::vector<gpu::GpuSample>{FakeGpuBackend::sample(0)};
    s.throttle[0] = gpu::ThrottleSample{.index = 0, .reasons = {"hw_slowdown"}, .sampled_at_ms = 9};
    s.throttle_error = "GPU is lost";
  });
  // With a throttle error the throttle data is left out altogether: GPU 0 keeps its 1980 clock and
  // gets no throttle members, despite the hw_slowdown sample.
  EXPECT_EQ(gpu_samples_json(read_live_samples(*h.gpu, {})).dump(), "[" + sample_json(0, false, 1980) + "]");
  h.gpu->edit([](auto& s) { s.samples = std::unexpected<std::string>("NVML unavailable"); });
  // When the sample query itself fails, the live samples are empty rather than an error.
  EXPECT_TRUE(read_live_samples(*h.gpu, {}).empty());
}

TEST_F(GpuStatsTest, StreamsAtOnceThenEveryTwoSecondsAndEndsWithTheConnection) {
  auto clock = std::make_shared<rt::ManualClock>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MonitorHarness h(ex);
    h.gpu->edit([](auto& s) { s.samples = std::vector<gpu::GpuSample>{FakeGpuBackend::sample(0)}; });
    // Released less than 60 s ago: still ours.
    std::vector<std::uint32_t> held(1, 0);
    claims_->claim("recipe-1", gpu::GpuClaimKind::Docker, held);
    claims_->release("recipe-1");

    auto task = rt::spawn(ex, run_gpu_stats(clock, h.ctx, h.gpu, engines_, claims_), "gpu-stats");
    auto count = [&h] { return h.of_type(kGpuStatsEvent).size(); };
    auto first = [&count] { return count() >= 1; };
    // The first event is emitted at once. After 1900 ms nothing more has been sent, and the second
    // event arrives at 2000 ms.
    co_await test::eventually(first);
    EXPECT_EQ(h.of_type(kGpuStatsEvent)[0]["gpus"][0]["ours"], true);
    EXPECT_EQ(h.of_type(kGpuStatsEvent)[0]["engineSamples"], json::Value::array());
    clock->advance(1900ms);
    co_await test::settle();
    EXPECT_EQ(count(), 1u);
    clock->advance(100ms);
    auto second = [&count] { return count() >= 2; };
    co_await test::eventually(second);

    // After the connection closes, the task is allowed to wake from its sleep once more. It then
    // ends on its own without sending another event, and join reports that as a value.
    h.close();
    auto sleeping = [&clock] { return clock->sleeper_count() >= 1; };
    co_await test::eventually(sleeping);
    clock->advance(2s);
    auto ended = co_await task.join();
    EXPECT_TRUE(ended.has_value()) << "the task ended by itself";
    EXPECT_EQ(count(), 2u);
  });
}

}  // namespace
}  // namespace mrvn::monitor
