// The transfer of one repository into a model cache, the same whichever way
// the model arrives: reserve → admit → fill → publish → verify → mark. Where
// the bytes come from, how they are checked and who marks them is a
// `RepoSource`: a stage's sources (modules/staging/model/repo_sources.hpp,
// the shared origin's in origin_backend.hpp), the hub import's link, copy
// and move (modules/model_import/engine/hugging_face/hub_import.cpp) and the
// private import (modules/model_import/engine/private/private_import.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/arrival/arrival_error.hpp"
#include "modules/arrival/transfer_operation.hpp"
#include "modules/cache/model_cache.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/weights/marker.hpp"

namespace mrvn::arrival {

/// What one repository transfer works with.
struct RepoTransfer {
  explicit RepoTransfer(cache::ModelCacheRepo destination) : repo(std::move(destination)) {}

  module::ModuleContextPtr ctx;
  std::optional<std::string> operation_id;
  /// The operation the transfer runs under: an admitted source fills under
  /// one of its transfer tickets. None for a launch.
  TransferOperationPtr operation;
  cache::ModelCacheRepo repo;
  /// The process's disk reservations, where the transfer reserves its bytes.
  cache::DiskReservationsPtr reservations;
  /// The repository directory was there before the transfer: a failed
  /// verification then removes it only when the worker owns it.
  bool repo_existed = false;
  /// Files whose SHA-256 the fill proved: a verification compares them
  /// with the manifest instead of reading them again.
  std::shared_ptr<weights::ProvenDigests> proven = std::make_shared<weights::ProvenDigests>();
};

/// How a transfer ended well.
enum class Arrival : std::uint8_t {
  /// Filled, published, verified and marked.
  Transferred,
  /// The source's preparation found nothing to transfer: it settled the
  /// repository itself (already in place, refused, or completed from what an
  /// earlier attempt left).
  Settled,
};

/// Where a repository's bytes come from and what vouches for them. Adding
/// a way for models to arrive is one more implementation.
class RepoSource {
 public:
  virtual ~RepoSource() = default;
  /// The stage phase's activity detail ("linking from referenced cache").
  virtual std::string_view phase() const = 0;
  /// What comes before the reservation: the bytes to reserve, or none when
  /// the source settled the repository without a transfer.
  [[nodiscard]] virtual boost::asio::awaitable<ArrivalResult<std::optional<std::uint64_t>>> prepare(
      RepoTransfer& transfer) = 0;
  /// The failure of a refused reservation: its text and kind.
  virtual ArrivalError refused(const cache::DiskReservationError& error) const;
  /// Whether the fill runs under a transfer ticket of the operation.
  virtual bool admitted() const { return false; }
  /// Fills the repository under the reservation; the source label the
  /// ownership marker records.
  [[nodiscard]] virtual boost::asio::awaitable<ArrivalResult<std::string>> fill(
      RepoTransfer& transfer, cache::DiskReservation& reservation) = 0;
  /// Publishes what the fill staged; sources whose fill publishes do
  /// nothing here.
  [[nodiscard]] virtual boost::asio::awaitable<ArrivalResult<void>> publish(RepoTransfer& transfer);
  /// Checks the published repository before it is marked: a stage against
  /// the controller's manifest; a source whose proof came before the fill
  /// (or that has none to give) checks nothing here.
  [[nodiscard]] virtual boost::asio::awaitable<ArrivalResult<void>> verify(RepoTransfer& transfer);
  /// Marks the published and verified repository as the worker's own,
  /// once, with the fill's source `label`. Here the marker and the removal
  /// of the pending mark are flushed before it returns; a failed write is
  /// logged and the transfer goes on: the model is usable without it.
  [[nodiscard]] virtual boost::asio::awaitable<ArrivalResult<void>> mark(RepoTransfer& transfer, std::string label);
};

/// Runs the transfer from `source`. On success the repository is complete,
/// checked by the source and marked as the worker's own, or the source
/// settled it. A repository id that is not a safe one
/// (`cache::is_safe_repo_id`) is refused before anything is written; an
/// admitted fill of a cancelled operation gives the cancelled error.
[[nodiscard]] boost::asio::awaitable<ArrivalResult<Arrival>> run_repo_transfer(RepoTransfer& transfer,
                                                                               RepoSource& source);

/// `worker:activity` of the transfer's model for its operation id.
void emit_transfer_phase(const RepoTransfer& transfer, std::string_view detail);

}  // namespace mrvn::arrival
