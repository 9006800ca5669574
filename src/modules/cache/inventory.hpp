// The models inventory: every cached repository with a resolved snapshot as
// one JSON entry, its GGUF quantisation groups, the 512-entry cap, the
// order-independent digest, and the store of the last scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/manifest/manifest.hpp"
#include "runtime/async_mutex.hpp"
#include "lib/required.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::cache {

inline constexpr std::size_t kModelInventoryLimit = 512;
inline constexpr std::size_t kQuantGroupLimit = 32;
inline constexpr rt::Duration kOriginInventoryMaxAge = std::chrono::seconds(60);
inline constexpr std::string_view kPrivateRepoPrefix = "mrvn/";

struct QuantGroup {
  std::string group_key;
  std::string label;
  std::vector<std::string> files;  // relative to the snapshot directory
  std::uint64_t weight_bytes = 0;
  std::string revision;
  friend bool operator==(const QuantGroup&, const QuantGroup&) = default;
};

struct InventoryRoot {
  std::filesystem::path root;
  std::string disk;  // "primary" or "extra"
};

/// What one scan walks.
struct InventoryScanInput {
  std::vector<InventoryRoot> roots;
  std::optional<manifest::SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
};

/// Repository ids and the bytes of their trees, as `measure_tree_bytes`
/// gives them.
using MeasuredTrees = std::map<std::string, std::uint64_t>;

/// The primary root, then every other disk of the list, then the origin.
InventoryScanInput inventory_input_from_disks(const ResolvedCacheDisks& disks);

struct ModelInventorySnapshot {
  std::vector<json::Value> entries;
  std::string digest;
  bool truncated = false;
  /// What the full scan it comes from walked (roots and origin); empty
  /// before any scan.
  std::string scanned_input;
};

/// The last NFS origin listing, reused by scans while it is fresh; left
/// alone while its lock is poisoned.
class OriginListingCache {
 public:
  /// Ages listings on `clock`.
  explicit OriginListingCache(Required<rt::Clock> clock) : clock_(std::move(clock)) {}

  /// The listing of `label` when it is at most `max_age` old and either
  /// complete or at least `limit` long, cut to `limit` entries.
  std::optional<std::vector<OriginInventoryEntry>> lookup(const std::string& label, std::size_t limit,
                                                          rt::Duration max_age);
  /// `limit` is the listing's own limit.
  void store(const std::string& label, std::size_t limit, std::vector<OriginInventoryEntry> entries);
  void invalidate();

 private:
  struct Listing {
    std::string label;
    rt::TimePoint at;
    std::vector<OriginInventoryEntry> entries;
    std::size_t limit = 0;
  };
  Required<rt::Clock> clock_;
  rt::PoisonableMutex<std::optional<Listing>> listing_;
};

/// The models inventory of the process (one per worker, held by the
/// staging services): the snapshot every completed scan replaces, the NFS
/// origin listing the scans reuse, and the lock held for the whole of every
/// scan.
struct ModelInventoryStore {
  /// The origin listing ages on `clock`.
  explicit ModelInventoryStore(Required<rt::Clock> clock) : origin_listing(std::move(clock)) {}

  rt::PoisonableMutex<ModelInventorySnapshot> snapshot;
  OriginListingCache origin_listing;
  rt::AsyncMutex scan_lock;

  /// A copy of the snapshot; empty when its lock is poisoned.
  ModelInventorySnapshot read();
};

using ModelInventoryStorePtr = std::shared_ptr<ModelInventoryStore>;

bool is_private_repo_id(std::string_view repo_id);

/// Names of the entries of `dir` that are valid UTF-8, in listing order;
/// empty when it cannot be read.
std::vector<std::string> list_dir_entry_names(const std::filesystem::path& dir);
/// A GGUF weight file of a snapshot: its path relative to the snapshot
/// directory and its size.
struct GgufWeightFile {
  std::string relative;
  std::uint64_t bytes = 0;
};
/// The ".gguf" files of snapshot `revision` of the repository directory
/// `repo_dir` (itself no link), found recursively (links to directories
/// not entered), without projector files ("mmproj…"). The snapshot
/// directory and a file's links are followed only while they stay beneath
/// the repository (a hub snapshot's links to its blobs do): what leads out
/// of it, or is no regular file, is not listed.
std::vector<GgufWeightFile> list_gguf_weight_files(const std::filesystem::path& repo_dir, std::string_view revision);
/// Their relative paths.
std::vector<std::string> find_gguf_weight_files(const std::filesystem::path& repo_dir, std::string_view revision);
/// The private metadata as JSON; none when missing or invalid.
std::optional<json::Value> load_private_metadata_value(const std::filesystem::path& repo_dir,
                                                       std::string_view repo_id, std::string_view revision);

std::vector<QuantGroup> scan_snapshot_gguf_groups(const std::filesystem::path& repo_dir);
json::Value serialize_quant_groups_value(const std::vector<QuantGroup>& groups);
std::vector<std::string> collect_quant_group_keys(const std::vector<QuantGroup>& groups);

/// FNV-1a 64 of the sorted entry lines, as 16 lowercase hex digits.
std::string compute_inventory_digest(const std::vector<json::Value>& entries);

/// Blocking scan; gives the snapshot it built without publishing it. An
/// NFS origin's listing comes from `origin_listing` while fresh, else
/// through `nfs`.
ModelInventorySnapshot scan_model_inventory(const InventoryScanInput& input, OriginListingCache& origin_listing,
                                            NfsOriginAccess& nfs);
/// `current` with the entries of the primary root's repositories `repo_ids`
/// (the first root of `input`) built anew as a full scan builds them:
/// added, replaced or removed, every other entry kept. None when it could
/// differ from a full scan: `current` comes from no full scan of the same
/// roots and origin, was truncated, or the change of count would reach the
/// cap. Blocking.
/// A repository of `measured` counts the bytes given there (what
/// `measure_tree_bytes` of its directory gives, as its writer has just
/// measured it) instead of being walked once more.
std::optional<ModelInventorySnapshot> rescan_inventory_repos(const ModelInventorySnapshot& current,
                                                            const InventoryScanInput& input,
                                                            const std::vector<std::string>& repo_ids,
                                                            const MeasuredTrees& measured = {});
/// `rescan_inventory_repos` of the snapshot of `store`, or a full scan where
/// it gives none; published as the snapshot of `store`.
[[nodiscard]] boost::asio::awaitable<void> refresh_inventory_repos(InventoryScanInput input,
                                                                   ModelInventoryStorePtr store,
                                                                   NfsOriginAccessPtr nfs,
                                                                   std::vector<std::string> repo_ids,
                                                                   MeasuredTrees measured = {});
/// Scans and publishes the result as the snapshot of `store`.
[[nodiscard]] boost::asio::awaitable<void> collect_model_inventory(InventoryScanInput input,
                                                                   ModelInventoryStorePtr store,
                                                                   NfsOriginAccessPtr nfs);

}  // namespace mrvn::cache
