/*
 * Checks GpuEventTracker, which turns successive GPU readings into events only when something
 * changes, and gpu_event_payload, which renders an event as JSON. Temperature is tracked as a band
 * with separate rise and fall thresholds. The GPU library error is tracked as the last error text,
 * and throttling is tracked per GPU index. bands_announced feeds a sequence of temperatures for
 * GPU 0 and records the band text of each event, or an empty string.
 */
#include "modules/monitor/gpu_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mrvn::monitor {
namespace {

// The band announced after each reading ("" for none).
std::vector<std::string> bands_announced(const std::vector<double>& temperatures) {
  GpuEventTracker tracker;
  std::vector<std::string> out;
  for (double t : temperatures) {
    auto event = tracker.observe_temperature(0, t);
    out.emplace_back(event ? band_text(*event->band) : "");
    // Every band event carries the temp_band kind and the reading that caused it.
    if (event) {
      EXPECT_EQ(event->kind, "temp_band");
      EXPECT_EQ(event->temp, t);
    }
  }
  return out;
}

TEST(GpuEvents, TemperatureBandsRiseAtTheirThresholdsAndFallBelowLowerOnes) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string_view name;
    std::vector<double> temperatures;
    std::vector<std::string> announced;
  };
  // A band is entered at 80 for hot and 90 for critical, but left only below 77 and 87. Tracing
  // the exact thresholds row: 80 gives hot, 77 stays hot, 76.9 falls to normal, 90 gives critical,
  // 87 stays critical and 86.9 falls to hot. The tracker starts in normal, so readings that never
  // reach 80 announce nothing, and a NaN reading keeps the current band.
  const Case cases[] = {
      {"hot then normal", {70, 85, 78, 76}, {"", "hot", "", "normal"}},
      {"critical and back", {92, 88, 86, 95, 70}, {"critical", "", "hot", "critical", "normal"}},
      {"cool GPU is never announced normal", {40, 79.9, 60}, {"", "", ""}},
      {"exact thresholds", {80, 77, 76.9, 90, 87, 86.9}, {"hot", "", "normal", "critical", "", "hot"}},
      {"critical straight to normal", {90, 76}, {"critical", "normal"}},
      {"not a number changes nothing", {85, kNaN, 70}, {"hot", "", "normal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bands_announced(c.temperatures), c.announced);
  }
}

TEST(GpuEvents, TheGpuLibraryErrorIsAnnouncedWhenItChanges) {
  GpuEventTracker tracker;
  EXPECT_FALSE(tracker.observe_library(std::nullopt)) << "success at the start is no news";
  // The error text is compared with the last one seen. A repeat announces nothing, a different
  // text is a new gpu_error, and success after an error is gpu_error_cleared with no error member.
  auto first = tracker.observe_library(std::string("NVML unavailable"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "gpu_error");
  EXPECT_EQ(first->error, "NVML unavailable");
  EXPECT_FALSE(tracker.observe_library(std::string("NVML unavailable")));
  auto changed = tracker.observe_library(std::string("NVML device_count failed: no data"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->error, "NVML device_count failed: no data");
  auto cleared = tracker.observe_library(std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->kind, "gpu_error_cleared");
  EXPECT_FALSE(cleared->error);
  EXPECT_FALSE(tracker.observe_library(std::nullopt));
}

TEST(GpuEvents, ThrottlingStartsAndEndsPerGpu) {
  GpuEventTracker tracker;
  EXPECT_FALSE(tracker.observe_throttle(0, {})) << "an unthrottled GPU is no news";
  // Only a move between no reasons and some reasons is announced. A changed set of reasons while
  // the GPU is still throttled is not.
  auto start = tracker.observe_throttle(0, {"sw_power_cap"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, "throttle_start");
  EXPECT_EQ(start->gpu_index, 0u);
  EXPECT_EQ(start->reasons, (std::vector<std::string>{"sw_power_cap"}));
  EXPECT_FALSE(tracker.observe_throttle(0, {"sw_power_cap", "hw_slowdown"})) << "still throttled";
  EXPECT_TRUE(tracker.observe_throttle(1, {"hw_slowdown"})) << "each GPU has its own state";
  auto end = tracker.observe_throttle(0, {});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, "throttle_end");
  // The end event carries an empty reasons list rather than none.
  EXPECT_EQ(end->reasons, std::vector<std::string>{});
  EXPECT_FALSE(tracker.observe_throttle(0, {}));
}

TEST(GpuEvents, PayloadsListOnlyTheirMembersInOrder) {
  struct Case {
    std::string_view name;
    GpuEvent event;
    std::string json;
  };
  // Members come in a fixed order: nodeId, gpuIndex (null when the event has none), kind, then
  // only the optional members the event sets, then at. An empty reasons vector still appears as
  // [], and temp is written with its decimal point.
  const Case cases[] = {
      {"library error", {.kind = "gpu_error", .error = "NVML unavailable"},
       R"({"nodeId":"n","gpuIndex":null,"kind":"gpu_error","error":"NVML unavailable","at":5})"},
      {"cleared", {.kind = "gpu_error_cleared"}, R"({"nodeId":"n","gpuIndex":null,"kind":"gpu_error_cleared","at":5})"},
      {"throttle end", {.gpu_index = 3, .kind = "throttle_end", .reasons = std::vector<std::string>{}},
       R"({"nodeId":"n","gpuIndex":3,"kind":"throttle_end","reasons":[],"at":5})"},
      {"band", {.gpu_index = 1, .kind = "temp_band", .band = TemperatureBand::Critical, .temp = 91.0},
       R"({"nodeId":"n","gpuIndex":1,"kind":"temp_band","band":"critical","temp":91.0,"at":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_event_payload("n", c.event, 5).dump(), c.json);
  }
}

}  // namespace
}  // namespace mrvn::monitor
