// The time limit of one phase of a listener's connection (the TLS
// handshake, a request head, a refused body's drain), on the handed clock:
// a phase that outlasts it has the connection's socket closed under it, as
// a stream's own expiry would.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/gateway_stream.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::gateway {

/// Closes `socket` once an armed phase outlasts its limit, unless it was
/// disarmed first. A watch sleeps on the clock meanwhile, spawned on
/// `strand`, which must be the strand of the connection's task: arm,
/// disarm and the destruction happen there too. A watch still sleeping
/// past a disarm is reused by the next arm whose deadline it does not
/// overshoot; the destruction cancels it.
class PhaseLimit {
 public:
  PhaseLimit(rt::ClockPtr clock, boost::asio::any_io_executor strand, GatewaySocket& socket);
  ~PhaseLimit();
  PhaseLimit(const PhaseLimit&) = delete;
  PhaseLimit& operator=(const PhaseLimit&) = delete;

  /// A phase starts: it may last `limit` from now.
  void arm(rt::Duration limit);
  /// The phase ended in time.
  void disarm();
  /// Whether the last armed phase was cut by its limit.
  bool expired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mrvn::gateway
