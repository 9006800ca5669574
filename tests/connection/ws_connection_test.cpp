/*
 * Tests the client that opens a pinned-TLS WebSocket to the controller. It checks the upgrade
 * request's headers, TCP no-delay, name resolution and fresh keys, and how each failure stage is
 * reported. It also checks how read_frame reports text, close, timed-out, woken and oversized
 * frames. The fixture owns a runtime, a test controller and a worker TLS config built from that
 * controller's CA and pin, and tests drive coroutines from the test thread through
 * runtime_.block_on. RawListener plays a peer that never completes TLS. Tests that loop over cases
 * share one controller, so they read its connection count before each attempt to address the new
 * connection.
 */
#include "connection/ws_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/ws_test_support.hpp"
#include "support/tcp_sockets.hpp"
#include "tls/pem.hpp"

namespace mrvn::connection {
namespace {

using namespace std::chrono_literals;
using test::connect_to;
using test::worker_tls;
using test::ws_url;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TCP listener on 127.0.0.1 that accepts, then either holds the
// connection silently or ends it after the first bytes.
class RawListener {
 public:
  // Binding port 0 lets the system pick a free port, and the port is read back before the thread
  // starts, so port() is valid as soon as construction returns. The accept loop runs on its own
  // thread until an accept fails.
  explicit RawListener(bool close_at_once) : close_at_once_(close_at_once) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The thread is started in the constructor body, after every member, thread_ included, has
    // been built.
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        // In holding mode, accepted sockets go into held_ and are never read or written, so the
        // client waits on a connection that stays open and silent.
        if (!close_at_once_) {
          held_.push_back(std::move(socket));
          continue;
        }
        // Takes the ClientHello, then ends the stream cleanly (FIN, not a
        // reset) and waits for the client to go.
        char scratch[4096];
        // One read_some takes whatever arrives first, without parsing it.
        socket.read_some(asio::buffer(scratch), ec);
        // Only the send side is shut, so a FIN goes out while the loop below keeps reading until
        // the client closes or errors.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        while (!ec) socket.read_some(asio::buffer(scratch), ec);
      }
    });
  }
  ~RawListener() {
    // Wakes the blocking accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ignored;
    // The acceptor is closed only after the join, once the thread no longer uses it.
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Chooses between the two modes; it is fixed for the listener's life.
  bool close_at_once_;
  asio::io_context io_;
  // Built from io_, so it must stay declared after io_.
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  // Touched only by the listener thread until it is joined; the sockets close when the listener is
  // destroyed.
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

class WsConnectionTest : public ::testing::Test {
 protected:
  // config_ is built from controller_, which works only because controller_ is declared before
  // config_.
  WsConnectionTest() : controller_(), config_(worker_tls(controller_.ca(), controller_.pin())) {}

  // Two worker threads and one blocking thread serve every block_on call in these tests.
  rt::Runtime runtime_{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  testing::TestController controller_;
  tls::PinnedTlsClientConfigPtr config_;
};

TEST_F(WsConnectionTest, UpgradeRequestCarriesExactlyTheFiveHeadersInOrder) {
  auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  ASSERT_TRUE(controller_.wait_for_ws_connections(1, 5s));

  const auto requests = controller_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& upgrade = requests.front();
  EXPECT_EQ(upgrade.method, "GET");
  EXPECT_EQ(upgrade.target, "/ws/worker");
  EXPECT_TRUE(upgrade.client_certificate);
  // A count of exactly five means no header beyond the ones checked below is sent.
  ASSERT_EQ(upgrade.header_list.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected_fixed = {
      {"Host", "127.0.0.1:" + std::to_string(controller_.port())},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
  };
  // The first four headers are compared as name and value pairs by position; the key is random, so
  // the fifth is checked by name and shape only.
  for (std::size_t i = 0; i < expected_fixed.size(); ++i) {
    EXPECT_EQ(upgrade.header_list[i], expected_fixed[i]) << "header " << i;
  }
  EXPECT_EQ(upgrade.header_list[4].first, "Sec-WebSocket-Key");
  // A strict base64 decode must succeed and give 16 bytes, the nonce length RFC 6455 requires for
  // Sec-WebSocket-Key.
  const auto key = tls::decode_base64_strict(upgrade.header_list[4].second);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 16u);
}

TEST_F(WsConnectionTest, TheConnectionSendsWithoutNaglesDelay) {
  auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  std::size_t seen = 0;
  // Only sockets whose peer port is the controller's count, so other open sockets in the process
  // are ignored.
  for (const auto& open : testing::open_tcp_sockets()) {
    if (open.peer_port != controller_.port()) continue;
    ++seen;
    EXPECT_TRUE(open.no_delay) << "local port " << open.local_port;
  }
  // Exactly one match means one connection per connect, with none left over.
  EXPECT_EQ(seen, 1u);
}

TEST_F(WsConnectionTest, HostNameIsResolvedAndItsAddressesTriedInTurn) {
  // "localhost" may resolve to ::1 first, where nothing listens.
  const std::string authority = "localhost:" + std::to_string(controller_.port());
  // The host is passed as "localhost" rather than an address, so the connector must resolve it and
  // move on past addresses that refuse, within the 10 s limit.
  auto socket = runtime_.block_on(
      connect_controller_websocket(rt::process_clock(), "wss://" + authority + "/ws/worker", "localhost", controller_.port(), config_, 10s));
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  const auto requests = controller_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The Host header keeps the name as given, not the address that answered; header names are
  // looked up lower-cased here.
  EXPECT_EQ(requests[0].headers.at("host"), authority);
}

TEST_F(WsConnectionTest, EachAttemptSendsAFreshKey) {
  auto first = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  auto second = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(first && second);
  const auto requests = controller_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two attempts in a row must not reuse a Sec-WebSocket-Key.
  EXPECT_NE(requests[0].headers.at("sec-websocket-key"), requests[1].headers.at("sec-websocket-key"));
}

// One expected failure: its setup, the WorkerError kind, and text that must appear in the error's
// to_string.
struct FailureCase {
  std::string name;
  // Prepares the attempt; gives the port to connect to.
  std::function<std::uint16_t(testing::TestController&, tls::PinnedTlsClientConfigPtr&)> setup;
  WorkerError::Kind kind;
  std::string text_contains;
};

// Each case prepares its own failure, connects to the port it returns, and must fail with the
// given kind and text.
TEST_F(WsConnectionTest, FailuresCarryTheirStageAndText) {
  // Declared outside the cases so a listener made by one case lives until the test ends, past its
  // connection attempt.
  std::optional<RawListener> silent_close;
  const std::vector<FailureCase> cases = {
      {"controller chain lacks the pinned key",
       [](testing::TestController& c, tls::PinnedTlsClientConfigPtr& config) {
         // The client certificate still comes from the controller's CA, but the pin names a
         // different CA's key, so the server chain does not hold the pinned key.
         const testing::TestCert other = testing::make_ca("another CA");
         config = worker_tls(c.ca(), other.pin());
         return c.port();
       },
       WorkerError::Kind::Tls, std::string(tls::kPinNotFoundText)},
      {"upgrade answered with 404",
       [](testing::TestController& c, tls::PinnedTlsClientConfigPtr&) {
         // The queued 404 answers the upgrade request, so TLS succeeds and the failure is reported
         // at the WebSocket stage.
         c.push_answer("/ws/worker", testing::HttpAnswer{.status = 404, .body = "no"});
         return c.port();
       },
       WorkerError::Kind::WebSocket, "websocket: "},
      {"upgrade answered with 401",
       [](testing::TestController& c, tls::PinnedTlsClientConfigPtr&) {
         c.push_answer("/ws/worker", testing::HttpAnswer{.status = 401, .body = "no"});
         return c.port();
       },
       WorkerError::Kind::WebSocket, "websocket: "},
      {"server closes before the TLS handshake ends",
       [&silent_close](testing::TestController&, tls::PinnedTlsClientConfigPtr&) {
         // The listener is created only when this case runs, in close-at-once mode, so the TLS
         // handshake meets a clean end of stream.
         silent_close.emplace(true);
         return silent_close->port();
       },
       WorkerError::Kind::Tls, "tls: tls handshake eof"},
      {"nothing listens",
       [](testing::TestController&, tls::PinnedTlsClientConfigPtr&) {
         // A port that was just free.
         asio::io_context io;
         // The probe acceptor closes when the lambda returns, leaving a port that was free a
         // moment ago; connecting is then refused, which Linux reports as error 111
         // (ECONNREFUSED).
         tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
         return probe.local_endpoint().port();
       },
       WorkerError::Kind::Io, "(os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the fixture's config, so a case that swaps the pin leaves
    // later cases unaffected.
    tls::PinnedTlsClientConfigPtr config = config_;
    const std::uint16_t port = c.setup(controller_, config);
    const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/ws/worker";
    auto socket = connect_to(runtime_, url, port, config);
    // ASSERT stops the loop at the first attempt that succeeds, before error() is read on a value.
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().kind(), c.kind);
    EXPECT_NE(socket.error().to_string().find(c.text_contains), std::string::npos) << socket.error().to_string();
  }
}

TEST_F(WsConnectionTest, StalledHandshakeFailsWithTheTimeoutText) {
  // In holding mode the TCP connection is accepted but TLS never gets an answer, so only the 200
  // ms limit can end the attempt.
  RawListener silent(false);
  const std::string url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws/worker";
  auto socket = connect_to(runtime_, url, silent.port(), config_, 200ms);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(socket.error().io_error().kind(), IoKind::TimedOut);
  // The timeout keeps its own kind, TimedOut, and an exact message rather than a wrapped socket
  // error.
  EXPECT_EQ(socket.error().to_string(), "io: controller connection timed out");
}

TEST_F(WsConnectionTest, ReadsTextFramesAndTheCloseCodeAndReason) {
  auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  ASSERT_TRUE(controller_.wait_for_ws_connections(1, 5s));

  controller_.ws_send_text(R"({"type":"controller:hello"})");
  const WsFrame text = runtime_.block_on(socket->read_frame(5s));
  EXPECT_EQ(text.kind, WsFrame::Kind::Text);
  EXPECT_EQ(text.data, R"({"type":"controller:hello"})");

  // For a close frame, the code comes back in close_code and the reason in data.
  controller_.ws_close(4401, "revoked");
  const WsFrame close = runtime_.block_on(socket->read_frame(5s));
  EXPECT_EQ(close.kind, WsFrame::Kind::Close);
  EXPECT_EQ(close.close_code, std::optional<std::uint16_t>(4401));
  EXPECT_EQ(close.data, "revoked");
}

// `close()` ends a read left pending by a timed-out wait, and the last
// handle then frees the connection at once.
TEST_F(WsConnectionTest, CloseEndsThePendingReadAndTheLastHandleFreesTheConnection) {
  // Waits until connections from earlier tests are freed, so the counts below see only this loop's
  // connection.
  ASSERT_TRUE(test::eventually([] { return live_controller_websockets() == 0; }));
  for (const bool frame_waiting : {false, true}) {
    SCOPED_TRACE(frame_waiting ? "a frame read and not taken" : "a read pending");
    // The count before connecting gives the count to wait for once this attempt lands.
    const std::size_t connection = controller_.ws_connection_count();
    auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    ASSERT_TRUE(controller_.wait_for_ws_connections(connection + 1, 5s));
    EXPECT_EQ(live_controller_websockets(), 1u);
    // A 20 ms read times out and leaves its read pending, which close() must then end.
    EXPECT_EQ(runtime_.block_on(socket->read_frame(20ms)).kind, WsFrame::Kind::TimedOut);
    if (frame_waiting) {
      controller_.ws_send_text("late");
      // Polls with zero-limit reads until the late text frame has been taken.
      ASSERT_TRUE(test::eventually(
          [&] { return runtime_.block_on(socket->read_frame(0ms)).kind == WsFrame::Kind::Text; }));
      (void)runtime_.block_on(socket->read_frame(20ms));  // another read left pending
    }
    runtime_.block_on(socket->close());
    // close() ends the reads but does not free the connection while a handle to it still exists.
    EXPECT_EQ(live_controller_websockets(), 1u);
    // Replacing the value with an error destroys the last handle, and the connection must be freed
    // at once.
    socket = std::unexpected(WorkerError::config("dropped"));
    EXPECT_EQ(live_controller_websockets(), 0u);
  }
}

// The close frame's code and reason stand even when the controller drops
// TCP after the close handshake without a TLS close_notify.
TEST_F(WsConnectionTest, TheCloseCodeStandsWhenTheControllerDropsTcp) {
  // Runs the same check for two application close codes.
  for (const std::uint16_t code : {std::uint16_t{4401}, std::uint16_t{4412}}) {
    SCOPED_TRACE(code);
    const std::size_t connection = controller_.ws_connection_count();
    auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    ASSERT_TRUE(controller_.wait_for_ws_connections(connection + 1, 5s));
    // The controller sends its close frame and drops TCP without a TLS close_notify.
    controller_.ws_close_without_tls_shutdown(code, "gone");
    const WsFrame close = runtime_.block_on(socket->read_frame(5s));
    EXPECT_EQ(close.kind, WsFrame::Kind::Close) << close.data;
    EXPECT_EQ(close.close_code, std::optional<std::uint16_t>(code));
    EXPECT_EQ(close.data, "gone");
    // The worker did answer the close frame.
    ASSERT_TRUE(controller_.wait_for_ws_frames(1, 5s, connection));
    EXPECT_EQ(controller_.ws_frames(connection).back().kind, testing::WsReceivedFrame::Kind::Close);
  }
}

// A read that timed out must not drop a frame that arrives later.
TEST_F(WsConnectionTest, ReadGivesUpAfterItsLimitAndTheNextReadStillGetsTheFrame) {
  auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  ASSERT_TRUE(controller_.wait_for_ws_connections(1, 5s));

  EXPECT_EQ(runtime_.block_on(socket->read_frame(50ms)).kind, WsFrame::Kind::TimedOut);
  controller_.ws_send_text("late");
  const WsFrame frame = runtime_.block_on(socket->read_frame(5s));
  EXPECT_EQ(frame.kind, WsFrame::Kind::Text);
  EXPECT_EQ(frame.data, "late");
}

// The connection's one read timer serves reads whose limits differ: a
// shorter limit than the timer's pending wait still ends in time, a longer
// one is waited out in full.
TEST_F(WsConnectionTest, ReadLimitsHoldWhateverTheLimitsOfTheReadsBefore) {
  auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  ASSERT_TRUE(controller_.wait_for_ws_connections(1, 5s));
  // Sends a frame and reads it with the given limit, so that limit is the one the read timer was
  // last set with.
  auto read_after_a_frame = [&](rt::Duration limit) {
    controller_.ws_send_text("frame");
    const WsFrame frame = runtime_.block_on(socket->read_frame(limit));
    EXPECT_EQ(frame.kind, WsFrame::Kind::Text);
  };
  // Reads with a limit while no frame comes, and gives the elapsed time; the 10 s upper bounds
  // only catch a read that ignores its limit.
  auto timed_read = [&](rt::Duration limit) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime_.block_on(socket->read_frame(limit)).kind, WsFrame::Kind::TimedOut);
    return std::chrono::steady_clock::now() - start;
  };

  // The timer waits for a minute; a 50 ms read does not.
  read_after_a_frame(60s);
  const auto shorter = timed_read(50ms);
  EXPECT_GE(shorter, 50ms);
  EXPECT_LT(shorter, 10s);
  // The timer waits for 100 ms; a 300 ms read outlasts it.
  read_after_a_frame(100ms);
  const auto longer = timed_read(300ms);
  EXPECT_GE(longer, 300ms);
  EXPECT_LT(longer, 10s);
  // A final read shows the connection still reads frames after both timed-out reads.
  read_after_a_frame(5s);
}

