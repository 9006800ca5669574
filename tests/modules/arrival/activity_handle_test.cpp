// The single-counter activity reporter: snapshot shape, pacing, clamping
// and the rate window.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "module/ws_message.hpp"
#include "modules/arrival/activity.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace mrvn::arrival {
namespace {

using namespace std::chrono_literals;

// Wraps a bounded channel and a module context whose sender feeds it, so each test can read back
// every activity message the handle code sent.
struct Reporter {
  explicit Reporter(std::size_t capacity = 16, rt::ClockPtr clock = rt::process_clock())
      : channel(rt::make_channel<module::WsMessage>(capacity)) {
    ctx.clock = std::move(clock);
  }
  // Declared before ctx so the channel, and its sender, exist when ctx copies channel.sender.
  rt::Channel<module::WsMessage> channel;
  // Starts on the process clock; the constructor body then swaps in the clock it was given.
  module::ModuleContext ctx{"node-7", {}, {}, {}, {}, channel.sender, nullptr, {}, rt::process_clock()};
  // Drains the channel without blocking, checking that each message has the worker:activity type,
  // and returns the payloads in send order.
  std::vector<json::Value> payloads() {
    std::vector<json::Value> out;
    while (auto message = channel.receiver.try_recv()) {
      EXPECT_EQ(message->type, "worker:activity");
      out.push_back(module::payload_of(*message));
    }
    return out;
  }
};

// Keys come back in the order items() gives them, so the comparisons below also fix the field
// order of each snapshot.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(ActivityHandle, DetailSnapshotCarriesTheHandleAndPostponesByteReports) {
  auto clock = std::make_shared<rt::ManualClock>();
  Reporter r(16, clock);
  ActivityHandle handle = start_model_activity(r.ctx, "op-1", "/srv/models");
  EXPECT_TRUE(r.payloads().empty());  // nothing at creation
  report_activity_detail(handle, "private model content proof ready", std::string(64, 'a'));
  auto sent = r.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"nodeId", "operationId", "activity"}));
  EXPECT_EQ(sent[0]["nodeId"], "node-7");
  EXPECT_EQ(sent[0]["operationId"], "op-1");
  const json::Value& activity = sent[0]["activity"];
  EXPECT_EQ(keys(activity), (std::vector<std::string>{"kind", "name", "detail", "rootSha256", "updatedAt"}));
  EXPECT_EQ(activity["kind"], "model");
  EXPECT_EQ(activity["name"], "/srv/models");

  // Byte reports are paced from the detail send: 0.9 s after it the 10 bytes are counted but
  // nothing goes out.
  clock->advance(900ms);
  report_activity_bytes(handle, "copying", 10, 100);  // 0.9 s after the detail
  EXPECT_TRUE(r.payloads().empty());
  clock->advance(200ms);
  report_activity_bytes(handle, "copying", 5, 100);
  sent = r.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(keys(sent[0]["activity"]), (std::vector<std::string>{"kind", "name", "detail", "totalBytes",
                                                                 "transferredBytes", "bytesPerSecond", "updatedAt"}));
  EXPECT_EQ(sent[0]["activity"]["transferredBytes"], 15u);
  // The 10 held bytes plus 5 make 15 over the 1.1 s window, about 13.6 per second, sent as 13.
  EXPECT_EQ(sent[0]["activity"]["bytesPerSecond"], 13u);  // 15 bytes over 1.1 s
}

TEST(ActivityHandle, ByteReportsArePacedClampedAndShareTheCounterAcrossCopies) {
  auto clock = std::make_shared<rt::ManualClock>();
  Reporter r(16, clock);
  ActivityHandle handle = start_activity(r.ctx, "op-2", "image", "busybox:1");
  // The copy shares the handle's counters, so bytes reported through either add to one total.
  ActivityHandle copy = handle;
  report_activity_bytes(handle, "pulling", 0, 10);
  report_activity_bytes(handle, "pulling", 40, 100);  // the first second: counted only
  EXPECT_TRUE(r.payloads().empty());
  clock->advance(1s);
  report_activity_bytes(copy, "pulling", 80, 100);
  auto sent = r.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["activity"]["kind"], "image");
  // 40 bytes from the first second plus 80 make 120, which is capped at totalBytes while the rate
  // still uses the full 120 over 1 s.
  EXPECT_EQ(sent[0]["activity"]["transferredBytes"], 100u);  // 120 clamped to the total
  EXPECT_EQ(sent[0]["activity"]["totalBytes"], 100u);
  EXPECT_EQ(sent[0]["activity"]["bytesPerSecond"], 120u);
  report_activity_bytes(handle, "pulling", 1, 100);  // within a second of the last one
  EXPECT_TRUE(r.payloads().empty());
  // After the send at 120, these reports add 1 and then 0, so the counter stands at 121.
  report_activity_bytes(handle, "pulling", 0, 100);
  clock->advance(1s);
  report_activity_bytes(handle, "pulling", 0, 100);  // 0 bytes never report
  EXPECT_TRUE(r.payloads().empty());

  // A window shorter than 0.25 s: no rate, and the window keeps its bytes.
  {
    // Locks the shared counters to backdate the window start by only 100 ms and empty it, setting
    // up the short-window case.
    auto counters = handle.counters->lock_ignoring_poison();
    counters->window_start = clock->now() - 100ms;
    counters->window_bytes = 0;
  }
  report_activity_bytes(handle, "pulling", 7, 1000);
  sent = r.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]["activity"].contains("bytesPerSecond"));
  // The counter goes from 121 to 128 with these 7 bytes, and the 1000-byte total does not cap it.
  EXPECT_EQ(sent[0]["activity"]["transferredBytes"], 128u);
  EXPECT_EQ(handle.counters->lock_ignoring_poison()->window_bytes, 7u);
}

TEST(ActivityHandle, ProgressWithoutAmountsAndTheClearedActivity) {
  Reporter r;
  ActivityHandle handle = start_model_activity(r.ctx, "op-3", "m");
  emit_activity_progress(handle, "copying selected model files", std::nullopt, std::nullopt);
  // A cleared activity is sent as a null activity under the same node and operation ids.
  emit_activity_cleared(r.ctx, "op-3");
  auto sent = r.payloads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(keys(sent[0]["activity"]), (std::vector<std::string>{"kind", "name", "detail", "updatedAt"}));
  EXPECT_EQ(sent[1], json::Value::parse(R"({"nodeId":"node-7","operationId":"op-3","activity":null})"));
}

TEST(ActivityHandle, AFullChannelDropsTheEventAndReportingGoesOn) {
  // A capacity of 1 makes the second send meet a full channel.
  Reporter r(1);
  ActivityHandle handle = start_model_activity(r.ctx, "op-4", "m");
  report_activity_detail(handle, "one");
  report_activity_detail(handle, "two");  // dropped, never waits
  auto sent = r.payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["activity"]["detail"], "one");
}

}  // namespace
}  // namespace mrvn::arrival
