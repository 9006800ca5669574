/*
 * Notify keeps a shared core: a permit flag and a list of waiters, both guarded by the core's
 * mutex. `notify_one` hands the wake to the oldest waiter or, with none, sets the permit. Waiters
 * first try to take the permit and otherwise suspend on the list, through helpers that get a
 * callback to re-check the permit. Timed waits on a test clock go through `with_timeout` instead
 * of a timer.
 */
#include "runtime/notify.hpp"

#include "runtime/detail/timed_wait.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::rt {

namespace detail {
struct NotifyCore : WaitCore {
  bool permit = false;
  WaitList<NoData> waiters;
};
}  // namespace detail

namespace {

bool take_permit(detail::NotifyCore& core) {
  std::lock_guard lock(core.mutex);
  // Reading and clearing happen in one step, so two waiters cannot both take one permit.
  return std::exchange(core.permit, false);
}

}  // namespace

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::~Notify() { detail::abort_all(*core_, core_->waiters); }

void Notify::notify_one() {
  detail::WaitList<detail::NoData>::WaiterPtr woken;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->waiters.empty()) {
      // Repeated notifications with nobody waiting leave it true: one permit at most.
      core_->permit = true;
      return;
    }
    woken = core_->waiters.pop_front();
  }
  // Completes the waiter after the mutex is released.
  woken->complete({});
}

namespace {

boost::asio::awaitable<void> wait_notified(std::shared_ptr<detail::NotifyCore> core) {
  if (take_permit(*core)) co_return;
  // An empty tuple is the wake value when a permit was taken; nullopt means keep waiting.
  auto try_now = [raw = core.get()]() -> std::optional<std::tuple<>> {
    if (std::exchange(raw->permit, false)) return std::tuple<>{};
    return std::nullopt;
  };
  co_await detail::suspend_on(core, &core->waiters, try_now);
}

boost::asio::awaitable<bool> wait_notified_until(std::shared_ptr<detail::NotifyCore> core, TimePoint deadline,
                                                ClockPtr clock) {
  if (take_permit(*core)) co_return true;
  const TimePoint now = rt::now(clock);
  // A passed deadline gives false without suspending. The permit was checked first, so a stored
  // permit still wins.
  if (now >= deadline) co_return false;
  if (!is_real_clock(clock)) {
    // A test clock: only its own sleeps follow it.
    auto waited = co_await with_timeout(clock, deadline - now, wait_notified(core));
    co_return waited.has_value();
  }
  auto try_now = [raw = core.get()] { return std::exchange(raw->permit, false); };
  auto waiting = detail::suspend_until(core, &core->waiters, try_now, deadline);
  auto [ec] = co_await std::move(waiting);
  co_return detail::timed_wait_woken(ec);
}

}  // namespace

boost::asio::awaitable<void> Notify::notified() { return wait_notified(core_); }

boost::asio::awaitable<bool> Notify::notified_until(const ClockPtr& clock, TimePoint deadline,
                                                   std::source_location where) {
  // Checked when called, before the coroutine starts.
  given_clock(clock, where);
  return wait_notified_until(core_, deadline, clock);
}

}  // namespace mrvn::rt
