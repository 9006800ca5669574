// One accepted WebSocket connection of the stand-in controller, shared by
// the units of its WebSocket side. Internal to tests/support/test_controller.
#pragma once

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <vector>

#include "support/test_controller/server.hpp"

namespace mrvn::testing {

namespace websocket = beast::websocket;

// Used on the io thread only, except `frames` (under the server's mutex).
struct TestController::Server::WsPeer {
  explicit WsPeer(TlsStream stream) : ws(std::move(stream)) {}
  websocket::stream<TlsStream> ws;
  std::vector<WsReceivedFrame> frames;
  bool stop_reading = false;
  bool pumping = false;
  // Drop TCP when the peer's close frame arrives.
  bool drop_on_close = false;
  std::deque<std::function<asio::awaitable<void>(WsPeer&)>> actions;
};

}  // namespace mrvn::testing
