/*
 * Builds the JSON view of the cache disks and the shared origin, and decides whether the caches
 * are ready. Each probe checks existence with stat, readability by opening a directory listing,
 * and writability by creating and removing a probe file. Local disks add statvfs sizes, the usable
 * space after the floor and reservations, and the size of the models. The awaitable entry points
 * move their arguments into blocking work run through rt::offload. Readiness reuses an NFS
 * origin's probe from OriginProbeCache, which holds a single entry keyed by the origin label.
 */
#include "modules/cache/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "lib/text.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/purge.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/shared_origin.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

// Opening the directory for listing is the readability test; nothing is read from it.
bool can_list(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

json::Value gb_or_null(std::optional<double> gb) { return gb ? json::Value(*gb) : json::Value(nullptr); }

// Paths are raw bytes, so invalid UTF-8 is made valid before it goes into a reason text.
std::string display(const fs::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace

// The outer optional means hit or miss, and the inner one is the stored probe result, whose empty
// value means ready. A hit needs the same label and an age of at most kOriginProbeFreshness, so an
// entry exactly 10 seconds old is still used. A poisoned lock reads as a miss.
std::optional<std::optional<std::string>> OriginProbeCache::lookup(const std::string& label) {
  auto guard = entry_.lock();
  if (!guard) return std::nullopt;
  const auto& entry = **guard;
  if (entry && entry->label == label && clock_->now() - entry->at <= kOriginProbeFreshness) return entry->result;
  return std::nullopt;
}

void OriginProbeCache::store(const std::string& label, std::optional<std::string> result) {
  // There is only one entry, so storing another label replaces the previous one. A poisoned lock
  // drops the store.
  if (auto guard = entry_.lock()) **guard = Entry{label, clock_->now(), std::move(result)};
}

void OriginProbeCache::invalidate() {
  if (auto guard = entry_.lock()) (**guard).reset();
}

bool probe_dir_writable(const fs::path& dir) {
  // Whatever stands at the name (a planted link among others) is removed,
  // never opened: the probe truncates nothing and follows nothing.
  const fs::path probe = dir / kWriteProbeName;
  if (!create_fixed_name_file(probe)) return false;
  ::unlink(probe.c_str());
  return true;
}

DirAccess probe_dir_access(const fs::path& path) {
  DirAccess access;
  struct stat st {};
  // A path that cannot be stat'ed reports all three flags false. Otherwise readability and
  // writability are probed independently.
  if (::stat(path.c_str(), &st) != 0) return access;
  access.exists = true;
  access.readable = can_list(path);
  access.writable = probe_dir_writable(path);
  return access;
}

std::optional<std::pair<double, double>> query_disk_space_gb(const fs::path& path) {
  // An embedded NUL would truncate the path handed to statvfs.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  const std::uint64_t fragment = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // Total counts all blocks, and free counts only those available to unprivileged users, both in
  // fragment units: 1000 blocks of 4096 give 4096000 bytes.
  const auto total = static_cast<std::uint64_t>(vfs.f_blocks) * fragment;
  const auto free = static_cast<std::uint64_t>(vfs.f_bavail) * fragment;
  return std::pair{bytes_to_rounded_gb(total), bytes_to_rounded_gb(free)};
}

json::Value probe_local_disk_status(const ResolvedCacheDisk& disk, std::size_t id, bool measure_models,
                                    DiskReservations& reservations) {
  const fs::path path = disk.host_path;
  const DirAccess access = probe_dir_access(path);
  std::optional<std::pair<double, double>> space;
  std::optional<double> available;
  std::optional<double> used;
  bool critical = false;
  // A missing disk leaves every size null and critical false.
  if (access.exists) {
    space = query_disk_space_gb(path);
    // Available is free space less kDiskReserveFloor and the bytes reserved on this filesystem, so
    // it can read 0 while free_gb is positive.
    if (auto usable = query_usable_disk_bytes(reservations, path)) available = bytes_to_rounded_gb(*usable);
    if (measure_models) used = bytes_to_rounded_gb(measure_hub_bytes(join_hub_dir(path)));
    // Critical means free space is below the floor itself, regardless of reservations.
    critical = check_disk_reserve_exhausted(path);
  }
  json::Value out = json::Value::object();
  out["id"] = id;
  out["path"] = text::to_valid_utf8(disk.host_path);
  out["label"] = disk.label ? json::Value(text::to_valid_utf8(*disk.label)) : json::Value(nullptr);
  out["shared"] = false;
  out["read_only"] = disk.read_only;
  out["is_default_download"] = disk.is_default_download;
  out["enabled"] = true;
  out["budget_gb"] = gb_or_null(disk.budget_gb);
  out["exists"] = access.exists;
  out["readable"] = access.readable;
  out["writable"] = access.writable;
  out["total_gb"] = gb_or_null(space ? std::optional(space->first) : std::nullopt);
  out["free_gb"] = gb_or_null(space ? std::optional(space->second) : std::nullopt);
  out["available_gb"] = gb_or_null(available);
  out["used_by_models_gb"] = gb_or_null(used);
  out["critical"] = critical;
  return out;
}

json::Value probe_shared_origin_status_blocking(const manifest::SharedOrigin& origin, std::size_t id,
                                                NfsOriginAccess& nfs_access) {
  DirAccess access;
  std::optional<double> total;
  std::optional<double> free;
  const bool nfs = std::holds_alternative<manifest::SharedOrigin::Nfs>(origin.value);
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    struct stat st {};
    if (::stat(path->hostPath.c_str(), &st) == 0) {
      access.exists = true;
      access.readable = can_list(path->hostPath);
      access.writable = probe_dir_writable(path->hostPath);
      if (auto space = query_disk_space_gb(path->hostPath)) {
        total = space->first;
        free = space->second;
      }
    }
  } else if (auto session = nfs_access.open(std::get<manifest::SharedOrigin::Nfs>(origin.value))) {
    auto& s = **session;
    access.exists = true;
    access.readable = s.readdirplus_root().has_value();
    access.writable = s.upload_file(kWriteProbeName, "probe").has_value();
    if (access.writable) (void)s.remove(kWriteProbeName);
    if (auto stat = s.fsstat()) {
      total = bytes_to_rounded_gb(stat->total_bytes);
      free = bytes_to_rounded_gb(stat->available_bytes);
    }
    // Once opened, the session is closed whatever the probes returned.
    s.close();
  }
  json::Value out = json::Value::object();
  out["id"] = id;
  out["path"] = text::to_valid_utf8(format_origin_label(origin));
  out["label"] = kSharedOriginDiskLabel;
  out["shared"] = true;
  out["read_only"] = nfs;
  out["is_default_download"] = false;
  out["enabled"] = true;
  out["budget_gb"] = nullptr;
  out["exists"] = access.exists;
  out["readable"] = access.readable;
  out["writable"] = access.writable;
  out["total_gb"] = gb_or_null(total);
  out["free_gb"] = gb_or_null(free);
  // Reservations and model sizes are not tracked for the shared origin, so these stay null and
  // critical stays false.
  out["available_gb"] = nullptr;
  out["used_by_models_gb"] = nullptr;
  out["critical"] = false;
  return out;
}

boost::asio::awaitable<std::vector<json::Value>> probe_cache_disk_status(std::vector<ResolvedCacheDisk> disks,
                                                                         std::optional<manifest::SharedOrigin> origin,
                                                                         DiskReservationsPtr reservations,
                                                                         NfsOriginAccessPtr nfs) {
  std::vector<json::Value> out;
  // Disks are probed one after another, each awaited before the next, with the list index as id
  // and model sizes measured.
  for (std::size_t i = 0; i < disks.size(); ++i) {
    out.push_back(co_await rt::offload(
        [](ResolvedCacheDisk disk, std::size_t id, DiskReservationsPtr held) {
          return probe_local_disk_status(disk, id, true, *held);
        },
        disks[i], i, reservations));
  }
  // The shared origin takes the id after the last disk and is appended only when one is
  // configured.
  auto probing = probe_shared_origin_status(std::move(origin), disks.size(), std::move(nfs));
  if (auto shared = co_await std::move(probing)) {
    out.push_back(std::move(*shared));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<json::Value>> probe_shared_origin_status(
    std::optional<manifest::SharedOrigin> origin, std::size_t id, NfsOriginAccessPtr nfs) {
  if (!origin) co_return std::nullopt;
  co_return co_await rt::offload(
      [](manifest::SharedOrigin o, std::size_t position, NfsOriginAccessPtr access) {
        return probe_shared_origin_status_blocking(o, position, *access);
      },
      std::move(*origin), id, std::move(nfs));
}

json::Value cache_readiness_to_json(const CacheReadiness& r) {
  json::Value out = json::Value::object();
  out["local_ok"] = r.local_ok;
  out["local_reason"] = r.local_reason ? json::Value(*r.local_reason) : json::Value(nullptr);
  out["shared_required"] = r.shared_required;
  out["shared_ok"] = r.shared_ok;
  out["shared_reason"] = r.shared_reason ? json::Value(*r.shared_reason) : json::Value(nullptr);
  return out;
}

CacheReadiness evaluate_cache_readiness_blocking(const fs::path& primary_dir,
                                                 const std::optional<manifest::SharedOrigin>& origin,
                                                 OriginProbeCache& probes, NfsOriginAccess& nfs) {
  CacheReadiness r;
  const DirAccess access = probe_dir_access(primary_dir);
  // A missing or unwritable directory fails the local check. A writable but unlistable one still
  // passes, with a reason attached.
  if (!access.exists) {
    r.local_reason = "local cache dir missing: " + display(primary_dir);
  } else if (!access.writable) {
    r.local_reason = "local cache dir not writable: " + display(primary_dir);
  } else {
    r.local_ok = true;
    if (!access.readable) r.local_reason = "local cache dir not readable: " + display(primary_dir);
  }
  if (!origin) return r;

  r.shared_required = true;
  std::optional<std::string> result;
  // Path origins are probed on every call. Only NFS results are cached, failures included, keyed
  // by the origin's URL label.
  if (std::holds_alternative<manifest::SharedOrigin::Path>(origin->value)) {
    result = probe_nfs_origin(nfs, *origin);
  } else {
    const std::string label = format_origin_source_label(*origin);
    if (auto cached = probes.lookup(label)) {
      result = std::move(*cached);
    } else {
      result = probe_nfs_origin(nfs, *origin);
      probes.store(label, result);
    }
  }
  // The origin counts as ready exactly when the probe produced no reason text.
  r.shared_ok = !result.has_value();
  r.shared_reason = std::move(result);
  return r;
}

boost::asio::awaitable<CacheReadiness> evaluate_cache_readiness(fs::path primary_dir,
                                                                std::optional<manifest::SharedOrigin> origin,
                                                                OriginProbeCachePtr probes,
                                                                NfsOriginAccessPtr nfs) {
  // The arguments are moved into the offloaded call so the blocking work owns its own copies.
  co_return co_await rt::offload(
      [](fs::path dir, std::optional<manifest::SharedOrigin> o, OriginProbeCachePtr cache, NfsOriginAccessPtr access) {
        return evaluate_cache_readiness_blocking(dir, o, *cache, *access);
      },
      std::move(primary_dir), std::move(origin), std::move(probes), std::move(nfs));
}

}  // namespace mrvn::cache
