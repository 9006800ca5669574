// One-permit notification between tasks.
#pragma once

#include <memory>
#include <source_location>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::rt {

namespace detail {
struct NotifyCore;
}  // namespace detail

/// A notification that holds at most one permit. `notify_one()` wakes the
/// oldest waiter, or stores the permit when nobody waits; a second
/// notification while a permit is stored changes nothing. Thread-safe.
class Notify {
 public:
  Notify();
  /// Waiters still suspended resume with operation_aborted.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  /// Wakes one waiter, or stores the permit. Never blocks on a waiter.
  void notify_one();

  /// Completes when a permit is available, consuming it. Cancellation-safe:
  /// a waiter cancelled before it was woken throws operation_aborted and
  /// neither consumes nor loses a permit.
  [[nodiscard]] boost::asio::awaitable<void> notified();

  /// Like `notified()`, but gives up at `deadline` on `clock`: true when a
  /// permit was taken, false when the deadline came first (no permit is
  /// taken then; one stored meanwhile stays). On the real clock the wait
  /// costs one timer, cancelled by the notification. Throws
  /// operation_aborted when cancelled. A null clock is refused with a Panic
  /// naming `where`.
  [[nodiscard]] boost::asio::awaitable<bool> notified_until(
      const ClockPtr& clock, TimePoint deadline, std::source_location where = std::source_location::current());

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace mrvn::rt
