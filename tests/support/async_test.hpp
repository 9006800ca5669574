// Running coroutines in tests: a fresh io_context per run, a hard deadline,
// and small helpers to let ready work run.
//
//   TEST(Notify, X) {
//     test::run_async([&](auto ex) -> asio::awaitable<void> { ... });
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"

// ASSERT_* for coroutine bodies returning awaitable<void> (a plain ASSERT
// would `return` from a coroutine). Never put co_await inside them.
#define MRVN_CO_FATAL_FAILURE_(message) \
  co_return GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)
#define CO_ASSERT_TRUE(condition) \
  GTEST_TEST_BOOLEAN_(condition, #condition, false, true, MRVN_CO_FATAL_FAILURE_)
#define CO_ASSERT_FALSE(condition) \
  GTEST_TEST_BOOLEAN_(!(condition), #condition, true, false, MRVN_CO_FATAL_FAILURE_)
#define CO_ASSERT_EQ(a, b) \
  GTEST_PRED_FORMAT2_(::testing::internal::EqHelper::Compare, a, b, MRVN_CO_FATAL_FAILURE_)

namespace mrvn::test {

struct AsyncOptions {
  /// The run fails (and its io_context is abandoned) past this: a hang
  /// detector, generous for sanitizer builds on loaded machines.
  std::chrono::milliseconds deadline{std::chrono::seconds(90)};
  /// Threads running the io_context.
  unsigned threads = 1;
};

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<void> capture(boost::asio::awaitable<T> body, std::optional<Stored<T>>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    out->emplace();
  } else {
    T value = co_await std::move(body);
    out->emplace(std::move(value));
  }
}

}  // namespace detail

/// Runs `body(ex)` (ex: the executor of a fresh io_context, not a strand;
/// the body itself runs on a strand over it) on `options.threads` threads
/// until the body and every other piece of work on the context are done,
/// and gives the body's value or rethrows its exception. Past the deadline
/// the test fails and the context is abandoned (never destroyed, so that
/// objects still referring to it stay valid).
template <class F>
auto run_async(F&& body, AsyncOptions options = {}) {
  using Awaitable = std::invoke_result_t<F&, boost::asio::any_io_executor>;
  using T = typename Awaitable::value_type;

  auto ctx = std::make_unique<boost::asio::io_context>(static_cast<int>(options.threads));
  boost::asio::any_io_executor ex = ctx->get_executor();
  std::optional<detail::Stored<T>> result;
  std::exception_ptr error;
  boost::asio::co_spawn(boost::asio::make_strand(ex), detail::capture<T>(body(ex), &result),
                        [&error](std::exception_ptr e) { error = e; });

  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  std::vector<std::exception_ptr> escaped(options.threads);
  auto run = [&](std::size_t i) {
    try {
      ctx->run_until(deadline);
    } catch (...) {
      escaped[i] = std::current_exception();
      ctx->stop();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < options.threads; ++i) threads.emplace_back(run, i);
  run(0);
  for (auto& t : threads) t.join();

  for (auto& e : escaped) {
    if (e) std::rethrow_exception(e);
  }
  if (!ctx->stopped()) {
    ctx->stop();
    (void)ctx.release();  // abandoned on purpose, see above
    ADD_FAILURE() << "asynchronous test did not finish within " << options.deadline.count() << " ms";
    throw std::runtime_error("asynchronous test deadline exceeded");
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

/// Lets other ready handlers run once.
inline boost::asio::awaitable<void> yield_now() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

/// Lets ready work run: on a single-threaded context, after this every
/// task that could make progress without outside events has done so.
inline boost::asio::awaitable<void> settle(int rounds = 32) {
  for (int i = 0; i < rounds; ++i) co_await yield_now();
}

/// Waits until `condition()` holds, yielding in between (bounded by the
/// run's deadline).
/// (`condition` may capture references only: see WakeAll::wait_until.)
template <class Condition>
boost::asio::awaitable<void> eventually(Condition condition) {
  static_assert(std::is_trivially_destructible_v<Condition>, "capture references only");
  auto ex = co_await boost::asio::this_coro::executor;
  for (int spins = 0; !condition(); ++spins) {
    if (spins < 1000) {
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    } else {
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
}

/// Once `clock` has at least `sleepers` sleepers, advances it by `step`.
/// Spawn it beside the code under test, which then sleeps and wakes.
inline boost::asio::awaitable<void> advance_when_sleeping(std::shared_ptr<rt::ManualClock> clock,
                                                          std::size_t sleepers, rt::Duration step) {
  auto sleeping = [&clock, sleepers] { return clock->sleeper_count() >= sleepers; };
  co_await eventually(sleeping);
  clock->advance(step);
}

}  // namespace mrvn::test
