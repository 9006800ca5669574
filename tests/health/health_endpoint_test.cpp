/*
 * Tests the health endpoint coroutine started by run_health_endpoint over real loopback TCP.
 * Helpers pick a port, fetch a whole response by reading until the server closes, and poll until
 * the port does or does not accept connections. Each test spawns the endpoint as a task on the
 * test executor and drives it through the shared HandoverFlags or a ManualClock while it runs. It
 * then aborts and joins the task. Tests on a manual clock poll with yield_now instead of sleeping.
 */
#include "health/health_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "handover/handover_flags.hpp"
#include "health/health_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::health {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The body a fresh HealthState produces. The HTTP head comes first, so responses are checked with
// ends_with rather than compared whole.
constexpr std::string_view kWorkerBody = R"({"status":"healthy","mode":"worker"})";

// Binding to port 0 lets the system choose an unused port. The acceptor and context close on
// return, leaving that port for the endpoint to bind.
std::uint16_t free_port() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Connects, optionally sends a request, and reads until the server closes.
// None when the connection is refused.
asio::awaitable<std::optional<std::string>> fetch(std::uint16_t port, bool send_request = true) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // as_tuple turns a connect error into a value instead of an exception, so a refused connection
  // becomes nullopt.
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::nullopt;
  if (send_request) {
    const std::string req = "GET /health HTTP/1.1\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  }
  std::string out;
  // The read runs until end of file and its error is ignored, so out holds whatever arrived before
  // the server closed, possibly nothing.
  auto [rec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)rec;
  (void)n;
  co_return out;
}

// Polls until the endpoint answers (or stops answering).
asio::awaitable<bool> wait_answering(std::uint16_t port, bool answering) {
  // At most 200 attempts 10 ms apart, plus each fetch's own time, before giving up with false.
  for (int i = 0; i < 200; ++i) {
    // Any successful connect counts as answering, even if the body comes back empty.
    const bool got = (co_await fetch(port)).has_value();
    if (got == answering) co_return true;
    co_await rt::sleep_for(10ms);
  }
  co_return false;
}

class HealthEndpoint : public ::testing::Test {
 protected:
  // Shared with the endpoint task, so flags set here change what the running endpoint does.
  handover::HandoverFlagsPtr flags = std::make_shared<handover::HandoverFlags>();
  rt::ClockPtr real_clock = std::make_shared<rt::RealClock>();
};

TEST_F(HealthEndpoint, AnswersYieldsToAReplacementAndBindsAgainWhenTheHandoverIsAborted) {
  const auto port = free_port();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The returned handle is kept so the test can abort and join the task before the coroutine
    // ends.
    auto task = rt::spawn(ex, run_health_endpoint(real_clock, std::make_shared<HealthState>(), flags, "127.0.0.1", port),
                          "health");
    CO_ASSERT_TRUE(co_await wait_answering(port, true));
    const auto answer = co_await fetch(port);
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ends_with(kWorkerBody));

    flags->set_handover_in_progress(true);
    // With both flags set, the endpoint is expected to release the port so that connections start
    // failing.
    flags->set_health_yield_requested(true);
    EXPECT_TRUE(co_await wait_answering(port, false));

    // The handover is aborted: the old process binds again.
    flags->set_health_yield_requested(false);
    // Both flags are cleared again, and the endpoint must bind the same port once more and answer.
    flags->set_handover_in_progress(false);
    EXPECT_TRUE(co_await wait_answering(port, true));
    // Joining after abort waits for the task to finish before the test coroutine returns.
    task.abort();
    (void)co_await task.join();
  });
}

TEST_F(HealthEndpoint, PortTakenAtStartDisablesTheEndpoint) {
  asio::io_context other;
  // This acceptor holds the port for the whole test on a separate context, so the endpoint's own
  // bind on that port fails.
  tcp::acceptor taken(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = rt::spawn(ex, run_health_endpoint(real_clock, std::make_shared<HealthState>(), flags, "127.0.0.1", port),
                          "health");
    // No abort is issued, so the test only completes if the endpoint's task ends by itself after
    // the failed bind.
    const auto joined = co_await task.join();  // ends by itself
    EXPECT_TRUE(joined.has_value());
  });
}

