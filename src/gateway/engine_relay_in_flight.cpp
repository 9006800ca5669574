#include "gateway/engine_relay_in_flight.hpp"

#include <atomic>

namespace mrvn::gateway {

namespace {

struct EngineRelayInFlight {
  std::atomic<std::uint32_t> count{0};
  rt::WakeAll waiters;
};

EngineRelayInFlight& in_flight() {
  static EngineRelayInFlight state;
  return state;
}

}  // namespace

std::uint32_t count_engine_relay_in_flight() { return in_flight().count.load(std::memory_order_acquire); }

rt::WakeAll& engine_relay_waiters() { return in_flight().waiters; }

EngineRelayRequest begin_engine_relay_request() {
  in_flight().count.fetch_add(1, std::memory_order_acq_rel);
  return EngineRelayRequest();
}

void end_engine_relay_request() {
  auto& state = in_flight();
  std::uint32_t before = state.count.load(std::memory_order_acquire);
  while (before != 0 && !state.count.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel)) {
  }
  if (before <= 1) state.waiters.notify_all();
}

}  // namespace mrvn::gateway
