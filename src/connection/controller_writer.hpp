// The session's socket writer: the only task that writes to the controller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "connection/ws_connection.hpp"
#include "module/ws_message.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::connection {

/// The warning of a write that failed or ran out of time.
inline constexpr std::string_view kWriteFailedText = "controller WebSocket write failed or timed out; reconnecting";

/// Drains `outbound` into text frames (one envelope each, in order) and
/// sends an empty ping every `keepalive` (the first one period after the
/// start; late ticks are not made up). Everything queued when a write
/// begins goes out in that write (up to 1 MiB of envelopes), and each write
/// gets three periods. Ends silently when the channel is closed and
/// drained, and with a warning when a write fails or runs out of time. No
/// close frame is ever sent. Time is the socket's clock.
boost::asio::awaitable<void> run_controller_writer(ControllerWebSocket socket,
                                                   rt::Receiver<module::WsMessage> outbound, rt::Duration keepalive);

}  // namespace mrvn::connection