// A wake-up ends the read waiting now, or else the next one, at once; a
// frame that has arrived comes first and keeps the wake-up for the next
// read; the read cut short stays pending and no frame is lost.
TEST_F(WsConnectionTest, AWakeUpEndsAWaitingReadWithoutLosingAFrame) {
  // When the wake-up is given relative to the read and to a frame's arrival.
  enum class When { WhileWaiting, BeforeTheRead, AfterAFrameArrived };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {{"while a read waits", When::WhileWaiting},
                        {"before the read", When::BeforeTheRead},
                        {"after a frame arrived", When::AfterAFrameArrived}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t connection = controller_.ws_connection_count();
    auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
    ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
    ASSERT_TRUE(controller_.wait_for_ws_connections(connection + 1, 5s));
    // A read left pending, as the session's loop leaves it.
    EXPECT_EQ(runtime_.block_on(socket->read_frame(20ms)).kind, WsFrame::Kind::TimedOut);
    const auto start = std::chrono::steady_clock::now();
    WsFrame first;
    switch (c.when) {
      case When::WhileWaiting: {
        // wake_reader is called from a plain thread, 100 ms into a 30 s read that block_on is
        // running.
        std::thread waker([&] {
          std::this_thread::sleep_for(100ms);
          socket->wake_reader();
        });
        // Returning well under 10 s with Woken shows the wake-up, not the limit, ended the read.
        first = runtime_.block_on(socket->read_frame(30s));
        waker.join();
        break;
      }
      case When::BeforeTheRead:
        // Given before any read waits, the wake-up is kept and ends the next read at once.
        socket->wake_reader();
        first = runtime_.block_on(socket->read_frame(30s));
        break;
      case When::AfterAFrameArrived:
        controller_.ws_send_text("with the wake-up");
        // The pause lets the pending read take the frame before the wake-up is given.
        std::this_thread::sleep_for(500ms);  // taken by the pending read
        socket->wake_reader();
        first = runtime_.block_on(socket->read_frame(30s));
        EXPECT_EQ(first.kind, WsFrame::Kind::Text);
        EXPECT_EQ(first.data, "with the wake-up");
        // The frame came first; this second read takes the kept wake-up.
        first = runtime_.block_on(socket->read_frame(30s));
        break;
    }
    EXPECT_EQ(first.kind, WsFrame::Kind::Woken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // One wake-up ends one read.
    EXPECT_EQ(runtime_.block_on(socket->read_frame(20ms)).kind, WsFrame::Kind::TimedOut);
    controller_.ws_send_text("after");
    const WsFrame after = runtime_.block_on(socket->read_frame(5s));
    EXPECT_EQ(after.kind, WsFrame::Kind::Text);
    EXPECT_EQ(after.data, "after");
    // Each case closes its connection before the next case connects.
    runtime_.block_on(socket->close());
  }
}

TEST_F(WsConnectionTest, IncomingMessagesUpTo64MiBAreAccepted) {
  auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  ASSERT_TRUE(controller_.wait_for_ws_connections(1, 5s));

  // A message of exactly kMaxIncomingMessage bytes must pass; one byte more makes the read fail.
  controller_.ws_send_text(std::string(kMaxIncomingMessage, 'a'));
  const WsFrame largest = runtime_.block_on(socket->read_frame(20s));
  EXPECT_EQ(largest.kind, WsFrame::Kind::Text);
  EXPECT_EQ(largest.data.size(), kMaxIncomingMessage);

  controller_.ws_send_text(std::string(kMaxIncomingMessage + 1, 'a'));
  EXPECT_EQ(runtime_.block_on(socket->read_frame(20s)).kind, WsFrame::Kind::Failed);
}

// One frame may carry at most 16 MiB, however small its message is.
TEST_F(WsConnectionTest, IncomingFramesOver16MiBAreRefused) {
  auto socket = connect_to(runtime_, ws_url(controller_), controller_.port(), config_);
  ASSERT_TRUE(socket.has_value()) << socket.error().to_string();
  ASSERT_TRUE(controller_.wait_for_ws_connections(1, 5s));

  // ws_send_single_frame sends the whole payload as one frame, here exactly at the per-frame
  // limit.
  controller_.ws_send_single_frame(std::string(kMaxIncomingFrame, 'a'));
  const WsFrame largest = runtime_.block_on(socket->read_frame(20s));
  EXPECT_EQ(largest.kind, WsFrame::Kind::Text);
  EXPECT_EQ(largest.data.size(), kMaxIncomingFrame);
  // A message of several frames is still measured as a whole.
  controller_.ws_send_text(std::string(kMaxIncomingFrame + 1, 'b'));
  const WsFrame fragmented = runtime_.block_on(socket->read_frame(20s));
  EXPECT_EQ(fragmented.kind, WsFrame::Kind::Text);
  // Frames cut from this message each stay under kMaxIncomingFrame, so its total may exceed that
  // limit.
  EXPECT_EQ(fragmented.data.size(), kMaxIncomingFrame + 1);

  // One byte over the limit in a single frame makes the read fail.
  controller_.ws_send_single_frame(std::string(kMaxIncomingFrame + 1, 'c'));
  const WsFrame refused = runtime_.block_on(socket->read_frame(20s));
  EXPECT_EQ(refused.kind, WsFrame::Kind::Failed);
}

}  // namespace
}  // namespace mrvn::connection
