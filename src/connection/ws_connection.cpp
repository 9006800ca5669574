#include "connection/ws_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "connection/batched_write_stream.hpp"
#include "runtime/notify.hpp"
#include "runtime/run_on.hpp"
#include "runtime/timeout.hpp"
#include "tls/server_name.hpp"

namespace mrvn::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// Frames are buffered below the WebSocket and written in batches.
using WsStream = websocket::stream<BatchedWriteStream<TlsStream>>;

IoError io_error_of(const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError::custom(IoKind::Other, ec.message());
}

// "wss://host:port/path?query" -> authority and target.
struct UrlParts {
  std::string authority;
  std::string target;
};

UrlParts split_url(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return {std::string(url), "/"};
  return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

}  // namespace

struct ControllerWebSocket::Impl {
  Impl(asio::any_io_executor ex, tls::SslCtxPtr native)
      : strand(asio::make_strand(ex)), ssl(native.release()), ws(strand, ssl) {}

  asio::any_io_executor strand;
  asio::ssl::context ssl;
  WsStream ws;

  // Read state, shared between the reading task and the read on the strand.
  struct Done {
    ErrorCode error;
    bool text = false;
    std::string data;
    websocket::close_reason close;
  };
  std::mutex mutex;
  bool read_pending = false;
  std::optional<Done> done;
  bool control_seen = false;
  rt::Notify wake;
  beast::flat_buffer buffer;  // the read's only
};

// Closes the socket when the last handle goes; a read still pending then
// ends with operation_aborted.
struct ControllerWebSocket::Owner {
  explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  ~Owner() {
    asio::post(impl->strand, [impl = impl] {
      ErrorCode ignored;
      beast::get_lowest_layer(impl->ws).socket().close(ignored);
    });
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  std::shared_ptr<Impl> impl;
};

namespace {

using Impl = ControllerWebSocket::Impl;

// Frames every text (one frame each, never fragmented) and the ping into
// the buffer below the WebSocket, then writes them in one go.
asio::awaitable<ErrorCode> write_batch_on_strand(std::shared_ptr<Impl> impl, std::vector<std::string> texts,
                                                 bool ping) {
  if (const ErrorCode ec = buffer_frames(impl->ws, texts, ping)) co_return ec;
  auto [flushed, n] = co_await impl->ws.next_layer().async_flush(kTuple);
  (void)n;
  co_return flushed;
}

// One message, read frame part by frame part. The stream checks each frame
// header against its message limit; setting that limit before every part
// to what the message has read so far plus one frame (at most the message
// limit) makes the check refuse any single frame over kMaxIncomingFrame
// too. (A read never goes past the frame whose header it read.)
asio::awaitable<ErrorCode> read_message(Impl& impl) {
  std::size_t message = 0;
  for (;;) {
    impl.ws.read_message_max(std::min(kMaxIncomingMessage, message + kMaxIncomingFrame));
    auto [ec, n] = co_await impl.ws.async_read_some(impl.buffer, 0, kTuple);
    if (ec) co_return ec;
    message += n;
    if (impl.ws.is_message_done()) co_return ErrorCode();
  }
}

asio::awaitable<void> read_on_strand(std::shared_ptr<Impl> impl) {
  impl->buffer.clear();
  const ErrorCode ec = co_await read_message(*impl);
  Impl::Done done;
  done.error = ec;
  if (!ec) {
    done.text = impl->ws.got_text();
    done.data = beast::buffers_to_string(impl->buffer.data());
  } else if (ec == websocket::error::closed || impl->ws.reason().code != websocket::close_code::none) {
    // A close frame arrived: its code and reason stand even when echoing
    // it or the TLS teardown after it failed (a peer that drops TCP
    // without a close_notify).
    done.error = websocket::error::closed;
    done.close = impl->ws.reason();
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->read_pending = false;
    impl->done = std::move(done);
  }
  impl->wake.notify_one();
}

WsFrame frame_of(Impl::Done done) {
  WsFrame frame;
  if (!done.error) {
    frame.kind = done.text ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    frame.data = std::move(done.data);
  } else if (done.error == websocket::error::closed) {
    frame.kind = WsFrame::Kind::Close;
    if (done.close.code != websocket::close_code::none) frame.close_code = done.close.code;
    frame.data = std::string(done.close.reason.data(), done.close.reason.size());
  } else {
    frame.kind = WsFrame::Kind::Failed;
    frame.data = done.error.message();
  }
  return frame;
}

WorkerResult<void> write_result(const ErrorCode& ec) {
  if (ec) return std::unexpected(WorkerError::websocket(ec.message()));
  return {};
}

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
    ErrorCode ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(endpoint, kTuple);
    if (!ec) co_return WorkerResult<void>();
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

asio::awaitable<WorkerResult<void>> websocket_upgrade(std::shared_ptr<Impl> impl, std::string url) {
  const UrlParts parts = split_url(url);
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // Exactly these five headers, in this order.
    const std::string host(req[http::field::host]);
    const std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  }));
  impl->ws.read_message_max(kMaxIncomingMessage);
  use_whole_message_frames(impl->ws);
  websocket::response_type response;
  auto [ec] = co_await impl->ws.async_handshake(response, parts.authority, parts.target, kTuple);
  if (ec) co_return std::unexpected(WorkerError::websocket(ec.message()));
  if (response.count(http::field::sec_websocket_protocol) != 0) {
    co_return std::unexpected(WorkerError::websocket("the server selected a subprotocol that was not offered"));
  }
  co_return WorkerResult<void>();
}

