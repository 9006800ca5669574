/*
 * Tests Notify, a wake-up with at most one stored permit: notify_one wakes the oldest waiter, or
 * with none waiting stores a permit that the next notified() takes at once. Tests cover a stored
 * permit, oldest-first waking, aborted waiters that must neither take nor lose a permit,
 * destruction waking waiters with operation_aborted, and heavy notifying from other threads.
 * notified_until waits up to a deadline on a handed clock and returns true only when it took a
 * permit; a stored permit wins even when the deadline has passed.
 */
#include "runtime/notify.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_and_count(Notify& notify, std::atomic<int>& woken) {
  co_await notify.notified();
  ++woken;
}

TEST(Notify, APermitStoredBeforehandIsTakenAtOnceAndOnlyOnce) {
  Notify notify;
  std::atomic<int> woken{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    notify.notify_one();
    notify.notify_one();  // a second permit is not stored
    // Takes the one stored permit without waiting.
    co_await notify.notified();
    auto waiter = spawn(ex, wait_and_count(notify, woken), "waiter");
    co_await test::settle();
    // No permit is left, so the later waiter is still waiting.
    EXPECT_EQ(woken.load(), 0);
    notify.notify_one();
    (void)co_await waiter.join();
    EXPECT_EQ(woken.load(), 1);
  });
}

asio::awaitable<void> wait_in_order(Notify& notify, int id, std::vector<int>& order) {
  co_await notify.notified();
  order.push_back(id);
}

TEST(Notify, EachNotificationWakesOneWaiterOldestFirst) {
  Notify notify;
  std::vector<int> order;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    // Settling after each spawn makes the waiters queue in id order.
    for (int id = 0; id < 3; ++id) {
      group.spawn(wait_in_order(notify, id, order), "waiter");
      co_await test::settle();
    }
    for (int round = 1; round <= 3; ++round) {
      notify.notify_one();
      co_await test::settle();
      // Each notify wakes exactly one more waiter.
      EXPECT_EQ(order.size(), static_cast<std::size_t>(round));
    }
    co_await group.join_all();
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Notify, ACancelledWaiterNeitherTakesNorLosesThePermit) {
  Notify notify;
  std::atomic<int> woken{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto first = spawn(ex, wait_and_count(notify, woken), "first");
    co_await test::settle();
    auto second = spawn(ex, wait_and_count(notify, woken), "second");
    co_await test::settle();

    first.abort();
    auto aborted = co_await first.join();
    CO_ASSERT_FALSE(aborted.has_value());
    // The abort arrives as a cancellation error.
    EXPECT_TRUE(aborted.error().is_cancelled());

    // The permit goes to the remaining waiter.
    notify.notify_one();
    auto second_result = co_await second.join();
    EXPECT_TRUE(second_result.has_value());
    // Only second counted a wake; first was aborted before any permit came.
    EXPECT_EQ(woken.load(), 1);

    // With nobody left, the next permit is stored, not lost.
    auto third = spawn(ex, wait_and_count(notify, woken), "third");
    co_await test::settle();
    third.abort();
    (void)co_await third.join();
    // third was aborted too, so no one waits and this permit must be stored; the following
    // notified() would otherwise never return.
    notify.notify_one();
    co_await notify.notified();
    // third never counted, so the total stays 1.
    EXPECT_EQ(woken.load(), 1);
  });
}

asio::awaitable<void> expect_aborted(Notify& notify, bool& aborted) {
  try {
    co_await notify.notified();
  } catch (const boost::system::system_error& e) {
    // Records whether the wait ended with operation_aborted, the error a destroyed Notify resumes
    // its waiters with.
    aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(Notify, DestroyingItResumesWaitersWithOperationAborted) {
  auto notify = std::make_unique<Notify>();
  bool aborted = false;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto waiter = spawn(ex, expect_aborted(*notify, aborted), "waiter");
    co_await test::settle();
    // Destroying the Notify while the waiter is suspended on it.
    notify.reset();
    (void)co_await waiter.join();
  });
  EXPECT_TRUE(aborted);
}

asio::awaitable<void> ping(Notify& mine, Notify& theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Each side notifies before waiting, so the other's notify may land before or after this
    // side's wait; a stored permit must cover the first case.
    theirs.notify_one();
    co_await mine.notified();
  }
}

