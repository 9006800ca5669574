// The stand-in controller's WebSocket side: the scripted actions.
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

void TestController::Server::script(std::function<asio::awaitable<void>(WsPeer&)> action,
                                    std::optional<std::size_t> index) {
  asio::post(io, [this, action = std::move(action), index]() mutable {
    std::shared_ptr<WsPeer> peer;
    {
      std::lock_guard lock(mutex);
      if (ws_peers.empty() || (index && *index >= ws_peers.size())) return;
      peer = index ? ws_peers[*index] : ws_peers.back();
    }
    peer->actions.push_back(std::move(action));
    if (peer->pumping) return;
    peer->pumping = true;
    asio::co_spawn(io, pump(peer), asio::detached);
  });
}

asio::awaitable<void> TestController::Server::pump(std::shared_ptr<WsPeer> peer) {
  while (!peer->actions.empty()) {
    auto action = std::move(peer->actions.front());
    peer->actions.pop_front();
    co_await action(*peer);
  }
  peer->pumping = false;
}

void TestController::ws_send_text(std::string text) {
  server_->script([text = std::move(text)](Server::WsPeer& peer) -> asio::awaitable<void> {
    peer.ws.text(true);
    co_await peer.ws.async_write(asio::buffer(text), kTuple);
  });
}

void TestController::ws_send_text_to(std::size_t index, std::string text) {
  server_->script(
      [text = std::move(text)](Server::WsPeer& peer) -> asio::awaitable<void> {
        peer.ws.text(true);
        co_await peer.ws.async_write(asio::buffer(text), kTuple);
      },
      index);
}

void TestController::ws_drop() {
  server_->script([](Server::WsPeer& peer) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(peer.ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return;
  });
}

void TestController::ws_send_ping() {
  server_->script([](Server::WsPeer& peer) -> asio::awaitable<void> {
    co_await peer.ws.async_ping({}, kTuple);
  });
}

void TestController::ws_stop_reading() {
  server_->script([](Server::WsPeer& peer) -> asio::awaitable<void> {
    peer.stop_reading = true;
    co_return;
  });
}

void TestController::ws_close(std::uint16_t code, std::string reason) {
  server_->script([code, reason = std::move(reason)](Server::WsPeer& peer) -> asio::awaitable<void> {
    websocket::close_reason close(static_cast<websocket::close_code>(code), reason);
    co_await peer.ws.async_close(close, kTuple);
  });
}

void TestController::ws_close_without_tls_shutdown(std::uint16_t code, std::string reason) {
  server_->script([code, reason = std::move(reason)](Server::WsPeer& peer) -> asio::awaitable<void> {
    // The close frame written by hand (unmasked, as a server writes it), so
    // that the stream does not start its own close handshake.
    std::string frame;
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xFF));
    frame += reason;
    peer.drop_on_close = true;
    co_await asio::async_write(peer.ws.next_layer(), asio::buffer(frame), kTuple);
  });
}

void TestController::ws_send_single_frame(std::string text) {
  server_->script([text = std::move(text)](Server::WsPeer& peer) -> asio::awaitable<void> {
    peer.ws.text(true);
    peer.ws.auto_fragment(false);
    co_await peer.ws.async_write(asio::buffer(text), kTuple);
    peer.ws.auto_fragment(true);
  });
}

}  // namespace mrvn::testing
