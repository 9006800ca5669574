/*
 * Implements the cache inspection commands. These refresh and return cache status and inventory,
 * describe one model snapshot's files, and probe the shared origin, optionally measuring its read
 * rate and looking up one repository. They also find model caches outside the configured ones and
 * list primary-cache repositories that have no valid ownership marker. Blocking file-system walks
 * run through rt::offload via plain namespace-scope wrappers, while NFS access is awaited
 * directly. Each command reads the cache disks from the manifest file again, so it acts on the
 * configuration as it is at call time.
 */
#include "modules/staging/inspect/inspect_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/session.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/cache/status.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/cache_utils.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/arrival/verify_weights.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/weights/manifest.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace nfs = cache::origin::nfs;
using module::ModuleError;
using module::ModuleResult;

namespace {

// The largest number of caches one scan reports; the candidate loop stops once this many have been
// found.
constexpr std::size_t kMaxForeignCaches = 32;
// Passed to home_cache_candidates as its limit on entries taken from "/home".
constexpr std::size_t kHomeEntries = 64;
// The most bytes a read-rate measurement reads from one blob, for either kind of origin (8 MiB).
constexpr std::uint64_t kMeasureBytes = 8388608;
// The size of each read() when measuring a mounted-path origin (1 MiB).
constexpr std::size_t kPathReadChunk = 1048576;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A saturating sum: when a + b would exceed the maximum the result is the maximum, so a huge total
// cannot wrap round to a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Rounds to two decimals, for example 123.456 becomes 123.46.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

// Falls back to the path as given when it cannot be resolved, for example when it is missing, so
// callers always get a path to compare.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// Returns none when the payload is not an object or the member is missing or not a string; no
// error is raised.
std::optional<std::string> text_member(const json::Value& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True only for an actual JSON boolean true; a string "true" or the number 1 counts as false.
bool bool_member(const json::Value& payload, const char* name) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(name);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// Case-insensitive equality of texts of equal length, so an upper-case hex revision in a request
// matches a lower-case one held on disk.
bool same_revision(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// The snapshot directory of a checked description request, or the text.
std::expected<std::pair<fs::path, fs::path>, std::string> locate_described_snapshot(const fs::path& primary_root,
                                                                                     const std::string& repo_id,
                                                                                     const std::string& revision) {
  // Both the hub and the repository are canonicalised, so links are resolved before the
  // containment check below.
  const fs::path hub = cache::join_hub_dir(primary_root);
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec) return std::unexpected("resolve primary model hub: " + ec.message());
  const fs::path canonical_repo = fs::canonical(hub / cache::format_repo_dir_name(repo_id), ec);
  if (ec) return std::unexpected("model " + repo_id + " is not present in the primary cache: " + ec.message());
  // A repository directory that resolves, through links, to the hub itself or to anywhere outside
  // it is refused.
  if (!paths::at_or_under(canonical_repo, canonical_hub) || canonical_repo == canonical_hub) {
    return std::unexpected(std::string("model repository resolves outside the primary cache"));
  }
  // Only the revision held by the main ref can be described; a request for any other revision is
  // refused even if that revision's snapshot directory exists.
  const auto held = cache::read_main_ref_revision(canonical_repo);
  if (!held) return std::unexpected("model " + repo_id + " has no complete exact revision");
  if (!same_revision(*held, revision)) {
    return std::unexpected("model " + repo_id + " holds revision " + *held + ", not " + revision);
  }
  // Built from the held text, which equals the requested revision up to case.
  const fs::path snapshot = canonical_repo / "snapshots" / *held;
  if (!fs::is_directory(snapshot, ec)) {
    return std::unexpected("model " + repo_id + " revision " + *held + " is incomplete");
  }
  return std::pair{canonical_repo, snapshot};
}

weights::WeightsResult<cache::WeightsManifest> build_manifest(fs::path repo_dir, fs::path snapshot,
                                                                std::string node_id) {
  return weights::build_weights_manifest(repo_dir, snapshot, node_id);
}

// ---- origin read rate ----

/// The largest non-empty regular blob of a mounted-path origin's hub.
std::optional<fs::path> largest_path_blob(const fs::path& host_path) {
  const fs::path hub = cache::join_hub_dir(host_path);
  std::vector<std::string> repos = cache::list_hub_repo_dir_names(hub);
  // Repositories are visited in name order, and only a strictly larger size replaces the current
  // best, so among blobs of equal size the first one visited is kept.
  std::sort(repos.begin(), repos.end());
  std::optional<fs::path> best;
  std::uint64_t best_size = 0;
  for (const auto& repo : repos) {
    const fs::path blobs = hub / repo / "blobs";
    for (const auto& name : cache::list_entry_names_lossy(blobs)) {
      const fs::path file = blobs / name;
      struct stat st{};
      // lstat rather than stat, so a link in blobs is skipped instead of followed; empty and
      // non-regular files are skipped as well.
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
      if (static_cast<std::uint64_t>(st.st_size) > best_size) {
        best = file;
        best_size = static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return best;
}

/// Bytes read from the start of `file` (at most 8 MiB) and the seconds it
/// took; none on an error or an empty read.
std::optional<double> measure_path_read(const fs::path& host_path) {
  const auto blob = largest_path_blob(host_path);
  if (!blob) return std::nullopt;
  // O_NOFOLLOW makes the open fail if the chosen path is a link at open time.
  const int fd = ::open(blob->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::vector<char> buffer(kPathReadChunk);
  std::uint64_t total = 0;
  const auto started = std::chrono::steady_clock::now();
  bool failed = false;
  // Reading stops at 8 MiB, at end of file, or at the first error other than EINTR; an EINTR is
  // simply retried.
  while (total < kMeasureBytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPathReadChunk, kMeasureBytes - total));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);
  if (failed || total == 0) return std::nullopt;
  // The rate is in megabytes (10^6 bytes) per second, and elapsed time is floored at a microsecond
  // so it can never be zero. Example: 8,388,608 bytes in 0.5 s give 16.78.
  return round2(static_cast<double>(total) / 1e6 / std::max(elapsed, 1e-6));
}

asio::awaitable<std::optional<double>> measure_nfs_read(nfs::NfsOriginConfig config, rt::ClockPtr clock) {
  auto opening = nfs::open_nfs_origin(config, std::move(clock));
  auto session = co_await std::move(opening);
  if (!session) co_return std::nullopt;
  std::optional<double> rate;
  std::optional<nfs::FileHandle> best;
  std::uint64_t best_size = 0;
  // If the origin's root has no "hub" entry nothing is measured, but the session is still closed
  // below.
  auto hub = co_await nfs::lookup_nfs_entry(*session, session->root_handle, "hub");
  if (hub && *hub) {
    auto repos = co_await nfs::list_nfs_dir(*session, **hub);
    if (repos) {
      std::vector<nfs::NfsDirEntry> ordered = std::move(*repos);
      std::sort(ordered.begin(), ordered.end(),
                [](const nfs::NfsDirEntry& a, const nfs::NfsDirEntry& b) { return a.name < b.name; });
      for (const auto& repo : ordered) {
        // Only directories with the "models--" repository prefix and a handle are searched, and
        // they are visited in name order.
        if (!repo.name.starts_with("models--") || repo.kind != nfs::FileType::Dir || !repo.handle) continue;
        auto blobs = co_await nfs::lookup_nfs_entry(*session, *repo.handle, "blobs");
        if (!blobs || !*blobs) continue;
        auto files = co_await nfs::list_nfs_dir(*session, **blobs);
        if (!files) continue;
        for (const auto& file : *files) {
          if (file.kind != nfs::FileType::Reg || file.size == 0 || !file.handle) continue;
          if (file.size > best_size) {
            best = *file.handle;
            best_size = file.size;
          }
        }
      }
    }
  }
  if (best) {
    const std::uint64_t length = std::min(best_size, kMeasureBytes);
    // Each read asks for at most the session's read_size, and at least one byte so that the loop
    // always asks for something.
    const std::uint64_t chunk = std::max<std::uint64_t>(session->read_size, 1);
    std::uint64_t total = 0;
    bool failed = false;
    const auto started = std::chrono::steady_clock::now();
    while (total < length) {
      const std::uint64_t want = std::min(chunk, length - total);
      auto reading = nfs::read_nfs_range(*session, *best, total, want);
      auto bytes = co_await std::move(reading);
      if (!bytes) {
        failed = true;
        break;
      }
      // An empty reply before the length is reached ends the loop, and what was read so far still
      // counts toward the rate.
      if (bytes->empty()) break;
      total += bytes->size();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The same megabytes-per-second formula as for a mounted path.
    if (!failed && total > 0) rate = round2(static_cast<double>(total) / 1e6 / std::max(elapsed, 1e-6));
  }
  // The session is closed on every path once it has opened, whether or not anything was measured.
  co_await nfs::close_nfs_origin(std::move(*session));
  co_return rate;
}

// The comparison is exact, unlike same_revision. Example: held "abc" with asked "def" gives
// present false and revision "abc"; with no asked revision, any held revision gives present true.
json::Value repo_presence(const std::optional<std::string>& held, const std::optional<std::string>& asked) {
  json::Value repo = json::Value::object();
  if (!held) {
    repo["present"] = false;
    repo["revision"] = nullptr;
    return repo;
  }
  repo["present"] = !asked || *asked == *held;
  repo["revision"] = *held;
  return repo;
}

std::optional<std::string> path_origin_revision(const fs::path& host_path, const std::string& repo_id) {
  const fs::path dir = cache::join_hub_repo_dir(host_path, repo_id);
  // A repository counts only once it has a resolved snapshot, and then the revision held by its
  // main ref is reported.
  if (!cache::has_resolved_snapshot(dir)) return std::nullopt;
  return cache::read_main_ref_revision(dir);
}

// ---- foreign caches ----

std::vector<std::string> configured_roots(const fs::path& manifest_path) {
  // Collects the primary disk, a path-kind shared origin, every disk and every read-only root,
  // each canonicalised where possible, so the scan can skip roots that are already configured.
  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(manifest_path);
  std::vector<std::string> roots;
  roots.push_back(canonical_or_same(disks.primary_disk.host_path).string());
  if (disks.shared_origin) {
    if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&disks.shared_origin->value)) {
      roots.push_back(canonical_or_same(path->hostPath).string());
    }
  }
  for (const auto& disk : disks.disks) roots.push_back(canonical_or_same(disk.host_path).string());
  for (const auto& root : disks.read_only_roots) roots.push_back(canonical_or_same(root).string());
  return roots;
}

}  // namespace

asio::awaitable<ModuleResult> refresh_cache_status(CacheStatusStorePtr snapshot, cache::CacheTablesPtr tables,
                                                   module::ModuleContextPtr ctx) {
  // Snapshots are invalidated before anything is probed or stored.
  invalidate_cache_snapshots(*tables);
  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  auto probing =
      cache::probe_cache_disk_status(disks.disks, disks.shared_origin, tables->reservations, tables->nfs_access->get());
  std::vector<json::Value> status = co_await std::move(probing);
  auto evaluating =
      cache::evaluate_cache_readiness(disks.primary_disk.host_path, disks.shared_origin, tables->origin_probes,
                                      tables->nfs_access->get());
  const cache::CacheReadiness readiness = co_await std::move(evaluating);
  // Status and readiness are stored together before the inventory refresh starts, so readers of
  // the store see the new probe results while the inventory is still being refreshed.
  snapshot->store(status, cache::cache_readiness_to_json(readiness));
  auto refreshing = refresh_model_inventory(cache::inventory_input_from_disks(disks), tables);
  co_await std::move(refreshing);
  json::Value reply = json::Value::array();
  for (auto& entry : status) reply.push_back(std::move(entry));
  // The reply holds only the per-disk status array; readiness goes only to the store.
  co_return reply;
}

ModuleResult pull_inventory(const json::Value& payload, const ReadContainersFn& read_containers,
                            CacheStatusStore& cache_status, cache::ModelInventoryStore& inventory) {
  std::vector<std::string> kinds;
  if (payload.is_object()) {
    const auto it = payload.find("kinds");
    if (it != payload.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (item.is_string()) kinds.push_back(item.get<std::string>());
      }
    }
  }
  // Non-string items are dropped without error; the request fails only when no kind remains or one
  // of them is unknown.
  if (kinds.empty()) return std::unexpected(ModuleError::bad_payload("kinds must be a non-empty array"));
  // Every kind is validated before any reply is built, so a single unknown kind fails the whole
  // request.
  for (const auto& kind : kinds) {
    if (kind != "models" && kind != "containers" && kind != "cache") {
      return std::unexpected(ModuleError::bad_payload("unknown inventory kind: " + kind));
    }
  }
  json::Value reply = json::Value::object();
  for (const auto& kind : kinds) {
    // A kind listed more than once is answered only once.
    if (reply.contains(kind)) continue;
    json::Value member = json::Value::object();
    if (kind == "models") {
      cache::ModelInventorySnapshot models = inventory.read();
      json::Value list = json::Value::array();
      for (auto& entry : models.entries) list.push_back(std::move(entry));
      member["models"] = std::move(list);
      member["digest"] = models.digest;
      member["truncated"] = models.truncated;
    } else if (kind == "containers") {
      // Without a reader the member holds an empty container list and the digest of an empty
      // listing.
      ContainerListing listing = read_containers ? read_containers() : ContainerListing{};
      json::Value list = json::Value::array();
      for (auto& [id, name] : listing.containers) {
        json::Value entry = json::Value::object();
        entry["dockerContainerId"] = id;
        entry["name"] = name;
        list.push_back(std::move(entry));
      }
      member["containers"] = std::move(list);
      member["digest"] = listing.digest;
    } else {
      std::vector<json::Value> status;
      json::Value ready;
      std::string digest;
      // Values are copied under the lock so the JSON is built without holding it; if the lock
      // yields nothing, the member gets empty status, default readiness and an empty digest.
      if (auto guard = cache_status.lock()) {
        status = (**guard).status;
        ready = (**guard).ready;
        digest = (**guard).digest;
      }
      // cacheCritical is true when critical_status_entries finds at least one entry.
      const bool critical = !critical_status_entries(status).empty();
      json::Value list = json::Value::array();
      for (auto& entry : status) list.push_back(std::move(entry));
      member["cacheStatus"] = std::move(list);
      member["cacheReady"] = std::move(ready);
      member["cacheCritical"] = critical;
      member["digest"] = digest;
    }
    reply[kind] = std::move(member);
  }
  return reply;
}

asio::awaitable<ModuleResult> describe_model_files(model_target::ModelTargetLockRegistryPtr locks,
                                                   json::Value payload, module::ModuleContextPtr ctx) {
  auto decoded = json::decode<DescribeModelFilesPayload>(payload);
  if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  const std::string repo_id = decoded->hfRepo;
  const std::string revision = decoded->revision;
  if (!cache::is_complete_safe_repo_id(repo_id)) {
    co_return std::unexpected(ModuleError::bad_payload("hfRepo must be a complete safe repository id"));
  }
  if (!cache::is_snapshot_revision(revision)) {
    co_return std::unexpected(
        ModuleError::bad_payload("revision must be an exact 40- or 64-character hexadecimal id"));
  }
  // Without a lock registry the command fails rather than read the snapshot unlocked.
  if (!locks) co_return std::unexpected(ModuleError::failed(std::string(model_target::kTargetLockRegistryUnavailable)));
  model_target::ModelTarget target;
  target.repo_id = repo_id;
  target.store = model_target::ModelTargetStore::Primary;
  // The lock covers this repository in the primary store, and hold keeps it until the coroutine
  // ends, across both locating the snapshot and building the manifest.
  auto mutex = locks->get_model_target_lock(target);
  if (!mutex) co_return std::unexpected(ModuleError::failed(mutex.error()));
  auto locking = model_target::lock_model_target(*mutex);
  model_target::ModelTargetHold hold = co_await std::move(locking);

  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  const fs::path primary(disks.primary_disk.host_path);
  auto located = locate_described_snapshot(primary, repo_id, revision);
  if (!located) co_return std::unexpected(ModuleError::failed(std::move(located.error())));
  auto [repo_dir, snapshot] = std::move(*located);
  auto building = rt::offload(build_manifest, repo_dir, snapshot, ctx->node_id);
  auto built = co_await std::move(building);
  if (!built) {
    // A TaskFailed error gets its own prefix, while other errors keep their own text; the failure
    // kind comes from arrival::weights_failure_kind in both cases.
    const auto kind = arrival::weights_failure_kind(built.error());
    std::string text = built.error().kind() == weights::WeightsError::Kind::TaskFailed
                           ? "model description task failed: " + built.error().detail()
                           : built.error().to_string();
    co_return std::unexpected(module::failure_with_kind(std::move(text), kind));
  }
  co_return cache::serialize_weights_manifest_value(*built);
}

asio::awaitable<ModuleResult> probe_origin(json::Value payload, module::ModuleContextPtr ctx,
                                           cache::NfsOriginAccessPtr nfs) {
  // measure, hfRepo and revision are all optional, and a missing or mistyped member just turns
  // that part off.
  const bool measure = bool_member(payload, "measure");
  const std::optional<std::string> repo_id = text_member(payload, "hfRepo");
  const std::optional<std::string> revision = text_member(payload, "revision");
  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  json::Value reply = json::Value::object();
  // With no shared origin the reply holds only configured false and no other members.
  if (!disks.shared_origin) {
    reply["configured"] = false;
    co_return reply;
  }
  const manifest::SharedOrigin origin = *disks.shared_origin;
  auto probing = rt::offload(
      [](cache::NfsOriginAccessPtr access, manifest::SharedOrigin o) { return cache::probe_nfs_origin(*access, o); },
      std::move(nfs), origin);
  // problem holds the probe's failure text; none means the probe found nothing wrong.
  const std::optional<std::string> problem = co_await std::move(probing);
  const bool ok = !problem;
  std::optional<double> rate;
  json::Value repo;
  const auto* path_origin = std::get_if<manifest::SharedOrigin::Path>(&origin.value);
  const auto* nfs_origin = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value);
  // Measuring and the repository lookup both run only when the probe succeeded.
  if (ok && measure) {
    if (path_origin) {
      auto measuring = rt::offload(measure_path_read, fs::path(path_origin->hostPath));
      rate = co_await std::move(measuring);
    } else if (nfs_origin) {
      auto measuring = measure_nfs_read(*nfs_origin, ctx->clock);
      rate = co_await std::move(measuring);
    }
  }
  if (ok && repo_id) {
    if (path_origin) {
      auto looking = rt::offload(path_origin_revision, fs::path(path_origin->hostPath), *repo_id);
      const std::optional<std::string> held = co_await std::move(looking);
      repo = repo_presence(held, revision);
    } else if (nfs_origin) {
      auto listing = nfs::list_nfs_origin_snapshots(*nfs_origin, ctx->clock, *repo_id);
      auto found = co_await std::move(listing);
      // On a listing error repo stays default, the same as when no repository is asked.
      if (found) {
        std::optional<std::string> held;
        if (*found) held = (*found)->revision;
        repo = repo_presence(held, revision);
      }
    }
  }
  reply["configured"] = true;
  reply["ok"] = ok;
  // detail and readMbps are default JSON values when absent, so the members are always present in
  // the reply.
  reply["detail"] = problem ? json::Value(*problem) : json::Value();
  reply["origin"] = cache::format_origin_label(origin);
  reply["readMbps"] = rate ? json::Value(*rate) : json::Value();
  reply["repo"] = std::move(repo);
  co_return reply;
}

