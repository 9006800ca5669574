#include "gateway/engine_relay_in_flight.hpp"

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::gateway {
namespace {

namespace asio = boost::asio;

TEST(EngineRelayInFlight, GuardsCountAndNeverGoBelowZero) {
  ASSERT_EQ(count_engine_relay_in_flight(), 0u);
  {
    auto a = begin_engine_relay_request();
    auto b = begin_engine_relay_request();
    EXPECT_EQ(count_engine_relay_in_flight(), 2u);
    auto moved = std::move(a);
    a.end();  // a moved-from guard ends nothing
    EXPECT_EQ(count_engine_relay_in_flight(), 2u);
    moved.end();
    moved.end();  // once
    EXPECT_EQ(count_engine_relay_in_flight(), 1u);
  }
  EXPECT_EQ(count_engine_relay_in_flight(), 0u);
  end_engine_relay_request();
  EXPECT_EQ(count_engine_relay_in_flight(), 0u);
}

TEST(EngineRelayInFlight, TheLastRequestEndingWakesTheWaiters) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto first = begin_engine_relay_request();
    auto second = begin_engine_relay_request();
    bool woken = false;
    auto wait = [](bool* flag) -> asio::awaitable<void> {
      auto idle = [] { return count_engine_relay_in_flight() == 0; };
      co_await engine_relay_waiters().wait_until(idle);
      *flag = true;
    };
    auto waiter = rt::spawn(ex, wait(&woken), "relay waiter");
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
