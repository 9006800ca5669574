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

constexpr std::uint64_t kTenMiB = 10485760;

InferencePressure pressure(bool active, std::string mode = "strict", std::optional<std::uint64_t> floor = {}) {
  return {active, std::move(mode), floor};
}

void register_engine() {
  auto table = gateway::lock_engine_route_table();
  table.routes().insert_or_assign(8001, gateway::EngineRoute{"c1", "127.0.0.1"});
}

class TrafficGateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    reset_traffic_gate_ForTest();
    gateway::reset_engine_route_table_ForTest();
  }
};

TEST(InferencePressureTest, DecodesAndGivesTheFloorInForce) {
  struct Case {
    const char* payload;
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
    ASSERT_EQ(decoded.has_value(), c.floor.has_value()) << (decoded ? "" : decoded.error().to_string());
    if (decoded) {
      EXPECT_EQ(inference_pressure_floor(*decoded), *c.floor);
    } else {
      EXPECT_NE(decoded.error().to_string().find(c.error), std::string::npos) << decoded.error().to_string();
    }
  }
}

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
    std::vector<gateway::EngineRelayRequest> relays;
    for (int i = 0; i < c.relays; ++i) relays.push_back(gateway::begin_engine_relay_request());
    if (c.update) set_inference_pressure(*c.update);
    EXPECT_EQ(check_traffic_gate(), c.verdict);
  }
}

TEST_F(TrafficGateTest, APoisonedRouteTableCountsAsAnEngine) {
  try {
    auto table = gateway::lock_engine_route_table();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(check_traffic_gate().kind, Kind::Wait);
  set_inference_pressure(pressure(false));
  EXPECT_EQ(check_traffic_gate().kind, Kind::Open);
}

TEST_F(TrafficGateTest, TheSessionEndForgetsOnlyTheControllersMark) {
  register_engine();
  set_inference_pressure(pressure(false, "throttled", 3));
  EXPECT_EQ(check_traffic_gate().kind, Kind::Open);
  clear_inference_pressure_from_controller();
  EXPECT_EQ(read_traffic_gate(), (TrafficGateState{3, false, false}));
  // The engine decides again; the floor that was pushed still applies.
  EXPECT_EQ(check_traffic_gate(), (GateVerdict{Kind::Throttle, 3}));

  set_inference_pressure(pressure(true, "strict"));
  clear_inference_pressure_from_controller();
  EXPECT_EQ(read_traffic_gate(), (TrafficGateState{0, true, false}));
  gateway::reset_engine_route_table_ForTest();
  EXPECT_EQ(check_traffic_gate().kind, Kind::Wait);  // active stays on
}

// A transfer waiting at the gate, reporting how it passed.
asio::awaitable<void> pass_gate(std::optional<GatePass>* out) {
  *out = co_await await_traffic_gate();
}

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
      auto a = rt::spawn(ex, pass_gate(&first), "transfer a");
      auto b = rt::spawn(ex, pass_gate(&second), "transfer b");
      co_await test::settle();
      EXPECT_FALSE(first || second);
      // Still strict: the waiters look again and keep waiting.
      set_inference_pressure(pressure(true, "throttled", 0));
      co_await test::settle();
      EXPECT_FALSE(first || second);
      set_inference_pressure(c.release);
      (void)co_await a.join();
      (void)co_await b.join();
      EXPECT_EQ(first, c.pass);
      EXPECT_EQ(second, c.pass);
    });
  }
}

TEST_F(TrafficGateTest, TheLastRelayedRequestEndingReleasesWaiters) {
  set_inference_pressure(pressure(false));
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto one = gateway::begin_engine_relay_request();
    auto two = gateway::begin_engine_relay_request();
    std::optional<GatePass> passed;
    auto transfer = rt::spawn(ex, pass_gate(&passed), "transfer");
    co_await test::settle();
    one.end();
    co_await test::settle();
    EXPECT_FALSE(passed);
    two.end();
    (void)co_await transfer.join();
    EXPECT_EQ(passed, (GatePass{false, 0}));
  });
}

TEST_F(TrafficGateTest, AnEngineThatGoesAwayIsNoticedWithoutAWakeUp) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto scope = rt::set_clock_for_test(clock);
  register_engine();
  test::run_async([&clock](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::optional<GatePass> passed;
    auto transfer = rt::spawn(ex, pass_gate(&passed), "transfer");
    auto waiting = [&clock] { return clock->sleeper_count() == 1; };
    co_await test::eventually(waiting);
    gateway::reset_engine_route_table_ForTest();  // the route table wakes nobody
    co_await test::settle();
    EXPECT_FALSE(passed);
    clock->advance(kGateRecheckPeriod);
    (void)co_await transfer.join();
    EXPECT_EQ(passed, (GatePass{false, 0}));
  });
}

}  // namespace
}  // namespace mrvn::traffic
