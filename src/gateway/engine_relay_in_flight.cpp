/*
 * Counts relayed engine requests atomically; end_one stops at zero instead of wrapping and wakes
 * the waiters as the count reaches zero.
 */
#include "gateway/engine_relay_in_flight.hpp"

namespace mrvn::gateway {

EngineRelayRequest EngineRelayCounter::begin() {
  count_.fetch_add(1, std::memory_order_acq_rel);
  return EngineRelayRequest(*this);
}

void EngineRelayCounter::end_one() {
  std::uint32_t before = count_.load(std::memory_order_acquire);
  while (before != 0 && !count_.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel)) {
  }
  if (before <= 1) waiters_.notify_all();
}

}  // namespace mrvn::gateway
