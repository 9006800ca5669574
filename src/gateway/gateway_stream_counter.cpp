/*
 * Counts admitted relayed streams under one mutex and gates admission on a drain flag. A drain is
 * woken either at once by begin_drain, when the count is already zero, or by the release that
 * takes the count to zero while draining.
 */
#include "gateway/gateway_stream_counter.hpp"

namespace mrvn::gateway {

bool GatewayStreamCounter::try_admit() {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  ++active_;
  return true;
}

void GatewayStreamCounter::release() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = active_;
    if (active_ > 0) --active_;
    // `before <= 1` marks the last stream ending; the waiters are notified after the lock is
    // released.
    wake = before <= 1 && !accepting_;
  }
  if (wake) drained_.notify_all();
}

void GatewayStreamCounter::begin_drain() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    wake = active_ == 0;
  }
  if (wake) drained_.notify_all();
}

void GatewayStreamCounter::end_drain() {
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

std::uint64_t GatewayStreamCounter::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool GatewayStreamCounter::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

}  // namespace mrvn::gateway
