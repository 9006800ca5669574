/*
 * Tests transfer pacing: pacing_rate chooses the rate from a configured limit and the gate's
 * throttle floor, and a pacer from new_transfer_pacer lets chunks through
 * throttle_transfer_bandwidth in timed slots. PacedTransfers runs chunk loops against one shared
 * pacer and stamps each admitted chunk with the manual clock's time since the loop object was
 * made. The tests advance the ManualClock in controlled steps, count sleepers or let spawned tasks
 * settle, then check when each chunk got through. The TrafficGate reads an engine route table:
 * with no route it stays open, and with a route but no pressure set it holds chunks back.
 */
#include "modules/bandwidth/transfer_pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gateway/engine_route_table.hpp"
#include "modules/traffic/traffic_gate.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::bandwidth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1048576;

// A limit of 0 means no limit. Unthrottled, the floor is ignored and a zero limit gives no pacing
// at all. Throttled, the rate is the smaller of the two, with a zero limit leaving just the floor:
// 1 MiB limit under a 10 MiB floor gives 1 MiB.
TEST(PacingRate, TheSmallerOfLimitAndFloor) {
  struct Case {
    std::uint64_t limit;
    bool throttled;
    std::uint64_t floor;
    std::optional<std::uint64_t> rate;
  };
  const Case cases[] = {
      {0, false, 0, std::nullopt},   {0, false, 7, std::nullopt}, {50 * kMiB, false, 10 * kMiB, 50 * kMiB},
      {0, true, 10 * kMiB, 10 * kMiB}, {50 * kMiB, true, 10 * kMiB, 10 * kMiB}, {kMiB, true, 10 * kMiB, kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.throttled ? " throttled at " : " open, floor ") + std::to_string(c.floor));
    EXPECT_EQ(pacing_rate(c.limit, c.throttled, c.floor), c.rate);
  }
}

// The chunks of several transfers sharing one pacer, each chunk stamped
// with the (manual) time at which it was let through.
class PacedTransfers {
 public:
  // The clock is the one the gate and pacer were built on, so stamps match the pacer's own idea of
  // time.
  PacedTransfers(std::shared_ptr<rt::ManualClock> clock, TransferPacerPtr pacer)
      : clock_(std::move(clock)), pacer_(std::move(pacer)) {}

  asio::awaitable<void> transfer(std::size_t chunks, std::uint64_t bytes) {
    for (std::size_t i = 0; i < chunks; ++i) {
      co_await throttle_transfer_bandwidth(*pacer_, bytes);
      // The stamp is taken after throttle_transfer_bandwidth returns, so it is the moment the
      // chunk was admitted.
      admitted_.push_back({clock_->now() - start_, bytes});
    }
  }

  /// Bytes let through by `elapsed` after the start.
  std::uint64_t admitted_by(rt::Duration elapsed) const {
    std::uint64_t sum = 0;
    for (const auto& [at, bytes] : admitted_) {
      if (at <= elapsed) sum += bytes;
    }
    return sum;
  }
  std::size_t chunks() const { return admitted_.size(); }
  std::vector<rt::Duration> times() const {
    std::vector<rt::Duration> out;
    for (const auto& a : admitted_) out.push_back(a.first);
    // Concurrent transfers append in interleaved order, so the times are sorted before being
    // compared slot by slot.
    std::ranges::sort(out);
    return out;
  }

 private:
  std::shared_ptr<rt::ManualClock> clock_;
  TransferPacerPtr pacer_;
  // clock_ is declared before start_, so it is already set when this initializer reads it.
  rt::TimePoint start_ = clock_->now();
  std::vector<std::pair<rt::Duration, std::uint64_t>> admitted_;
};

class TransferPacerTest : public ::testing::Test {
 protected:
  // A fresh gate over an empty route table, on the test's clock.
  void reset_gate() {
    // A fresh gate per case keeps one case's pressure out of the next. The manual clock keeps
    // running, which does not matter because each PacedTransfers measures from its own start.
    routes_ = std::make_shared<gateway::EngineRouteTable>();
    gate_ = std::make_shared<traffic::TrafficGate>(routes_, std::make_shared<gateway::EngineRelayCounter>(), clock_);
  }

