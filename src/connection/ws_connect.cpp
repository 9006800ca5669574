// Opening the controller WebSocket: TCP and TLS with the pinned controller
// here, the upgrade in ws_upgrade.cpp.
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>
#include <vector>

#include "connection/ws_connection_impl.hpp"
#include "net/socket.hpp"
#include "runtime/run_on.hpp"
#include "runtime/timeout.hpp"
#include "tls/server_name.hpp"

namespace mrvn::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ws_detail::ErrorCode;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::size_t> live_connections{0};

IoError io_error_of(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::custom(IoKind::Other, ec.message());
}

}  // namespace

ControllerWebSocket::Impl::Impl(asio::any_io_executor ex, tls::SslCtxPtr native, rt::ClockPtr clock)
    : strand(asio::make_strand(ex)), clock(std::move(clock)), ssl(native.release()), ws(strand, ssl) {
  live_connections.fetch_add(1, std::memory_order_relaxed);
}

ControllerWebSocket::Impl::~Impl() { live_connections.fetch_sub(1, std::memory_order_relaxed); }

std::size_t live_controller_websockets() { return live_connections.load(std::memory_order_relaxed); }

namespace ws_detail {

void close_socket(Impl& impl) {
  impl.closed.store(true, std::memory_order_release);
  impl.watchdog.deadline.reset();
  ErrorCode ignored;
  beast::get_lowest_layer(impl.ws).socket().close(ignored);
}

namespace {

// The TCP connection to the first address of (host, port) that accepts.
asio::awaitable<WorkerResult<void>> connect_tcp(std::shared_ptr<Impl> impl, std::string host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  ErrorCode parse_error;
  const auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) {
    endpoints.emplace_back(literal, port);
  } else {
    // The resolver runs the system lookup on a thread of its own.
    tcp::resolver resolver(impl->strand);
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, kTuple);
    if (ec && ec != asio::error::host_not_found && ec != asio::error::host_not_found_try_again &&
        ec != asio::error::no_data) {
      co_return std::unexpected(WorkerError::io(io_error_of(ec)));
    }
    if (!ec) {
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
  }
  if (endpoints.empty()) {
    co_return std::unexpected(WorkerError::io(IoError::custom(IoKind::Other, "could not resolve to any address")));
  }
  auto& socket = beast::get_lowest_layer(impl->ws).socket();
  ErrorCode last;
  for (const auto& endpoint : endpoints) {
    ErrorCode open_error;
    net::reopen_cloexec(socket, endpoint.protocol(), open_error);
    if (open_error) {
      last = open_error;
      continue;
    }
    auto [ec] = co_await socket.async_connect(endpoint, kTuple);
    if (!ec) {
      // A large answer goes out as several TLS records: with Nagle's
      // algorithm each after the first waits for the controller's delayed
      // acknowledgement of the one before.
      ErrorCode nodelay_ignored;
      socket.set_option(tcp::no_delay(true), nodelay_ignored);
      co_return WorkerResult<void>();
    }
    last = ec;
  }
  ErrorCode ignored;
  socket.close(ignored);
  co_return std::unexpected(WorkerError::io(io_error_of(last)));
}

asio::awaitable<WorkerResult<void>> tls_handshake(std::shared_ptr<Impl> impl, std::string host) {
  TlsStream& tls_stream = impl->ws.next_layer().next_layer();
  const std::string server_name = tls::tls_server_name_for_host(host);
  // SNI only for DNS names; the pin, not the name, identifies the controller.
  if (!tls::is_ip_literal(server_name)) SSL_set_tlsext_host_name(tls_stream.native_handle(), server_name.c_str());
  auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (!ec) co_return WorkerResult<void>();
  if (auto pin_failure = tls::pin_check_failure(tls_stream.native_handle())) {
    co_return std::unexpected(WorkerError::tls(*pin_failure));
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    co_return std::unexpected(WorkerError::tls("tls handshake eof"));
  }
  co_return std::unexpected(WorkerError::tls(ec.message()));
}

}  // namespace

asio::awaitable<WorkerResult<void>> connect_on_strand(std::shared_ptr<Impl> impl, std::string url, std::string host,
                                                      std::uint16_t port) {
  if (auto tcp_done = co_await connect_tcp(impl, host, port); !tcp_done) co_return tcp_done;
  if (auto tls_done = co_await tls_handshake(impl, host); !tls_done) co_return tls_done;
  if (auto ws_done = co_await websocket_upgrade(impl, url); !ws_done) co_return ws_done;
  co_return WorkerResult<void>();
}

}  // namespace ws_detail

namespace {

// Closes what an attempt opened unless it succeeded. The attempt has ended
// (run_on waits for it, also when cut off), so nothing else uses the
// connection and no close needs posting to its strand.
struct CloseUnlessConnected {
  explicit CloseUnlessConnected(std::shared_ptr<ControllerWebSocket::Impl> i) : impl(std::move(i)) {}
  std::shared_ptr<ControllerWebSocket::Impl> impl;
  bool connected = false;
  ~CloseUnlessConnected() {
    if (!connected) ws_detail::close_socket(*impl);
  }
};

}  // namespace

asio::awaitable<WorkerResult<ControllerWebSocket>> connect_controller_websocket(
    rt::ClockPtr clock, std::string url, std::string host, std::uint16_t port, tls::PinnedTlsClientConfigPtr tls_config,
    rt::Duration limit) {
  auto native = tls_config->new_ssl_ctx();
  if (!native) co_return std::unexpected(native.error());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<ControllerWebSocket::Impl>(ex, std::move(*native), clock);
  auto owner = std::make_shared<ControllerWebSocket::Owner>(impl);
  // Gone before `owner`, which then finds the socket closed.
  CloseUnlessConnected guard(impl);
  auto attempt = rt::run_on(impl->strand, ws_detail::connect_on_strand(impl, std::move(url), std::move(host), port));
  auto outcome = co_await rt::with_timeout(clock, limit, std::move(attempt));
  if (!outcome) {
    co_return std::unexpected(
        WorkerError::io(IoError::custom(IoKind::TimedOut, std::string(kConnectTimedOutText))));
  }
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  guard.connected = true;
  co_return ControllerWebSocket(std::move(owner));
}

}  // namespace mrvn::connection
