#include "connection/controller_writer.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/ws_test_support.hpp"
#include "lib/log.hpp"
#include "runtime/task.hpp"

namespace mrvn::connection {
namespace {

using namespace std::chrono_literals;
using Kind = testing::WsReceivedFrame::Kind;
using test::connect_to;
using test::eventually;
using test::worker_tls;
using test::ws_url;

class ControllerWriterTest : public ::testing::Test {
 protected:
  ControllerWriterTest() : config_(worker_tls(controller_.ca(), controller_.pin())) { log::init_logging(); }

  ControllerWebSocket connect(rt::ClockPtr clock = rt::process_clock()) {
    auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_, 10s, std::move(clock));
    EXPECT_TRUE(socket.has_value()) << socket.error().to_string();
    EXPECT_TRUE(controller_.wait_for_ws_connections(1, 5s));
    return std::move(*socket);
  }

  std::size_t frames_of(Kind kind) const {
    std::size_t n = 0;
    for (const auto& f : controller_.ws_frames()) n += f.kind == kind ? 1 : 0;
    return n;
  }

  rt::Runtime runtime_{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  testing::TestController controller_;
  tls::PinnedTlsClientConfigPtr config_;
};

TEST_F(ControllerWriterTest, PingsEveryKeepalivePeriodStartingOnePeriodAfterTheStart) {
  auto clock = std::make_shared<rt::ManualClock>();
  ControllerWebSocket socket = connect(clock);
  auto [tx, rx] = rt::make_channel<module::WsMessage>(16);
  auto writer = rt::spawn(runtime_.executor(), run_controller_writer(socket, std::move(rx), 10s), "writer");
  auto advance_when_waiting = [&](rt::Duration d) {
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() >= 1; }));
    clock->advance(d);
  };

  advance_when_waiting(9900ms);
  EXPECT_FALSE(controller_.wait_for_ws_frames(1, 200ms)) << "no ping before one period";
  advance_when_waiting(100ms);
  ASSERT_TRUE(controller_.wait_for_ws_frames(1, 5s));
  advance_when_waiting(10s);
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 5s));
  // Two and a half periods late: one ping, not a burst. (Less than the
  // write limit, in case a ping write is still finishing.)
  advance_when_waiting(25s);
  ASSERT_TRUE(controller_.wait_for_ws_frames(3, 5s));
  EXPECT_FALSE(controller_.wait_for_ws_frames(4, 200ms));
  // The next tick is a full period after the late one.
  advance_when_waiting(9s);
  EXPECT_FALSE(controller_.wait_for_ws_frames(4, 200ms));
  advance_when_waiting(1s);
  ASSERT_TRUE(controller_.wait_for_ws_frames(4, 5s));

  for (const auto& frame : controller_.ws_frames()) {
    EXPECT_EQ(frame.kind, Kind::Ping);
    EXPECT_EQ(frame.data, "");
  }
  writer.abort();
  EXPECT_FALSE(runtime_.block_on(std::move(writer).join()).has_value());
}

TEST_F(ControllerWriterTest, SendsEnvelopesAsTextFramesInOrderAndEndsWhenTheChannelDrains) {
  ControllerWebSocket socket = connect();
  auto [tx, rx] = rt::make_channel<module::WsMessage>(16);
  const std::vector<module::WsMessage> messages = {
      {"worker:register", std::nullopt, json::Value{{"a", 1}, {"b", nullptr}}, 1},
      {"worker:bad", std::nullopt, json::Value("\xff\xfe not UTF-8"), 2},  // cannot be written: dropped
      {"worker:cmd_response", "r-1", json::Value::array({1.5, "x"}), -3},
      {"worker:gpu_inventory", std::nullopt, json::Value::array(), 4},
  };
  for (const auto& m : messages) ASSERT_EQ(tx.try_send(m), rt::TrySendResult::Queued);
  // Every sender gone: the writer drains the queue and ends.
  { auto gone = std::move(tx); }

  ::testing::internal::CaptureStderr();
  auto writer = rt::spawn(runtime_.executor(), run_controller_writer(socket, std::move(rx), 10s), "writer");
  const auto ended = runtime_.block_on(std::move(writer).join());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(logged.find(kWriteFailedText), std::string::npos);

  ASSERT_TRUE(controller_.wait_for_ws_frames(3, 5s));
  const auto frames = controller_.ws_frames();
  ASSERT_EQ(frames.size(), 3u);
  const std::vector<std::string> expected = {
      R"({"type":"worker:register","payload":{"a":1,"b":null},"timestamp":1})",
      R"({"type":"worker:cmd_response","requestId":"r-1","payload":[1.5,"x"],"timestamp":-3})",
      R"({"type":"worker:gpu_inventory","payload":[],"timestamp":4})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].kind, Kind::Text);
    EXPECT_EQ(frames[i].data, expected[i]);
  }
}

