// The local health endpoint: plain HTTP, one fixed answer shape chosen from
// the health record it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "handover/handover_flags.hpp"
#include "health/health_state.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::health {

struct HealthEndpointLimits {
  /// Most connections served at once. At the cap the oldest connection
  /// still waiting for its request is closed unanswered to admit a new one;
  /// a new one is refused only while every connection is being answered.
  std::size_t max_connections = 64;
  /// How long a client may take to send its request before it is answered
  /// anyway, and how long writing the answer may take.
  std::chrono::milliseconds io_timeout{2000};
};

/// Binds `bind`:`port` and serves until the process ends; waits and time
/// limits run on `clock`. A bind failure
/// outside a handover disables the endpoint (logged); during a handover it
/// is retried every second. Yields the port to a handover replacement when
/// `flags` ask and binds again once the handover is aborted.
boost::asio::awaitable<void> run_health_endpoint(rt::ClockPtr clock, HealthStatePtr health, handover::HandoverFlagsPtr flags,
                                                 std::string bind, std::uint16_t port,
                                                 HealthEndpointLimits limits = {});

/// Answers one connection: reads once (at most 1024 bytes, within the time
/// limit), writes the answer and closes.
boost::asio::awaitable<void> serve_health_connection(rt::ClockPtr clock, boost::asio::ip::tcp::socket socket,
                                                     std::chrono::milliseconds io_timeout, HealthStatePtr health);

}  // namespace mrvn::health
