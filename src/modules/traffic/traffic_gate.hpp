// The traffic gate: one state per process (owned by the composition root)
// that tells model transfers
// whether inference is under way and how much bandwidth it leaves them. It
// combines the controller's inference pressure, the engine requests the
// data gateway is relaying, and whether any engine is registered.
//
// Cost: a check is two atomic loads (the pressure word and the relay
// count), plus one atomic load of the route table's occupancy flag while
// the controller has not spoken on this connection. It takes no lock and
// never reads the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "json/decode.hpp"
#include "lib/required.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::traffic {

/// The payload of `cmd:update_inference_pressure`.
struct InferencePressure {
  bool active = false;
  /// "throttled" or "strict"; any other text counts as strict.
  std::string mode = "strict";
  std::optional<std::uint64_t> floorBytesPerSecond;
};

/// {active (required), mode (defaulted "strict", not null),
/// floorBytesPerSecond (optional or null)}; other members are ignored.
json::Result<InferencePressure> decode_json(const json::Node& node, json::Tag<InferencePressure>);

/// The floor in force for `pressure`: `floorBytesPerSecond` when `mode` is
/// exactly "throttled" and the floor is above 0, else 0 (transfers wait).
std::uint64_t inference_pressure_floor(const InferencePressure& pressure);

/// What the gate says about the next chunk.
struct GateVerdict {
  enum class Kind : std::uint8_t { Open, Throttle, Wait };
  Kind kind = Kind::Open;
  /// The floor (the rate of Throttle; 0 for Wait).
  std::uint64_t floor = 0;
  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;
};

/// How a transfer passed the gate: throttled (at `floor`) or open.
struct GatePass {
  bool throttled = false;
  std::uint64_t floor = 0;
  friend bool operator==(const GatePass&, const GatePass&) = default;
};

/// A waiting transfer also looks again this often, so that an engine whose
/// route went away (the route table wakes nobody) does not hold it back.
inline constexpr rt::Duration kGateRecheckPeriod = std::chrono::seconds(1);

/// The pressure fields as they stand.
struct TrafficGateState {
  std::uint64_t floor = 0;
  bool active = false;
  bool from_controller = false;
  friend bool operator==(const TrafficGateState&, const TrafficGateState&) = default;
};

class TrafficGate {
 public:
  /// A gate in the start state (floor 0, inactive, no mark) that reads
  /// `routes` and `relay`; its rechecks run on `clock`.
  TrafficGate(std::shared_ptr<const gateway::EngineRouteTable> routes,
              std::shared_ptr<gateway::EngineRelayCounter> relay, Required<rt::Clock> clock);
  TrafficGate(const TrafficGate&) = delete;
  TrafficGate& operator=(const TrafficGate&) = delete;

  /// Applies a pressure update from the controller: the floor in force, the
  /// active flag and the mark that the controller has spoken, in one atomic
  /// store; then wakes every waiting transfer.
  void set_inference_pressure(const InferencePressure& pressure);

  /// Clears the mark that the controller has pushed a pressure setting; the
  /// floor and the active flag keep their values. The controller session
  /// calls it when a session ends, after its modules have shut down; from
  /// then on the gate judges by the engine route table again.
  void clear_inference_pressure_from_controller();

  /// Open when no relayed request is in flight and pressure is not active,
  /// provided the controller has spoken or no engine is registered (a
  /// poisoned route table counts as one); otherwise Throttle at the floor
  /// when it is above 0, else Wait.
  GateVerdict check() const;

  /// Completes as soon as the gate does not say Wait; wakes on pressure
  /// updates, on the end of the last relayed request, and every
  /// `kGateRecheckPeriod`. Must run on a strand (as every task does). Throws
  /// operation_aborted when cancelled. The gate must outlive the wait.
  [[nodiscard]] boost::asio::awaitable<GatePass> pass();

  TrafficGateState read() const;

  /// The clock of its rechecks, which the transfers it paces run on too.
  const rt::ClockPtr& clock() const { return clock_; }

 private:
  std::shared_ptr<const gateway::EngineRouteTable> routes_;
  std::shared_ptr<gateway::EngineRelayCounter> relay_;
  rt::ClockPtr clock_;
  // The pressure fields packed into one word, so that a check never sees a
  // half-applied update.
  std::atomic<std::uint64_t> pressure_{0};
};

using TrafficGatePtr = std::shared_ptr<TrafficGate>;

}  // namespace mrvn::traffic
