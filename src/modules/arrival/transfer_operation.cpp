/*
 * Counts an operation's transfers in flight and carries its cancel flag. admit_transfer counts a
 * transfer behind a guard, and the guard's destructor uncounts it and wakes wait_idle at zero.
 */
#include "modules/arrival/transfer_operation.hpp"

#include <utility>

namespace mrvn::arrival {

TransferOperation::TransferGuard::~TransferGuard() {
  if (!op_) return;
  // fetch_sub returns the old value, so 1 means this was the last transfer counted. A moved-from
  // guard counts nothing.
  if (op_->in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) op_->idle_.notify_all();
}

void TransferOperation::cancel() {
  cancelled_.store(true, std::memory_order_release);
  cancel_wake_.notify_all();
}

boost::asio::awaitable<void> TransferOperation::wait_cancelled() {
  co_await cancel_wake_.wait_until([this] { return is_cancelled(); });
}

boost::asio::awaitable<void> TransferOperation::wait_idle() {
  co_await idle_.wait_until([this] { return in_flight() == 0; });
}

std::optional<TransferOperation::TransferGuard> admit_transfer(const TransferOperationPtr& op) {
  // Counted before the flag is read: a cancel that comes between waits for
  // this transfer, which then ends at once.
  op->in_flight_.fetch_add(1, std::memory_order_acq_rel);
  TransferOperation::TransferGuard guard(op);
  // The guard is dropped here, which undoes the count just added.
  if (op->is_cancelled()) return std::nullopt;
  return guard;
}

std::shared_ptr<const std::atomic<bool>> cancel_flag_of(const TransferOperationPtr& op) {
  // The aliasing constructor keeps the whole operation alive for as long as the flag pointer
  // exists.
  return op ? std::shared_ptr<const std::atomic<bool>>(op, &op->cancel_flag()) : nullptr;
}

}  // namespace mrvn::arrival
