// The stand-in controller's server state, shared by its units: the core
// (setup, scripted and default HTTP answers), the HTTPS side and the
// WebSocket side. Internal to tests/support/test_controller.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct TestController::Server {
  static constexpr const char* kWsPath = "/ws/worker";
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  using Request = http::request<http::string_body>;

  // One accepted WebSocket connection (ws_peer.hpp).
  struct WsPeer;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::shared_ptr<asio::ssl::context> tls;
  std::map<std::string, std::deque<HttpAnswer>> queued;
  std::map<std::string, Responder> responders;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, std::string> pending_csrs;
  bool require_client_certificate = false;
  bool keep_frame_data = true;
  std::vector<std::shared_ptr<WsPeer>> ws_peers;
  mutable std::condition_variable changed;

  // HTTPS side: one connection, an HTTP request answered or handed on to
  // the WebSocket side.
  asio::awaitable<void> serve(tcp::socket socket, TestController* owner);
  asio::awaitable<void> accept_loop(TestController* owner);

  // WebSocket side.
  // An upgrade of /ws/worker that no scripted HTTP answer claims.
  bool wants_websocket(const Request& req, const RecordedRequest& recorded_request);
  asio::awaitable<void> serve_websocket(TlsStream stream, Request req);
  // Answers the upgrade `req`: whether the connection is open.
  asio::awaitable<bool> accept_websocket(WsPeer& peer, Request req);
  // Records the frames of an accepted connection until it ends or stops
  // reading.
  asio::awaitable<void> read_frames(std::shared_ptr<WsPeer> peer);
  void record(WsPeer& peer, WsReceivedFrame frame);
  // Runs `action` on the io thread for the latest WebSocket connection;
  // actions of one connection run one after the other.
  void script(std::function<asio::awaitable<void>(WsPeer&)> action, std::optional<std::size_t> index = {});
  static asio::awaitable<void> pump(std::shared_ptr<WsPeer> peer);
};

}  // namespace mrvn::testing
