// Deadlines for asynchronous operations, on a clock handed in (or the
// process clock, for the runtime's own tests).
#pragma once

#include <exception>
#include <memory>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::rt {

/// The operation did not finish in time.
struct Timeout {
  std::string to_string() const { return "timed out"; }
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

namespace detail {
// Whether no cancellation had reached the running operation when it
// finished. A result that came after one may be the cancellation's own
// product (an aborted read turned into an error value); one that came
// before it is the operation's own and must not be dropped.
inline boost::asio::awaitable<bool> finished_uncancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() == boost::asio::cancellation_type::none;
}

template <class T>
boost::asio::awaitable<std::pair<std::optional<T>, bool>> noting_cancellation(boost::asio::awaitable<T> op) {
  std::optional<T> value(co_await std::move(op));
  const bool uncancelled = co_await finished_uncancelled();
  co_return std::pair<std::optional<T>, bool>(std::move(value), uncancelled);
}

inline boost::asio::awaitable<bool> noting_cancellation(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return co_await finished_uncancelled();
}
/// Waits `d` on the process clock: true once it has passed, false when
/// cancelled (without an exception on the real clock).
[[nodiscard]] boost::asio::awaitable<bool> wait_for(Duration d);
/// The same on `clock`, which must outlive the wait.
[[nodiscard]] boost::asio::awaitable<bool> wait_for(Clock& clock, Duration d);

// The wait lost to a cancellation of the caller.
[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// `with_timeout` on `clock`, which is not null.
template <class T>
boost::asio::awaitable<std::expected<T, Timeout>> race_with_timeout(std::shared_ptr<Clock> clock, Duration limit,
                                                                    boost::asio::awaitable<T> op) {
  Clock& waits_on = *clock;
  // Not the `||` operator: it waits for the first success, so a failing op
  // would be held until the deadline and its exception lost.
  auto ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto raced = co_await boost::asio::experimental::make_parallel_group(
                     boost::asio::co_spawn(ex, detail::noting_cancellation(std::move(op)), boost::asio::deferred),
                     boost::asio::co_spawn(ex, detail::wait_for(waits_on, limit), boost::asio::deferred))
                     .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const bool op_won = std::get<0>(raced)[0] == 0;
    if (op_won) {
      if (std::get<1>(raced)) std::rethrow_exception(std::get<1>(raced));
      co_return std::expected<void, Timeout>();
    }
    // The wait finished first: the op's own completion still counts.
    if (!std::get<1>(raced) && std::get<2>(raced)) co_return std::expected<void, Timeout>();
    if (std::get<3>(raced)) std::rethrow_exception(std::get<3>(raced));
    if (!std::get<4>(raced)) detail::throw_aborted();
  } else {
    auto raced = co_await boost::asio::experimental::make_parallel_group(
                     boost::asio::co_spawn(ex, detail::noting_cancellation(std::move(op)), boost::asio::deferred),
                     boost::asio::co_spawn(ex, detail::wait_for(waits_on, limit), boost::asio::deferred))
                     .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const bool op_won = std::get<0>(raced)[0] == 0;
    auto& finished = std::get<2>(raced);
    if (op_won) {
      if (std::get<1>(raced)) std::rethrow_exception(std::get<1>(raced));
      co_return std::move(*finished.first);
    }
    // The wait finished first: the op's own completion still counts.
    if (!std::get<1>(raced) && finished.first && finished.second) co_return std::move(*finished.first);
    if (std::get<3>(raced)) std::rethrow_exception(std::get<3>(raced));
    if (!std::get<4>(raced)) detail::throw_aborted();
  }
  co_return std::unexpected(Timeout{});
}

}  // namespace detail

/// Runs `op` against a wait of `limit` on `clock` (a null one is refused
/// with a Panic naming `where`), which this keeps alive until it returns.
/// Whichever finishes first wins and the other is cancelled; both have
/// finished (frames destroyed, guards released) when this returns. An
/// exception from `op` (or a cancellation of the caller) propagates at
/// once. When `op` wins, nothing is thrown: the cancelled wait ends
/// quietly. An `op` that finished before the cancellation reached it (e.g.
/// a receive that had already taken a message when the wait finished first)
/// gives its result: a completed result is never dropped. A result that came
/// after the cancellation (an aborted read turned into an error value) gives
/// way to the timeout. Must run on a strand or a single-threaded context (as
/// every task of `spawn` does).
template <class T>
boost::asio::awaitable<std::expected<T, Timeout>> with_timeout(std::shared_ptr<Clock> clock, Duration limit,
                                                               boost::asio::awaitable<T> op,
                                                               std::source_location where =
                                                                   std::source_location::current()) {
  given_clock(clock, where);
  return detail::race_with_timeout(std::move(clock), limit, std::move(op));
}

/// `with_timeout` on the process clock.
template <class T>
boost::asio::awaitable<std::expected<T, Timeout>> with_timeout(Duration limit, boost::asio::awaitable<T> op) {
  return detail::race_with_timeout(process_clock(), limit, std::move(op));
}

}  // namespace mrvn::rt
