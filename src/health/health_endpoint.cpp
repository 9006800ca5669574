#include "health/health_endpoint.hpp"

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "handover/handover_env.hpp"
#include "handover/handover_flags.hpp"
#include "health/health_state.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "runtime/task.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::health {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "gpu_morvane_worker::health";
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(5000);
constexpr auto kInitialAcceptBackoff = std::chrono::milliseconds(50);

// Resolves and binds; the last error when nothing binds.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(const std::string& bind,
                                                                         std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(bind, std::to_string(port),
                                                        tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(rec.message());
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    last_error = ec.message();
  }
  co_return std::unexpected(last_error);
}

// Counts live connections; the guard lives in the connection's frame.
struct ConnectionSlot {
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { count->fetch_sub(1); }
  std::shared_ptr<std::atomic<std::size_t>> count;
};

asio::awaitable<void> serve_counted(tcp::socket socket, std::chrono::milliseconds io_timeout,
                                    std::shared_ptr<std::atomic<std::size_t>> count) {
  ConnectionSlot slot(std::move(count));
  co_await serve_health_connection(std::move(socket), io_timeout);
}

}  // namespace

asio::awaitable<void> serve_health_connection(tcp::socket socket, std::chrono::milliseconds io_timeout) {
  std::array<char, 1024> buf{};
  // Whatever the read gives (bytes, end of stream, error, time limit) is
  // ignored: every request gets the same answer.
  (void)co_await rt::with_timeout(io_timeout, socket.async_read_some(
                                                  asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
  const std::string response = health_response();
  (void)co_await rt::with_timeout(
      io_timeout, asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> run_health_endpoint(std::string bind, std::uint16_t port, HealthEndpointLimits limits) {
  const bool is_replacement = handover::read_handover_env().has_value();
  bool rebinding = false;
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = co_await bind_listener(bind, port);
    if (!listener) {
      if (is_replacement || rebinding) {
        log::warn(kTarget, "health port unavailable during handover, retrying",
                  {{"bind", bind}, {"port", port}, {"error", listener.error()}});
        co_await rt::sleep_for(std::chrono::seconds(1));
        continue;
      }
      log::warn(kTarget, "health port unavailable, endpoint disabled",
                {{"bind", bind}, {"port", port}, {"error", listener.error()}});
      co_return;
    }
    tcp::acceptor acceptor = std::move(*listener);
    log::info(kTarget, "health endpoint listening", {{"bind", bind}, {"port", port}});
    auto backoff = kInitialAcceptBackoff;
    for (;;) {
      if (handover::health_yield_requested()) break;
      auto outcome = co_await (handover::wait_health_yield_requested() ||
                               acceptor.async_accept(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 0) break;
      auto [ec, socket] = std::move(std::get<1>(outcome));
      if (ec) {
        log::warn(kTarget, "health accept error, backing off",
                  {{"backoff", text::format_duration(backoff)}, {"error", ec.message()}});
        co_await rt::sleep_for(backoff);
        backoff = std::min(backoff * 2, kMaxAcceptBackoff);
        continue;
      }
      backoff = kInitialAcceptBackoff;
      if (live->fetch_add(1) >= limits.max_connections) {
        live->fetch_sub(1);
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      rt::spawn(executor, serve_counted(std::move(socket), limits.io_timeout, live), "health-connection")
          .detach();
    }
    log::info(kTarget, "health endpoint yielded to handover replacement", {{"bind", bind}, {"port", port}});
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_await handover::wait_handover_flag_cleared();
    rebinding = true;
  }
}

}  // namespace mrvn::health
