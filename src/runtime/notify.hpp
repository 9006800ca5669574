// One-permit notification between tasks.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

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

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace mrvn::rt
