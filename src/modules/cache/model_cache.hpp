// One repository of a model cache as the coroutines that fill it see it:
// the hub layout's names for it, and every file-system step (presence,
// removal, reservation, publication, markers) run on the blocking pool, so
// that a stalled disk holds up the stage that waits for it and nothing else.
//
//   cache::ModelCacheRepo repo(root, "org/model");
//   if (co_await repo.present({}, std::nullopt)) co_await repo.stamp_used();
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/plan_publish.hpp"
#include "modules/cache/reservation.hpp"

namespace mrvn::cache {

class ModelCacheRepo {
 public:
  /// The repository `repo_id` of the cache rooted at `root` (the folder
  /// that holds "hub").
  ModelCacheRepo(std::filesystem::path root, std::string repo_id);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& hub() const { return hub_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& repo_id() const { return repo_id_; }
  /// Where the per-file transfer of `revision` stages its files.
  std::filesystem::path plan_staging_dir(std::string_view revision) const;

  /// The root is a directory whose listing opens.
  [[nodiscard]] boost::asio::awaitable<bool> root_readable() const;
  /// The root's free space less the floor and what `reservations` holds.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> usable_bytes(
      DiskReservationsPtr reservations) const;
  /// A resolved snapshot that is no longer pending ownership and, with a
  /// revision, every `required` file a regular file of its size (links
  /// followed) in that revision's snapshot. Required files without a
  /// revision: never present.
  [[nodiscard]] boost::asio::awaitable<bool> present(std::vector<PlannedFile> required,
                                                     std::optional<std::string> revision) const;
  [[nodiscard]] boost::asio::awaitable<bool> has_resolved_snapshot() const;
  [[nodiscard]] boost::asio::awaitable<bool> exists() const;
  /// The ownership marker or the pending ownership mark is there.
  [[nodiscard]] boost::asio::awaitable<bool> owned() const;
  /// The revision refs/main names.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> revision() const;

  /// Removes what a killed removal of the repository left.
  [[nodiscard]] boost::asio::awaitable<void> remove_removal_leftover() const;
  /// Removes the old copies a replacing link left beside the repository.
  [[nodiscard]] boost::asio::awaitable<void> remove_replaced_leftovers() const;
  /// Removes the repository (one this worker made or owns). Error: the text.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> remove_owned() const;
  /// Removes the verification marker beside the repository; errors ignored.
  [[nodiscard]] boost::asio::awaitable<void> remove_verification_marker() const;
  /// Sets the repository's access and modification times to this second
  /// (its last use); errors ignored.
  [[nodiscard]] boost::asio::awaitable<void> stamp_used() const;
  /// Creates the hub with its parents. Error: the text.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> create_hub() const;
  /// Writes the ownership marker (the revision refs/main names now);
  /// `flush`: it and the pending mark's removal are on disk on return.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> write_marker(std::string node_id,
                                                                                      std::string source,
                                                                                      bool flush = false) const;
  /// Reserves `bytes` on the hub's filesystem.
  [[nodiscard]] boost::asio::awaitable<std::expected<DiskReservation, DiskReservationError>> reserve(
      DiskReservationsPtr reservations, std::uint64_t bytes) const;
  /// Publishes the files staged in `staging_dir` as `revision` (refs/main
  /// last), then removes the repository's staging area once no revision is
  /// left in it. Error: the text.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> publish_planned(
      std::vector<PlannedFile> files, std::filesystem::path staging_dir, std::string revision) const;

 private:
  std::filesystem::path root_;
  std::string repo_id_;
  std::filesystem::path hub_;
  std::filesystem::path dir_;
};

/// The bytes of the tree at `dir`, links followed, measured on the pool.
[[nodiscard]] boost::asio::awaitable<std::uint64_t> measure_tree_on_pool(std::filesystem::path dir);

}  // namespace mrvn::cache
