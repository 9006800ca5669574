// What a model's arrival runs under: the cancellation of its operation (a
// stage operation, a model import) and the transfers in flight that a
// cancel waits for. The operation kinds derive from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake_all.hpp"

namespace mrvn::arrival {

/// One operation's cancel flag and count of transfers in flight.
/// Thread-safe.
class TransferOperation {
 public:
  /// Keeps one in-flight transfer counted until it is dropped.
  class TransferGuard {
   public:
    explicit TransferGuard(std::shared_ptr<TransferOperation> op) : op_(std::move(op)) {}
    TransferGuard(TransferGuard&& other) noexcept = default;
    TransferGuard& operator=(TransferGuard&&) noexcept = default;
    ~TransferGuard();

   private:
    std::shared_ptr<TransferOperation> op_;
  };

  TransferOperation() = default;
  TransferOperation(const TransferOperation&) = delete;
  TransferOperation& operator=(const TransferOperation&) = delete;
  virtual ~TransferOperation() = default;

  /// Read without locking by cancellation checks.
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  /// The flag itself, for copies that poll it (`cancel_flag_of` shares it
  /// with the operation's lifetime).
  const std::atomic<bool>& cancel_flag() const { return cancelled_; }
  /// Sets the cancel flag (one-way) and wakes the waiters of
  /// `wait_cancelled`; no transfer is admitted afterwards.
  void cancel();
  /// Completes once the operation is cancelled.
  [[nodiscard]] boost::asio::awaitable<void> wait_cancelled();
  /// Transfers still counted.
  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  /// Waits until no transfer is counted (after `cancel`).
  [[nodiscard]] boost::asio::awaitable<void> wait_idle();

 private:
  friend std::optional<TransferGuard> admit_transfer(const std::shared_ptr<TransferOperation>& op);

  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> in_flight_{0};
  rt::WakeAll idle_;
  rt::WakeAll cancel_wake_;
};

using TransferOperationPtr = std::shared_ptr<TransferOperation>;

/// Admits one transfer of `op`: its guard, or none once `op` was cancelled.
std::optional<TransferOperation::TransferGuard> admit_transfer(const TransferOperationPtr& op);

/// The cancel flag of `op`, kept alive with it; none without an operation.
std::shared_ptr<const std::atomic<bool>> cancel_flag_of(const TransferOperationPtr& op);

}  // namespace mrvn::arrival
