/*
 * Checks GpuTimeline, which announces GPU changes as events on each tick and buffers one sample
 * per GPU. Every so often it sends the buffered samples, with health, engine samples and host
 * memory, as a timeline event. A tick starts with begin_tick, which gives the tick's timestamp,
 * followed by observe_gpus with the readings and the owned GPU indices. timeline_due says when to
 * call send_timeline, which empties the buffers. run_gpu_timeline drives the same steps on a
 * ManualClock in 5 s ticks.
 */
#include "modules/monitor/gpu_timeline.hpp"

#include <gtest/gtest.h>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "modules/monitor/engine_samples.hpp"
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

using GpuTimelineTest = testing::MonitorTest;

TEST_F(GpuTimelineTest, ThrottleBitsAreTheReasonsNvmlBits) {
  // Each known reason maps to its NVML throttle bit, and unknown names add nothing: sw_power_cap
  // is 0x4, hw_slowdown 0x8, sw_thermal_slowdown 0x20 and hw_power_brake 0x80.
  EXPECT_EQ(throttle_bits({}), 0u);
  EXPECT_EQ(throttle_bits({"sw_power_cap", "hw_slowdown", "sw_thermal_slowdown"}), 0x4u | 0x8u | 0x20u);
  EXPECT_EQ(throttle_bits({"hw_power_brake", "not_a_reason"}), 0x80u);
}

TEST_F(GpuTimelineTest, ATickAnnouncesChangesAndBuffersOneSamplePerGpu) {
  MonitorHarness h;
  GpuTimeline timeline(h.ctx);
  h.gpu->edit([](auto& s) {
    s.count_error = "NVML device_count failed: no data";
    // GPU 0 at 85 degrees enters the hot band, while GPU 1 at 50 stays quiet and has its SM clock
    // removed.
    s.samples = std::vector<gpu::GpuSample>{FakeGpuBackend::sample(0, 85.0), FakeGpuBackend::sample(1, 50.0)};
    (*s.samples)[1].clock_sm_mhz.reset();
    s.throttle[0] = gpu::ThrottleSample{.index = 0, .reasons = {"sw_power_cap", "hw_slowdown"},
                                        .sm_clock_mhz = 1500, .sampled_at_ms = 3};
  });
  const GpuReadings readings = read_gpu_readings(*h.gpu);
  const std::int64_t now = timeline.begin_tick();
  timeline.observe_gpus(readings, {1}, now);

  // Events come in this order: the library error first, then GPU 0's throttle start, then its
  // band.
  const auto events = h.of_type(kGpuEvent);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["kind"], "gpu_error");
  EXPECT_EQ(events[0]["error"], "NVML device_count failed: no data");
  EXPECT_EQ(events[1]["kind"], "throttle_start");
  EXPECT_EQ(events[1]["reasons"], json::Value::parse(R"(["sw_power_cap","hw_slowdown"])"));
  EXPECT_EQ(events[2]["kind"], "temp_band");
  EXPECT_EQ(events[2]["band"], "hot");

  // A second observation at the same tick adds no events but buffers another sample for each GPU,
  // so the timeline below lists GPU 0 and GPU 1 twice.
  timeline.observe_gpus(readings, {1}, now);
  EXPECT_EQ(h.of_type(kGpuEvent).size(), 3u) << "nothing changed";

  EXPECT_EQ(timeline.buffered_gpu_indices(), (std::vector<std::uint32_t>{0, 1}));
  engine_metrics::HostMemory host{.total = 64.0, .used = 12.5, .free = 51.5};
  // Host memory becomes ramUsedGb and ramFreeGb, the total is not sent, and 77 becomes
  // resourcesSampledAt. With no health samples, the health key is left out.
  timeline.send_timeline({}, host, 77);
  const auto sent = h.of_type(kGpuTimelineEvent);
  ASSERT_EQ(sent.size(), 1u);
  const std::string ts = std::to_string(now);
  // GPU 0 takes its clock of 1500 from the throttle sample, and its throttleBits of 12 is 0x4 |
  // 0x8 for sw_power_cap and hw_slowdown. GPU 1 has a null clock, no throttle bits, and is ours.
  const std::string gpu0 = R"({"ts":)" + ts +
                           R"(,"gpuIndex":0,"util":40.0,"utilMem":10.0,"vramUsed":1000,"ours":false,"temp":85.0,)"
                           R"("power":123.5,"powerLimit":700.0,"clockSm":1500,"throttleBits":12})";
  const std::string gpu1 = R"({"ts":)" + ts +
                           R"(,"gpuIndex":1,"util":40.0,"utilMem":10.0,"vramUsed":1000,"ours":true,"temp":50.0,)"
                           R"("power":123.5,"powerLimit":700.0,"clockSm":null,"throttleBits":0})";
  EXPECT_EQ(sent[0].dump(), R"({"nodeId":"node-1","samples":[)" + gpu0 + "," + gpu1 + "," + gpu0 + "," + gpu1 +
                                R"(],"engineSamples":[],"ramUsedGb":12.5,"ramFreeGb":51.5,"resourcesSampledAt":77})");
  EXPECT_TRUE(timeline.buffered_gpu_indices().empty()) << "sending empties the buffers";
}

