// Cache disk status and readiness: live probes of every cache disk and of
// the shared origin, rendered as the controller's JSON objects. Probe
// failures show up as false flags, null sizes and reason texts, never as
// errors.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "lib/required.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/manifest/manifest.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::cache {

inline constexpr std::string_view kSharedOriginDiskLabel = "models-shared";
/// How long a readiness probe of an NFS origin is reused.
inline constexpr rt::Duration kOriginProbeFreshness = std::chrono::seconds(10);

/// The last readiness probe of an NFS origin, reused for
/// `kOriginProbeFreshness`; left alone while its lock is poisoned.
class OriginProbeCache {
 public:
  /// Ages probes on `clock`.
  explicit OriginProbeCache(Required<rt::Clock> clock) : clock_(std::move(clock)) {}

  /// The result of the probe of `label` when it is fresh (none: ready).
  std::optional<std::optional<std::string>> lookup(const std::string& label);
  void store(const std::string& label, std::optional<std::string> result);
  void invalidate();

 private:
  struct Entry {
    std::string label;
    rt::TimePoint at;
    std::optional<std::string> result;
  };
  Required<rt::Clock> clock_;
  rt::PoisonableMutex<std::optional<Entry>> entry_;
};

using OriginProbeCachePtr = std::shared_ptr<OriginProbeCache>;

struct DirAccess {
  bool exists = false;
  bool readable = false;
  bool writable = false;
  friend bool operator==(const DirAccess&, const DirAccess&) = default;
};

/// Removes whatever stands at ".mrvn-write-probe" in `dir`, creates the
/// file exclusively without following a link (mode 0666 before the umask)
/// and deletes it again; true when it could be created.
bool probe_dir_writable(const std::filesystem::path& dir);
DirAccess probe_dir_access(const std::filesystem::path& path);
/// {total, free} GB of the path's own file system; none when the path
/// holds a NUL byte or statvfs fails.
std::optional<std::pair<double, double>> query_disk_space_gb(const std::filesystem::path& path);

/// The status object of one local disk (key order fixed); its available
/// space leaves out what `reservations` holds. Without `measure_models`,
/// `used_by_models_gb` is null. Blocking.
json::Value probe_local_disk_status(const ResolvedCacheDisk& disk, std::size_t id, bool measure_models,
                                    DiskReservations& reservations);
/// The status object of the shared origin at position `id` (an NFS origin
/// reached through `nfs_access`). Blocking.
json::Value probe_shared_origin_status_blocking(const manifest::SharedOrigin& origin, std::size_t id,
                                                NfsOriginAccess& nfs_access);

/// One object per disk in list order, then the shared origin's.
[[nodiscard]] boost::asio::awaitable<std::vector<json::Value>> probe_cache_disk_status(
    std::vector<ResolvedCacheDisk> disks, std::optional<manifest::SharedOrigin> origin,
    DiskReservationsPtr reservations, NfsOriginAccessPtr nfs);
/// None when no origin is configured.
[[nodiscard]] boost::asio::awaitable<std::optional<json::Value>> probe_shared_origin_status(
    std::optional<manifest::SharedOrigin> origin, std::size_t id, NfsOriginAccessPtr nfs);

struct CacheReadiness {
  bool local_ok = false;
  std::optional<std::string> local_reason;
  bool shared_required = false;
  bool shared_ok = true;
  std::optional<std::string> shared_reason;
  friend bool operator==(const CacheReadiness&, const CacheReadiness&) = default;
};

/// {local_ok, local_reason, shared_required, shared_ok, shared_reason}.
json::Value cache_readiness_to_json(const CacheReadiness& readiness);

/// Blocking form of `evaluate_cache_readiness`. An NFS origin's probe comes
/// from `probes` while fresh, else through `nfs`.
CacheReadiness evaluate_cache_readiness_blocking(const std::filesystem::path& primary_dir,
                                                 const std::optional<manifest::SharedOrigin>& origin,
                                                 OriginProbeCache& probes, NfsOriginAccess& nfs);
[[nodiscard]] boost::asio::awaitable<CacheReadiness> evaluate_cache_readiness(
    std::filesystem::path primary_dir, std::optional<manifest::SharedOrigin> origin, OriginProbeCachePtr probes,
    NfsOriginAccessPtr nfs);

}  // namespace mrvn::cache
