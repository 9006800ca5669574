/*
 * Tests WakeAll's predicate waits. A waiter whose predicate already holds passes without any
 * notification, and notify_all rechecks every suspended waiter so that only those whose predicate
 * now holds resume. An aborted waiter does not disturb the others, and a level raised by another
 * thread between a waiter's test and its suspension still wakes it. Each test counts resumed
 * waiters in an atomic that it shares with wait_for_level.
 */
#include "runtime/wake_all.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;

// Suspends until level reaches wanted, then adds one to passed, so passed counts only waiters that
// got past wait_until.
asio::awaitable<void> wait_for_level(WakeAll& wake, std::atomic<int>& level, int wanted,
                                     std::atomic<int>& passed) {
  // Captures level by reference and wanted by value, so every recheck reads the current level
  // against a fixed target.
  std::function<bool()> reached = [&level, wanted] { return level.load() >= wanted; };
  co_await wake.wait_until(std::move(reached));
  ++passed;
}

TEST(WakeAll, ATruePredicateCompletesWithoutANotification) {
  WakeAll wake;
  std::atomic<int> level{5};
  std::atomic<int> passed{0};
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    co_await wait_for_level(wake, level, 3, passed);
  });
  EXPECT_EQ(passed.load(), 1);
}

// Five waiters want 1, 1, 1, 2 and 2. Raising the level to 1 lets exactly three pass and leaves
// two in the group, and raising it to 2 releases the last two, for 5 in all.
TEST(WakeAll, NotifyWakesEveryWaiterAndOnlySatisfiedOnesPass) {
  WakeAll wake;
  std::atomic<int> level{0};
  std::atomic<int> passed{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    for (int wanted : {1, 1, 1, 2, 2}) group.spawn(wait_for_level(wake, level, wanted, passed), "waiter");
    // Lets every spawned waiter test its predicate and suspend before the level changes.
    co_await test::settle();
    level = 1;
    wake.notify_all();
    co_await test::settle();
    EXPECT_EQ(passed.load(), 3);
    // The two waiters that want level 2 are still pending after the first notification.
    EXPECT_EQ(group.size(), 2u);
    level = 2;
    wake.notify_all();
    co_await group.join_all();
    EXPECT_EQ(passed.load(), 5);
  });
}

TEST(WakeAll, AnAbortedWaiterLeavesTheOthersWaiting) {
  WakeAll wake;
  std::atomic<int> level{0};
  std::atomic<int> passed{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto aborted = spawn(ex, wait_for_level(wake, level, 1, passed), "aborted");
    auto kept = spawn(ex, wait_for_level(wake, level, 1, passed), "kept");
    co_await test::settle();
    aborted.abort();
    auto aborted_result = co_await aborted.join();
    // Aborting makes join yield no value, and passed is not bumped for this waiter.
    EXPECT_FALSE(aborted_result.has_value());
    level = 1;
    wake.notify_all();
    // The surviving waiter still wakes on the later notification; passed is 1 because only it got
    // through.
    auto kept_result = co_await kept.join();
    EXPECT_TRUE(kept_result.has_value());
    EXPECT_EQ(passed.load(), 1);
  });
}

TEST(WakeAll, AStateChangeRacingTheTestIsNeverMissed) {
  // A plain thread raises the level and notifies while the waiter is
  // somewhere between testing its predicate and suspending; every step
  // must be seen.
  constexpr int kSteps = 5000;
  WakeAll wake;
  std::atomic<int> level{0};
  std::atomic<int> seen{0};
  test::run_async(
      [&](asio::any_io_executor) -> asio::awaitable<void> {
        // The raiser waits for seen to catch up before its next step, so each step pairs one store
        // and notify with one wait for level >= i.
        std::thread raiser([&] {
          for (int i = 1; i <= kSteps; ++i) {
            level.store(i);
            wake.notify_all();
            while (seen.load() < i) std::this_thread::yield();
          }
        });
        // With two threads, the notify for step i can land while this coroutine is between testing
        // its predicate and suspending.
        for (int i = 1; i <= kSteps; ++i) {
          std::function<bool()> reached = [&level, i] { return level.load() >= i; };
          co_await wake.wait_until(std::move(reached));
          seen.store(i);
        }
        // Joined inside the coroutine: the raiser finishes once seen reaches kSteps.
        raiser.join();
      },
      {.threads = 2});
  EXPECT_EQ(seen.load(), kSteps);
}

}  // namespace
}  // namespace mrvn::rt
