// A clock handed to its users (instead of the process clock).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace mrvn::rt {

using ClockPtr = std::shared_ptr<Clock>;

/// A clock that asks the process clock at each call.
ClockPtr process_clock();

/// Sleeps for `d` on `clock`; the deadline is taken when the sleep starts.
/// Throws operation_aborted when cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(ClockPtr clock, Duration d);

}  // namespace mrvn::rt
