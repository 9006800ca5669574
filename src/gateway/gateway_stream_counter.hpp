// The relayed streams of the data gateway, and the drain a self-update
// handover runs on them: new relayed requests are refused while streams
// already admitted run to their end. One per process, owned by the
// composition root.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/wake_all.hpp"

namespace mrvn::gateway {

class GatewayStreamCounter {
 public:
  GatewayStreamCounter() = default;
  GatewayStreamCounter(const GatewayStreamCounter&) = delete;
  GatewayStreamCounter& operator=(const GatewayStreamCounter&) = delete;

  /// Adds one active stream; false (nothing added) while draining.
  [[nodiscard]] bool try_admit();
  /// Subtracts one (never below zero); wakes the drain waiters when the
  /// last stream of a drain ends.
  void release();
  /// Refuses new streams from now on; wakes the waiters at once when no
  /// stream is active.
  void begin_drain();
  /// Admits new streams again.
  void end_drain();
  std::uint64_t active() const;
  bool accepting() const;
  /// Woken when a drain finds no active stream.
  rt::WakeAll& drain_waiters() { return drained_; }

 private:
  mutable std::mutex mutex_;
  std::uint64_t active_ = 0;
  bool accepting_ = true;
  rt::WakeAll drained_;
};

using GatewayStreamCounterPtr = std::shared_ptr<GatewayStreamCounter>;

/// Handover entry points over the process's counter.
inline void begin_gateway_drain(GatewayStreamCounter& c) { c.begin_drain(); }
inline void end_gateway_drain(GatewayStreamCounter& c) { c.end_drain(); }
inline std::uint64_t count_gateway_active_streams(const GatewayStreamCounter& c) { return c.active(); }

}  // namespace mrvn::gateway