TEST_F(ControllerWriterTest, PeerThatStopsReadingMakesTheWriteGiveUpWithTheWarning) {
  ControllerWebSocket socket = connect();
  controller_.ws_stop_reading();
  auto [tx, rx] = rt::make_channel<module::WsMessage>(64);
  // Far more than the socket buffers of both ends hold.
  const std::string big(4u << 20, 'x');
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(tx.try_send(module::WsMessage{"worker:log", std::nullopt, json::Value(big), i}), rt::TrySendResult::Queued);
  }

  ::testing::internal::CaptureStderr();
  // A short keepalive: each write gets three periods (300 ms).
  auto writer = rt::spawn(runtime_.executor(), run_controller_writer(socket, std::move(rx), 100ms), "writer");
  const auto ended = runtime_.block_on(std::move(writer).join());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended.has_value());
  EXPECT_NE(logged.find(kWriteFailedText), std::string::npos) << logged;
  EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
  // The writer's end released the receiver: producers find the channel closed.
  EXPECT_EQ(tx.try_send(module::WsMessage{"worker:late", std::nullopt, nullptr, 0}), rt::TrySendResult::Closed);
  // Only the write was given up: a frame from the controller still arrives.
  controller_.ws_send_text(R"({"type":"controller:after"})");
  const WsFrame frame = runtime_.block_on(socket.read_frame(5s));
  EXPECT_EQ(frame.kind, WsFrame::Kind::Text) << frame.data;
  EXPECT_EQ(frame.data, R"({"type":"controller:after"})");
}

TEST_F(ControllerWriterTest, BatchesWrittenInTimeAreNeverCutWhileTheDeadlineTimerComesAndGoes) {
  ControllerWebSocket socket = connect();
  auto [tx, rx] = rt::make_channel<module::WsMessage>(1024);
  ::testing::internal::CaptureStderr();
  // Each write gets 150 ms; envelopes and pings keep coming for many times
  // that, with pauses longer than the limit between some of them.
  auto writer = rt::spawn(runtime_.executor(), run_controller_writer(socket, std::move(rx), 50ms), "writer");
  constexpr int kMessages = 120;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(tx.try_send(module::WsMessage{"worker:tick", std::nullopt, json::Value(i), i}), rt::TrySendResult::Queued);
    std::this_thread::sleep_for(i % 20 == 19 ? 200ms : 2ms);
  }
  { auto gone = std::move(tx); }
  const auto ended = runtime_.block_on(std::move(writer).join());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(logged.find(kWriteFailedText), std::string::npos) << logged;

  ASSERT_TRUE(eventually([&] { return frames_of(Kind::Text) == kMessages; }));
  EXPECT_GT(frames_of(Kind::Ping), 10u);
  int next = 0;
  for (const auto& frame : controller_.ws_frames()) {
    if (frame.kind != Kind::Text) continue;
    EXPECT_EQ(frame.data, R"({"type":"worker:tick","payload":)" + std::to_string(next) +
                              R"(,"timestamp":)" + std::to_string(next) + "}");
    ++next;
  }
}

TEST(ControllerWriterLimit, AStalledWriteIsGivenUpThirtySecondsAfterItBegan) {
  log::init_logging();
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  // Small receive buffers: the 16 MiB frame below cannot be taken in.
  testing::TestController controller(testing::TestController::Options{.receive_buffer_bytes = 256 << 10});
  auto socket =
      connect_to(runtime, ws_url(controller), controller.port(), worker_tls(controller.ca(), controller.pin()), 10s, clock);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  ASSERT_TRUE(controller.wait_for_ws_connections(1, 5s));
  // The controller's pending read takes the first frame; nothing after it.
  controller.ws_stop_reading();
  auto [tx, rx] = rt::make_channel<module::WsMessage>(4);
  ASSERT_EQ(tx.try_send(module::WsMessage{"worker:first", std::nullopt, 1, 0}), rt::TrySendResult::Queued);
  ASSERT_EQ(tx.try_send(module::WsMessage{"worker:huge", std::nullopt, json::Value(std::string(16u << 20, 'x')), 0}),
            rt::TrySendResult::Queued);

  ::testing::internal::CaptureStderr();
  auto writer = rt::spawn(runtime.executor(), run_controller_writer(*socket, std::move(rx), 10s), "writer");
  // Both envelopes go out in one write, whose deadline is the only thing
  // waiting on the clock. Nothing below needs real time to pass (the
  // bounds only keep a broken writer from hanging the test).
  ASSERT_TRUE(controller.wait_for_ws_frames(1, 60s));
  ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }, 60s));
  clock->advance(29900ms);
  EXPECT_EQ(clock->sleeper_count(), 1u) << "still within the limit";
  EXPECT_FALSE(writer.is_finished());
  clock->advance(100ms);
  const bool ended = eventually([&] { return writer.is_finished(); }, 60s);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << logged;
  EXPECT_NE(logged.find(kWriteFailedText), std::string::npos) << logged;
  EXPECT_TRUE(runtime.block_on(std::move(writer).join()).has_value());
}

}  // namespace
}  // namespace mrvn::connection
