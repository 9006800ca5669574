/*
 * Tests the runtime's clock layer: a ManualClock that moves only when advanced, a ScaledClock that
 * runs waits in a fraction of the time, the process's real clock, and the helpers built on a
 * handed clock (sleep_for, sleep_until, with_timeout, Interval, is_real_clock, now). Most tests
 * run inside test::run_async on a ManualClock and step simulated time by hand, using settle,
 * advance_when_sleeping and sleeper_count to check who has woken after each step. The with_timeout
 * tests race an op against a deadline and check which side's result comes back and that the
 * loser's frame is gone. The last test walks every API that takes a ClockPtr and expects a Panic
 * naming the calling line when it is null.
 */
#include "runtime/clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/panic.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/fan_out.hpp"
#include "runtime/notify.hpp"
#include "runtime/sleep_blocking.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records the id only after the sleep returns, so the order of ids in woke is the order in which
// sleepers were woken; woke is held by reference and must outlive the coroutine.
asio::awaitable<void> sleep_and_record(ClockPtr clock, Duration d, int id, std::vector<int>& woke) {
  co_await sleep_for(std::move(clock), d);
  woke.push_back(id);
}

// Sleepers are spawned as 30 s, 10 s, 900 s, so a wake order of 10 then 30 shows that deadlines,
// not spawn order, decide who wakes first.
TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadlineEarliestFirst) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<int> woke;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const TimePoint start = clock->now();
    TaskGroup group(ex);
    group.spawn(sleep_and_record(clock, 30s, 30, woke), "30s");
    group.spawn(sleep_and_record(clock, 10s, 10, woke), "10s");
    group.spawn(sleep_and_record(clock, 900s, 900, woke), "900s");
    co_await test::settle();
    EXPECT_EQ(clock->sleeper_count(), 3u);

    // 9 s is short of the earliest deadline (10 s), so nobody may wake yet.
    clock->advance(9s);
    co_await test::settle();
    EXPECT_TRUE(woke.empty());

    // 9 + 21 = 30 s reaches both the 10 s and the 30 s deadlines in one step; they must still wake
    // earliest first.
    clock->advance(21s);
    co_await test::settle();
    EXPECT_EQ(woke, (std::vector<int>{10, 30}));

    // 30 + 870 = 900 s reaches the last deadline; join_all then waits for that sleeper to finish.
    clock->advance(870s);
    co_await group.join_all();
    EXPECT_EQ(woke, (std::vector<int>{10, 30, 900}));
    // The clock moved only by the three advances: 9 + 21 + 870 = 900 s.
    EXPECT_EQ(clock->now() - start, 900s);
    EXPECT_EQ(clock->sleeper_count(), 0u);

    // A deadline already reached does not wait.
    co_await sleep_until(clock, start);
    // Both waits must return on their own, as nothing is left to advance the clock.
    co_await sleep_for(clock, 0s);
  });
}

// An aborted task must take its sleeper off the clock, not leave it registered until a time that
// may never come.
TEST(ManualClock, AnAbortedSleeperLeavesTheClock) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<int> woke;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto sleeper = spawn(ex, sleep_and_record(clock, 1h, 1, woke), "sleeper");
    co_await test::settle();
    EXPECT_EQ(clock->sleeper_count(), 1u);
    sleeper.abort();
    auto result = co_await sleeper.join();
    // Joining an aborted task yields no value.
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(clock->sleeper_count(), 0u);
  });
  // Checked after the run: the aborted sleeper never reached its push_back.
  EXPECT_TRUE(woke.empty());
}

TEST(ManualClock, StartsWhereItIsToldAndMovesOnlyWhenAdvanced) {
  // The constructor takes the starting time point; the other tests use the default start.
  ManualClock manual(TimePoint{} + 5s);
  EXPECT_EQ(manual.now(), TimePoint{} + 5s);
  manual.advance(2s);
  EXPECT_EQ(manual.now(), TimePoint{} + 7s);
}

