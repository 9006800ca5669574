/*
 * Waits from a coroutine for the first of several signals, using a signal_set on the coroutine's
 * own executor.
 */
#include "runtime/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mrvn::rt {

boost::asio::awaitable<int> detail::wait_for_signal_list(std::vector<int> signals) {
  // The set is a frame local, so the signals are watched only while this wait lasts.
  boost::asio::signal_set set(co_await boost::asio::this_coro::executor);
  for (int signal : signals) set.add(signal);
  co_return co_await set.async_wait(boost::asio::use_awaitable);
}

}  // namespace mrvn::rt
