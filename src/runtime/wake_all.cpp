#include "runtime/wake_all.hpp"

#include <atomic>
#include <cstdint>

#include "runtime/detail/wait_list.hpp"

namespace mrvn::rt {

namespace detail {
struct WakeAllCore : WaitCore {
  // Bumped by every notification; written under the mutex.
  std::atomic<std::uint64_t> generation{0};
  WaitList<NoData> waiters;
};
}  // namespace detail

WakeAll::WakeAll() : core_(std::make_shared<detail::WakeAllCore>()) {}

WakeAll::~WakeAll() { detail::abort_all(*core_, core_->waiters); }

void WakeAll::notify_all() {
  std::list<detail::WaitList<detail::NoData>::WaiterPtr> woken;
  {
    std::lock_guard lock(core_->mutex);
    core_->generation.fetch_add(1, std::memory_order_acq_rel);
    woken = core_->waiters.take_all();
  }
  for (auto& w : woken) w->complete({});
}

namespace {

boost::asio::awaitable<void> wait_predicate(std::shared_ptr<detail::WakeAllCore> core,
                                      std::function<bool()> predicate) {
  for (;;) {
    // Read the generation before testing: a notification after the test
    // bumps it, and the wait below then completes at once.
    const std::uint64_t seen = core->generation.load(std::memory_order_acquire);
    if (predicate()) co_return;
    auto try_now = [raw = core.get(), seen]() -> std::optional<std::tuple<>> {
      if (raw->generation.load(std::memory_order_relaxed) != seen) return std::tuple<>{};
      return std::nullopt;
    };
    co_await detail::suspend_on(core, &core->waiters, try_now);
  }
}

}  // namespace

boost::asio::awaitable<void> WakeAll::wait_for(std::function<bool()> predicate) {
  return wait_predicate(core_, std::move(predicate));
}

}  // namespace mrvn::rt
