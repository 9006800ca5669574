// The stand-in controller's WebSocket side: accepting and recording.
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

bool TestController::Server::wants_websocket(const Request& req, const RecordedRequest& recorded_request) {
  if (recorded_request.target != kWsPath || !websocket::is_upgrade(req)) return false;
  std::lock_guard lock(mutex);
  if (auto it = queued.find(kWsPath); it != queued.end() && !it->second.empty()) return false;
  return !responders.contains(kWsPath);
}

asio::awaitable<void> TestController::Server::serve_websocket(TlsStream stream, Request req) {
  auto peer = std::make_shared<WsPeer>(std::move(stream));
  WsPeer* raw = peer.get();
  peer->ws.control_callback([this, raw](websocket::frame_type kind, beast::string_view payload) {
    WsReceivedFrame frame;
    frame.data = std::string(payload);
    switch (kind) {
      case websocket::frame_type::ping:
        frame.kind = WsReceivedFrame::Kind::Ping;
        break;
      case websocket::frame_type::pong:
        frame.kind = WsReceivedFrame::Kind::Pong;
        break;
      case websocket::frame_type::close:
        frame.kind = WsReceivedFrame::Kind::Close;
        frame.close_code = raw->ws.reason().code;
        frame.data = std::string(raw->ws.reason().reason.data(), raw->ws.reason().reason.size());
        break;
    }
    const bool drop = kind == websocket::frame_type::close && raw->drop_on_close;
    record(*raw, std::move(frame));
    if (drop) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(raw->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(raw->ws).socket().close(ignored);
    }
  });
  if (!co_await accept_websocket(*peer, std::move(req))) co_return;
  {
    std::lock_guard lock(mutex);
    ws_peers.push_back(peer);
  }
  changed.notify_all();
  co_await read_frames(std::move(peer));
}

void TestController::Server::record(WsPeer& peer, WsReceivedFrame frame) {
  {
    std::lock_guard lock(mutex);
    peer.frames.push_back(std::move(frame));
  }
  changed.notify_all();
}

std::size_t TestController::ws_connection_count() const {
  std::lock_guard lock(server_->mutex);
  return server_->ws_peers.size();
}

std::vector<WsReceivedFrame> TestController::ws_frames(std::size_t index) const {
  std::lock_guard lock(server_->mutex);
  if (index >= server_->ws_peers.size()) return {};
  return server_->ws_peers[index]->frames;
}

std::vector<nlohmann::json> TestController::ws_texts(std::size_t index) const {
  std::vector<nlohmann::json> texts;
  for (const auto& frame : ws_frames(index)) {
    if (frame.kind == WsReceivedFrame::Kind::Text) texts.push_back(nlohmann::json::parse(frame.data, nullptr, false));
  }
  return texts;
}

std::size_t TestController::ws_frame_count(std::size_t index) const {
  std::lock_guard lock(server_->mutex);
  return index < server_->ws_peers.size() ? server_->ws_peers[index]->frames.size() : 0;
}

bool TestController::wait_for_ws_frames(std::size_t count, std::chrono::milliseconds timeout,
                                        std::size_t index) const {
  std::unique_lock lock(server_->mutex);
  return server_->changed.wait_for(lock, timeout, [&] {
    return index < server_->ws_peers.size() && server_->ws_peers[index]->frames.size() >= count;
  });
}

bool TestController::wait_for_ws_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mutex);
  return server_->changed.wait_for(lock, timeout, [&] { return server_->ws_peers.size() >= count; });
}

}  // namespace mrvn::testing
