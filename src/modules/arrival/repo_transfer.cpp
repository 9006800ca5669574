/*
 * Runs one repository transfer as a fixed chain of awaited steps over a RepoSource.
 * run_repo_transfer checks the id, reports the phase and calls fill_from, which prepares, reserves
 * disk, takes a ticket for an admitted source, fills and publishes. Because the reservation and
 * the ticket are locals of fill_from, both are released when it returns, before verification. The
 * defaults for publish, verify and mark let a source override only the steps it needs.
 */
#include "modules/arrival/repo_transfer.hpp"

#include <utility>

#include "lib/log.hpp"
#include "module/failure_kind.hpp"
#include "modules/arrival/activity.hpp"
#include "modules/cache/layout.hpp"

namespace mrvn::arrival {

namespace asio = boost::asio;
using module::ModuleError;

namespace {

// Wraps the text in plain double quotes for messages, with no escaping, so a quote inside the id
// stays as it is.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

using Filled = ArrivalResult<std::optional<std::string>>;  // the source label; none: settled

/// Reservation, ticket, fill and publication; the reservation and the
/// ticket end with the fill's phase, before the verification.
asio::awaitable<Filled> fill_from(RepoTransfer& t, RepoSource& source) {
  auto bytes = co_await source.prepare(t);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // When prepare gives none, the source has settled the repository. The empty label then makes
  // run_repo_transfer end with Settled, and nothing has been reserved.
  if (!*bytes) co_return std::optional<std::string>();
  auto reservation = co_await t.repo.reserve(t.reservations, **bytes);
  // The source turns the refused reservation into its own error. The default keeps the text and
  // takes the kind from classify_reservation_error.
  if (!reservation) co_return std::unexpected(source.refused(reservation.error()));
  std::optional<TransferOperation::TransferGuard> ticket;
  if (source.admitted() && t.operation) {
    ticket = admit_transfer(t.operation);
    // admit_transfer gives none once the operation is cancelled, so the fill never starts. Without
    // an operation, as for a launch, no ticket is taken even for an admitted source.
    if (!ticket) co_return std::unexpected(ArrivalError::cancelled(std::string(cache::kTransferCancelledText)));
  }
  auto label = co_await source.fill(t, *reservation);
  if (!label) co_return std::unexpected(std::move(label.error()));
  auto published = co_await source.publish(t);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::optional<std::string>(std::move(*label));
}

}  // namespace

ArrivalError RepoSource::refused(const cache::DiskReservationError& error) const {
  return module::failure_with_kind(error.to_string(), cache::classify_reservation_error(error));
}

asio::awaitable<ArrivalResult<void>> RepoSource::publish(RepoTransfer&) { co_return ArrivalResult<void>{}; }

asio::awaitable<ArrivalResult<void>> RepoSource::verify(RepoTransfer&) { co_return ArrivalResult<void>{}; }

asio::awaitable<ArrivalResult<void>> RepoSource::mark(RepoTransfer& t, std::string label) {
  // On disk before the transfer ends, and the pending mark's removal with it:
  // what a stage answers then survives a power loss.
  auto written = co_await t.repo.write_marker(t.ctx->node_id, std::move(label), true);
  if (!written) {
    log::warn("gpu_morvane_worker::staging", "cannot write the ownership marker of a staged model",
              {{"model", t.repo.repo_id()}, {"error", written.error()}});
  }
  // This always succeeds, so a failed marker write cannot turn a finished transfer into a failure.
  co_return ArrivalResult<void>{};
}

void emit_transfer_phase(const RepoTransfer& t, std::string_view detail) {
  emit_stage_phase_activity(*t.ctx, "staging_model", detail, t.repo.repo_id(), "", t.operation_id);
}

asio::awaitable<ArrivalResult<Arrival>> run_repo_transfer(RepoTransfer& t, RepoSource& source) {
  const std::string repo_id = t.repo.repo_id();
  // This check comes before the phase is reported or anything is reserved, so an unsafe id writes
  // nothing.
  if (!cache::is_safe_repo_id(repo_id)) {
    co_return std::unexpected(ModuleError::failed("invalid repository id " + in_quotes(repo_id)));
  }
  emit_transfer_phase(t, source.phase());
  Filled label = co_await fill_from(t, source);
  if (!label) co_return std::unexpected(std::move(label.error()));
  if (!*label) co_return Arrival::Settled;

  // A successful fill can still leave no resolved snapshot. That is reported here, before the
  // source's own verify runs.
  if (!co_await t.repo.has_resolved_snapshot()) {
    co_return std::unexpected(
        ModuleError::failed("Model " + in_quotes(repo_id) + " staging failed: incomplete after copy/download."));
  }
  auto verified = co_await source.verify(t);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // Its result is not checked: the stamp lands between verification and marking.
  co_await t.repo.stamp_used();
  auto marked = co_await source.mark(t, std::move(**label));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return Arrival::Transferred;
}

}  // namespace mrvn::arrival