asio::awaitable<WorkerResult<void>> connect_on_strand(std::shared_ptr<Impl> impl, std::string url, std::string host,
                                                      std::uint16_t port) {
  if (auto tcp_done = co_await connect_tcp(impl, host, port); !tcp_done) co_return tcp_done;
  if (auto tls_done = co_await tls_handshake(impl, host); !tls_done) co_return tls_done;
  if (auto ws_done = co_await websocket_upgrade(impl, url); !ws_done) co_return ws_done;
  Impl* raw = impl.get();
  impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;  // the read reports it
    {
      std::lock_guard lock(raw->mutex);
      raw->control_seen = true;
    }
    raw->wake.notify_one();
  });
  co_return WorkerResult<void>();
}

}  // namespace

asio::any_io_executor ControllerWebSocket::executor() const { return owner_->impl->strand; }

asio::awaitable<WorkerResult<void>> ControllerWebSocket::send_batch(std::vector<std::string> texts,
                                                                    bool ping) const {
  std::shared_ptr<Impl> impl = owner_->impl;
  auto op = rt::run_on(impl->strand, write_batch_on_strand(impl, std::move(texts), ping));
  const ErrorCode ec = co_await std::move(op);
  co_return write_result(ec);
}

asio::awaitable<WsFrame> ControllerWebSocket::read_frame(rt::Duration limit) const {
  std::shared_ptr<Impl> impl = owner_->impl;
  bool start = false;
  {
    std::lock_guard lock(impl->mutex);
    if (!impl->read_pending && !impl->done) {
      impl->read_pending = true;
      start = true;
    }
  }
  if (start) asio::co_spawn(impl->strand, read_on_strand(impl), asio::detached);
  const rt::TimePoint deadline = rt::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->done) {
        Impl::Done done = std::move(*impl->done);
        impl->done.reset();
        co_return frame_of(std::move(done));
      }
      if (impl->control_seen) {
        impl->control_seen = false;
        co_return WsFrame{.kind = WsFrame::Kind::Control};
      }
    }
    const rt::Duration remaining = deadline - rt::now();
    if (remaining <= rt::Duration::zero()) co_return WsFrame{.kind = WsFrame::Kind::TimedOut};
    auto woken = impl->wake.notified();
    (void)co_await rt::with_timeout(remaining, std::move(woken));
  }
}

asio::awaitable<WorkerResult<ControllerWebSocket>> connect_controller_websocket(
    std::string url, std::string host, std::uint16_t port, tls::PinnedTlsClientConfigPtr tls_config,
    rt::Duration limit) {
  auto native = tls_config->new_ssl_ctx();
  if (!native) co_return std::unexpected(native.error());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, std::move(*native));
  auto owner = std::make_shared<ControllerWebSocket::Owner>(impl);
  auto attempt = rt::run_on(impl->strand, connect_on_strand(impl, std::move(url), std::move(host), port));
  auto outcome = co_await rt::with_timeout(limit, std::move(attempt));
  if (!outcome) {
    co_return std::unexpected(
        WorkerError::io(IoError::custom(IoKind::TimedOut, std::string(kConnectTimedOutText))));
  }
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return ControllerWebSocket(std::move(owner));
}

}  // namespace mrvn::connection
