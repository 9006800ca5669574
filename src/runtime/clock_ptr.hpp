// A clock handed to its users (instead of the process clock).
#pragma once

#include <memory>
#include <source_location>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace mrvn::rt {

using ClockPtr = std::shared_ptr<Clock>;

/// The process clock (the machine's steady clock), for the composition
/// root to hand down.
ClockPtr process_clock();

/// `*clock`. A null clock is refused with a Panic naming `where` (the
/// caller): nothing that is handed a clock falls back to the process
/// clock. Every function below that takes a clock refuses a null one so.
Clock& given_clock(const ClockPtr& clock, std::source_location where = std::source_location::current());

/// Whether `clock` is the machine's steady clock, which a timer can wait on.
bool is_real_clock(const ClockPtr& clock, std::source_location where = std::source_location::current());

/// `clock->now()`.
TimePoint now(const ClockPtr& clock, std::source_location where = std::source_location::current());

/// Sleeps for `d` on `clock`; the deadline is taken when the sleep starts.
/// Throws operation_aborted when cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(ClockPtr clock, Duration d,
                                                     std::source_location where = std::source_location::current());

/// Sleeps until `deadline` on `clock`. Throws operation_aborted when
/// cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_until(ClockPtr clock, TimePoint deadline,
                                                       std::source_location where = std::source_location::current());

}  // namespace mrvn::rt
