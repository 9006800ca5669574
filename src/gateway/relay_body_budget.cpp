/*
 * Atomic byte accounting behind the shared body budget: a Hold asks try_take only for growth
 * beyond what it holds, and release hands everything back once, zeroing held_.
 */
#include "gateway/relay_body_budget.hpp"

namespace mrvn::gateway {

bool RelayBodyBudget::try_take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_acquire);
  do {
    // Checking bytes against limit_ first lets limit_ - bytes stand in for used + bytes without
    // overflow; a failed exchange reloads used and rechecks.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel));
  return true;
}

void RelayBodyBudget::give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_acq_rel); }

bool RelayBodyBudget::Hold::grow_to(std::uint64_t total) {
  if (total <= held_) return true;
  if (!budget_->try_take(total - held_)) return false;
  held_ = total;
  return true;
}

void RelayBodyBudget::Hold::release() {
  if (held_ == 0) return;
  budget_->give_back(held_);
  held_ = 0;
}

}  // namespace mrvn::gateway
