// The count of engine requests the data gateway is relaying right now.
// The engine relay changes it (one `EngineRelayRequest` per relayed
// request); the traffic gate reads it and waits on its wake-up.
#pragma once

#include <cstdint>

#include "runtime/wake_all.hpp"

namespace mrvn::gateway {

/// Relayed engine requests in flight. Lock-free.
std::uint32_t count_engine_relay_in_flight();

/// Woken whenever the count drops to zero. The traffic gate's waiters wait
/// on it, and the gate wakes it as well when the inference pressure
/// changes, so that a waiting transfer has one thing to wait for.
rt::WakeAll& engine_relay_waiters();

/// Subtracts one relayed request (never below zero) and wakes the waiters
/// when the count was 0 or 1 before. One compare-and-swap loop.
void end_engine_relay_request();

/// One relayed request, counted from `begin_engine_relay_request` until the
/// guard ends (dropped, or `end()` on every path of the relay).
class [[nodiscard]] EngineRelayRequest {
 public:
  EngineRelayRequest(EngineRelayRequest&& other) noexcept : held_(other.held_) { other.held_ = false; }
  EngineRelayRequest& operator=(EngineRelayRequest&&) = delete;
  EngineRelayRequest(const EngineRelayRequest&) = delete;
  EngineRelayRequest& operator=(const EngineRelayRequest&) = delete;
  ~EngineRelayRequest() { end(); }

  /// Ends the request now (once).
  void end() {
    if (held_) {
      held_ = false;
      end_engine_relay_request();
    }
  }

 private:
  friend EngineRelayRequest begin_engine_relay_request();
  EngineRelayRequest() = default;
  bool held_ = true;
};

/// Adds one relayed request.
EngineRelayRequest begin_engine_relay_request();

}  // namespace mrvn::gateway
