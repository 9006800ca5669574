// The count of engine requests the data gateway is relaying right now. One
// per process, owned by the composition root. The engine relay changes it
// (one `EngineRelayRequest` per relayed request); the traffic gate reads it
// and waits on its wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/wake_all.hpp"

namespace mrvn::gateway {

class EngineRelayCounter;

/// One relayed request, counted from `EngineRelayCounter::begin` until the
/// guard ends (dropped, or `end()` on every path of the relay).
class [[nodiscard]] EngineRelayRequest {
 public:
  EngineRelayRequest(EngineRelayRequest&& other) noexcept : counter_(other.counter_), held_(other.held_) {
    other.held_ = false;
  }
  EngineRelayRequest& operator=(EngineRelayRequest&&) = delete;
  EngineRelayRequest(const EngineRelayRequest&) = delete;
  EngineRelayRequest& operator=(const EngineRelayRequest&) = delete;
  ~EngineRelayRequest() { end(); }

  /// Ends the request now (once).
  void end();

 private:
  friend class EngineRelayCounter;
  explicit EngineRelayRequest(EngineRelayCounter& counter) : counter_(&counter) {}
  EngineRelayCounter* counter_;
  bool held_ = true;
};

class EngineRelayCounter {
 public:
  EngineRelayCounter() = default;
  EngineRelayCounter(const EngineRelayCounter&) = delete;
  EngineRelayCounter& operator=(const EngineRelayCounter&) = delete;

  /// Relayed engine requests in flight. Lock-free.
  std::uint32_t count() const { return count_.load(std::memory_order_acquire); }
  /// Woken whenever the count drops to zero. The traffic gate's waiters
  /// wait on it, and the gate wakes it as well when the inference pressure
  /// changes, so that a waiting transfer has one thing to wait for.
  rt::WakeAll& waiters() { return waiters_; }
  /// Adds one relayed request.
  EngineRelayRequest begin();
  /// Subtracts one relayed request (never below zero) and wakes the waiters
  /// when the count was 0 or 1 before. One compare-and-swap loop.
  void end_one();

 private:
  std::atomic<std::uint32_t> count_{0};
  rt::WakeAll waiters_;
};

using EngineRelayCounterPtr = std::shared_ptr<EngineRelayCounter>;

inline void EngineRelayRequest::end() {
  if (held_) {
    held_ = false;
    counter_->end_one();
  }
}

}  // namespace mrvn::gateway