asio::awaitable<void> pong(Notify& mine, Notify& theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await mine.notified();
    theirs.notify_one();
  }
}

TEST(Notify, PingPongAcrossThreadsLosesNoWakeUp) {
  constexpr int kRounds = 20000;
  Notify a;
  Notify b;
  test::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto left = spawn(ex, ping(a, b, kRounds), "ping");
        auto right = spawn(ex, pong(b, a, kRounds), "pong");
        auto left_result = co_await left.join();
        auto right_result = co_await right.join();
        EXPECT_TRUE(left_result.has_value());
        EXPECT_TRUE(right_result.has_value());
      },
      {.threads = 4});
}

asio::awaitable<void> consume(Notify& notify, std::atomic<int>& consumed, int total) {
  // Counts one round per taken permit until total is reached.
  while (consumed.load() < total) {
    co_await notify.notified();
    ++consumed;
  }
}

using Consumer = asio::awaitable<void> (*)(Notify&, std::atomic<int>&, int);

// Each round: a plain thread notifies while the waiter may or may not be
// waiting yet; the waiter must see every round, and no permit is left.
void notify_rounds_from_a_plain_thread(Consumer consumer, unsigned threads) {
  constexpr int kRounds = 5000;
  Notify notify;
  std::atomic<int> consumed{0};
  test::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto waiter = spawn(ex, consumer(notify, consumed, kRounds), "consumer");
        std::thread producer([&] {
          for (int i = 0; i < kRounds; ++i) {
            notify.notify_one();
            // A lost permit leaves this waiting until the run's deadline.
            while (consumed.load() <= i) std::this_thread::yield();
          }
        });
        (void)co_await waiter.join();
        producer.join();
        EXPECT_EQ(consumed.load(), kRounds);
        // A deadline of now only checks for a stored permit; false shows every notify was taken
        // exactly once.
        const bool left_over = co_await notify.notified_until(process_clock(), now());
        EXPECT_FALSE(left_over) << "no permit left over";
      },
      {.threads = threads});
}

TEST(Notify, NotifiesFromPlainThreadsWakeTheWaiter) { notify_rounds_from_a_plain_thread(consume, 2); }

// --- notified_until: the wait bounded by a deadline --------------------------

using namespace std::chrono_literals;

TEST(NotifyUntil, APermitStoredBeforehandWinsEvenPastTheDeadlineWithoutOneTheDeadlineEndsTheWait) {
  struct Case {
    std::string_view name;
    bool permit;
    Duration deadline_in;
    bool woken;
  };
  // A stored permit wins even past the deadline; without one, a passed, present or near deadline
  // ends the wait with false.
  const Case cases[] = {
      {"permit, deadline passed", true, -1s, true},
      {"permit, deadline ahead", true, 60s, true},
      {"no permit, deadline passed", false, -1s, false},
      {"no permit, deadline now", false, 0s, false},
      {"no permit, deadline 30 ms ahead", false, 30ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notify notify;
    test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      if (c.permit) notify.notify_one();
      const TimePoint start = now();
      const bool woken = co_await notify.notified_until(process_clock(), start + c.deadline_in);
      EXPECT_EQ(woken, c.woken);
      if (!woken) {
        // A wait that timed out lasted at least until its deadline.
        EXPECT_GE(now() - start, c.deadline_in);
      }
      // The permit was taken by the wait that said so, and by no other.
      const bool again = co_await notify.notified_until(process_clock(), now());
      EXPECT_FALSE(again);
    });
  }
}

asio::awaitable<void> wait_until_and_record(Notify& notify, TimePoint deadline, std::optional<bool>& out) {
  out = co_await notify.notified_until(process_clock(), deadline);
}