// now() with no argument and clock() both read the process clock, which must be a RealClock;
// process_clock() must hand out a pointer to that same object.
TEST(ProcessClock, IsTheMachinesSteadyClock) {
  const auto before = std::chrono::steady_clock::now();
  const TimePoint read = now();
  // A read bracketed by two steady_clock reads must fall between them, which ties TimePoint to the
  // machine's steady clock.
  EXPECT_GE(read, before);
  EXPECT_LE(read, std::chrono::steady_clock::now());
  EXPECT_NE(dynamic_cast<RealClock*>(&clock()), nullptr);
  EXPECT_EQ(process_clock().get(), &clock());
}

TEST(ScaledClock, LongWaitsPassInAFractionOfTheTime) {
  // 0.0001 is the factor that shrinks waits: 900 s × 0.0001 = 0.09 s of real time.
  auto clock = std::make_shared<ScaledClock>(0.0001);
  const auto real_start = std::chrono::steady_clock::now();
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    const TimePoint start = clock->now();
    co_await sleep_for(clock, 900s);  // 90 ms of real time
    EXPECT_GE(clock->now() - start, 900s);
  });
  // 60 s is far above the expected 90 ms, yet far below the 900 s an unscaled sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 60s);
  // A factor of zero is refused at construction.
  EXPECT_THROW(ScaledClock(0.0), std::invalid_argument);
}

// live is held only by this frame, so the test can watch it through a weak_ptr and learn when the
// frame is destroyed.
asio::awaitable<int> slow_value(ClockPtr clock, std::shared_ptr<int> live) {
  co_await sleep_for(std::move(clock), 1h);
  co_return *live;
}

asio::awaitable<int> quick_value() { co_return 7; }

// Throws before its first suspension; the co_return is what makes this a coroutine.
asio::awaitable<int> throws_now() {
  throw std::runtime_error("broken");
  co_return 0;
}

// Throws only after a yield, so with_timeout has already started waiting when the exception
// arrives.
asio::awaitable<void> throws_later() {
  co_await test::yield_now();
  throw std::runtime_error("broken later");
}

TEST(WithTimeout, TheFirstToFinishWinsAndTheLoserIsGoneWhenItReturns) {
  auto clock = std::make_shared<ManualClock>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The manual clock never moves here, so the op that finishes at once wins over the 1 s
    // deadline.
    auto quick = co_await with_timeout(clock, 1s, quick_value());
    EXPECT_EQ(quick, 7);

    auto live = std::make_shared<int>(1);
    std::weak_ptr<int> watch = live;
    // Once two sleepers exist (the deadline's and slow_value's 1 h sleep), 30 s is advanced,
    // reaching the deadline but not the op.
    auto advancer = spawn(ex, test::advance_when_sleeping(clock, 2, 30s), "advance");
    auto slow = co_await with_timeout(clock, 30s, slow_value(clock, std::move(live)));
    // The deadline won, so the result holds the Timeout error rather than a value.
    EXPECT_EQ(slow, std::unexpected(Timeout{}));
    EXPECT_EQ(slow.error().to_string(), "timed out");
    // live was moved into slow_value, so an expired watch proves with_timeout destroyed the losing
    // frame before returning.
    EXPECT_TRUE(watch.expired());  // the losing frame is destroyed
    EXPECT_EQ(clock->sleeper_count(), 0u);
    (void)co_await advancer.join();

    // A failing op fails the call at once; the deadline does not hold it.
    std::string thrown;
    try {
      (void)co_await with_timeout(clock, 1h, throws_now());
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, "broken");
    try {
      co_await with_timeout(clock, 1h, throws_later());
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, "broken later");
    EXPECT_EQ(clock->sleeper_count(), 0u);

    // with_timeout works on a void op too; sleep_for of 0 s finishes at once, so the result has a
    // value.
    auto void_op = co_await with_timeout(clock, 1s, sleep_for(clock, 0s));
    EXPECT_TRUE(void_op.has_value());
  });
}

// Finishes after the cancellation that a lost race sends it.
asio::awaitable<int> finishes_despite_cancellation(ClockPtr clock, Duration d) {
  // Ignores the cancellation that with_timeout sends once its deadline wins, so the 20 s sleep
  // runs to the end.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await sleep_for(std::move(clock), d);
  co_return 42;
}