std::vector<CacheCandidate> foreign_cache_candidates() {
  // The two fixed places are resolved before use, home entries are taken as written, and HF_HOME
  // and HF_HUB_CACHE are appended in that order when they are set and non-empty.
  std::vector<CacheCandidate> candidates = {CacheCandidate{"/root/.cache/huggingface"},
                                            CacheCandidate{"/var/lib/gpu-morvane/hf-cache"}};
  for (auto& home : home_cache_candidates("/home", kHomeEntries)) {
    candidates.push_back(CacheCandidate{std::move(home), CacheCandidate::Links::Refused});
  }
  for (const char* name : {"HF_HOME", "HF_HUB_CACHE"}) {
    if (auto value = env::read_env_nonempty(name)) candidates.push_back(CacheCandidate{*value});
  }
  return candidates;
}

namespace {

UniqueFd open_dir_beneath(int dir_fd, const std::string& relative) {
  // Returns an empty descriptor on any failure; O_NONBLOCK keeps the open from blocking on a
  // special file.
  auto fd = files::open_beneath(dir_fd, relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK, files::FollowLinks::No);
  return fd ? std::move(*fd) : UniqueFd();
}

// Whether the worker could take the directory open as `fd` for a cache of
// its own without a word from anyone else: on a writable file system,
// owned by the worker, and writable by nobody else. Nothing is made in it
// to find out.
bool could_adopt(int fd) {
  struct statvfs vfs {};
  struct stat st {};
  // A read-only file system, or a failed statvfs or stat, makes the directory not adoptable.
  if (::fstatvfs(fd, &vfs) != 0 || (vfs.f_flag & ST_RDONLY) != 0 || ::fstat(fd, &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

json::Value scan_foreign_model_caches(const fs::path& manifest_path, const std::vector<CacheCandidate>& candidates,
                                      const HostPathAllowedFn& allowed) {
  const std::vector<std::string> configured = configured_roots(manifest_path);
  // With no filter every path is permitted.
  const auto permitted = [&](const fs::path& path) { return !allowed || allowed(path); };
  std::vector<std::string> reported;
  json::Value caches = json::Value::array();
  for (const auto& candidate : candidates) {
    if (reported.size() >= kMaxForeignCaches) break;
    // A user's own place is taken as written; root's and the operator's are
    // resolved first. Either is then opened from "/" without following a
    // link, and everything in it is read beneath it the same way: a link
    // in a user's cache counts nothing, wherever it leads.
    const fs::path place = candidate.links == CacheCandidate::Links::Resolved ? canonical_or_same(candidate.path)
                                                                              : candidate.path.lexically_normal();
    // The place is checked before it is opened, so a refused place is never touched.
    if (!permitted(place)) continue;
    auto place_fd = files::open_from_root(place, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!place_fd) continue;
    fs::path root;
    UniqueFd root_fd;
    // Two layouts are accepted: a place holding a hub with models is itself the root, and a place
    // that is itself such a hub has its parent as the root. Example: the place "/srv/c/hub" gives
    // the root "/srv/c".
    if (UniqueFd hub = open_dir_beneath(place_fd->get(), "hub"); hub && hub_holds_models_at(hub.get())) {
      root = place;
      root_fd = std::move(*place_fd);
    } else if (hub_holds_models_at(place_fd->get()) && place.has_relative_path()) {
      root = place.parent_path();
      auto parent = files::open_from_root(root, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
      if (!parent) continue;
      root_fd = std::move(*parent);
    } else {
      continue;
    }
    // The root is checked again because in the second layout it differs from the place that was
    // checked.
    if (!permitted(root)) continue;
    const std::string text = root.string();
    // Roots already reported in this scan and configured roots are skipped, compared as text.
    if (text_list_contains(reported, text) || text_list_contains(configured, text)) continue;
    const UniqueFd hub = open_dir_beneath(root_fd.get(), "hub");
    if (!hub) continue;
    std::uint64_t repos = 0;
    if (auto names = files::list_directory_names(hub.get())) {
      for (const auto& name : *names) {
        const UniqueFd repo = open_dir_beneath(hub.get(), name);
        // Only repositories with a resolved snapshot are counted, and a root with none is not
        // reported.
        if (repo && cache::has_resolved_snapshot_at(repo.get())) ++repos;
      }
    }
    if (repos == 0) continue;
    reported.push_back(text);
    struct stat st {};
    json::Value entry = json::Value::object();
    entry["path"] = text;
    entry["repoCount"] = repos;
    entry["totalGb"] = cache::bytes_to_rounded_gb(cache::measure_tree_bytes_at(hub.get()));
    // Reports could_adopt, which is stricter than being writable by the worker.
    entry["writable"] = could_adopt(root_fd.get());
    // 0 is reported when fstat fails.
    entry["ownerUid"] = ::fstat(root_fd.get(), &st) == 0 ? st.st_uid : 0;
    caches.push_back(std::move(entry));
  }
  json::Value reply = json::Value::object();
  reply["caches"] = std::move(caches);
  return reply;
}

json::Value list_unowned_models(const fs::path& manifest_path) {
  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(manifest_path);
  const fs::path hub = cache::join_hub_dir(canonical_or_same(disks.primary_disk.host_path));
  std::vector<std::string> names = cache::list_dir_entry_names(hub);
  std::sort(names.begin(), names.end());
  json::Value models = json::Value::array();
  std::uint64_t total = 0;
  for (const auto& name : names) {
    // The cache's own staging directories are no repositories.
    if (cache::is_repo_staging_dir_name(name)) continue;
    // Entries that are not directories, or whose names do not parse as repository directory names,
    // are skipped.
    const fs::path dir = hub / name;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    const auto repo_id = cache::parse_repo_dir_name(name);
    if (!repo_id) continue;
    // A repository is listed when it has no ownership marker, or when it has one but fails the
    // private identity check; reason records which case applied.
    const bool identity_invalid = private_identity_invalid(dir, *repo_id);
    if (cache::has_ownership_marker(dir) && !identity_invalid) continue;
    const std::uint64_t size = cache::measure_tree_bytes(dir);
    // Sizes are summed with saturation and rounded to GB only once for the total, so per-entry
    // rounding does not add up.
    total = sat_add(total, size);
    const auto revision = cache::read_main_ref_revision(dir);
    json::Value entry = json::Value::object();
    entry["hfRepo"] = *repo_id;
    entry["revision"] = revision ? json::Value(*revision) : json::Value();
    entry["path"] = dir.string();
    entry["sizeGb"] = cache::bytes_to_rounded_gb(size);
    entry["lastModifiedAt"] = modified_at_ms(dir);
    entry["reason"] = identity_invalid ? "private_identity_invalid" : "unowned";
    models.push_back(std::move(entry));
  }
  json::Value reply = json::Value::object();
  reply["models"] = std::move(models);
  reply["totalGb"] = cache::bytes_to_rounded_gb(total);
  return reply;
}

namespace {

json::Value scan_with_candidates(fs::path manifest_path, HostPathAllowedFn allowed) {
  return scan_foreign_model_caches(manifest_path, foreign_cache_candidates(), allowed);
}

json::Value list_unowned_at(fs::path manifest_path) { return list_unowned_models(manifest_path); }

}  // namespace

asio::awaitable<ModuleResult> scan_model_caches(HostPathAllowedFn allowed, module::ModuleContextPtr ctx) {
  // The candidate list is built inside the offloaded call, so the environment and "/home" are read
  // at call time on the blocking pool.
  auto scanning = rt::offload(scan_with_candidates, ctx->manifest_path, std::move(allowed));
  co_return co_await std::move(scanning);
}

asio::awaitable<ModuleResult> list_unowned_models(module::ModuleContextPtr ctx) {
  // The directory walk and size measurement run on the blocking pool.
  auto listing = rt::offload(list_unowned_at, ctx->manifest_path);
  co_return co_await std::move(listing);
}

}  // namespace mrvn::staging
