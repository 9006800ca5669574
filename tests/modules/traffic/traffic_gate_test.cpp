/*
 * Tests the traffic gate: how an InferencePressure payload decodes and which floor it yields,
 * which verdict check() gives for each mix of registered engines, relayed requests in flight and
 * pushed pressure, and how transfers waiting in pass() resume. Each fixture case builds a fresh
 * route table, relay counter and gate, then sets up engines and relays before pushing any
 * pressure. The async tests spawn transfers that co_await pass(), let the executor settle, change
 * the gate's inputs, then join the transfers to see how each one passed.
 */
#include "modules/traffic/traffic_gate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::traffic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = GateVerdict::Kind;

// 10 * 1024 * 1024 bytes, used as a floor value that should come back unchanged.
constexpr std::uint64_t kTenMiB = 10485760;

// Mode defaults to "strict" and the floor to none, so pressure(true) alone gives a strict,
// floorless push.
InferencePressure pressure(bool active, std::string mode = "strict", std::optional<std::uint64_t> floor = {}) {
  return {active, std::move(mode), floor};
}

// The members are built at construction, so tests that never call reset() still get a working gate
// over routes_ and relay_.
class TrafficGateTest : public ::testing::Test {
 protected:
  // A fresh gate over a fresh route table and relay count.
  void reset() {
    routes_ = std::make_shared<gateway::EngineRouteTable>();
    relay_ = std::make_shared<gateway::EngineRelayCounter>();
    // The gate holds the same route table and relay counter the fixture writes to, so
    // register_engine() and relay_->begin() are seen by it.
    gate_ = std::make_shared<TrafficGate>(routes_, relay_, rt::process_clock());
  }
  void register_engine() {
    // The table stays locked while the guard named table is alive, which is only the body of this
    // function.
    auto table = routes_->lock();
    // insert_or_assign keeps a second call from adding a second entry under 8001.
    table.routes().insert_or_assign(8001, gateway::EngineRoute{"c1", "127.0.0.1"});
  }
  void forget_engines() { routes_->lock().routes().clear(); }

  gateway::EngineRouteTablePtr routes_ = std::make_shared<gateway::EngineRouteTable>();
  gateway::EngineRelayCounterPtr relay_ = std::make_shared<gateway::EngineRelayCounter>();
  TrafficGatePtr gate_ = std::make_shared<TrafficGate>(routes_, relay_, rt::process_clock());
};

// Per the table, the floor in force is the pushed floor only when the mode is exactly "throttled"
// (case-sensitive) and the floor is not null; "active" does not change it, unknown keys are
// ignored, a positional array is accepted, and a negative floor fails to decode.
TEST(InferencePressureTest, DecodesAndGivesTheFloorInForce) {
  struct Case {
    const char* payload;
    // An empty floor marks a case whose decode must fail with an error containing error.
    std::optional<std::uint64_t> floor;  // none: the decode fails
    std::string error = {};
  };
  const Case cases[] = {
      {R"({"active":true})", 0},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":10485760})", kTenMiB},
      {R"({"active":false,"mode":"throttled","floorBytesPerSecond":7,"extra":1})", 7},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":0})", 0},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":null})", 0},
      {R"({"active":true,"mode":"THROTTLED","floorBytesPerSecond":5})", 0},
      {R"({"active":true,"mode":"strict","floorBytesPerSecond":5})", 0},
      {R"([true,"throttled",9])", 9},
      {R"({"mode":"strict"})", std::nullopt, "missing field `active`"},
      {R"({"active":true,"mode":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"active":true,"floorBytesPerSecond":-1})", std::nullopt, "invalid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto decoded = json::decode<InferencePressure>(json::Value::parse(c.payload));
    // ASSERT stops the case on a mismatch, so *c.floor is never read when it is empty.
    ASSERT_EQ(decoded.has_value(), c.floor.has_value()) << (decoded ? "" : decoded.error().to_string());
    if (decoded) {
      EXPECT_EQ(inference_pressure_floor(*decoded), *c.floor);
    } else {
      // Only a substring is matched, so the full decoder message may carry more text around it.
      EXPECT_NE(decoded.error().to_string().find(c.error), std::string::npos) << decoded.error().to_string();
    }
  }
}