asio::awaitable<void> finishes_void_despite_cancellation(ClockPtr clock, Duration d, bool& done) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await sleep_for(std::move(clock), d);
  done = true;
}

// Ends the deadline's wait (10 s) first, then, once it has gone, the
// op's sleep (20 s).
asio::awaitable<void> deadline_then_op(std::shared_ptr<ManualClock> clock) {
  // Both sleepers exist at this point; 10 s reaches the deadline (10 s) but leaves the op's 20 s
  // sleep 10 s short.
  co_await test::advance_when_sleeping(clock, 2, 10s);
  auto one_left = [&clock] { return clock->sleeper_count() == 1; };
  // Waits until the deadline's sleeper has left, so the next advance cannot land before
  // with_timeout has seen its deadline fire.
  co_await test::eventually(one_left);
  co_await test::settle();
  // 10 + 10 = 20 s reaches the op's sleep.
  clock->advance(10s);
}

TEST(WithTimeout, AnOpThatCompletesAfterTheDeadlineWonStillGivesItsResult) {
  auto clock = std::make_shared<ManualClock>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto advancer = spawn(ex, deadline_then_op(clock), "advance");
    // The deadline fired first, yet the op finished anyway, and its 42 is what comes back rather
    // than a Timeout.
    auto late = co_await with_timeout(clock, 10s, finishes_despite_cancellation(clock, 20s));
    EXPECT_EQ(late, 42);
    (void)co_await advancer.join();

    bool done = false;
    auto void_advancer = spawn(ex, deadline_then_op(clock), "advance");
    auto void_late = co_await with_timeout(clock, 10s, finishes_void_despite_cancellation(clock, 20s, done));
    EXPECT_TRUE(done);
    EXPECT_TRUE(void_late.has_value());
    (void)co_await void_advancer.join();
  });
}

// Duration::max() as a limit must be handled by every kind of clock; quick_value finishes at once,
// so only the handling of the endless limit is under test.
TEST(WithTimeout, AnEndlessLimitDoesNotOverflow) {
  struct Case {
    std::string_view name;
    std::shared_ptr<Clock> clock;
  };
  const Case cases[] = {{"real", std::make_shared<RealClock>()},
                        {"scaled", std::make_shared<ScaledClock>(1000.0)},
                        {"manual", std::make_shared<ManualClock>()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_async([&c](asio::any_io_executor) -> asio::awaitable<void> {
      auto quick = co_await with_timeout(c.clock, Duration::max(), quick_value());
      EXPECT_EQ(quick, 7);
    });
  }
}

// 10 s period on a manual clock, so every tick time can be checked exactly.
TEST(Interval, FirstTickIsImmediateAndLateTicksAreSkipped) {
  auto clock = std::make_shared<ManualClock>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Interval ticks(clock, 10s);
    const TimePoint start = clock->now();
    // The first tick returns without the clock having moved.
    co_await ticks.tick();
    EXPECT_EQ(clock->now(), start);

    // Once the interval is sleeping, 10 s is advanced, releasing the second tick at start + 10 s.
    auto advancer = spawn(ex, test::advance_when_sleeping(clock, 1, 10s), "advance");
    co_await ticks.tick();
    EXPECT_EQ(clock->now(), start + 10s);
    (void)co_await advancer.join();

    // Late by more than a period: ticks at once and restarts from now.
    clock->advance(35s);
    co_await ticks.tick();
    // 10 + 35 = 45 s is past the 20 s tick, so this tick returns at once.
    EXPECT_EQ(clock->now(), start + 45s);
    auto next = spawn(ex, test::advance_when_sleeping(clock, 1, 10s), "advance");
    // The next tick comes 10 s after 45 s, at 55 s; it does not catch up on the 20, 30 and 40 s
    // ticks that were missed.
    co_await ticks.tick();
    EXPECT_EQ(clock->now(), start + 55s);
    (void)co_await next.join();
  });
  // A zero period is refused at construction.
  EXPECT_THROW(Interval(clock, 0s), std::invalid_argument);
}

