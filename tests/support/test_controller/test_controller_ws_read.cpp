// The stand-in controller's WebSocket side: reading the peer's frames.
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

asio::awaitable<void> TestController::Server::read_frames(std::shared_ptr<WsPeer> peer) {
  beast::flat_buffer buffer;
  while (!peer->stop_reading) {
    buffer.clear();
    auto [ec, n] = co_await peer->ws.async_read(buffer, kTuple);
    if (ec) co_return;
    WsReceivedFrame frame;
    frame.kind = peer->ws.got_text() ? WsReceivedFrame::Kind::Text : WsReceivedFrame::Kind::Binary;
    if (keep_frame_data) frame.data = beast::buffers_to_string(buffer.data());
    record(*peer, std::move(frame));
  }
}

}  // namespace mrvn::testing
