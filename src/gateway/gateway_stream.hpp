// The stream types of the gateway's listeners and of its relay to the
// engines, over the plain `io_context` executor.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace mrvn::gateway {

/// The executor of the gateway's sockets and their timers: the plain one.
/// Each connection's task runs on a strand of its own, and every operation
/// on its sockets starts there and completes there (through the task's
/// handlers), so the sockets need no strand of their own; a concrete type
/// spares Asio's steps the copies and dispatch of a type-erased executor.
using GatewayExecutor = boost::asio::io_context::executor_type;
/// An accepted connection of the gateway's listeners.
using GatewaySocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, GatewayExecutor>;
/// A listener's connection with time limits.
using GatewayTcpStream =
    boost::beast::basic_stream<boost::asio::ip::tcp, GatewayExecutor, boost::beast::unlimited_rate_policy>;
/// A connection from the relay to an engine (no time limits of its own).
using EngineSocket = GatewaySocket;

}  // namespace mrvn::gateway
