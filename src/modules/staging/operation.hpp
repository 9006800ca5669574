// One stage operation: its target, the cancel flag and the admission of
// in-flight transfers (an arrival's operation), its pacer and connection
// budget, the sources added while it runs, the hold on its target; and the
// error of staging transfers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/arrival/target_hold.hpp"
#include "modules/arrival/transfer_operation.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/copy.hpp"
#include "modules/cache/weights_format.hpp"
#include "modules/model_target/target_lock.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/source_plan.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::staging {

inline constexpr std::string_view kTransferCancelledText = cache::kTransferCancelledText;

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

/// What a stage writes: a repository in the primary cache or the shared
/// origin; the key of its target lock.
struct StageTarget {
  std::string repo_id;
  StageTargetStorage storage = StageTargetStorage::Primary;
  friend bool operator==(const StageTarget&, const StageTarget&) = default;
};

model_target::ModelTarget to_model_target(const StageTarget& target);

enum class StageStatus : std::uint8_t { Running, Finished, Abandoned };

/// One stage operation as its command, its controllers and its transfers
/// see it: the cancellation and in-flight transfers every arrival's
/// operation has, with the stage's own target, pacer, connections, extra
/// sources and target hold. Thread-safe.
class StageOperation final : public arrival::TransferOperation {
 public:
  /// An operation of no target with 8 connections and no pacer.
  StageOperation();
  /// `pacer` may be null (no pacing).
  StageOperation(StageTarget target, bandwidth::TransferPacerPtr pacer, ConnectionBudgetPtr connections);

  const StageTarget& target() const { return target_; }
  const bandwidth::TransferPacerPtr& pacer() const { return pacer_; }
  const ConnectionBudgetPtr& connections() const { return connections_; }

  StageStatus status() const { return status_.load(std::memory_order_acquire); }
  /// Completes with `Finished` or `Abandoned` once the operation ended.
  [[nodiscard]] boost::asio::awaitable<StageStatus> wait_stopped();
  /// Ends the operation: releases the target hold, then wakes the waiters
  /// of `wait_stopped`.
  void mark_finished();
  /// The command was dropped where no cleanup could run: the operation
  /// keeps its target hold and stays registered.
  void mark_abandoned();

  /// Keeps the target held until the operation ends (releasing a hold
  /// kept before).
  void keep_target_hold(arrival::TargetHold hold);
  bool holds_target() const;

  /// Extra sources added while the operation runs.
  std::vector<ModelSourceRef> extra_sources() const;
  /// Appends each source that is not already listed (two origin sources are
  /// equal; peers by `baseUrl`; upstreams by `url`); gives how many were
  /// added.
  std::size_t add_extra_sources(std::vector<ModelSourceRef> sources);

 private:
  StageTarget target_;
  bandwidth::TransferPacerPtr pacer_;
  ConnectionBudgetPtr connections_;
  std::atomic<StageStatus> status_{StageStatus::Running};
  rt::WakeAll stopped_wake_;
  mutable std::mutex mutex_;
  std::vector<ModelSourceRef> extra_;  // guarded by mutex_
  arrival::TargetHold target_hold_;    // guarded by mutex_
};

using StageOperationPtr = std::shared_ptr<StageOperation>;

/// Admits one transfer of `op`, or refuses with "Model transfer cancelled
/// by the operator" once the operation was cancelled.
std::expected<StageOperation::TransferGuard, std::string> begin_operation_transfer(
    const arrival::TransferOperationPtr& op);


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

/// The failure kind of a staging transfer error, or none: Storage for
/// local files, Origin for an unavailable origin, Transfer for client,
/// download and integrity failures, GrantRejected, TaskFailed for a failed
/// hash task, an origin copy by its copy error; for all sources failed, the
/// one kind its attempts agree on (Transfer when none has a kind or two
/// differ).
std::optional<module::FailureKind> classify_stage_transfer_error(const StagingError& error);

struct SourceFailure {
  /// "origin", "peer" or "upstream".
  std::string source;
  StagingError error;
  /// The transfer finished but the size or digest check failed.
  bool integrity = false;
};

}  // namespace mrvn::staging
