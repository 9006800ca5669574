#include "handover/handover_flags.hpp"

#include <atomic>

#include "runtime/wake_all.hpp"

namespace mrvn::handover {
namespace {

std::atomic<bool> g_in_progress{false};
std::atomic<bool> g_yield_requested{false};

rt::WakeAll& changed() {
  static rt::WakeAll* notifier = new rt::WakeAll;
  return *notifier;
}

}  // namespace

void set_handover_in_progress(bool value) {
  g_in_progress.store(value);
  changed().notify_all();
}

bool handover_in_progress() { return g_in_progress.load(); }

void set_health_yield_requested(bool value) {
  g_yield_requested.store(value);
  changed().notify_all();
}

bool health_yield_requested() { return g_yield_requested.load(); }

boost::asio::awaitable<void> wait_handover_flag_cleared() {
  co_await changed().wait_until([] { return !g_in_progress.load(); });
}

boost::asio::awaitable<void> wait_health_yield_requested() {
  co_await changed().wait_until([] { return g_yield_requested.load(); });
}

}  // namespace mrvn::handover
