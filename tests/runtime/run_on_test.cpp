/*
 * Tests run_on, which runs an awaitable on a given strand and hands its result or exception back
 * to the awaiting coroutine. The tests check three things. The call runs on that strand.
 * Cancelling the caller ends the call on its strand before the caller resumes. Aborts that race a
 * call's completion never disturb it.
 */
#include "runtime/run_on.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Strand = asio::strand<asio::any_io_executor>;

// Reports whether it is running on that strand, which is how the test checks that run_on moved it
// there.
asio::awaitable<bool> on_strand(Strand strand) { co_return strand.running_in_this_thread(); }

asio::awaitable<std::string> failing() {
  throw std::runtime_error("socket gone");
  // The unreachable co_return makes this a coroutine, so the throw happens when it is awaited, not
  // when it is called.
  co_return std::string();
}

// Sleeps until cancelled, then notes how it ended.
asio::awaitable<void> sleep_until_cancelled(ClockPtr clock, std::shared_ptr<std::atomic<bool>> ended_on_strand,
                                            Strand strand) {
  try {
    co_await sleep_for(std::move(clock), 1h);
  } catch (...) {
    *ended_on_strand = strand.running_in_this_thread();
    throw;
  }
}

TEST(RunOn, RunsOnTheStrandAndGivesTheResultOrTheException) {
  test::run_async(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        const Strand strand = asio::make_strand(ex);
        auto checking = run_on(strand, on_strand(strand));
        EXPECT_TRUE(co_await std::move(checking));
        std::string message;
        try {
          auto call = run_on(strand, failing());
          (void)co_await std::move(call);
        } catch (const std::runtime_error& e) {
          message = e.what();
        }
        EXPECT_EQ(message, "socket gone");
      },
      {.threads = 2});
}

TEST(RunOn, CancellingTheCallerEndsTheCallOnItsStrandBeforeTheCallerResumes) {
  // The ManualClock never advances here, so the hour-long sleep ends only through cancellation.
  // sleeper_count lets the test wait until the sleep has begun.
  auto clock = std::make_shared<ManualClock>();
  const ManualClock& sleeps = *clock;
  test::run_async(
      [&sleeps, clock](asio::any_io_executor ex) -> asio::awaitable<void> {
        const Strand strand = asio::make_strand(ex);
        auto ended_on_strand = std::make_shared<std::atomic<bool>>(false);
        auto caller = [](ClockPtr c, Strand s, std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
          auto call = run_on(s, sleep_until_cancelled(std::move(c), ended, s));
          co_await std::move(call);
        };
        auto task = spawn(ex, caller(clock, strand, ended_on_strand), "caller");
        auto sleeping = [&sleeps] { return sleeps.sleeper_count() == 1; };
        co_await test::eventually(sleeping);
        task.abort();
        auto joined = co_await task.join();
        EXPECT_TRUE(!joined && joined.error().is_cancelled());
        EXPECT_TRUE(*ended_on_strand) << "the call ended, on its strand, before the caller";
      },
      {.threads = 2});
}

// A cancellation that arrives as the call completes must not reach the
// finished call (its cancellation state is gone by then).
TEST(RunOn, AbortsRacingTheEndOfTheCallAreHarmless) {
  // Four worker threads let the abort and the call's completion run on different threads at the
  // same moment.
  Runtime runtime{Runtime::Options{.worker_threads = 4, .blocking_threads = 1}};
  const Strand strand = asio::make_strand(runtime.executor());
  auto caller = [](Strand s) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto call = run_on(s, test::yield_now());
      co_await std::move(call);
    }
  };
  int finished = 0;
  for (int i = 0; i < 2000; ++i) {
    auto task = spawn(runtime.executor(), caller(strand), "caller");
    // Yielding on every other round varies how far the caller has got when abort lands, so that
    // some aborts meet a call just as it completes.
    if (i % 2 == 0) std::this_thread::yield();
    task.abort();
    auto joined = runtime.block_on(std::move(task).join());
    // Every round must end either normally or as cancelled. Any other outcome, or a crash, breaks
    // the count of 2000.
    finished += joined.has_value() || joined.error().is_cancelled() ? 1 : 0;
  }
  EXPECT_EQ(finished, 2000);
}

}  // namespace
}  // namespace mrvn::rt