  // Declared before gate_, whose initializer hands it to the gate.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  gateway::EngineRouteTablePtr routes_ = std::make_shared<gateway::EngineRouteTable>();
  traffic::TrafficGatePtr gate_ =
      std::make_shared<traffic::TrafficGate>(routes_, std::make_shared<gateway::EngineRelayCounter>(), clock_);
};

// No limit and no pressure: all 100 chunks of 64 MiB pass at time zero without the clock ever
// moving.
TEST_F(TransferPacerTest, WithoutPressureOrLimitChunksRunAtOnce) {
  auto pacer = new_transfer_pacer(gate_);
  PacedTransfers paced(clock_, pacer);
  test::run_async([&paced](asio::any_io_executor) -> asio::awaitable<void> {
    co_await paced.transfer(100, 64 * kMiB);
  });
  EXPECT_EQ(paced.chunks(), 100u);
  EXPECT_EQ(paced.times().back(), rt::Duration::zero());
}

// Several transfers of one operation, chunk sizes and rates as a stage
// would see them; every chunk must start exactly when its slot begins.
TEST_F(TransferPacerTest, ConcurrentTransfersShareTheRateExactly) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::optional<traffic::InferencePressure> pressure;
    std::uint64_t rate;
    std::size_t transfers;
    std::size_t chunks_each;
    std::uint64_t chunk;
  };
  const Case cases[] = {
      {"1 MiB/s limit, 1 MiB chunks", kMiB, std::nullopt, kMiB, 3, 4, kMiB},
      {"10 MiB/s limit, 256 KiB chunks", 10 * kMiB, std::nullopt, 10 * kMiB, 4, 16, 256 * 1024},
      {"10 MiB/s floor under a 50 MiB/s limit", 50 * kMiB,
       traffic::InferencePressure{true, "throttled", 10 * kMiB}, 10 * kMiB, 4, 8, kMiB},
      {"1 MiB/s limit under a 10 MiB/s floor", kMiB,
       traffic::InferencePressure{true, "throttled", 10 * kMiB}, kMiB, 2, 3, kMiB},
      {"10 MiB/s floor, no limit", std::nullopt,
       traffic::InferencePressure{true, "throttled", 10 * kMiB}, 10 * kMiB, 3, 5, kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_gate();
    if (c.pressure) gate_->set_inference_pressure(*c.pressure);
    auto pacer = new_transfer_pacer(gate_, c.limit);
    PacedTransfers paced(clock_, pacer);
    // One chunk's share of time at the rate: 1 MiB at 1 MiB/s is 1 s, and 256 KiB at 10 MiB/s is
    // 25 ms.
    const auto slot = std::chrono::round<rt::Duration>(
        std::chrono::duration<double>(static_cast<double>(c.chunk) / static_cast<double>(c.rate)));
    const std::size_t total = c.transfers * c.chunks_each;
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      std::vector<rt::TaskHandle<void>> tasks;
      for (std::size_t t = 0; t < c.transfers; ++t) {
        tasks.push_back(rt::spawn(ex, paced.transfer(c.chunks_each, c.chunk), "transfer"));
      }
      // Walk the clock in steps smaller than a slot; after each step the
      // bytes let through are the rate times the time, plus the one chunk
      // whose slot has just begun.
      const rt::Duration step = slot / 5;
      // The clock only moves here, one fifth of a slot at a time, until every chunk of every
      // transfer has been admitted.
      for (rt::Duration elapsed = rt::Duration::zero(); paced.chunks() < total; elapsed += step) {
        co_await test::settle();
        // The first chunk goes at once, so at elapsed e one expects e/slot + 1 chunks. With a 1 s
        // slot, 0 to 800 ms give 1 and 1 s gives 2.
        const std::size_t expected_chunks = std::min<std::size_t>(total, elapsed / slot + 1);
        EXPECT_EQ(paced.chunks(), expected_chunks) << "at " << elapsed.count() << " ns";
        // Stops walking the clock at the first mismatch, so that a failure is reported once
        // instead of at every later step.
        if (paced.chunks() != expected_chunks) break;
        clock_->advance(step);
      }
      for (auto& task : tasks) (void)co_await task.join();
    });
    const auto times = paced.times();
    ASSERT_EQ(times.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
      // A chunk is let through at the first step at or after its slot.
      EXPECT_GE(times[i], slot * static_cast<long>(i));
      EXPECT_LT(times[i], slot * static_cast<long>(i) + slot / 5);
    }
  }
}