// Polls, without sleeping, until the endpoint answers (for tests on a
// manual clock).
asio::awaitable<bool> wait_listening(std::uint16_t port) {
  // Up to 100000 attempts separated only by yield_now, so no timer is involved.
  for (int i = 0; i < 100000; ++i) {
    // The optional converts to true whenever the connect succeeded.
    if (co_await fetch(port)) co_return true;
    co_await test::yield_now();
  }
  co_return false;
}

// A client that connects and sends nothing yet.
asio::awaitable<tcp::socket> connect_idle(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  // Without as_tuple, a refused connect throws instead of returning.
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return socket;
}

// Sends a request when asked to, then reads until the server closes.
asio::awaitable<std::string> finish(tcp::socket& socket, bool send_request) {
  if (send_request) {
    const std::string req = "GET /health HTTP/1.1\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  }
  std::string out;
  (void)co_await asio::async_read(socket, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
  co_return out;
}

// An endpoint of two connections and a 2 s read limit, once it answers.
asio::awaitable<rt::TaskHandle<void>> start_two_slot_endpoint(rt::ClockPtr clock, asio::any_io_executor ex,
                                                               std::uint16_t port) {
  HealthEndpointLimits limits{2, 2000ms};
  // The endpoint gets its own fresh HandoverFlags, so the fixture's flags never reach it.
  auto task = rt::spawn(ex,
                        run_health_endpoint(std::move(clock), std::make_shared<HealthState>(),
                                            std::make_shared<handover::HandoverFlags>(), "127.0.0.1", port, limits),
                        "health");
  // A failure is only recorded and the task is still returned, so the caller can abort it.
  EXPECT_TRUE(co_await wait_listening(port));
  co_return task;
}

TEST_F(HealthEndpoint, AtTheCapTheOldestIdleClientMakesRoomForAProbe) {
  // No read limit runs out here: time stands still.
  rt::ClockPtr clock = std::make_shared<rt::ManualClock>();
  const auto port = free_port();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = co_await start_two_slot_endpoint(clock, ex, port);

    // Two idle clients hold both slots; connections are accepted in order.
    auto oldest = co_await connect_idle(port);
    auto newer = co_await connect_idle(port);
    // A third connection with only two slots: the probe is answered in full, so room must have
    // been made for it.
    const auto probe = co_await fetch(port);
    CO_ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(probe->ends_with(kWorkerBody)) << *probe;

    // The oldest idle client was closed unanswered; the newer one is still
    // served.
    EXPECT_EQ(co_await finish(oldest, false), "");
    // The newer client still holds its slot and gets the full answer once it sends its request.
    EXPECT_TRUE((co_await finish(newer, true)).ends_with(kWorkerBody));
    task.abort();
    (void)co_await task.join();
  });
}

TEST_F(HealthEndpoint, AnIdleClientIsAnsweredAfterTheReadLimit) {
  auto clock = std::make_shared<rt::ManualClock>();
  // The concrete ManualClock is kept for advance and sleeper_count, while the endpoint receives it
  // as a ClockPtr.
  const rt::ClockPtr endpoint_clock = clock;
  const auto port = free_port();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = co_await start_two_slot_endpoint(endpoint_clock, ex, port);
    auto idle = co_await connect_idle(port);
    // The connection's read limit has started.
    auto reading = [&clock] { return clock->sleeper_count() > 0; };
    co_await test::eventually(reading);
    // Advancing by exactly the 2000 ms limit lets it expire. The client never sends a request, yet
    // it still expects the worker body.
    clock->advance(2000ms);
    EXPECT_TRUE((co_await finish(idle, false)).ends_with(kWorkerBody));
    task.abort();
    (void)co_await task.join();
  });
}

}  // namespace
}  // namespace mrvn::health