// Ticks on the process clock would need 10 s of real time; here only the manual advance releases
// the tick.
TEST(Interval, AHandedClockDrivesTheTicksAndNotTheProcessClock) {
  auto clock = std::make_shared<ManualClock>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Interval ticks(clock, 10s);
    const TimePoint start = clock->now();
    co_await ticks.tick();
    auto advancer = spawn(ex, test::advance_when_sleeping(clock, 1, 10s), "advance");
    co_await ticks.tick();
    EXPECT_EQ(clock->now(), start + 10s);
    (void)co_await advancer.join();
  });
  // The zero-period check is the same on this clock.
  EXPECT_THROW(Interval(clock, 0s), std::invalid_argument);
}

TEST(HandedClock, ReadsAndSleepsOnTheGivenClockAndTellsWhetherItIsReal) {
  auto manual = std::make_shared<ManualClock>();
  // Only RealClock instances count as real; manual and scaled clocks do not.
  EXPECT_TRUE(is_real_clock(process_clock()));
  EXPECT_TRUE(is_real_clock(std::make_shared<RealClock>()));
  EXPECT_FALSE(is_real_clock(manual));
  EXPECT_FALSE(is_real_clock(std::make_shared<ScaledClock>(0.5)));
  // now(clock) reads the handed clock, not the process clock.
  EXPECT_EQ(now(manual), manual->now());

  const TimePoint start = manual->now();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto advancer = spawn(ex, test::advance_when_sleeping(manual, 1, 5s), "advance");
    // Returns only after the advancer moves the manual clock by 5 s to the deadline.
    co_await sleep_until(manual, start + 5s);
    EXPECT_EQ(manual->now(), start + 5s);
    (void)co_await advancer.join();
  });
}

// Nothing that is handed a clock falls back to the process clock: a null
// one (a wiring slip: a struct left as built) is refused at once, and the
// Panic names the line that handed it.
TEST(HandedClock, ANullClockIsRefusedWithAPanicNamingTheCaller) {
  const ClockPtr none;
  auto channel = make_channel<int>(1);
  Notify notify;
  FanOut ticking;
  // A fan-out with a tick needs a clock; clock is left as built here, which the last case expects
  // fan_out to refuse.
  ticking.count = 1;
  ticking.job = [](std::size_t) -> asio::awaitable<void> { co_return; };
  ticking.tick = []() -> asio::awaitable<void> { co_return; };
  ticking.tick_period = 1s;
  struct Case {
    std::string_view name;
    unsigned line;
    std::function<void()> call;
  };
  // __LINE__ is taken on each case's own line, so the Panic's reported line can be matched to the
  // exact call.
  const Case cases[] = {
      {"now", __LINE__, [&] { (void)now(none); }},
      {"is_real_clock", __LINE__, [&] { (void)is_real_clock(none); }},
      {"sleep_for", __LINE__, [&] { (void)sleep_for(none, 1s); }},
      {"sleep_until", __LINE__, [&] { (void)sleep_until(none, TimePoint()); }},
      {"with_timeout", __LINE__, [&] { (void)with_timeout(none, 1s, sleep_for(1s)); }},
      {"Interval", __LINE__, [&] { (void)Interval(none, 1s); }},
      {"sleep_blocking", __LINE__, [&] { sleep_blocking(none, 1ms); }},
      {"send_within", __LINE__, [&] { (void)channel.sender.send_within(none, 1, 1s); }},
      {"recv_until", __LINE__, [&] { (void)channel.receiver.recv_until(none, TimePoint()); }},
      {"notified_until", __LINE__, [&] { (void)notify.notified_until(none, TimePoint()); }},
      {"a fan-out with a tick", __LINE__, [&] { (void)fan_out(ticking); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Coroutine calls here are never awaited, so the null check has to fire when the call is
      // made.
      c.call();
      ADD_FAILURE() << "a null clock was accepted";
    } catch (const Panic& panic) {
      EXPECT_STREQ(panic.what(), "a required clock was given as null");
      EXPECT_EQ(panic.where().line(), c.line);
      // The reported location must be this test's file, not the runtime source that raised the
      // Panic.
      EXPECT_TRUE(std::string_view(panic.where().file_name()).ends_with("clock_test.cpp"));
    }
  }
}

}  // namespace
}  // namespace mrvn::rt
