#include "modules/traffic/traffic_gate.hpp"

#include <atomic>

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

TrafficGate::TrafficGate(std::shared_ptr<const gateway::EngineRouteTable> routes,
                         std::shared_ptr<gateway::EngineRelayCounter> relay, Required<rt::Clock> clock)
    : routes_(std::move(routes)), relay_(std::move(relay)), clock_(clock.shared()) {}

void TrafficGate::set_inference_pressure(const InferencePressure& pressure) {
  const std::uint64_t floor = std::min(inference_pressure_floor(pressure), kMaxFloor);
  const std::uint64_t word = (floor << kFloorShift) | (pressure.active ? kActiveBit : 0) | kFromControllerBit;
  pressure_.store(word, std::memory_order_release);
  // One store changes everything at once, so one wake-up is enough.
  relay_->waiters().notify_all();
}

void TrafficGate::clear_inference_pressure_from_controller() {
  pressure_.fetch_and(~kFromControllerBit, std::memory_order_acq_rel);
  // Judging by the route table may open the gate as well as close it.
  relay_->waiters().notify_all();
}

GateVerdict TrafficGate::check() const {
  const std::uint64_t word = pressure_.load(std::memory_order_acquire);
  const std::uint64_t floor = floor_of(word);
  if (relay_->count() == 0 && (word & kActiveBit) == 0) {
    if ((word & kFromControllerBit) != 0 || !routes_->may_hold_engines()) {
      return {GateVerdict::Kind::Open, floor};
    }
  }
  if (floor > 0) return {GateVerdict::Kind::Throttle, floor};
  return {GateVerdict::Kind::Wait, 0};
}

boost::asio::awaitable<GatePass> TrafficGate::pass() {
  for (;;) {
    const GateVerdict verdict = check();
    if (verdict.kind == GateVerdict::Kind::Open) co_return GatePass{false, verdict.floor};
    if (verdict.kind == GateVerdict::Kind::Throttle) co_return GatePass{true, verdict.floor};
    const TrafficGate* gate = this;
    auto passable = [gate] { return gate->check().kind != GateVerdict::Kind::Wait; };
    (void)co_await rt::with_timeout(clock_, kGateRecheckPeriod, relay_->waiters().wait_until(passable));
  }
}

TrafficGateState TrafficGate::read() const {
  const std::uint64_t word = pressure_.load(std::memory_order_acquire);
  return {floor_of(word), (word & kActiveBit) != 0, (word & kFromControllerBit) != 0};
}

}  // namespace mrvn::traffic
