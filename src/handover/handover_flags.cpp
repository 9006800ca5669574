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

void HandoverFlags::set_replacement_aborted() { replacement_aborted_.store(true); }

bool HandoverFlags::replacement_aborted() const { return replacement_aborted_.load(); }

void HandoverFlags::set_finalized_abort(FinalizedAbort abort) {
  const std::lock_guard lock(finalized_mutex_);
  finalized_abort_ = std::move(abort);
}

std::optional<FinalizedAbort> HandoverFlags::finalized_abort() const {
  const std::lock_guard lock(finalized_mutex_);
  return finalized_abort_;
}

boost::asio::awaitable<void> HandoverFlags::wait_handover_flag_cleared() {
  co_await changed_.wait_until([this] { return !in_progress_.load(); });
}

boost::asio::awaitable<void> HandoverFlags::wait_health_yield_requested() {
  co_await changed_.wait_until([this] { return yield_requested_.load(); });
}

}  // namespace mrvn::handover
