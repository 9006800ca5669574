/*
 * Tests the enrollment HTTPS client: the size estimate of a response head, the mapping of
 * transport failures to worker errors, the renewal back-off, and JSON posts to a local test
 * controller over TLS pinned to a CA key. The ExchangeTest fixture owns a TestController. Answers
 * are queued on it per path before a call, and its recorded requests are read afterwards. The post
 * helper builds a pinned client config and runs post_enrollment_json to completion. The last test
 * checks an enroll answer body against the discovery pin with no network at all.
 */
#include "enroll/enrollment_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>

#include "support/async_test.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::enroll {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::TestController;

TEST(ResponseHeadEstimate, CountsReasonAndFields) {
  struct Case {
    std::string name;
    ResponseHead head;
    std::uint64_t size;
  };
  // A head costs a fixed 17 bytes plus its reason. That is the sent reason, or for an absent or
  // empty one the standard reason for the status ("OK" is 2, "Not Found" is 9), or nothing for an
  // unknown status. Each field adds its name, its value and 4 more, so {"X", ""} costs 5.
  const std::vector<Case> cases = {
      {"sent reason", {200, "Fine", {}}, 17 + 4},
      {"standard reason", {200, std::nullopt, {}}, 17 + 2},
      {"empty reason counts as none", {404, "", {}}, 17 + 9},
      {"unknown status", {799, std::nullopt, {}}, 17},
      {"fields", {200, "OK", {{"Content-Length", "12"}, {"X", ""}}}, 19 + (14 + 2 + 4) + (1 + 0 + 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_response_head_size(c.head), c.size);
  }
}

TEST(TransportErrorMapping, FollowsTheCauses) {
  using Kind = TransportCause::Kind;
  struct Case {
    std::string name;
    TransportFailure failure;
    WorkerError::Kind kind;
    std::string text;
    IoKind io_kind = IoKind::Other;
  };
  // Causes are joined after the context with ": " under the kind's prefix. A time-out makes an I/O
  // time-out even beside a TLS cause, and a too-large cause becomes a fixed InvalidData text. A
  // TLS cause, the pin text or a failed client build gives a TLS error. Otherwise an OS cause
  // gives I/O with the last OS cause's kind, and anything else is reported as WebSocket.
  const std::vector<Case> cases = {
      {"time-out wins",
       {"f", {{Kind::Tls, "tls"}, {Kind::Timeout, "slow", IoKind::TimedOut}}, false},
       WorkerError::Kind::Io,
       "io: f: tls: slow",
       IoKind::TimedOut},
      {"too large",
       {"f", {{Kind::Os, "os", IoKind::Other}, {Kind::MessageTooLarge, "big"}}, false},
       WorkerError::Kind::Io,
       "io: enrollment HTTPS response exceeds 1 MiB",
       IoKind::InvalidData},
      {"TLS cause",
       {"f", {{Kind::Os, "reset", IoKind::Other}, {Kind::Tls, "bad record"}}, false},
       WorkerError::Kind::Tls,
       "tls: f: reset: bad record"},
      {"pin text",
       {"f", {{Kind::Other, "SPKI pin not found in server chain"}}, false},
       WorkerError::Kind::Tls,
       "tls: f: SPKI pin not found in server chain"},
      {"building the client", {"f", {}, true}, WorkerError::Kind::Tls, "tls: f"},
      {"last OS cause's kind",
       {"f", {{Kind::Os, "a", IoKind::NotFound}, {Kind::Other, "b"}, {Kind::Os, "c", IoKind::PermissionDenied}}, false},
       WorkerError::Kind::Io,
       "io: f: a: b: c",
       IoKind::PermissionDenied},
      {"nothing else",
       {"f", {{Kind::Other, "bad status line"}}, false},
       WorkerError::Kind::WebSocket,
       "websocket: f: bad status line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerError e = map_enrollment_transport_error(c.failure);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.to_string(), c.text);
    if (c.kind == WorkerError::Kind::Io) {
      EXPECT_EQ(e.io_error().kind(), c.io_kind);
    }
  }
}

TEST(RenewalRetryDelay, DoublesUpToTenMinutes) {
  // The delay is 30 s for attempts 0 and 1 and doubles with each later attempt up to 600 s. It
  // stays at 600 s for 1000 and for the largest 32-bit count.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 30},  {1, 30},  {2, 60},   {3, 120},    {4, 240},
                                                           {5, 480}, {6, 600}, {11, 600}, {1000, 600}, {~0u, 600}};
  for (const auto& [attempt, seconds] : cases) EXPECT_EQ(renewal_retry_delay(attempt), seconds) << attempt;
}

class ExchangeTest : public ::testing::Test {
 protected:
  WorkerResult<EnrollmentHttpResponse> post(const std::string& pin, std::string path = "/enroll",
                                            std::chrono::milliseconds limit = kEnrollmentRequestTimeout,
                                            std::uint16_t port = 0) {
    auto config = tls::build_pinned_tls_client_config(pin);
    EXPECT_TRUE(config);
    const std::uint16_t to = port != 0 ? port : controller_.port();
    return test::run_async(
        [&](auto) { return post_enrollment_json(*config, "127.0.0.1", to, std::move(path), R"({"a":1})", limit); });
  }
  WorkerResult<EnrollmentHttpResponse> post() { return post(controller_.pin()); }

  TestController controller_;
};

TEST_F(ExchangeTest, PostsJsonAndReturnsAnyStatus) {
  // A 202 is not a failure: any status comes back with its body. The request carries the JSON
  // content type, a Host of address and port, and no client certificate.
  controller_.push_answer("/enroll", HttpAnswer{.status = 202, .body = "later"});
  auto r = post();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "later");
  const auto seen = controller_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/enroll");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("host"), "127.0.0.1:" + std::to_string(controller_.port()));
  EXPECT_FALSE(seen[0].client_certificate);
}

