/*
 * Tests wait_for_signals, which awaits the first of the listed signals and returns its number. It
 * also checks that an aborted wait ends without storing any signal.
 */
#include "runtime/signals.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_signal(int& got) { got = co_await wait_for_signals(SIGUSR1, SIGUSR2); }

TEST(Signals, CompletesWithTheDeliveredSignal) {
  int got = 0;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto waiter = spawn(ex, wait_signal(got), "signals");
    co_await test::settle();  // the handlers are installed once it waits
    ::raise(SIGUSR2);
    // The raised SIGUSR2 must reach the waiter, which then stores it in got.
    auto result = co_await waiter.join();
    EXPECT_TRUE(result.has_value());
  });
  EXPECT_EQ(got, SIGUSR2);
}

TEST(Signals, AbortStopsTheWait) {
  int got = 0;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto waiter = spawn(ex, wait_signal(got), "signals");
    co_await test::settle();
    waiter.abort();
    auto result = co_await waiter.join();
    EXPECT_FALSE(result.has_value());
  });
  // got stays at 0 because the aborted wait never received a signal.
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace mrvn::rt
