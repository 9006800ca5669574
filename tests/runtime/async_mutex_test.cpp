/*
 * Exercises AsyncMutex through its guard-returning try_lock and awaitable lock. The first test
 * checks ownership synchronously. The others run coroutines under test::run_async and cover four
 * cases: handoff to waiters in arrival order, a pending lock that is aborted or loses a timeout, a
 * holder that is aborted, and exclusion across four threads. In the async tests the mutex is
 * usually held first through try_lock, so spawned tasks queue on lock(). Releasing that guard with
 * reset() is then the step that lets them proceed.
 */
#include "runtime/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncMutex, TryLockAndGuardOwnership) {
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->owns_lock());
  // While a guard owns the lock, try_lock reports failure with an empty optional rather than
  // waiting.
  EXPECT_FALSE(mutex.try_lock().has_value());

  // Moving a guard transfers ownership: the moved-from guard stops owning, but the mutex itself
  // stays locked.
  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());

  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  // Assigning over a guard releases what it held.
  *again = AsyncMutex::Guard();
  // The assignment released the lock, so a fresh try_lock now succeeds.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Records the id only once the lock is held, then suspends while still holding it. The next waiter
// can therefore not record until this guard is destroyed at the coroutine's end.
asio::awaitable<void> take_turn(AsyncMutex& mutex, int id, std::vector<int>& order) {
  AsyncMutex::Guard guard = co_await mutex.lock();
  order.push_back(id);
  co_await test::yield_now();
}

TEST(AsyncMutex, WaitersGetTheMutexInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<int> order;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto held = mutex.try_lock();
    TaskGroup group(ex);
    for (int id = 0; id < 5; ++id) {
      group.spawn(take_turn(mutex, id, order), "turn");
      // Letting each task reach its lock wait before spawning the next fixes the arrival order at
      // 0, 1, 2, 3, 4.
      co_await test::settle();
    }
    EXPECT_TRUE(order.empty());
    // Dropping the try_lock guard releases the mutex; the five waiters then take it one after
    // another.
    held.reset();
    co_await group.join_all();
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, ACancelledLockLeavesNeitherTheMutexHeldNorAWaiterStranded) {
  AsyncMutex mutex;
  std::vector<int> order;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto held = mutex.try_lock();
    auto cancelled = spawn(ex, take_turn(mutex, 1, order), "cancelled");
    co_await test::settle();
    auto behind = spawn(ex, take_turn(mutex, 2, order), "behind");
    co_await test::settle();
    // The first waiter is aborted while still queued behind the held mutex, with the second queued
    // behind it.
    cancelled.abort();
    (void)co_await cancelled.join();
    held.reset();
    auto behind_result = co_await behind.join();
    EXPECT_TRUE(behind_result.has_value());
    EXPECT_TRUE(mutex.try_lock().has_value());
  });
  // Only id 2 ran. The aborted waiter never got the lock, and its removal did not leave the second
  // waiter stuck.
  EXPECT_EQ(order, (std::vector<int>{2}));
}

TEST(AsyncMutex, ALockThatLosesATimeoutIsNotHeld) {
  auto clock = std::make_shared<ManualClock>();
  AsyncMutex mutex;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto held = mutex.try_lock();
    // The pending lock() is bounded by a 5 s limit on the manual clock, and the advancer task
    // moves that clock along.
    auto pending = with_timeout(clock, 5s, mutex.lock());
    auto advancer = spawn(ex, test::advance_when_sleeping(clock, 1, 5s), "advance");
    auto outcome = co_await std::move(pending);
    // An empty outcome means the timeout won over the lock.
    EXPECT_FALSE(outcome.has_value());
    (void)co_await advancer.join();
    held.reset();
    // Succeeds only if the lock that timed out was not left holding the mutex once the original
    // guard is released.
    EXPECT_TRUE(mutex.try_lock().has_value());
  });
}

// Holds the guard across an hour-long sleep, so only an abort ends the task.
asio::awaitable<void> hold_across_a_wait(AsyncMutex& mutex, std::atomic<int>& inside) {
  AsyncMutex::Guard guard = co_await mutex.lock();
  ++inside;
  co_await sleep_for(1h);
}

TEST(AsyncMutex, AnAbortedHolderReleasesTheMutex) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto holder = spawn(ex, hold_across_a_wait(mutex, inside), "holder");
    co_await test::settle();
    EXPECT_EQ(inside.load(), 1);
    EXPECT_FALSE(mutex.try_lock().has_value());
    holder.abort();
    (void)co_await holder.join();
    // Aborting the holder destroys its guard, which frees the mutex.
    EXPECT_TRUE(mutex.try_lock().has_value());
  });
}

// Each round reads the counter, suspends while holding the lock, then writes before + 1. Without
// exclusion, interleaved rounds would overwrite each other and lose increments.
asio::awaitable<void> add_under_lock(AsyncMutex& mutex, int& counter, std::atomic<int>& holders,
                                     int rounds) {
  for (int i = 0; i < rounds; ++i) {
    AsyncMutex::Guard guard = co_await mutex.lock();
    // fetch_add returning 0 shows no other task was inside the locked section at the same moment.
    EXPECT_EQ(holders.fetch_add(1), 0);
    const int before = counter;
    co_await test::yield_now();  // held across a suspension
    counter = before + 1;
    holders.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesTasksOnManyThreads) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 500;
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> holders{0};
  test::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        TaskGroup group(ex);
        for (int i = 0; i < kTasks; ++i) group.spawn(add_under_lock(mutex, counter, holders, kRounds), "adder");
        co_await group.join_all();
      },
      {.threads = 4});
  // 16 tasks × 500 rounds gives 8000 when no increment is lost.
  EXPECT_EQ(counter, kTasks * kRounds);
}

}  // namespace
}  // namespace mrvn::rt
