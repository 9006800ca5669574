/*
 * Holds the state of one stage operation: its target, pacer and connection budget, a status with a
 * wake for waiters, the target hold kept until the operation finishes, and the extra sources added
 * while it runs. A mutex guards the hold and the extra sources, while the status is stored
 * atomically and followed by a wake. ConnectionBudget counts connections in use against a limit
 * under its own mutex and wakes waiters on every change. StagingError carries a kind with text, a
 * copy error or per-source failures; to_string renders it and classify_stage_transfer_error maps
 * it to a failure kind.
 */
#include "modules/staging/operation.hpp"

#include <algorithm>
#include <utility>

namespace mrvn::staging {

// Primary maps to Primary, and every other storage to Shared.
model_target::ModelTarget to_model_target(const StageTarget& target) {
  return {target.repo_id, target.storage == StageTargetStorage::Primary ? model_target::ModelTargetStore::Primary
                                                                        : model_target::ModelTargetStore::Shared};
}

// The default operation has an empty target, no pacer and a budget of 8 connections.
StageOperation::StageOperation() : StageOperation(StageTarget{}, nullptr, std::make_shared<ConnectionBudget>(8)) {}

StageOperation::StageOperation(StageTarget target, bandwidth::TransferPacerPtr pacer, ConnectionBudgetPtr connections)
    : target_(std::move(target)), pacer_(std::move(pacer)), connections_(std::move(connections)) {}

boost::asio::awaitable<StageStatus> StageOperation::wait_stopped() {
  // Returns once the status leaves Running, which mark_finished and mark_abandoned signal after
  // storing it.
  co_await stopped_wake_.wait_until([this] { return status() != StageStatus::Running; });
  co_return status();
}

void StageOperation::mark_finished() {
  // The hold is moved out under the mutex and released after the mutex is freed. The status
  // becomes Finished only after the release.
  arrival::TargetHold released;
  {
    std::lock_guard lock(mutex_);
    released = std::move(target_hold_);
  }
  released.release();
  status_.store(StageStatus::Finished, std::memory_order_release);
  stopped_wake_.notify_all();
}

// Unlike mark_finished, this leaves the target hold in place.
void StageOperation::mark_abandoned() {
  status_.store(StageStatus::Abandoned, std::memory_order_release);
  stopped_wake_.notify_all();
}

void StageOperation::keep_target_hold(arrival::TargetHold hold) {
  // earlier is declared before the lock, so it is destroyed after the lock_guard and the replaced
  // hold is released outside the mutex.
  arrival::TargetHold earlier;
  std::lock_guard lock(mutex_);
  earlier = std::exchange(target_hold_, std::move(hold));
}

bool StageOperation::holds_target() const {
  std::lock_guard lock(mutex_);
  return target_hold_.owns_lock();
}

std::vector<ModelSourceRef> StageOperation::extra_sources() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so callers iterate without holding the lock.
  return extra_;
}

namespace {

bool same_source(const ModelSourceRef& a, const ModelSourceRef& b) {
  // Different alternatives never match. Peers compare by base URL, upstreams by URL, and two
  // values of any other same alternative count as equal.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* peer = std::get_if<PeerSource>(&a.value)) return peer->baseUrl == std::get<PeerSource>(b.value).baseUrl;
  if (const auto* up = std::get_if<UpstreamSource>(&a.value)) return up->url == std::get<UpstreamSource>(b.value).url;
  return true;
}

}  // namespace

std::size_t StageOperation::add_extra_sources(std::vector<ModelSourceRef> sources) {
  std::lock_guard lock(mutex_);
  std::size_t added = 0;
  for (auto& s : sources) {
    // Each added source joins extra_ at once, so duplicates within the batch are caught too: [A,
    // A, B] into an empty list adds 2.
    const bool known = std::any_of(extra_.begin(), extra_.end(), [&s](const auto& e) { return same_source(e, s); });
    if (known) continue;
    extra_.push_back(std::move(s));
    ++added;
  }
  return added;
}

std::expected<StageOperation::TransferGuard, std::string> begin_operation_transfer(
    const arrival::TransferOperationPtr& op) {
  auto admitted = arrival::admit_transfer(op);
  // Every refusal to admit reads as the cancellation text.
  if (!admitted) return std::unexpected(std::string(kTransferCancelledText));
  return std::move(*admitted);
}

