/*
 * Tests the monitor's heartbeat and error-report paths: the JSON a heartbeat carries, where its
 * GPU error text comes from, the ten-second heartbeat cadence with a sequence that restarts per
 * connection, and how stored error reports leave through the outbound channel. The timed tests run
 * run_heartbeat and run_error_reports under a manual clock, so a period passes only when the test
 * advances it, and MonitorHarness collects whatever reaches its channel. Error reports sit in a
 * process-wide store that the MonitorTest fixture empties before and after each test.
 */
#include "modules/monitor/heartbeat.hpp"

#include <gtest/gtest.h>

#include "modules/docker/container_snapshot.hpp"
#include "modules/monitor/monitor_fixture.hpp"
#include "modules/staging/cache_status.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MonitorHarness;

using HeartbeatTest = testing::MonitorTest;

TEST_F(HeartbeatTest, PayloadCarriesDigestsAndTheGpuLibraryError) {
  docker::ContainerSnapshotStore store;
  store.publish({{"c1", "recipe-a"}});
  staging::CacheStatusStore cache_status;
  // An empty status with an empty object still gets a digest; both digests are asserted non-empty
  // so the exact-string check below cannot pass with two empty values.
  cache_status.store({}, json::Value::object());
  const std::string containers = store.read().digest;
  const std::string cache = (*cache_status.lock())->digest;
  ASSERT_FALSE(containers.empty());
  ASSERT_FALSE(cache.empty());

  // The expected text pins the key order nodeId, seq, digests, gpuError, and shows that a missing
  // GPU error becomes JSON null rather than an absent key.
  const json::Value ok = heartbeat_payload("node-1", 3, std::nullopt, store, cache_status);
  EXPECT_EQ(ok.dump(), R"({"nodeId":"node-1","seq":3,"digests":{"containers":")" + containers +
                           R"(","cache":")" + cache + R"("},"gpuError":null})");
  const json::Value failing = heartbeat_payload("node-1", 0, std::string("NVML unavailable"), store, cache_status);
  EXPECT_EQ(failing["gpuError"], "NVML unavailable");
}

TEST_F(HeartbeatTest, GpuErrorComesFromTheBackendsCount) {
  MonitorHarness h;
  // A healthy fake backend gives no error, a set count_error is passed through word for word, and
  // a null backend gets the fixed text "NVML unavailable".
  EXPECT_EQ(gpu_count_error(h.gpu), std::nullopt);
  h.gpu->edit([](auto& s) { s.count_error = "NVML device_count failed: no data"; });
  EXPECT_EQ(gpu_count_error(h.gpu), "NVML device_count failed: no data");
  EXPECT_EQ(gpu_count_error(nullptr), "NVML unavailable");
}

// Runs `body` with a manual clock to hand to the tasks.
template <class Body>
void with_manual_clock(Body body) {
  // The clock is shared by pointer, so an advance made by the test body moves time for the spawned
  // task as well.
  auto clock = std::make_shared<rt::ManualClock>();
  test::run_async([&](asio::any_io_executor ex) { return body(ex, clock); });
}