TEST_F(ExchangeTest, BodyIsDecodedAsUtf8WithReplacement) {
  // The byte 0xff is not valid UTF-8 and must become U+FFFD, encoded as EF BF BD, here in a body
  // sent with chunked framing.
  controller_.push_answer("/x", HttpAnswer{.status = 200, .body = "ok \xff!", .framing = HttpAnswer::Framing::Chunked});
  auto r = post(controller_.pin(), "/x");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->body, "ok \xEF\xBF\xBD!");
}

// The controller's head: the reason "OK" and these fields.
std::uint64_t head_estimate(HttpAnswer::Framing framing, std::size_t content_length = 0) {
  ResponseHead head{200, "OK", {{"Content-Type", "application/json"}}};
  // The digit count of Content-Length enters the estimate, so callers pass a length with as many
  // digits as the body they will send.
  if (framing == HttpAnswer::Framing::ContentLength) {
    head.fields.emplace_back("Content-Length", std::to_string(content_length));
  } else if (framing == HttpAnswer::Framing::Chunked) {
    head.fields.emplace_back("Transfer-Encoding", "chunked");
  }
  head.fields.emplace_back("Connection", "close");
  return estimate_response_head_size(head);
}

TEST_F(ExchangeTest, ResponseCapCountsTheHeadAndTheBody) {
  using Framing = HttpAnswer::Framing;
  // 1'000'000 has seven digits, like every body size near the cap tested below, so this estimate
  // matches the heads the controller sends for them.
  const std::size_t fits_with_length = kEnrollmentResponseCap - head_estimate(Framing::ContentLength, 1'000'000);
  const std::size_t fits_without = kEnrollmentResponseCap - head_estimate(Framing::CloseDelimited);
  const std::size_t fits_chunked = kEnrollmentResponseCap - head_estimate(Framing::Chunked);
  struct Case {
    std::string name;
    Framing framing;
    std::size_t size;
    bool fits;
  };
  // For each framing, a body of exactly the cap minus its head estimate is read in full, and one
  // byte more is refused, so head and body count together. A 2 MiB body is refused whether or not
  // its length is announced.
  const std::vector<Case> cases = {
      {"length at the budget", Framing::ContentLength, fits_with_length, true},
      {"length one past", Framing::ContentLength, fits_with_length + 1, false},
      {"2 MiB announced", Framing::ContentLength, 2u << 20, false},
      {"no length, at the budget", Framing::CloseDelimited, fits_without, true},
      {"no length, one past", Framing::CloseDelimited, fits_without + 1, false},
      {"no length, 2 MiB", Framing::CloseDelimited, 2u << 20, false},
      {"chunked, at the budget", Framing::Chunked, fits_chunked, true},
      {"chunked, one past", Framing::Chunked, fits_chunked + 1, false},
      {"chunked, 2 MiB", Framing::Chunked, 2u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.push_answer("/enroll", HttpAnswer{.status = 200,
                                                  .body = std::string(c.size, 'x'),
                                                  .headers = {{"Content-Type", "application/json"}},
                                                  .framing = c.framing});
    auto r = post();
    if (c.fits) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->body.size(), c.size);
    } else {
      ASSERT_FALSE(r);
      // An oversized response is reported with the fixed text and InvalidData, not as a broken
      // connection.
      EXPECT_EQ(r.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB");
      EXPECT_EQ(r.error().io_error().kind(), IoKind::InvalidData);
    }
  }
}