TEST(NotifyUntil, ANotificationDuringTheWaitEndsItAndOneAfterItsDeadlineIsKept) {
  Notify notify;
  std::optional<bool> first;
  std::optional<bool> second;
  // The run ends only when no timer is left: a woken wait's 60 s timer must
  // have been cancelled for it to end in time.
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A 60 s deadline that the notify below must cut short.
    auto waiter = spawn(ex, wait_until_and_record(notify, now() + 60s, first), "waiter");
    co_await test::settle();
    EXPECT_FALSE(first.has_value());
    notify.notify_one();
    (void)co_await waiter.join();
    EXPECT_EQ(first, true);

    // 20 ms pass with no notify, so this wait ends false.
    auto late = spawn(ex, wait_until_and_record(notify, now() + 20ms, second), "late");
    (void)co_await late.join();
    EXPECT_EQ(second, false);
    notify.notify_one();  // nobody waits: stored
    // The deadline has passed, yet the stored permit still wins.
    const bool kept = co_await notify.notified_until(process_clock(), now() - 1s);
    EXPECT_TRUE(kept);
  });
}

asio::awaitable<void> wait_until_expect_aborted(Notify& notify, bool& aborted) {
  try {
    (void)co_await notify.notified_until(process_clock(), now() + 60s);
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(NotifyUntil, ACancelledOrAbandonedWaitEndsWithOperationAbortedAndTakesNoPermit) {
  struct Case {
    std::string_view name;
    bool destroy_notify;  // else the waiting task is aborted
  };
  const Case cases[] = {{"task aborted", false}, {"notify destroyed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notify = std::make_unique<Notify>();
    bool aborted = false;
    std::atomic<int> woken{0};
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto waiter = spawn(ex, wait_until_expect_aborted(*notify, aborted), "waiter");
      co_await test::settle();
      if (c.destroy_notify) {
        notify.reset();
        (void)co_await waiter.join();
        co_return;
      }
      waiter.abort();
      auto ended = co_await waiter.join();
      // The task caught the abort itself, or was cancelled before it could.
      EXPECT_TRUE(ended.has_value() || ended.error().is_cancelled());
      // A task cancelled before reaching its catch counts as aborted too.
      aborted = aborted || !ended.has_value();
      notify->notify_one();
      auto next = spawn(ex, wait_and_count(*notify, woken), "next");
      (void)co_await next.join();
      // The aborted wait took no permit, so the one just sent goes to the next waiter.
      EXPECT_EQ(woken.load(), 1) << "the permit went to the next waiter";
    });
    EXPECT_TRUE(aborted);
  }
}

asio::awaitable<void> consume_until(Notify& notify, std::atomic<int>& consumed, int total) {
  // Deadlines from none to a few milliseconds, so that notifications land
  // before the wait, during it, and as its timer fires.
  constexpr Duration kWaits[] = {0us, 1us, 20us, 200us, 2ms};
  for (int i = 0; consumed.load() < total; ++i) {
    // Cycles through the five waits; only a wait that returns true counts a round.
    if (co_await notify.notified_until(process_clock(), now() + kWaits[i % 5])) ++consumed;
  }
}

TEST(NotifyUntil, NotificationsFromPlainThreadsRacingTheDeadlineAreNeitherLostNorTakenTwice) {
  // Four threads here, against two for plain notified().
  notify_rounds_from_a_plain_thread(consume_until, 4);
}

asio::awaitable<void> wait_on_clock_and_record(Notify& notify, ClockPtr clock, TimePoint deadline,
                                               std::optional<bool>& out) {
  out = co_await notify.notified_until(clock, deadline);
}

TEST(NotifyUntil, OnAHandedClockTheDeadlineFollowsThatClock) {
  auto clock = std::make_shared<ManualClock>();
  Notify notify;
  std::optional<bool> timed;
  std::optional<bool> woken;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto waiter = spawn(ex, wait_on_clock_and_record(notify, clock, clock->now() + 10s, timed), "waiter");
    // Once the waiter sleeps, 9 s is advanced, leaving 1 s before its 10 s deadline.
    co_await test::advance_when_sleeping(clock, 1, 9s);
    co_await test::settle();
    EXPECT_FALSE(timed.has_value()) << "one second left on the handed clock";
    // Reaches the deadline on the handed clock, so the wait ends false.
    clock->advance(1s);
    (void)co_await waiter.join();
    EXPECT_EQ(timed, false);

    auto notified = spawn(ex, wait_on_clock_and_record(notify, clock, clock->now() + 10s, woken), "notified");
    co_await test::settle();
    // Notified before the handed clock moves, so the wait ends true.
    notify.notify_one();
    (void)co_await notified.join();
    EXPECT_EQ(woken, true);
  });
}

}  // namespace
}  // namespace mrvn::rt
