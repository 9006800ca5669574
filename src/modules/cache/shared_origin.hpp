// The shared model origin as the cache sees it: its labels, the probe and
// the listing of a mounted-path origin, and the slot through which an NFS
// origin is reached (one per process, held by the cache tables). The
// composition root puts the NFS client in it; until then every NFS step
// fails with kNfsUnsupported (an NFS origin never reads as usable). All
// calls are blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "modules/manifest/manifest.hpp"

namespace mrvn::cache {

inline constexpr std::string_view kNfsUnsupported = "NFS origin support is not available in this build";

/// One repository of the origin's hub.
struct OriginInventoryEntry {
  std::string repo_id;
  std::optional<std::string> revision;
  std::optional<json::Value> private_metadata;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const OriginInventoryEntry&, const OriginInventoryEntry&) = default;
};

/// Sizes reported by the origin's file system.
struct OriginFsStat {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

/// One open session with an NFS origin, rooted at its export and subpath.
class NfsOriginSession {
 public:
  virtual ~NfsOriginSession() = default;
  /// Reads the root directory once.
  [[nodiscard]] virtual std::expected<void, std::string> readdirplus_root() = 0;
  /// Creates (or truncates) `name` in the root with `bytes`.
  [[nodiscard]] virtual std::expected<void, std::string> upload_file(std::string_view name,
                                                                     std::string_view bytes) = 0;
  /// Removes `name` from the root.
  [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view name) = 0;
  [[nodiscard]] virtual std::expected<OriginFsStat, std::string> fsstat() = 0;
  /// Ends the session; further calls fail.
  virtual void close() = 0;
};

/// What the NFS client provides to the cache.
class NfsOriginAccess {
 public:
  virtual ~NfsOriginAccess() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<NfsOriginSession>, std::string> open(
      const manifest::SharedOrigin::Nfs& origin) = 0;
  /// Lists the origin's repositories in name order, at most `limit`.
  [[nodiscard]] virtual std::expected<std::vector<OriginInventoryEntry>, std::string> collect_inventory(
      const manifest::SharedOrigin::Nfs& origin, std::size_t limit) = 0;
};

using NfsOriginAccessPtr = std::shared_ptr<NfsOriginAccess>;

/// Which NFS access the caches use.
class NfsOriginAccessSlot {
 public:
  /// Installs `access` (null restores the unsupported one).
  void set(NfsOriginAccessPtr access);
  /// The installed access; never null.
  NfsOriginAccessPtr get();

 private:
  std::mutex mutex_;
  NfsOriginAccessPtr access_;
};

using NfsOriginAccessSlotPtr = std::shared_ptr<NfsOriginAccessSlot>;

/// The host path of a mounted-path origin; "nfs://{host}/{export}/{subpath}"
/// (or without the subpath) for an NFS origin, export and subpath without
/// leading or trailing "/".
std::string format_origin_label(const manifest::SharedOrigin& origin);
/// The key of the origin caches: the host path, or the NFS origin's URL.
std::string format_origin_source_label(const manifest::SharedOrigin& origin);

/// None when the origin can be used: a mounted path exists and can be
/// listed; an NFS origin opens through `nfs`, its root reads once and it
/// closes (a root that fails to read drops the session without UMNT).
std::optional<std::string> probe_nfs_origin(NfsOriginAccess& nfs, const manifest::SharedOrigin& origin);

/// The repositories with a resolved snapshot under `host_path`/hub, in byte
/// order of their directory names, at most `limit`; private repositories
/// only with a revision and valid metadata. Never fails: unreadable entries
/// are left out (a missing hub gives an empty list).
std::vector<OriginInventoryEntry> list_path_origin_inventory(const std::filesystem::path& host_path, std::size_t limit);

/// The origin's repositories, at most `limit`: `list_path_origin_inventory`
/// for a mounted path (never an error), the listing of `nfs` otherwise.
[[nodiscard]] std::expected<std::vector<OriginInventoryEntry>, std::string> collect_shared_origin_inventory(
    NfsOriginAccess& nfs, const manifest::SharedOrigin& origin, std::size_t limit);

}  // namespace mrvn::cache
