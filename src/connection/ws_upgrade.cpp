// The WebSocket upgrade of the controller connection, on its strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <string>
#include <string_view>

#include "connection/ws_connection_impl.hpp"

namespace mrvn::connection::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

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
  // The message limit is set before the handshake, so it already applies to the first read.
  impl->ws.read_message_max(kMaxIncomingMessage);
  use_whole_message_frames(impl->ws);
  websocket::response_type response;
  // The authority doubles as the Host value, port included when the URL has one.
  auto [ec] = co_await impl->ws.async_handshake(response, parts.authority, parts.target,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(WorkerError::websocket(ec.message()));
  // The request offers no subprotocol, so a response that names one is refused even though the
  // handshake succeeded.
  if (response.count(http::field::sec_websocket_protocol) != 0) {
    co_return std::unexpected(WorkerError::websocket("the server selected a subprotocol that was not offered"));
  }
  // Pings and pongs wake the reader; a close frame is reported by the read.
  ReadState* read = impl->read.get();
  impl->ws.control_callback([read](websocket::frame_type kind, beast::string_view) {
    // Close frames are skipped here: the read reports them with their code and reason.
    if (kind == websocket::frame_type::close) return;
    {
      // control_seen is set under the read mutex, and the wake comes after unlocking.
      std::lock_guard lock(read->mutex);
      read->control_seen = true;
    }
    read->wake.notify_one();
  });
  co_return WorkerResult<void>();
}

}  // namespace mrvn::connection::ws_detail