void ConnectionBudget::set_limit(std::uint64_t limit) {
  {
    std::lock_guard lock(mutex_);
    // Clamped to at least 1, so set_limit(0) gives 1. Lowering the limit takes nothing back from
    // connections in use.
    limit_ = limit < 1 ? 1 : limit;
  }
  wake_.notify_all();
}

void ConnectionBudget::release(std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    // Saturates at zero: releasing 5 with 3 in use leaves 0.
    in_use_ = n > in_use_ ? 0 : in_use_ - n;
  }
  wake_.notify_all();
}

bool ConnectionBudget::try_take(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // All or nothing: asking for 3 with 2 free takes none.
  if (in_use_ + n > limit_) return false;
  in_use_ += n;
  return true;
}

std::uint64_t ConnectionBudget::free() const {
  std::lock_guard lock(mutex_);
  // Reports 0 when a lowered limit leaves more in use than allowed.
  return limit_ > in_use_ ? limit_ - in_use_ : 0;
}
std::uint64_t ConnectionBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}
std::uint64_t ConnectionBudget::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

boost::asio::awaitable<void> ConnectionBudget::take_one() {
  // Each wake runs try_take(1), so the check and the take happen in one locked step.
  co_await wake_.wait_until([this] { return try_take(1); });
}

StagingError StagingError::of(Kind kind, std::string text) {
  StagingError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

StagingError StagingError::origin_copy(cache::TransferError error) {
  StagingError e;
  e.kind = Kind::OriginCopy;
  e.copy = std::move(error);
  return e;
}

StagingError StagingError::all_sources_failed(std::string file, std::vector<SourceFailure> failures) {
  StagingError e;
  e.kind = Kind::AllSourcesFailed;
  e.text = std::move(file);
  // For this kind, text holds the file name that to_string puts in its message.
  e.failures = std::move(failures);
  return e;
}

std::string StagingError::to_string() const {
  switch (kind) {
    case Kind::PeerClient:
      return "build peer transfer client: " + text;
    case Kind::OriginCopy:
      // Without a copy error the stored text is used.
      return copy ? cache::format_transfer_error(*copy) : text;
    case Kind::OriginUnavailable:
      return "shared origin is unavailable";
    case Kind::Cancelled:
      return std::string(kTransferCancelledText);
    case Kind::HashTaskFailed:
      return "hash task failed: " + text;
    case Kind::AllSourcesFailed: {
      std::string out = "all assigned sources failed for " + text + " (";
      // Renders each attempt as its source, " integrity check" when flagged, then its error,
      // separated by "; " inside one pair of parentheses.
      for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) out += "; ";
        out += failures[i].source;
        if (failures[i].integrity) out += " integrity check";
        out += ": " + failures[i].error.to_string();
      }
      return out + ")";
    }
    default:
      return text;
  }
}

std::optional<module::FailureKind> classify_stage_transfer_error(const StagingError& error) {
  using K = StagingError::Kind;
  using module::FailureKind;
  switch (error.kind) {
    case K::LocalIo:
      return FailureKind::Storage;
    case K::OriginUnavailable:
      return FailureKind::Origin;
    case K::PeerClient:
    case K::TransferFailed:
    case K::IntegrityMismatch:
      return FailureKind::Transfer;
    case K::GrantRejected:
      return FailureKind::GrantRejected;
    case K::HashTaskFailed:
      return FailureKind::TaskFailed;
    case K::OriginCopy:
      return error.copy ? cache::describe_copy_failure(*error.copy).second : std::nullopt;
    // Attempts with no kind are skipped. If all the others agree, that kind is the result; a
    // disagreement, or none at all, gives Transfer.
    case K::AllSourcesFailed: {
      std::optional<FailureKind> agreed;
      for (const auto& attempt : error.failures) {
        const auto kind = classify_stage_transfer_error(attempt.error);
        if (!kind) continue;
        if (agreed && *agreed != *kind) return FailureKind::Transfer;
        agreed = kind;
      }
      return agreed.value_or(FailureKind::Transfer);
    }
    // These kinds carry no failure kind.
    case K::InvalidRequest:
    case K::TransferRefused:
    case K::Cancelled:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace mrvn::staging