// Per the table, Throttle needs a throttled push with a positive floor and either active pressure
// or relays in flight; with no floor, an engine or relay (or strict active pressure) gives Wait;
// an inactive floor with nothing in flight still opens but reports its floor.
TEST_F(TrafficGateTest, Verdicts) {
  struct Case {
    const char* name;
    bool engine;
    int relays;
    std::optional<InferencePressure> update;
    GateVerdict verdict;
  };
  const Case cases[] = {
      {"nothing at all", false, 0, std::nullopt, {Kind::Open, 0}},
      {"an engine before the controller spoke", true, 0, std::nullopt, {Kind::Wait, 0}},
      {"an engine, pressure off", true, 0, pressure(false), {Kind::Open, 0}},
      {"active and throttled", false, 0, pressure(true, "throttled", kTenMiB), {Kind::Throttle, kTenMiB}},
      {"active and strict", false, 0, pressure(true, "strict", kTenMiB), {Kind::Wait, 0}},
      {"throttled without a floor", true, 0, pressure(true, "throttled"), {Kind::Wait, 0}},
      {"a relayed request, pressure off", false, 1, pressure(false), {Kind::Wait, 0}},
      {"a relayed request under a floor", false, 2, pressure(false, "throttled", 5), {Kind::Throttle, 5}},
      {"inactive with a floor", false, 0, pressure(false, "throttled", 5), {Kind::Open, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.engine) register_engine();
    // The relay handles are held in this vector until after check() has run.
    std::vector<gateway::EngineRelayRequest> relays;
    for (int i = 0; i < c.relays; ++i) relays.push_back(relay_->begin());
    // Pressure is pushed last, after the engine and relays are in place.
    if (c.update) gate_->set_inference_pressure(*c.update);
    EXPECT_EQ(gate_->check(), c.verdict);
  }
}

// Throwing while the table's lock guard is alive leaves the table poisoned; the gate then answers
// Wait as if an engine were registered, until an explicit pressure-off push opens it.
TEST_F(TrafficGateTest, APoisonedRouteTableCountsAsAnEngine) {
  try {
    auto table = routes_->lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(gate_->check().kind, Kind::Wait);
  gate_->set_inference_pressure(pressure(false));
  EXPECT_EQ(gate_->check().kind, Kind::Open);
}

// Clearing from the controller keeps the pushed floor and active flag, so with an engine still
// registered check() turns to Throttle 3 rather than Open.
TEST_F(TrafficGateTest, TheSessionEndForgetsOnlyTheControllersMark) {
  register_engine();
  gate_->set_inference_pressure(pressure(false, "throttled", 3));
  EXPECT_EQ(gate_->check().kind, Kind::Open);
  gate_->clear_inference_pressure_from_controller();
  EXPECT_EQ(gate_->read(), (TrafficGateState{3, false, false}));
  // The engine decides again; the floor that was pushed still applies.
  EXPECT_EQ(gate_->check(), (GateVerdict{Kind::Throttle, 3}));

  gate_->set_inference_pressure(pressure(true, "strict"));
  gate_->clear_inference_pressure_from_controller();
  // A strict push carries no floor, so only the active flag survives the clear.
  EXPECT_EQ(gate_->read(), (TrafficGateState{0, true, false}));
  forget_engines();
  EXPECT_EQ(gate_->check().kind, Kind::Wait);  // active stays on
}

// A transfer waiting at the gate, reporting how it passed.
asio::awaitable<void> pass_gate(TrafficGate* gate, std::optional<GatePass>* out) {
  *out = co_await gate->pass();
}

// Two waiters block while an engine is registered and nothing was pushed; a throttled push with
// floor 0 wakes them but they keep waiting; the release push then lets both pass with the same
// GatePass.
TEST_F(TrafficGateTest, WaitersResumeWhenThePressureAllows) {
  struct Case {
    const char* name;
    InferencePressure release;
    GatePass pass;
  };
  const Case cases[] = {
      {"pressure off", pressure(false), {false, 0}},
      {"a positive floor", pressure(true, "throttled", kTenMiB), {true, kTenMiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    register_engine();
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      std::optional<GatePass> first, second;
      auto a = rt::spawn(ex, pass_gate(gate_.get(), &first), "transfer a");
      auto b = rt::spawn(ex, pass_gate(gate_.get(), &second), "transfer b");
      // Lets both spawned transfers run until they block in pass().
      co_await test::settle();
      EXPECT_FALSE(first || second);
      // Still strict: the waiters look again and keep waiting.
      gate_->set_inference_pressure(pressure(true, "throttled", 0));
      co_await test::settle();
      EXPECT_FALSE(first || second);
      gate_->set_inference_pressure(c.release);
      (void)co_await a.join();
      (void)co_await b.join();
      EXPECT_EQ(first, c.pass);
      EXPECT_EQ(second, c.pass);
    });
  }
}

// With pressure off, two relays in flight hold the transfer at the gate; ending one still leaves
// it waiting, and only ending the second lets it pass unthrottled.
TEST_F(TrafficGateTest, TheLastRelayedRequestEndingReleasesWaiters) {
  gate_->set_inference_pressure(pressure(false));
  test::run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto one = relay_->begin();
    auto two = relay_->begin();
    std::optional<GatePass> passed;
    auto transfer = rt::spawn(ex, pass_gate(gate_.get(), &passed), "transfer");
    co_await test::settle();
    one.end();
    co_await test::settle();
    EXPECT_FALSE(passed);
    two.end();
    (void)co_await transfer.join();
    EXPECT_EQ(passed, (GatePass{false, 0}));
  });
}

// Removing the engine does not wake waiters, so the transfer only notices on its periodic recheck,
// driven here by a manual clock.
TEST_F(TrafficGateTest, AnEngineThatGoesAwayIsNoticedWithoutAWakeUp) {
  auto clock = std::make_shared<rt::ManualClock>();
  // Replaces the fixture's gate so the recheck sleeps on the manual clock.
  gate_ = std::make_shared<TrafficGate>(routes_, relay_, clock);
  register_engine();
  test::run_async([this, &clock](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::optional<GatePass> passed;
    auto transfer = rt::spawn(ex, pass_gate(gate_.get(), &passed), "transfer");
    // One sleeper means the transfer is parked in its recheck sleep.
    auto waiting = [&clock] { return clock->sleeper_count() == 1; };
    co_await test::eventually(waiting);
    forget_engines();  // the route table wakes nobody
    co_await test::settle();
    EXPECT_FALSE(passed);
    // Advancing by one recheck period wakes the sleeper, which now sees no engine and passes.
    clock->advance(kGateRecheckPeriod);
    (void)co_await transfer.join();
    EXPECT_EQ(passed, (GatePass{false, 0}));
  });
}

}  // namespace
}  // namespace mrvn::traffic