// Two 1 MiB chunks at 1 MiB/s: the first passes at 0, and the second sleeps for its whole 1 s
// slot. At 999 ms it is still waiting, and 1 ms later it passes.
TEST_F(TransferPacerTest, TwoChunksIssuedTogetherAtOneMiBPerSecond) {
  auto pacer = new_transfer_pacer(gate_, kMiB);
  PacedTransfers paced(clock_, pacer);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = rt::spawn(ex, paced.transfer(1, kMiB), "a");
    auto b = rt::spawn(ex, paced.transfer(1, kMiB), "b");
    co_await test::settle();
    EXPECT_EQ(paced.chunks(), 1u);
    clock_->advance(999ms);
    co_await test::settle();
    EXPECT_EQ(paced.chunks(), 1u);
    clock_->advance(1ms);
    (void)co_await a.join();
    (void)co_await b.join();
  });
  EXPECT_EQ(paced.times(), (std::vector<rt::Duration>{0s, 1s}));
}

TEST_F(TransferPacerTest, ALimitChangedInPlaceAppliesFromTheNextChunk) {
  auto pacer = new_transfer_pacer(gate_, kMiB);
  PacedTransfers paced(clock_, pacer);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transfer = rt::spawn(ex, paced.transfer(5, kMiB), "transfer");
    // The predicate holds when exactly `chunks` have passed and one sleeper is on the clock,
    // meaning the next chunk is waiting out its slot.
    auto sleeping_after = [this, &paced](std::size_t chunks) {
      return [this, &paced, chunks] { return paced.chunks() == chunks && clock_->sleeper_count() == 1; };
    };
    // The second chunk holds the slot [1 s, 2 s) of the old rate; the third
    // gets [2 s, 2.5 s) at the new one.
    co_await test::eventually(sleeping_after(1));
    // Set at time 0 while the second chunk already sleeps on its 1 s slot at the old rate.
    pacer->set_limit(2 * kMiB);
    clock_->advance(1s);
    co_await test::eventually(sleeping_after(2));
    clock_->advance(1s);
    // Lifting the limit lets the chunk after the sleeping one go at once.
    co_await test::eventually(sleeping_after(3));
    // Set while the fourth chunk sleeps until 2.5 s. It still passes at 2.5 s, and the fifth,
    // paced under no limit, passes at the same moment.
    pacer->set_limit(0);
    clock_->advance(500ms);
    (void)co_await transfer.join();
  });
  EXPECT_EQ(paced.times(), (std::vector<rt::Duration>{0s, 1s, 2s, 2500ms, 2500ms}));
}

TEST_F(TransferPacerTest, ChunksWaitAtAClosedGateThenArePaced) {
  // One engine route makes the gate close until pressure is reported.
  auto lock = routes_->lock();
  lock.routes().insert_or_assign(8001, gateway::EngineRoute{"c1", "127.0.0.1"});
  { auto released = std::move(lock); }
  auto pacer = new_transfer_pacer(gate_, 50 * kMiB);
  PacedTransfers paced(clock_, pacer);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto transfer = rt::spawn(ex, paced.transfer(2, 10 * kMiB), "transfer");
    co_await test::settle();
    EXPECT_EQ(paced.chunks(), 0u);  // an engine and no word from the controller
    clock_->advance(3s);
    // Pressure opens the gate at 3 s with a 10 MiB/s floor under the 50 MiB/s limit. The 10 MiB
    // chunks take 1 s slots, so they pass at 3 s and 4 s.
    gate_->set_inference_pressure({true, "throttled", 10 * kMiB});
    co_await test::settle();
    EXPECT_EQ(paced.chunks(), 1u);
    clock_->advance(1s);
    (void)co_await transfer.join();
  });
  EXPECT_EQ(paced.times(), (std::vector<rt::Duration>{3s, 4s}));
}

}  // namespace
}  // namespace mrvn::bandwidth
