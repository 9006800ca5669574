// A clock handed to its users (instead of the process clock).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace mrvn::rt {

using ClockPtr = std::shared_ptr<Clock>;

/// The process clock (the machine's steady clock), for the composition
/// root to hand down.
ClockPtr process_clock();

/// Whether `clock` (the process clock when null) is the machine's steady
/// clock, which a timer can wait on.
bool is_real_clock(const ClockPtr& clock);

/// `clock->now()`, the process clock's when null.
TimePoint now(const ClockPtr& clock);

/// Sleeps for `d` on `clock`; the deadline is taken when the sleep starts.
/// Throws operation_aborted when cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(ClockPtr clock, Duration d);

/// Sleeps until `deadline` on `clock`. Throws operation_aborted when
/// cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_until(ClockPtr clock, TimePoint deadline);

}  // namespace mrvn::rt
