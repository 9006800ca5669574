/*
 * Runs one repository transfer from any `RepoSource`. It checks the repository id, fills through
 * the source under a disk reservation and an optional transfer ticket, and confirms that a
 * resolved snapshot exists. Unless the transfer is an import, it verifies the weights; it then
 * stamps use and writes the ownership marker. Non-imports also refresh the inventory. The defaults
 * of `RepoSource`'s `refused`, `publish` and `mark` are defined here for sources that do not
 * override them.
 */
#include "modules/staging/model/repo_transfer.hpp"

#include <utility>

#include "lib/log.hpp"
#include "module/failure_kind.hpp"
#include "module/worker_events.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/staging/model/stage_model.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
using module::ModuleError;

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

using Filled = std::expected<std::string, ModuleError>;  // the source label

/// Reservation, ticket, fill and publication; the reservation and the
/// ticket end with the fill's phase, before the verification.
asio::awaitable<Filled> fill_from(RepoTransfer& t, RepoSource& source) {
  auto bytes = co_await source.prepare(t);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The reservation is sized from `prepare`'s result. A refusal is reported in the source's own
  // form through `refused`.
  auto reservation = co_await t.repo.reserve(t.environment->cache->reservations, *bytes);
  if (!reservation) co_return std::unexpected(source.refused(reservation.error()));
  std::optional<StageOperation::TransferGuard> ticket;
  // The ticket is taken only when the source asks for admission and the transfer belongs to an
  // operation. Failing to get it ends the transfer before any bytes move.
  if (source.admitted() && t.operation) {
    auto admitted = begin_operation_transfer(t.operation);
    if (!admitted) co_return std::unexpected(ModuleError::failed(admitted.error()));
    ticket.emplace(std::move(*admitted));
  }
  auto label = co_await source.fill(t, *reservation);
  // A failed fill returns before `publish`, so nothing staged is published.
  if (!label) co_return label;
  auto published = co_await source.publish(t);
  if (!published) co_return std::unexpected(std::move(published.error()));
  // The reservation and the ticket are locals here, so they are released when this returns, before
  // verification starts.
  co_return label;
}

void warn_unmarked(const std::string& repo_id, const std::string& error) {
  log::warn("gpu_morvane_worker::staging", "cannot write the ownership marker of a staged model",
            {{"model", repo_id}, {"error", error}});
}

/// The manifest verification of the filled repository; a failure removes
/// what the transfer may remove.
asio::awaitable<std::expected<void, ModuleError>> verify_transfer(RepoTransfer& t) {
  const std::string& repo_id = t.model.hfRepo;
  std::shared_ptr<const weights::ProvenDigests> proven = t.proven;
  auto verified = co_await verify_model_weights(t.ctx, t.operation_id, t.repo.dir(), t.operation, t.model, true,
                                                std::move(proven));
  if (!verified) {
    // The verification marker is removed whether or not the directory itself is then removed.
    co_await t.repo.remove_verification_marker();
    // Only what this transfer created or what the worker owns is removed: a
    // directory that held other revisions or belongs to someone else stays.
    bool removable = !t.repo_existed;
    if (!removable) removable = co_await t.repo.owned();
    // The result of the removal is ignored; the verification error is reported either way.
    if (removable) (void)co_await t.repo.remove_owned();
    co_return std::unexpected(module::failure_with_kind("Model " + in_quotes(repo_id) +
                                                            " failed manifest verification after staging: " +
                                                            weights::format_weights_error(verified.error()),
                                                        weights_failure_kind(verified.error())));
  }
  co_return std::expected<void, ModuleError>{};
}

}  // namespace

module::ModuleError RepoSource::refused(const cache::DiskReservationError& error) const {
  // The reservation error is classified into a failure kind, and its own text is used as the
  // message.
  return module::failure_with_kind(error.to_string(), cache::classify_reservation_error(error));
}

asio::awaitable<std::expected<void, ModuleError>> RepoSource::publish(RepoTransfer&) {
  // By default there is nothing to publish: the fill has already written into the repository.
  co_return std::expected<void, ModuleError>{};
}

asio::awaitable<std::expected<void, ModuleError>> RepoSource::mark(RepoTransfer& t, std::string label) {
  auto written = co_await t.repo.write_marker(t.ctx->node_id, std::move(label));
  // A marker that cannot be written is only logged; the transfer still succeeds.
  if (!written) warn_unmarked(t.model.hfRepo, written.error());
  co_return std::expected<void, ModuleError>{};
}

void emit_transfer_phase(const RepoTransfer& t, std::string_view detail) {
  emit_stage_phase_activity(*t.ctx, "staging_model", detail, t.model.hfRepo, "", t.operation_id);
}

asio::awaitable<std::expected<void, ModuleError>> run_repo_transfer(RepoTransfer& t, RepoSource& source) {
  const std::string& repo_id = t.model.hfRepo;
  // The id is checked before any cache path is built from it, so a rejected id touches nothing on
  // disk.
  if (!cache::is_safe_repo_id(repo_id)) {
    co_return std::unexpected(ModuleError::failed("invalid repository id " + in_quotes(repo_id)));
  }
  emit_transfer_phase(t, source.phase());
  Filled label = co_await fill_from(t, source);
  if (!label) co_return std::unexpected(std::move(label.error()));

  // A fill that returns a label but leaves no resolved snapshot still fails the transfer.
  if (!co_await t.repo.has_resolved_snapshot()) {
    co_return std::unexpected(
        ModuleError::failed("Model " + in_quotes(repo_id) + " staging failed: incomplete after copy/download."));
  }
  // Imported repositories skip both the manifest verification and the inventory refresh below.
  if (!t.imported) {
    auto verified = co_await verify_transfer(t);
    if (!verified) co_return verified;
  }
  co_await t.repo.stamp_used();
  // Marking comes after verification, so a repository that fails verification never gets an
  // ownership marker from this transfer.
  auto marked = co_await source.mark(t, std::move(*label));
  if (!marked) co_return marked;
  if (!t.imported) {
    cache::InventoryScanInput input = t.inventory;
    co_await refresh_model_inventory(std::move(input), t.environment->cache);
  }
  co_return std::expected<void, ModuleError>{};
}

}  // namespace mrvn::staging
