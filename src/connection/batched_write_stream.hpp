// A stream layer that turns many WebSocket frames into one write of the
// layer below:
//
//   websocket::stream<BatchedWriteStream<beast::ssl_stream<beast::tcp_stream>>> ws(strand, ssl);
//   ws.write(asio::buffer(a), ec);                      // frames are buffered...
//   ws.write(asio::buffer(b), ec);
//   co_await ws.next_layer().async_flush(token);      // ...and written at once
//
// Synchronous writes only append to the buffer (they never block or fail).
// Asynchronous writes (the WebSocket's own pongs and close frames, and
// `async_flush`) append too and complete once everything buffered up to
// them has been written, in one write of the next layer. Writes of the next
// layer never overlap, and a teardown waits for the write in progress.
// Reads pass through.
//
// Not thread-safe: every member is used on the next layer's executor (a
// strand). A cancelled write fails every write waiting with it, and every
// later one: the byte stream has a gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace mrvn::connection {

template <class NextLayer>
class BatchedWriteStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using ErrorCode = boost::system::error_code;

  template <class... Args>
  explicit BatchedWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  BatchedWriteStream(const BatchedWriteStream&) = delete;
  BatchedWriteStream& operator=(const BatchedWriteStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  /// Bytes buffered and not yet handed to the next layer.
  std::size_t buffered() const noexcept { return pending_.size(); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, ErrorCode& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    return next_.read_some(buffers);
  }
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  /// Appends `buffers`; never fails.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, ErrorCode& ec) {
    ec = {};
    return append(buffers);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return append(buffers);
  }

  /// Appends `buffers` and completes once they have been written with
  /// everything buffered before them.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(ErrorCode, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& data) {
          const std::size_t n = append(data);
          enqueue(Handler(std::move(handler)), n);
        },
        token, buffers);
  }

  /// Writes everything buffered; completes once written (at once, without
  /// touching the next layer, when nothing is buffered or being written).
  template <class WriteToken>
  auto async_flush(WriteToken&& token) {
    return async_write_some(boost::asio::const_buffer(), std::forward<WriteToken>(token));
  }

  /// Writes of the next layer ended so far, however they ended. The write
  /// that carries what is buffered now ends as number `next_write()`.
  std::uint64_t writes_ended() const noexcept { return writes_ended_; }
  std::uint64_t next_write() const noexcept { return writes_ended_ + (busy_ ? 2 : 1); }

  /// Cancels the write of the next layer in progress, if any: its waiters
  /// and every later write fail (see above).
  void cancel_write() {
    if (busy_) cancel_signal_.emit(boost::asio::cancellation_type::terminal);
  }

  /// Waits for the write in progress and refuses later ones, then tears the
  /// next layer down (the WebSocket's closing handshake calls it).
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, BatchedWriteStream& stream, TeardownHandler&& handler) {
    stream.run_when_idle([&stream, role, h = std::forward<TeardownHandler>(handler)]() mutable {
      if (!stream.failed_) stream.failed_ = boost::asio::error::shut_down;
      using boost::beast::websocket::async_teardown;
      async_teardown(role, stream.next_, std::move(h));
    });
  }
  friend void teardown(boost::beast::role_type role, BatchedWriteStream& stream, ErrorCode& ec) {
    using boost::beast::websocket::teardown;
    if (!stream.failed_) stream.failed_ = boost::asio::error::shut_down;
    teardown(role, stream.next_, ec);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  struct Waiter {
    Handler handler;
    std::size_t bytes = 0;
  };

  template <class ConstBufferSequence>
  std::size_t append(const ConstBufferSequence& buffers) {
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer b(*it);
      pending_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  void enqueue(Handler handler, std::size_t bytes) {
    if (failed_) {
      complete(std::move(handler), failed_, 0);
      return;
    }
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([this](boost::asio::cancellation_type_t type) {
        if (type != boost::asio::cancellation_type::none) cancel_signal_.emit(type);
      });
    }
    waiting_.push_back(Waiter{std::move(handler), bytes});
    if (!busy_) start_write();
  }

  // Writes everything buffered for the waiters queued so far.
  void start_write() {
    if (pending_.empty() && waiting_.empty()) {
      run_idle();
      return;
    }
    busy_ = true;
    writing_.swap(pending_);
    pending_.clear();
    in_flight_.swap(waiting_);
    waiting_.clear();
    if (writing_.empty()) {
      written(ErrorCode{});
      return;
    }
    boost::asio::async_write(next_, boost::asio::buffer(writing_),
                             boost::asio::bind_cancellation_slot(cancel_signal_.slot(),
                                                                 [this](ErrorCode ec, std::size_t) { written(ec); }));
  }

  void written(ErrorCode ec) {
    cancel_signal_.slot().clear();
    busy_ = false;
    ++writes_ended_;
    writing_.clear();
    if (ec && !failed_) failed_ = ec;
    std::vector<Waiter> done;
    done.swap(in_flight_);
    for (Waiter& w : done) complete(std::move(w.handler), failed_, failed_ ? 0 : w.bytes);
    if (failed_) {
      std::vector<Waiter> refused;
      refused.swap(waiting_);
      pending_.clear();
      for (Waiter& w : refused) complete(std::move(w.handler), failed_, 0);
      run_idle();
      return;
    }
    start_write();
  }

  // Completes `handler` on its own executor, never inline.
  void complete(Handler handler, ErrorCode ec, std::size_t n) {
    boost::asio::get_associated_cancellation_slot(handler).clear();
    boost::asio::post(next_.get_executor(), boost::asio::append(std::move(handler), ec, n));
  }

  template <class Fn>
  void run_when_idle(Fn fn) {
    if (!busy_) {
      boost::asio::post(next_.get_executor(), std::move(fn));
      return;
    }
    idle_.emplace_back(std::move(fn));
  }

  void run_idle() {
    std::vector<boost::asio::any_completion_handler<void()>> ready;
    ready.swap(idle_);
    for (auto& fn : ready) boost::asio::post(next_.get_executor(), std::move(fn));
  }

  NextLayer next_;
  std::string pending_;
  std::string writing_;
  std::vector<Waiter> waiting_;
  std::vector<Waiter> in_flight_;
  std::vector<boost::asio::any_completion_handler<void()>> idle_;
  boost::asio::cancellation_signal cancel_signal_;
  ErrorCode failed_;
  std::uint64_t writes_ended_ = 0;
  bool busy_ = false;
};

/// The controller WebSocket's writing settings: every message one frame,
/// whatever its size.
template <class WebSocket>
void use_whole_message_frames(WebSocket& ws) {
  ws.auto_fragment(false);
}

/// Frames every text of `texts` (one text frame each, in order) and then,
/// when `ping`, a ping with an empty payload into the buffer below `ws`
/// (a WebSocket over a BatchedWriteStream); nothing is written yet. The
/// first error stops it.
template <class WebSocket>
boost::system::error_code buffer_frames(WebSocket& ws, const std::vector<std::string>& texts, bool ping) {
  boost::system::error_code ec;
  ws.text(true);
  for (const std::string& text : texts) {
    ws.write(boost::asio::buffer(text), ec);
    if (ec) return ec;
  }
  if (ping) ws.ping({}, ec);
  return ec;
}

}  // namespace mrvn::connection
