#include "runtime/notify.hpp"

#include <atomic>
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
    co_await notify.notified();
    auto waiter = spawn(ex, wait_and_count(notify, woken), "waiter");
    co_await test::settle();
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
    for (int id = 0; id < 3; ++id) {
      group.spawn(wait_in_order(notify, id, order), "waiter");
      co_await test::settle();
    }
    for (int round = 1; round <= 3; ++round) {
      notify.notify_one();
      co_await test::settle();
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
    EXPECT_TRUE(aborted.error().is_cancelled());

    // The permit goes to the remaining waiter.
    notify.notify_one();
    auto second_result = co_await second.join();
    EXPECT_TRUE(second_result.has_value());
    EXPECT_EQ(woken.load(), 1);

    // With nobody left, the next permit is stored, not lost.
    auto third = spawn(ex, wait_and_count(notify, woken), "third");
    co_await test::settle();
    third.abort();
    (void)co_await third.join();
    notify.notify_one();
    co_await notify.notified();
    EXPECT_EQ(woken.load(), 1);
  });
}

asio::awaitable<void> expect_aborted(Notify& notify, bool& aborted) {
  try {
    co_await notify.notified();
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(Notify, DestroyingItResumesWaitersWithOperationAborted) {
  auto notify = std::make_unique<Notify>();
  bool aborted = false;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto waiter = spawn(ex, expect_aborted(*notify, aborted), "waiter");
    co_await test::settle();
    notify.reset();
    (void)co_await waiter.join();
  });
  EXPECT_TRUE(aborted);
}

asio::awaitable<void> ping(Notify& mine, Notify& theirs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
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
  while (consumed.load() < total) {
    co_await notify.notified();
    ++consumed;
  }
}

TEST(Notify, NotifiesFromPlainThreadsWakeTheWaiter) {
  // Each round: a thread notifies while the waiter may or may not be
  // waiting yet; the waiter must see every round.
  constexpr int kRounds = 5000;
  Notify notify;
  std::atomic<int> consumed{0};
  test::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto consumer = spawn(ex, consume(notify, consumed, kRounds), "consumer");
        std::thread producer([&] {
          for (int i = 0; i < kRounds; ++i) {
            notify.notify_one();
            while (consumed.load() <= i) std::this_thread::yield();
          }
        });
        (void)co_await consumer.join();
        producer.join();
        EXPECT_EQ(consumed.load(), kRounds);
      },
      {.threads = 2});
}

}  // namespace
}  // namespace mrvn::rt
