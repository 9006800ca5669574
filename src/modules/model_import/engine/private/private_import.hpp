// The import of a raw-weights folder as the private repository "mrvn/" +
// slug, a source of the repository transfer: under the repository's model
// target lock its content is hashed into a proof and checked against the
// controller's expectation and an existing destination (the preparation),
// then linked, copied or moved into its staging place (the fill), vouched
// for, flushed and published by one rename (the publication).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/arrival/activity.hpp"
#include "modules/arrival/repo_transfer.hpp"
#include "modules/model_import/engine/hugging_face/hub_import.hpp"
#include "modules/model_import/engine/private/private_transfer.hpp"

namespace mrvn::model_import {

/// "mrvn/" + `slug`.
std::string private_repository_id(std::string_view slug);

/// What one private import brings in.
struct PrivateImport {
  /// The raw-weights folder (canonical, re-probed).
  std::filesystem::path source;
  /// "mrvn/" + slug.
  std::string repo_id;
  /// The request's slug, which the proof's metadata names.
  std::optional<std::string> slug;
  /// The repository's hub directory under the primary root.
  std::filesystem::path destination;
  ImportMode mode = ImportMode::Copy;
  /// The content root the controller persisted (`expectedRootSha256`).
  std::optional<std::string> expected_root;
  /// What an existing destination must hold; its revision is the proof's
  /// content root.
  ProbeRepository expected;
  std::string node_id;
};

/// The private import as a source of the repository transfer. Its
/// preparation is the content proof and the destination check: a refused
/// or already present destination, and the only copy of the files that an
/// interrupted move left in the staging place, are settled there without a
/// transfer. A failure before the proof and the check passed ends the
/// whole import; a later one is the repository's (except a failed task).
class PrivateModelSource final : public arrival::RepoSource {
 public:
  PrivateModelSource(PrivateImport job, ImportStopCheck check, arrival::ActivityHandle activity);

  /// None: the source reports its phases on its own activity.
  std::string_view phase() const override { return {}; }
  [[nodiscard]] boost::asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(
      arrival::RepoTransfer& transfer) override;
  [[nodiscard]] boost::asio::awaitable<arrival::ArrivalResult<std::string>> fill(
      arrival::RepoTransfer& transfer, cache::DiskReservation& reservation) override;
  [[nodiscard]] boost::asio::awaitable<arrival::ArrivalResult<void>> publish(arrival::RepoTransfer& transfer) override;
  /// Nothing: the publication wrote the ownership marker ("import") before
  /// its rename.
  [[nodiscard]] boost::asio::awaitable<arrival::ArrivalResult<void>> mark(arrival::RepoTransfer& transfer,
                                                                         std::string label) override;

  /// The proof and the destination check passed: a transfer followed.
  bool proven() const { return transfer_ != nullptr; }
  /// What the preparation settled without a transfer.
  const std::optional<RepositoryOutcome>& settled() const { return settled_; }
  /// The proof's content root and total size (once the proof is made).
  const std::string& content_root() const { return content_root_; }
  std::uint64_t total_size() const { return total_size_; }

 private:
  PrivateImport job_;
  ImportStopCheck check_;
  arrival::ActivityHandle activity_;
  std::shared_ptr<const PrivateTransfer> transfer_;
  std::optional<RepositoryOutcome> settled_;
  std::string content_root_;
  std::uint64_t total_size_ = 0;
  std::uint64_t need_ = 0;
};

/// Imports the raw-weights folder `source` (canonical, re-probed) as the
/// request asks; the report's only entry is the private repository's.
[[nodiscard]] boost::asio::awaitable<ImportResult<ImportReport>> import_private_model(
    HubImportScope scope, ImportModelFolderPayload request, std::filesystem::path source);

}  // namespace mrvn::model_import