TEST_F(GpuTimelineTest, HealthIsSentOnlyWhenKnown) {
  MonitorHarness h;
  GpuTimeline timeline(h.ctx);
  GpuReadings readings;
  readings.samples = {FakeGpuBackend::sample(0)};
  timeline.observe_gpus(readings, {}, timeline.begin_tick());
  gpu::GpuHealthSample health{.gpuIndex = 0, .sampledAt = 8, .eccCorrectedAggregate = 7, .pcieReplayCounter = 1};
  timeline.send_timeline({health}, {}, 9);
  const auto sent = h.of_type(kGpuTimelineEvent);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent[0].items()) keys.push_back(key);
  // The health key sits between engineSamples and the memory fields, and the memory keys appear
  // even though host memory was passed empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "samples", "engineSamples", "health", "ramUsedGb", "ramFreeGb",
                                            "resourcesSampledAt"}));
  EXPECT_EQ(sent[0]["health"][0]["eccCorrectedAggregate"], 7);
  // A health member that the sample does not set is written as null.
  EXPECT_TRUE(sent[0]["health"][0]["retiredPagesPending"].is_null());
}

TEST_F(GpuTimelineTest, TheTimelineIsDueEveryTwelfthTickWhenSomethingWasCollected) {
  MonitorHarness h;
  GpuTimeline timeline(h.ctx);
  GpuReadings one_gpu;
  one_gpu.samples = {FakeGpuBackend::sample(0)};
  // Samples are buffered only on ticks 1 to 12, so the timeline is due at tick 12 and never again.
  // Even tick 24, the next twelfth tick, is not due, because nothing was collected after the send.
  for (int tick = 1; tick <= 24; ++tick) {
    const std::int64_t now = timeline.begin_tick();
    if (tick <= 12) timeline.observe_gpus(one_gpu, {}, now);
    const bool due = timeline.timeline_due();
    EXPECT_EQ(due, tick == 12) << "tick " << tick;
    if (due) timeline.send_timeline({}, {}, now);
  }
}

// Advances the manual clock one 5 s tick at a time, each once the task
// sleeps again.
asio::awaitable<void> run_ticks(std::shared_ptr<rt::ManualClock> clock, int ticks) {
  // Waiting for the task to sleep before each advance makes each 5 s step wake one tick. The final
  // wait lets the last woken tick finish its work.
  for (int i = 0; i < ticks; ++i) {
    auto sleeping = [&clock] { return clock->sleeper_count() >= 1; };
    co_await test::eventually(sleeping);
    clock->advance(5s);
  }
  auto sleeping = [&clock] { return clock->sleeper_count() >= 1; };
  co_await test::eventually(sleeping);
}

TEST_F(GpuTimelineTest, TheTaskSendsItsFirstTimelineFiftyFiveSecondsInAndOnlyWithSomethingToSend) {
  auto clock = std::make_shared<rt::ManualClock>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MonitorHarness with_gpu(ex);
    with_gpu.gpu->edit([](auto& s) {
      s.samples = std::vector<gpu::GpuSample>{FakeGpuBackend::sample(1)};
      s.health[1] = gpu::GpuHealthSample{.gpuIndex = 1, .sampledAt = 3};
    });
    // The task's first tick runs at once, so after ten advances (50 s) it has eleven samples and
    // no timeline. The eleventh advance, 55 s in, is its twelfth tick and sends twelve samples.
    auto task = rt::spawn(ex, run_gpu_timeline(clock, with_gpu.ctx, with_gpu.gpu, engines_, claims_), "gpu-timeline");
    auto ten_ticks = run_ticks(clock, 10);
    co_await std::move(ten_ticks);
    EXPECT_TRUE(with_gpu.of_type(kGpuTimelineEvent).empty()) << "50 s in";
    auto eleventh_tick = run_ticks(clock, 1);
    co_await std::move(eleventh_tick);
    auto timelines = with_gpu.of_type(kGpuTimelineEvent);
    CO_ASSERT_EQ(timelines.size(), 1u);
    EXPECT_EQ(timelines[0]["samples"].size(), 12u);
    EXPECT_EQ(timelines[0]["health"].size(), 1u);
    // The health request names GPU 1, the only GPU that was sampled.
    EXPECT_EQ(with_gpu.gpu->last_health_request(), (std::vector<std::uint32_t>{1}));
    task.abort();
    (void)co_await task.join();

    MonitorHarness without_gpu(ex);
    // With only a device count error nothing is buffered, so thirty ticks send no timeline, and
    // the unchanged error yields a single gpu event.
    without_gpu.gpu->edit([](auto& s) { s.count_error = "NVML unavailable"; });
    auto idle = rt::spawn(ex, run_gpu_timeline(clock, without_gpu.ctx, without_gpu.gpu, engines_, claims_), "gpu-timeline");
    auto thirty_ticks = run_ticks(clock, 30);
    co_await std::move(thirty_ticks);
    EXPECT_TRUE(without_gpu.of_type(kGpuTimelineEvent).empty());
    EXPECT_EQ(without_gpu.of_type(kGpuEvent).size(), 1u) << "the same error is announced once";
    idle.abort();
    (void)co_await idle.join();
  });
}

}  // namespace
}  // namespace mrvn::monitor
