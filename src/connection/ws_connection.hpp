// The controller WebSocket: one mutually authenticated wss:// connection.
//
//   auto socket = co_await connect_controller_websocket(clock, url, host, port, tls_config, 10s);
//   ControllerWebSocket writer_half = *socket;          // handed to the writer task
//   WsFrame frame = co_await socket->read_frame(30s);   // the session reads
//
// A `ControllerWebSocket` is a shared handle: copies refer to the same
// connection, which is closed (without a close frame) by `close()` or when
// the last handle goes. One task may send while another reads; at most one
// of each at a time.
// Handles must not outlive the runtime they were connected on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/worker_error.hpp"
#include "runtime/clock_ptr.hpp"
#include "tls/pinned_tls.hpp"

namespace mrvn::connection {

/// The error text of a connection attempt that ran out of time.
inline constexpr std::string_view kConnectTimedOutText = "controller connection timed out";

/// Largest incoming message accepted (64 MiB).
inline constexpr std::size_t kMaxIncomingMessage = 64u << 20;
/// Largest incoming frame accepted (16 MiB), whatever the message.
inline constexpr std::size_t kMaxIncomingFrame = 16u << 20;

/// What one read gave.
struct WsFrame {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    /// A ping or pong arrived (answered by the connection itself).
    Control,
    /// A close frame; `close_code` is absent when it carried none. Also
    /// when the connection failed after the close frame arrived (a peer
    /// that ends TCP without closing TLS).
    Close,
    /// End of stream or a read error (`data` holds its description).
    Failed,
    /// Nothing arrived within the limit.
    TimedOut,
    /// `wake_reader()` was called and no frame had arrived.
    Woken,
  };

  Kind kind = Kind::Failed;
  /// The text or binary payload, the close reason or the error text.
  std::string data;
  std::optional<std::uint16_t> close_code;
};

class ControllerWebSocket {
 public:
  struct Impl;

  /// The connection's strand. Tasks spawned over it (the writer, commands)
  /// run serialized with the connection's own steps, so a message's way
  /// from the socket to its answer mostly stays on one thread.
  boost::asio::any_io_executor executor() const;

  /// The clock of the connection's deadlines.
  rt::ClockPtr clock() const;

  /// Sends every text as one text frame, in order, then (when `ping`) a
  /// ping with an empty payload, all in one write of the connection. A
  /// write still going at `deadline` (the connection's clock) is cancelled; reads
  /// go on. Error: WebSocket, also past the deadline (the connection can
  /// then no longer be written).
  [[nodiscard]] boost::asio::awaitable<WorkerResult<void>> send_batch(std::vector<std::string> texts, bool ping,
                                                                      rt::TimePoint deadline) const;

  /// Waits at most `limit` (the connection's clock) for the next frame. A read cut
  /// off by the limit stays pending and is picked up by the next call. A
  /// frame over kMaxIncomingFrame or a message over kMaxIncomingMessage
  /// fails the read (and the connection) as soon as its header arrives.
  [[nodiscard]] boost::asio::awaitable<WsFrame> read_frame(rt::Duration limit) const;

  /// Makes the read_frame waiting now, or else the next one, return Woken
  /// at once, unless a frame has arrived (that frame comes first and the
  /// wake-up stays for the next call). The read itself stays pending: no
  /// frame is lost. Thread-safe.
  void wake_reader() const;

  /// Closes the connection (without a close frame) and waits until a read
  /// still pending has ended; the connection is then freed with the last
  /// handle. Not while another task waits in read_frame.
  [[nodiscard]] boost::asio::awaitable<void> close() const;

 private:
  friend boost::asio::awaitable<WorkerResult<ControllerWebSocket>> connect_controller_websocket(
      rt::ClockPtr clock, std::string url, std::string host, std::uint16_t port, tls::PinnedTlsClientConfigPtr tls_config,
      rt::Duration limit);
  struct Owner;
  explicit ControllerWebSocket(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

  std::shared_ptr<Owner> owner_;
};

/// Controller WebSocket connections alive in the process (opened, not yet
/// freed): what a session leaves behind shows here.
std::size_t live_controller_websockets();

/// Connects to `url` ("wss://{host}:{port}/ws/worker"): TCP to (host,
/// port), TLS with `tls_config` (the server accepted only through its pin),
/// then the WebSocket upgrade. The whole attempt gets `limit`; past it
/// everything opened is closed and the error is Io (timed out)
/// kConnectTimedOutText. Other errors: Io (no address, resolver, TCP), Tls
/// (handshake, pin check), WebSocket (upgrade). The connection's deadlines
/// and this limit run on `clock`.
[[nodiscard]] boost::asio::awaitable<WorkerResult<ControllerWebSocket>> connect_controller_websocket(
    rt::ClockPtr clock, std::string url, std::string host, std::uint16_t port, tls::PinnedTlsClientConfigPtr tls_config,
    rt::Duration limit);

}  // namespace mrvn::connection
