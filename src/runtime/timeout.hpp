// Deadlines for asynchronous operations, on the process clock.
#pragma once

#include <exception>
#include <expected>
#include <optional>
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

namespace mrvn::rt {

/// The operation did not finish in time.
struct Timeout {
  std::string to_string() const { return "timed out"; }
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}
/// Waits `d` on the process clock: true once it has passed, false when
/// cancelled (without an exception on the real clock).
[[nodiscard]] boost::asio::awaitable<bool> wait_for(Duration d);

// The wait lost to a cancellation of the caller.
[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail

/// Runs `op` against a wait of `limit` on the process clock. Whichever
/// finishes first wins and the other is cancelled; both have finished
/// (frames destroyed, guards released) when this returns. An exception
/// from `op` (or a cancellation of the caller) propagates at once. When
/// `op` wins, nothing is thrown: the cancelled wait ends quietly. An `op`
/// that completed anyway (it had its result before the cancellation
/// reached it, e.g. a receive that already took a message) gives its
/// result even when the wait finished first: a completed result is never
/// dropped. Must run on a strand or a single-threaded context (as every
/// task of `spawn` does).
template <class T>
boost::asio::awaitable<std::expected<T, Timeout>> with_timeout(Duration limit,
                                                               boost::asio::awaitable<T> op) {
  // Not the `||` operator: it waits for the first success, so a failing op
  // would be held until the deadline and its exception lost.
  auto ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto raced = co_await boost::asio::experimental::make_parallel_group(
                     boost::asio::co_spawn(ex, std::move(op), boost::asio::deferred),
                     boost::asio::co_spawn(ex, detail::wait_for(limit), boost::asio::deferred))
                     .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const bool op_won = std::get<0>(raced)[0] == 0;
    // Completed, whichever finished first.
    if (!std::get<1>(raced)) co_return std::expected<void, Timeout>();
    if (op_won) std::rethrow_exception(std::get<1>(raced));
    if (std::get<2>(raced)) std::rethrow_exception(std::get<2>(raced));
    if (!std::get<3>(raced)) detail::throw_aborted();
  } else {
    auto raced = co_await boost::asio::experimental::make_parallel_group(
                     boost::asio::co_spawn(ex, detail::into_optional(std::move(op)), boost::asio::deferred),
                     boost::asio::co_spawn(ex, detail::wait_for(limit), boost::asio::deferred))
                     .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const bool op_won = std::get<0>(raced)[0] == 0;
    // Completed, whichever finished first.
    if (!std::get<1>(raced) && std::get<2>(raced)) co_return std::move(*std::get<2>(raced));
    if (op_won) std::rethrow_exception(std::get<1>(raced));
    if (std::get<3>(raced)) std::rethrow_exception(std::get<3>(raced));
    if (!std::get<4>(raced)) detail::throw_aborted();
  }
  co_return std::unexpected(Timeout{});
}

}  // namespace mrvn::rt
