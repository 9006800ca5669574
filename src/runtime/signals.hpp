// Waiting for process signals (SIGTERM, SIGINT) from a coroutine.
#pragma once

#include <concepts>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mrvn::rt {

namespace detail {
boost::asio::awaitable<int> wait_for_signal_list(std::vector<int> signals);
}  // namespace detail

/// Completes with the number of the first of the given signals delivered to
/// the process after the wait started: `co_await wait_for_signals(SIGTERM,
/// SIGINT)`. (A braced list would not do: GCC 12 rejects one inside a
/// coroutine.) Throws operation_aborted when cancelled, system_error when
/// a signal cannot be watched.
template <std::same_as<int>... More>
[[nodiscard]] boost::asio::awaitable<int> wait_for_signals(int signal, More... more) {
  return detail::wait_for_signal_list(std::vector<int>{signal, more...});
}

}  // namespace mrvn::rt
