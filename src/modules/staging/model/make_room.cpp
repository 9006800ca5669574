/*
 * Frees primary cache space ahead of an incoming model. It reads the disk's eviction settings from
 * the manifest, then scans the hub on the blocking pool to sum used bytes, query free space and
 * list evictable models oldest first. The deficit is the larger shortfall against the size budget
 * and against the free-space floor. When it is positive, the candidates go to the controller, and
 * only the models it allows are removed, each under a tried target lock, until the deficit is
 * covered.
 */
#include "modules/staging/model/make_room.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/log.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/staging/cache_utils.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::cache::eviction";
constexpr double kBytesPerGb = 1073741824.0;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating add and subtract keep byte sums from wrapping: sat_add(kMax, 1) is kMax and
// sat_sub(3, 5) is 0.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
double to_gb(std::uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerGb; }

struct Survey {
  std::vector<ScannedModelDir> candidates;  // evictable, oldest first
  std::uint64_t used = 0;
  std::optional<std::uint64_t> available;
};

// The arguments are taken by value so the offloaded call owns them. `used` sums every scanned
// entry, markers included. Candidates keep only directories that carry an ownership marker (or any
// directory, when unmanaged models are allowed) and that no census entry uses.
Survey survey(fs::path root, bool allow_unmanaged, std::vector<std::string> census) {
  Survey s;
  std::vector<ScannedModelDir> scanned = scan_hub_model_dirs(cache::join_hub_dir(root));
  for (const auto& dir : scanned) s.used = sat_add(s.used, dir.size_bytes);
  s.available = cache::query_available_disk_bytes(root);
  for (auto& dir : scanned) {
    // Only repository directories are models: the ownership markers beside
    // them share the "models--" prefix.
    std::error_code ec;
    if (!fs::is_directory(dir.path, ec)) continue;
    if ((allow_unmanaged || cache::has_ownership_marker(dir.path)) && !model_in_use(dir.name, census)) {
      s.candidates.push_back(std::move(dir));
    }
  }
  sort_scanned_by_age(s.candidates);
  return s;
}

/// Removes one allowed model; false (logged) when it could not be removed.
bool evict_one(ScannedModelDir dir) {
  std::uint64_t measured = 0;
  auto removed = cache::remove_cached_repo_dir(dir.path, measured);
  if (!removed) {
    log::warn(kTarget, "failed to evict", {{"model", dir.name}, {"error", removed.error()}});
    return false;
  }
  cache::remove_ownership_marker(dir.path);
  weights::remove_weights_verification_marker(dir.path);
  return true;
}

}  // namespace

// Example: 1.5 gives floor(1610612736.0) = 1610612736 bytes. NaN and negative values fail `bytes >
// 0` and give 0, and anything from 2^64 up saturates.
std::uint64_t gb_to_bytes(double gb) {
  const double bytes = std::floor(gb * kBytesPerGb);
  if (!(bytes > 0)) return 0;
  if (bytes >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(bytes);
}

asio::awaitable<MakeRoomOutcome> make_room_for_model(MakeRoomRequest r) {
  MakeRoomOutcome out;
  fs::path manifest_path = r.ctx->manifest_path;
  const cache::ResolvedCacheDisks disks = co_await rt::offload(&cache_disks_from_manifest_file, std::move(manifest_path));
  const bool budget_counts = r.budget_gb && *r.budget_gb > 0;
  const auto& floor_gb = disks.eviction.freeSpaceFloorGb;
  const bool floor_counts = floor_gb && *floor_gb > 0;
  // With neither limit active, nothing is scanned and the outcome carries a zero deficit.
  if (!budget_counts && !floor_counts) co_return out;

  Survey s = co_await rt::offload(survey, r.root, disks.eviction.allowUnmanaged, r.census);
  const std::uint64_t budget_bytes = budget_counts ? gb_to_bytes(*r.budget_gb) : kMax;
  std::uint64_t deficit = 0;
  // Example: 90 GiB used plus 20 GiB incoming, against a 100 GiB budget, leaves a 10 GiB deficit.
  // With a 5 GiB floor and 12 GiB available, the floor asks for 20 + 5 - 12 = 13 GiB, so the
  // deficit becomes 13 GiB.
  if (budget_counts) deficit = sat_sub(sat_add(s.used, r.incoming), budget_bytes);
  if (floor_counts && s.available) {
    deficit = std::max(deficit, sat_sub(sat_add(r.incoming, gb_to_bytes(*floor_gb)), *s.available));
  }
  out.deficit = deficit;
  if (deficit == 0) co_return out;

  std::vector<cache::EvictionAllowedModel> allowed;
  // Without a waiter, nothing is allowed, so no model is removed and the warning below is logged.
  if (r.advice) {
    out.asked = true;
    allowed = co_await cache::request_eviction_advice(*r.advice, r.ctx, r.root.string(),
                                                      eviction_candidates(s.candidates), to_gb(deficit),
                                                      r.advice_limit);
  }

  std::uint64_t used = s.used;
  for (const auto& entry : allowed) {
    // The loop stops once the budget holds and the freed bytes reach the deficit. With no budget,
    // budget_bytes is kMax, which any saturated sum satisfies, so only the freed bytes decide.
    if (budget_bytes >= sat_add(r.incoming, used) && out.freed >= deficit) break;
    const auto match = find_allowed_candidate(s.candidates, entry);
    if (match == s.candidates.end()) continue;
    const ScannedModelDir dir = std::move(*match);
    // The candidate leaves the list before its lock is tried, so a skipped model cannot be matched
    // again by a later allowed entry.
    s.candidates.erase(match);
    // A model that another writer (a stage, an import, this stage itself)
    // holds stays: its lock is tried, never awaited.
    std::optional<model_target::ModelTargetHold> hold;
    if (r.target_locks) {
      hold = try_hold_primary_target(r.target_locks, entry.hfRepo);
      if (!hold) {
        log::info(kTarget, "skipped eviction of a model another writer holds", {{"model", dir.name}});
        continue;
      }
    }
    const bool removed = co_await rt::offload(evict_one, dir);
    if (!removed) continue;
    // `used` shrinks only after a successful removal, and it feeds the budget test at the top of
    // the loop.
    used = sat_sub(used, dir.size_bytes);
    out.freed = sat_add(out.freed, dir.size_bytes);
    out.evicted.push_back(dir.name);
    log::info(kTarget, "evicted to reclaim cache space", {{"model", dir.name}, {"size_gb", to_gb(dir.size_bytes)}});
  }
  // One models event covers the whole batch, and it is sent only when something was removed.
  if (!out.evicted.empty() && r.cache) co_await emit_models_event("evicted", r.ctx, r.cache);
  if (out.freed < deficit) {
    log::warn(kTarget, "cache still over its limit after eviction — no more evictable models, proceeding anyway",
              {{"deficit_gb", to_gb(deficit)}, {"freed_gb", to_gb(out.freed)}});
  }
  co_return out;
}

}  // namespace mrvn::staging
