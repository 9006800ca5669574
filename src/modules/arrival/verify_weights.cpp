/*
 * Gives weight failures a failure kind and runs one repository's weight verification.
 * verify_model_weights refuses a private repository without a manifest and lets other repositories
 * without one pass unchecked. It then finds the snapshot through rt::offload, reports the phase,
 * takes a transfer ticket and hands a VerifyTask to verify_snapshot_weights.
 */
#include "modules/arrival/verify_weights.hpp"

#include <system_error>
#include <utility>

#include "modules/arrival/activity.hpp"
#include "modules/cache/layout.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::arrival {

namespace fs = std::filesystem;
using module::FailureKind;

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

/// The snapshot directory refs/main names, else the repository directory.
fs::path resolved_snapshot_dir(fs::path repo_dir) {
  if (auto revision = cache::read_main_ref_revision(repo_dir)) {
    std::error_code ec;
    // With the error_code overload, an unreadable or missing snapshot counts as no directory
    // instead of throwing, and the repository directory is used.
    if (fs::is_directory(repo_dir / "snapshots" / *revision, ec)) return repo_dir / "snapshots" / *revision;
  }
  return repo_dir;
}

}  // namespace

std::optional<FailureKind> weights_failure_kind(const weights::WeightsError& e) {
  switch (e.kind()) {
    case weights::WeightsError::Kind::Io:
      return FailureKind::Storage;
    case weights::WeightsError::Kind::Snapshot:
    case weights::WeightsError::Kind::Mismatch:
      return FailureKind::Transfer;
    case weights::WeightsError::Kind::TaskFailed:
      return FailureKind::TaskFailed;
    default:
      // Any other kind gives no failure kind.
      return std::nullopt;
  }
}

boost::asio::awaitable<weights::WeightsResult<void>> verify_model_weights(
    module::ModuleContextPtr ctx, std::optional<std::string> operation_id, fs::path repo_dir,
    TransferOperationPtr operation, std::string repo_id, std::optional<cache::WeightsManifest> manifest, bool full,
    std::shared_ptr<const weights::ProvenDigests> proven) {
  if (!manifest) {
    // Only ids under mrvn/ need a manifest. For any other id, a missing manifest means nothing is
    // checked and the result is success.
    if (repo_id.starts_with("mrvn/")) {
      co_return std::unexpected(weights::WeightsError::refused(
          "Private model " + in_quotes(repo_id) +
          " is missing its controller manifest; refusing to use unverified private weights"));
    }
    co_return weights::WeightsResult<void>{};
  }
  const fs::path snapshot = co_await rt::offload(&resolved_snapshot_dir, repo_dir);
  emit_stage_phase_activity(*ctx, "staging_model", "verifying weights", repo_id, "", operation_id);
  std::optional<TransferOperation::TransferGuard> ticket;
  if (operation) {
    ticket = admit_transfer(operation);
    // The ticket stays held until the coroutine returns, so a cancel's wait_idle also waits for a
    // verification in progress.
    if (!ticket) co_return std::unexpected(weights::WeightsError::cancelled());
  }
  weights::VerifyTask task;
  task.manifest = std::move(*manifest);
  task.repo_dir = repo_dir;
  task.snapshot_root = snapshot;
  task.skip_marker = full;
  task.node_id = ctx->node_id;
  // This is null without an operation, and the verify task then has no flag to poll.
  task.cancelled = cancel_flag_of(operation);
  task.proven = std::move(proven);
  co_return co_await weights::verify_snapshot_weights(std::move(task));
}

}  // namespace mrvn::arrival
