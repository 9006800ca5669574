// The transfer of one repository into a model cache, the same whichever way
// the model arrives: reserve → admit → fill → publish → verify → mark →
// refresh the inventory. Where the bytes come from is a `RepoSource`
// (repo_sources.hpp, the shared origin's sources in origin_backend.hpp, and
// the model import's link, copy and move in
// modules/model_import/engine/hugging_face/hub_import.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/model_cache.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/staging_module.hpp"
#include "modules/weights/marker.hpp"

namespace mrvn::staging {

/// What one repository transfer works with.
struct RepoTransfer {
  explicit RepoTransfer(cache::ModelCacheRepo destination) : repo(std::move(destination)) {}

  module::ModuleContextPtr ctx;
  std::optional<std::string> operation_id;
  /// The registered operation (pacer, connections, tickets); none for a
  /// launch.
  StageOperationPtr operation;
  ModelRef model;
  cache::ModelCacheRepo repo;
  std::shared_ptr<const StageModelEnvironment> environment;
  /// The repository directory was there before the transfer: a failed
  /// verification then removes it only when the worker owns it.
  bool repo_existed = false;
  /// The caches rescanned once the repository is in.
  cache::InventoryScanInput inventory;
  /// A model imported from the operator's folder: it has no controller
  /// manifest to verify against (a stage verifies it before using it), and
  /// the import announces what it added with one rescan once all its
  /// repositories are in, so the transfer neither verifies nor rescans.
  bool imported = false;
  /// Files whose SHA-256 the fill proved: the verification compares them
  /// with the manifest instead of reading them again.
  std::shared_ptr<weights::ProvenDigests> proven = std::make_shared<weights::ProvenDigests>();
};

/// Where a repository's bytes come from. Adding a way for models to arrive
/// is one more implementation and one line where the stage chooses.
class RepoSource {
 public:
  virtual ~RepoSource() = default;
  /// The stage phase's activity detail ("linking from referenced cache").
  virtual std::string_view phase() const = 0;
  /// What comes before the reservation; the bytes to reserve.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::uint64_t, module::ModuleError>> prepare(
      RepoTransfer& transfer) = 0;
  /// The failure of a refused reservation: its text and kind.
  virtual module::ModuleError refused(const cache::DiskReservationError& error) const;
  /// Whether the fill runs under a transfer ticket of the operation.
  virtual bool admitted() const { return false; }
  /// Fills the repository under the reservation; the source label the
  /// ownership marker records.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, module::ModuleError>> fill(
      RepoTransfer& transfer, cache::DiskReservation& reservation) = 0;
  /// Publishes what the fill staged; sources whose fill publishes do
  /// nothing here.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, module::ModuleError>> publish(
      RepoTransfer& transfer);
  /// Marks the published and verified repository as the worker's own,
  /// once, with the fill's source `label`. Here a failed write is logged
  /// and the stage goes on: the model it staged is usable without it.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, module::ModuleError>> mark(
      RepoTransfer& transfer, std::string label);
};

/// Runs the transfer from `source`. On success the repository is complete,
/// verified, marked as the worker's own and in the inventory. A repository
/// id that is not a safe one (`cache::is_safe_repo_id`) is refused
/// before anything is written.
[[nodiscard]] boost::asio::awaitable<std::expected<void, module::ModuleError>> run_repo_transfer(
    RepoTransfer& transfer, RepoSource& source);

/// `worker:activity` of the transfer's model for its operation id.
void emit_transfer_phase(const RepoTransfer& transfer, std::string_view detail);

}  // namespace mrvn::staging