TEST_F(ExchangeTest, LargeHeadFieldsWithinTheCapAreRead) {
  // A single 100 000-byte field must still be read when the whole response stays under the cap.
  controller_.push_answer("/enroll",
                          HttpAnswer{.status = 201, .body = "{}", .headers = {{"X-Big", std::string(100'000, 'h')}}});
  auto r = post();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{}");
}

TEST_F(ExchangeTest, OversizedHeadsAreRefused) {
  // Over the cap by the estimate, and over what is read of a head at all.
  for (std::size_t size : {std::size_t{1'048'576 - 40}, std::size_t{2u << 20}}) {
    SCOPED_TRACE(size);
    // The body is empty, so only the head can exceed the cap.
    controller_.push_answer("/enroll", HttpAnswer{.status = 200, .headers = {{"X-Big", std::string(size, 'h')}}});
    auto r = post();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB");
  }
}

TEST_F(ExchangeTest, TimeLimitCoversTheWholeRequest) {
  // The controller holds its answer for 5 s. With a 300 ms limit the call must fail within 4 s, as
  // a time-out while reading the response head that names the limit in milliseconds.
  controller_.push_answer("/enroll", HttpAnswer{.status = 200, .delay = 5s});
  const auto start = std::chrono::steady_clock::now();
  auto r = post(controller_.pin(), "/enroll", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind(), IoKind::TimedOut);
  EXPECT_EQ(r.error().to_string(), "io: request to https://127.0.0.1:" + std::to_string(controller_.port()) +
                                       "/enroll failed: reading the response head: timed out after 300 ms");
}

TEST_F(ExchangeTest, ChainWithoutThePinIsATlsError) {
  // The client trusts only an unrelated CA's pin, so the handshake fails on the pin check and the
  // controller never records a request.
  const auto stranger = testing::make_ca("stranger");
  auto r = post(stranger.pin());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Tls);
  EXPECT_EQ(r.error().to_string(), "tls: request to https://127.0.0.1:" + std::to_string(controller_.port()) +
                                       "/enroll failed: TLS handshake: SPKI pin not found in server chain");
  EXPECT_TRUE(controller_.requests().empty());
}

TEST_F(ExchangeTest, RefusedConnectionIsAnIoError) {
  asio::io_context io;
  // Binding port 0 on loopback gets a free port, and closing the acceptor leaves no listener
  // there, so connecting is refused.
  asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = closed.local_endpoint().port();
  closed.close();
  auto r = post(controller_.pin(), "/enroll", kEnrollmentRequestTimeout, port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "io: request to https://127.0.0.1:" + std::to_string(port) +
                                       "/enroll failed: connecting: Connection refused (os error 111)");
}

TEST_F(ExchangeTest, CancellationEndsTheRequestAtOnce) {
  controller_.push_answer("/enroll", HttpAnswer{.status = 200, .delay = 10s});
  auto config = tls::build_pinned_tls_client_config(controller_.pin());
  ASSERT_TRUE(config);
  const auto start = std::chrono::steady_clock::now();
  // The request is spawned with a cancellation slot so that it can be cancelled from outside while
  // the controller delays its answer for 10 s.
  const bool aborted = test::run_async([&](auto ex) -> asio::awaitable<bool> {
    asio::cancellation_signal signal;
    bool outcome = false;
    bool done = false;
    asio::co_spawn(ex, post_enrollment_json(*config, "127.0.0.1", controller_.port(), "/enroll", "{}"),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) {
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const boost::system::system_error& s) {
                       outcome = s.code() == asio::error::operation_aborted;
                     }
                     done = true;
                   }));
    asio::steady_timer wait(ex, 300ms);
    co_await wait.async_wait(asio::use_awaitable);
    // The handler runs later on the executor and writes outcome and done through references into
    // this frame. The loop that follows therefore keeps the coroutine alive until the handler has
    // run.
    signal.emit(asio::cancellation_type::terminal);
    while (!done) co_await test::yield_now();
    co_return outcome;
  });
  EXPECT_TRUE(aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DiscoveryPinCheck, AnswersMustNameTheDiscoveredCa) {
  const auto ca = testing::make_ca("discovered");
  const auto other = testing::make_ca("other");
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  // An answer passes only when the pin it names is the discovery pin and its CA PEM hashes to that
  // pin, and a body that is not PEM fails the hash check. A body missing a required field fails as
  // a parse error that quotes the body.
  const std::vector<Case> cases = {
      {"matching", testing::enroll_response_json("CERT", ca.cert_pem(), ca.pin()), ""},
      {"other pin named", testing::enroll_response_json("CERT", ca.cert_pem(), other.pin()),
       "pin verification failed: controller returned a different CA than the discovery pin"},
      {"CA of another key", testing::enroll_response_json("CERT", other.cert_pem(), ca.pin()),
       "pin verification failed: returned CA PEM does not hash to the discovery pin"},
      {"CA not PEM", testing::enroll_response_json("CERT", "nothing", ca.pin()),
       "pin verification failed: returned CA PEM does not hash to the discovery pin"},
      {"not an answer", R"({"worker_id":"w"})",
       "identity store: enroll response: missing field `org_id` at line 1 column 17 — body={\"worker_id\":\"w\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_ca_against_discovery_pin(c.body, ca.pin());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->spki_pin, ca.pin());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace mrvn::enroll
