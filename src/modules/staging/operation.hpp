// The pieces of a stage operation that its transfers share: the cancel
// flag and the admission of in-flight transfers, the connection budget,
// and the error of staging transfers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/cache/copy.hpp"
#include "modules/staging/source_plan.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::staging {

inline constexpr std::string_view kTransferCancelledText = "Model transfer cancelled by the operator";

/// One stage operation as its transfers see it. Thread-safe.
class StageOperation {
 public:
  /// Keeps one in-flight transfer counted until it is dropped.
  class TransferGuard {
   public:
    explicit TransferGuard(std::shared_ptr<StageOperation> op) : op_(std::move(op)) {}
    TransferGuard(TransferGuard&& other) noexcept = default;
    TransferGuard& operator=(TransferGuard&&) noexcept = default;
    ~TransferGuard();

   private:
    std::shared_ptr<StageOperation> op_;
  };

  /// Read without locking by cancellation checks.
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  /// Sets the cancel flag; no transfer is admitted afterwards.
  void cancel();
  /// Transfers still counted.
  std::uint64_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  /// Waits until no transfer is counted (after `cancel`).
  [[nodiscard]] boost::asio::awaitable<void> wait_idle();

  /// Extra sources added while the operation runs.
  std::vector<ModelSourceRef> extra_sources() const;
  void add_extra_sources(std::vector<ModelSourceRef> sources);

 private:
  friend std::expected<TransferGuard, std::string> begin_operation_transfer(
      const std::shared_ptr<StageOperation>& op);

  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> in_flight_{0};
  rt::WakeAll idle_;
  mutable std::mutex mutex_;
  std::vector<ModelSourceRef> extra_;  // guarded by mutex_
};

using StageOperationPtr = std::shared_ptr<StageOperation>;

/// Admits one transfer of `op`, or refuses with "Model transfer cancelled
/// by the operator" once the operation was cancelled.
std::expected<StageOperation::TransferGuard, std::string> begin_operation_transfer(const StageOperationPtr& op);

/// The connections one stage operation may hold at once, shared by its
/// downloads. Thread-safe.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::uint64_t limit) : limit_(limit < 1 ? 1 : limit) {}

  /// A new limit (at least 1); wakes every waiter.
  void set_limit(std::uint64_t limit);
  /// Gives `n` connections back (stopping at 0); wakes every waiter.
  void release(std::uint64_t n);
  /// Takes `n` connections when they fit under the limit.
  bool try_take(std::uint64_t n);
  /// limit - in_use (0 when negative).
  std::uint64_t free() const;
  std::uint64_t in_use() const;
  std::uint64_t limit() const;
  /// Waits for one connection, without a time limit.
  [[nodiscard]] boost::asio::awaitable<void> take_one();

 private:
  mutable std::mutex mutex_;
  std::uint64_t limit_;       // guarded by mutex_
  std::uint64_t in_use_ = 0;  // guarded by mutex_
  rt::WakeAll wake_;
};

using ConnectionBudgetPtr = std::shared_ptr<ConnectionBudget>;

struct SourceFailure;

/// The error of staging transfers and of a whole staging command.
struct StagingError {
  enum class Kind : std::uint8_t {
    InvalidRequest,
    LocalIo,
    PeerClient,
    OriginCopy,
    OriginUnavailable,
    TransferFailed,
    IntegrityMismatch,
    GrantRejected,
    TransferRefused,
    Cancelled,
    HashTaskFailed,
    AllSourcesFailed,
  };

  Kind kind = Kind::LocalIo;
  /// The text of the text-carrying kinds; the file of AllSourcesFailed.
  std::string text;
  /// OriginCopy only.
  std::optional<cache::TransferError> copy;
  /// AllSourcesFailed only.
  std::vector<SourceFailure> failures;

  static StagingError of(Kind kind, std::string text = {});
  static StagingError origin_copy(cache::TransferError error);
  static StagingError all_sources_failed(std::string file, std::vector<SourceFailure> failures);

  std::string to_string() const;
};

struct SourceFailure {
  /// "origin", "peer" or "upstream".
  std::string source;
  StagingError error;
  /// The transfer finished but the size or digest check failed.
  bool integrity = false;
};

}  // namespace mrvn::staging
