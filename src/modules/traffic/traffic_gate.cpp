#include "modules/traffic/traffic_gate.hpp"

#include <atomic>

#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::traffic {

namespace {

// The pressure fields packed into one word, so that a check never sees a
// half-applied update: bit 0 the controller's mark, bit 1 active, bits 2
// and up the floor (saturated at 2^62 - 1 bytes per second).
constexpr std::uint64_t kFromControllerBit = 1;
constexpr std::uint64_t kActiveBit = 2;
constexpr unsigned kFloorShift = 2;
constexpr std::uint64_t kMaxFloor = (std::uint64_t{1} << 62) - 1;

std::atomic<std::uint64_t> g_pressure{0};

std::uint64_t floor_of(std::uint64_t word) { return word >> kFloorShift; }

}  // namespace

json::Result<InferencePressure> decode_json(const json::Node& node, json::Tag<InferencePressure>) {
  InferencePressure p;
  json::ObjectReader r("struct InferencePressure");
  r.accept_array_form()
      .required("active", p.active)
      .optional("mode", p.mode)
      .optional("floorBytesPerSecond", p.floorBytesPerSecond);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return p;
}

std::uint64_t inference_pressure_floor(const InferencePressure& pressure) {
  if (pressure.mode != "throttled" || !pressure.floorBytesPerSecond) return 0;
  return *pressure.floorBytesPerSecond;
}

void set_inference_pressure(const InferencePressure& pressure) {
  const std::uint64_t floor = std::min(inference_pressure_floor(pressure), kMaxFloor);
  const std::uint64_t word = (floor << kFloorShift) | (pressure.active ? kActiveBit : 0) | kFromControllerBit;
  g_pressure.store(word, std::memory_order_release);
  // One store changes everything at once, so one wake-up is enough.
  gateway::engine_relay_waiters().notify_all();
}

void clear_inference_pressure_from_controller() {
  g_pressure.fetch_and(~kFromControllerBit, std::memory_order_acq_rel);
  // Judging by the route table may open the gate as well as close it.
  gateway::engine_relay_waiters().notify_all();
}

GateVerdict check_traffic_gate() {
  const std::uint64_t word = g_pressure.load(std::memory_order_acquire);
  const std::uint64_t floor = floor_of(word);
  if (gateway::count_engine_relay_in_flight() == 0 && (word & kActiveBit) == 0) {
    if ((word & kFromControllerBit) != 0 || !gateway::engine_route_table_may_hold_engines()) {
      return {GateVerdict::Kind::Open, floor};
    }
  }
  if (floor > 0) return {GateVerdict::Kind::Throttle, floor};
  return {GateVerdict::Kind::Wait, 0};
}

boost::asio::awaitable<GatePass> await_traffic_gate() {
  for (;;) {
    const GateVerdict verdict = check_traffic_gate();
    if (verdict.kind == GateVerdict::Kind::Open) co_return GatePass{false, verdict.floor};
    if (verdict.kind == GateVerdict::Kind::Throttle) co_return GatePass{true, verdict.floor};
    auto passable = [] { return check_traffic_gate().kind != GateVerdict::Kind::Wait; };
    (void)co_await rt::with_timeout(kGateRecheckPeriod, gateway::engine_relay_waiters().wait_until(passable));
  }
}

TrafficGateState read_traffic_gate() {
  const std::uint64_t word = g_pressure.load(std::memory_order_acquire);
  return {floor_of(word), (word & kActiveBit) != 0, (word & kFromControllerBit) != 0};
}

void reset_traffic_gate_ForTest() {
  g_pressure.store(0, std::memory_order_release);
  gateway::engine_relay_waiters().notify_all();
}

}  // namespace mrvn::traffic
