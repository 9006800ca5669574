// Broadcast wake-up for tasks waiting on a condition.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace mrvn::rt {

namespace detail {
struct WakeAllCore;
}  // namespace detail

/// Wakes every current waiter; waiters wait for a condition that the
/// notifier changes. Thread-safe; a wake-up is never lost: a notification
/// that happens after a waiter tested its predicate wakes it (a generation
/// counter closes the window between the test and the wait).
class WakeAll {
 public:
  WakeAll();
  /// Waiters still suspended resume with operation_aborted.
  ~WakeAll();
  WakeAll(const WakeAll&) = delete;
  WakeAll& operator=(const WakeAll&) = delete;

  /// Wakes every waiter. Call it after changing the state the predicates
  /// read (the predicate's data must be synchronized on its own: atomics or
  /// a mutex).
  void notify_all();

  /// Completes as soon as `predicate()` is true: tests it at once and again
  /// after every notification. The predicate runs on the caller's executor,
  /// never under this object's lock. Throws operation_aborted when
  /// cancelled.
  ///
  /// A lambda may capture only references or pointers (GCC 12 destroys a
  /// lambda with owning captures written inside a co_await expression
  /// twice); for owning state build a std::function first.
  template <class Predicate>
  [[nodiscard]] boost::asio::awaitable<void> wait_until(Predicate predicate) {
    static_assert(std::is_trivially_destructible_v<Predicate> ||
                      std::is_same_v<Predicate, std::function<bool()>>,
                  "wait_until: capture references only, or pass a named std::function");
    return wait_for(std::function<bool()>(std::move(predicate)));
  }

 private:
  boost::asio::awaitable<void> wait_for(std::function<bool()> predicate);

  std::shared_ptr<detail::WakeAllCore> core_;
};

}  // namespace mrvn::rt
