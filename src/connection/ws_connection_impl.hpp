// The inside of a ControllerWebSocket, shared by the files that connect,
// read and write it (each instantiates only its own part of the stream).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "connection/batched_write_stream.hpp"
#include "connection/ws_connection.hpp"
#include "runtime/notify.hpp"

namespace mrvn::connection {

namespace ws_detail {

using ErrorCode = boost::system::error_code;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
// Frames are buffered below the WebSocket and written in batches.
using WsStream = boost::beast::websocket::stream<BatchedWriteStream<TlsStream>>;

// What the reading task and the read on the strand share. Kept apart from
// the connection so that a read can let go of the connection before it
// reports its end.
struct ReadState {
  struct Done {
    ErrorCode error;
    bool text = false;
    std::string data;
    boost::beast::websocket::close_reason close;
  };
  std::mutex mutex;
  bool read_pending = false;
  std::optional<Done> done;
  bool control_seen = false;
  // Set by `wake_reader()`, taken by the next read_frame.
  bool woken = false;
  // The deadline of the read_frame waiting now (real clock), which the
  // connection's read timer wakes once it has passed.
  std::optional<rt::TimePoint> reader_deadline;
  rt::Notify wake;
};

// A timer of the connection for a deadline that changes with every use:
// left waiting between uses and moved on only when it fires, since moving
// or cancelling it costs a cancelled completion that wakes a thread (see
// ws_connection.cpp). Strand only.
struct LazyTimer {
  explicit LazyTimer(const boost::asio::any_io_executor& strand) : timer(strand) {}

  boost::asio::steady_timer timer;
  // Waits started and not yet ended.
  std::size_t waits = 0;
};

// The deadline of the batch being written. Strand only.
struct WriteWatchdog {
  // Set while a batch is written: its deadline, and the number of the
  // write below the WebSocket that carries it.
  std::optional<rt::TimePoint> deadline;
  std::uint64_t write = 0;
};

}  // namespace ws_detail

struct ControllerWebSocket::Impl {
  Impl(boost::asio::any_io_executor ex, tls::SslCtxPtr native, rt::ClockPtr clock);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  boost::asio::any_io_executor strand;
  /// The clock of the connection's deadlines.
  rt::ClockPtr clock;
  boost::asio::ssl::context ssl;
  ws_detail::WsStream ws;
  ws_detail::WriteWatchdog watchdog;
  ws_detail::LazyTimer write_timer{strand};
  ws_detail::LazyTimer read_timer{strand};
  // Set once the socket has been closed for good (then no close is posted
  // when the last handle goes).
  std::atomic<bool> closed{false};
  std::shared_ptr<ws_detail::ReadState> read = std::make_shared<ws_detail::ReadState>();
  boost::beast::flat_buffer buffer;  // the read's only
};

// Closes the socket when the last handle goes (unless already closed); a
// read still pending then ends with operation_aborted.
struct ControllerWebSocket::Owner {
  explicit Owner(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  std::shared_ptr<Impl> impl;
};

namespace ws_detail {

using Impl = ControllerWebSocket::Impl;

/// TCP, TLS and the WebSocket upgrade, on the connection's strand.
boost::asio::awaitable<WorkerResult<void>> connect_on_strand(std::shared_ptr<Impl> impl, std::string url,
                                                             std::string host, std::uint16_t port);

/// The WebSocket upgrade; then pings and pongs wake the reader. On the
/// strand.
boost::asio::awaitable<WorkerResult<void>> websocket_upgrade(std::shared_ptr<Impl> impl, std::string url);

/// Reads one message into the read state and wakes the reader; lets go of
/// `impl` before it reports. On the strand.
boost::asio::awaitable<void> read_on_strand(std::shared_ptr<Impl> impl);

/// Frames every text and the ping, then writes them in one go; a write
/// still going at `deadline` (when given; real clock) is cancelled. On the
/// strand.
boost::asio::awaitable<ErrorCode> write_batch_on_strand(std::shared_ptr<Impl> impl, std::vector<std::string> texts,
                                                         bool ping, std::optional<rt::TimePoint> deadline);

/// Closes the TCP socket (no close frame) and disarms the write watchdog;
/// the caller is on the strand or knows that nothing else uses the
/// connection.
void close_socket(Impl& impl);

}  // namespace ws_detail

}  // namespace mrvn::connection