TEST_F(HeartbeatTest, EachConnectionCountsFromZeroEveryTenSeconds) {
  with_manual_clock([](asio::any_io_executor ex, std::shared_ptr<rt::ManualClock> clock) -> asio::awaitable<void> {
    // Each pass is a fresh harness and task, standing for a new connection, and must start again
    // at seq 0.
    for (int connection = 0; connection < 2; ++connection) {
      MonitorHarness h(ex);
      auto task = rt::spawn(ex, run_heartbeat(clock, h.ctx, h.gpu, h.containers, h.cache_status), "heartbeat");
      auto count = [&h] { return h.of_type(kHeartbeatEvent).size(); };
      for (std::size_t beats = 1; beats <= 3; ++beats) {
        auto arrived = [&count, beats] { return count() >= beats; };
        // The first beat arrives with no advance, so a beat is sent at start; each later one needs
        // the full ten seconds, as the 9 s advance with a settle shows nothing early.
        co_await test::eventually(arrived);
        EXPECT_EQ(count(), beats) << "no heartbeat before its period";
        clock->advance(9s);
        co_await test::settle();
        EXPECT_EQ(count(), beats);
        clock->advance(1s);
      }
      // Abort and join before the harness goes out of scope, so the task never writes to a
      // destroyed channel.
      task.abort();
      (void)co_await task.join();
      const auto beats = h.of_type(kHeartbeatEvent);
      // At least three, since the last 1 s advance may release a fourth beat before the abort
      // lands.
      CO_ASSERT_TRUE(beats.size() >= 3);
      for (std::uint64_t seq = 0; seq < 3; ++seq) EXPECT_EQ(beats[seq]["seq"], seq);
    }
  });
}

TEST_F(HeartbeatTest, ErrorReportsWaitInTheStoreWhileTheChannelIsClosedOrFull) {
  error_reports::record_error_report(error_reports::Tag::HardwareRgb, "led", "no controller", {"frame-1"},
                                     nlohmann::json{{"card", 2}});
  error_reports::record_error_report(error_reports::Tag::Docker, "pull", "denied", {});

  MonitorHarness closed;
  closed.close();
  // A closed channel takes nothing; the reports stay stored, because the harness below still
  // receives both of them.
  EXPECT_EQ(send_stored_error_reports(*closed.ctx), 0u);

  MonitorHarness one_slot({}, 1);
  // With capacity one, a single report fits before the channel is full; take empties it for the
  // next call.
  EXPECT_EQ(send_stored_error_reports(*one_slot.ctx), 1u);
  auto first = one_slot.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, kErrorReportEvent);
  EXPECT_EQ(first[0].payload.dump(),
            R"({"nodeId":"node-1","tag":"hardware.rgb","name":"led","message":"no controller",)"
            R"("frames":["frame-1"],"context":{"card":2},"occurrences":1,"dropped":0})");
  EXPECT_EQ(send_stored_error_reports(*one_slot.ctx), 1u);
  auto second = one_slot.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].payload["name"], "pull");
  // A report recorded without context has no context key at all, and the third call finds the
  // store empty.
  EXPECT_FALSE(second[0].payload.contains("context"));
  EXPECT_EQ(send_stored_error_reports(*one_slot.ctx), 0u);
}

TEST_F(HeartbeatTest, ErrorReportsAreDrainedAtOnceAndThenEveryThirtySeconds) {
  with_manual_clock([](asio::any_io_executor ex, std::shared_ptr<rt::ManualClock> clock) -> asio::awaitable<void> {
    // Five identical reports are merged into one event whose occurrences is 5.
    for (int i = 0; i < 5; ++i) error_reports::record_error_report(error_reports::Tag::Docker, "n", "m", {});
    MonitorHarness h(ex);
    auto task = rt::spawn(ex, run_error_reports(clock, h.ctx), "error-reports");
    auto count = [&h] { return h.of_type(kErrorReportEvent).size(); };
    auto one = [&count] { return count() >= 1; };
    co_await test::eventually(one);
    EXPECT_EQ(h.of_type(kErrorReportEvent)[0]["occurrences"], 5);
    error_reports::record_error_report(error_reports::Tag::Docker, "later", "m", {});
    // 29 s plus a settle still shows one event; the 30th second triggers the second drain, which
    // carries the report recorded after the first.
    clock->advance(29s);
    co_await test::settle();
    EXPECT_EQ(count(), 1u);
    clock->advance(1s);
    auto two = [&count] { return count() >= 2; };
    co_await test::eventually(two);
    EXPECT_EQ(h.of_type(kErrorReportEvent)[1]["name"], "later");
    task.abort();
    (void)co_await task.join();
  });
}

}  // namespace
}  // namespace mrvn::monitor
