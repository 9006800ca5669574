// The handle side of the controller WebSocket (reads handed over from the
// strand, batches written on it, the close). Connecting, the upgrade and
// reading the stream live in ws_connect.cpp, ws_upgrade.cpp and
// ws_read.cpp: each instantiates its own part of the stream.
#include "connection/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>

#include "connection/ws_connection_impl.hpp"
#include "runtime/run_on.hpp"

namespace mrvn::connection {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using ws_detail::ErrorCode;
using ws_detail::ReadState;

namespace ws_detail {

// Frames every text (one frame each, never fragmented) and the ping into
// the buffer below the WebSocket, then writes them in one go.
asio::awaitable<ErrorCode> write_batch_on_strand(std::shared_ptr<Impl> impl, std::vector<std::string> texts,
                                                 bool ping) {
  if (const ErrorCode ec = buffer_frames(impl->ws, texts, ping)) co_return ec;
  auto [flushed, n] = co_await impl->ws.next_layer().async_flush(asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return flushed;
}

}  // namespace ws_detail

ControllerWebSocket::Owner::~Owner() {
  if (impl->closed.load(std::memory_order_acquire)) return;
  asio::post(impl->strand, [impl = impl] { ws_detail::close_socket(*impl); });
}

namespace {

WsFrame frame_of(ReadState::Done done) {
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

asio::awaitable<void> close_on_strand(std::shared_ptr<ControllerWebSocket::Impl> impl) {
  ws_detail::close_socket(*impl);
  co_return;
}

}  // namespace

asio::any_io_executor ControllerWebSocket::executor() const { return owner_->impl->strand; }

asio::awaitable<WorkerResult<void>> ControllerWebSocket::send_batch(std::vector<std::string> texts,
                                                                    bool ping) const {
  std::shared_ptr<Impl> impl = owner_->impl;
  auto op = rt::run_on(impl->strand, ws_detail::write_batch_on_strand(impl, std::move(texts), ping));
  const ErrorCode ec = co_await std::move(op);
  if (ec) co_return std::unexpected(WorkerError::websocket(ec.message()));
  co_return WorkerResult<void>();
}

asio::awaitable<WsFrame> ControllerWebSocket::read_frame(rt::Duration limit) const {
  std::shared_ptr<Impl> impl = owner_->impl;
  std::shared_ptr<ReadState> read = impl->read;
  bool start = false;
  {
    std::lock_guard lock(read->mutex);
    if (!read->read_pending && !read->done) {
      read->read_pending = true;
      start = true;
    }
  }
  if (start) asio::co_spawn(impl->strand, ws_detail::read_on_strand(impl), asio::detached);
  impl.reset();  // the handle keeps the connection
  const rt::TimePoint deadline = rt::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(read->mutex);
      if (read->done) {
        ReadState::Done done = std::move(*read->done);
        read->done.reset();
        co_return frame_of(std::move(done));
      }
      if (read->control_seen) {
        read->control_seen = false;
        co_return WsFrame{.kind = WsFrame::Kind::Control};
      }
      if (read->woken) {
        read->woken = false;
        co_return WsFrame{.kind = WsFrame::Kind::Woken};
      }
    }
    const rt::TimePoint now = rt::now();
    if (now >= deadline) co_return WsFrame{.kind = WsFrame::Kind::TimedOut};
    auto woken = read->wake.notified_until(deadline);
    (void)co_await std::move(woken);
  }
}

void ControllerWebSocket::wake_reader() const {
  std::shared_ptr<ReadState> read = owner_->impl->read;
  {
    std::lock_guard lock(read->mutex);
    read->woken = true;
  }
  read->wake.notify_one();
}

asio::awaitable<void> ControllerWebSocket::close() const {
  std::shared_ptr<ReadState> read = owner_->impl->read;
  {
    auto closing = rt::run_on(owner_->impl->strand, close_on_strand(owner_->impl));
    co_await std::move(closing);
  }
  // A read still pending ends with operation_aborted; it has let go of the
  // connection once it says so.
  for (;;) {
    {
      std::lock_guard lock(read->mutex);
      if (!read->read_pending) co_return;
    }
    auto woken = read->wake.notified();
    co_await std::move(woken);
  }
}

}  // namespace mrvn::connection
