#include "handover/handover_flags.hpp"

namespace mrvn::handover {

void HandoverFlags::set_handover_in_progress(bool value) {
  in_progress_.store(value);
  changed_.notify_all();
}

bool HandoverFlags::handover_in_progress() const { return in_progress_.load(); }

void HandoverFlags::set_health_yield_requested(bool value) {
  yield_requested_.store(value);
  changed_.notify_all();
}

bool HandoverFlags::health_yield_requested() const { return yield_requested_.load(); }

boost::asio::awaitable<void> HandoverFlags::wait_handover_flag_cleared() {
  co_await changed_.wait_until([this] { return !in_progress_.load(); });
}

boost::asio::awaitable<void> HandoverFlags::wait_health_yield_requested() {
  co_await changed_.wait_until([this] { return yield_requested_.load(); });
}

}  // namespace mrvn::handover
