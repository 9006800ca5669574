// The stand-in controller's WebSocket side: the opening handshake.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_controller/ws_peer.hpp"

namespace mrvn::testing {

asio::awaitable<bool> TestController::Server::accept_websocket(WsPeer& peer, Request req) {
  auto [accept_error] = co_await peer.ws.async_accept(req, kTuple);
  co_return !accept_error;
}

}  // namespace mrvn::testing
