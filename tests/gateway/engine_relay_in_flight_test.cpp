/*
 * Checks the guard-based in-flight counter. Each begin() raises count() and returns a guard that
 * lowers it once, whether the guard is ended or destroyed. A moved-from guard, and end_one() at
 * zero, change nothing. waiters().wait_until() resumes only when the count reaches zero.
 */
#include "gateway/engine_relay_in_flight.hpp"

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::gateway {
namespace {

namespace asio = boost::asio;

TEST(EngineRelayInFlight, GuardsCountAndNeverGoBelowZero) {
  EngineRelayCounter relay;
  ASSERT_EQ(relay.count(), 0u);
  {
    auto a = relay.begin();
    auto b = relay.begin();
    EXPECT_EQ(relay.count(), 2u);
    auto moved = std::move(a);
    a.end();  // a moved-from guard ends nothing
    EXPECT_EQ(relay.count(), 2u);
    moved.end();
    moved.end();  // once
    EXPECT_EQ(relay.count(), 1u);
  }
  EXPECT_EQ(relay.count(), 0u);
  relay.end_one();
  EXPECT_EQ(relay.count(), 0u);
}

TEST(EngineRelayInFlight, TheLastRequestEndingWakesTheWaiters) {
  EngineRelayCounter relay;
  test::run_async([&relay](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto first = relay.begin();
    auto second = relay.begin();
    bool woken = false;
    auto wait = [](EngineRelayCounter* counter, bool* flag) -> asio::awaitable<void> {
      auto idle = [counter] { return counter->count() == 0; };
      co_await counter->waiters().wait_until(idle);
      *flag = true;
    };
    auto waiter = rt::spawn(ex, wait(&relay, &woken), "relay waiter");
    // settle() lets the spawned waiter reach its wait before any guard ends, so the check below
    // really sees it still sleeping with one guard left.
    co_await test::settle();
    first.end();
    co_await test::settle();
    EXPECT_FALSE(woken);
    second.end();
    (void)co_await waiter.join();
    EXPECT_TRUE(woken);
  });
}

}  // namespace
}  // namespace mrvn::gateway
