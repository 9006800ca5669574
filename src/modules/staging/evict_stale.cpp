/*
 * Handles the request to remove cached models and engine images that have gone unused for a given
 * number of days. evict_stale reads the two day counts from the payload, and a count of zero skips
 * that sweep. The model sweep takes a workload census, surveys the hub directory through
 * rt::offload and asks the eviction advisor which candidates may go. It then deletes them one by
 * one under a target lock that is only tried, never awaited. The image sweep removes unused Docker
 * images whose use marker, or else creation time, is no newer than the cutoff, and both sweeps add
 * to shared counters that drive the status refresh and the reply.
 */
#include "modules/staging/evict_stale.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "lib/log.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/registry/images_event.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/cache_utils.hpp"
#include "modules/staging/image_use.hpp"
#include "modules/staging/inventory.hpp"
#include "config/engine_runtime_kind.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

namespace {

constexpr std::string_view kEvictionTarget = "gpu_morvane_worker::cache::eviction";
constexpr std::string_view kDockerTarget = "gpu_morvane_worker::docker";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kUntagged = "<none>:<none>";

// Saturating add: kMax - 1 plus 5 gives kMax instead of wrapping.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A payload that is not an object, a missing member or a value that does not read as u32 all give
// 0, which turns that sweep off.
std::uint32_t day_member(const json::Value& payload, const char* name) {
  if (!payload.is_object()) return 0;
  const auto it = payload.find(name);
  if (it == payload.end()) return 0;
  return json::as_u32(*it).value_or(0);
}

std::int64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch is clamped to 0.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Shared by both sweeps. `removed` counts deletions, and `freed` saturates instead of wrapping.
struct Counters {
  std::uint64_t removed = 0;
  std::uint64_t freed = 0;
};

struct StaleSurvey {
  std::vector<ScannedModelDir> candidates;  // oldest first
};

StaleSurvey survey_stale(fs::path hub, bool allow_unmanaged, std::vector<std::string> census, std::int64_t cutoff) {
  std::vector<ScannedModelDir> scanned = scan_hub_model_dirs(hub);
  StaleSurvey s;
  // next_stale_candidate gives the next qualifying index at or after its start, and scanned.size()
  // ends the loop; each search resumes from i + 1.
  for (std::size_t i = next_stale_candidate(scanned, 0, allow_unmanaged, census, cutoff); i < scanned.size();
       i = next_stale_candidate(scanned, i + 1, allow_unmanaged, census, cutoff)) {
    // The ownership markers beside the repositories share their prefix.
    std::error_code ec;
    // An error from the directory check also drops the entry.
    if (!fs::is_directory(scanned[i].path, ec)) continue;
    s.candidates.push_back(scanned[i]);
  }
  sort_scanned_by_age(s.candidates);
  return s;
}

// The freed count from the removal is not used; the caller adds the size measured during the scan
// instead.
std::expected<void, std::string> remove_stale_model(fs::path dir) {
  std::uint64_t freed = 0;
  auto removed = cache::remove_cached_repo_dir(dir, freed);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

asio::awaitable<void> evict_stale_models(const CacheChangeServices& services, const std::vector<std::string>& census,
                                         std::uint32_t days, module::ModuleContextPtr ctx, Counters& counters) {
  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  const std::int64_t cutoff = stale_cutoff(now_secs(), days);
  const fs::path root(disks.primary_disk.host_path);
  // Runs the filesystem scan through rt::offload; the census and the other inputs are passed by
  // value.
  auto surveying = rt::offload(survey_stale, cache::join_hub_dir(root), disks.eviction.allowUnmanaged, census, cutoff);
  StaleSurvey s = co_await std::move(surveying);
  // With nothing stale, no advice is requested and no event is emitted.
  if (s.candidates.empty()) co_return;

  std::vector<cache::EvictionAllowedModel> allowed;
  // Without an advisor `allowed` stays empty, so no model is evicted.
  if (services.eviction_advice) {
    std::uint64_t total = 0;
    for (const auto& dir : s.candidates) total = sat_add(total, dir.size_bytes);
    // Converts the total to GiB, floored at the smallest positive double so the request never asks
    // for zero; 3 GiB of candidates gives 3.0.
    const double needed = std::max(static_cast<double>(total) / 1073741824.0, std::numeric_limits<double>::min());
    auto asking = cache::request_eviction_advice(*services.eviction_advice, ctx, root.string(),
                                                 eviction_candidates(s.candidates), needed, services.advice_limit);
    allowed = co_await std::move(asking);
  }

  std::uint64_t evicted = 0;
  for (const auto& entry : allowed) {
    // Matches against the remaining candidates only. Because the match is erased, a repeated
    // advice entry cannot remove the same directory twice.
    const auto match = find_allowed_candidate(s.candidates, entry);
    if (match == s.candidates.end()) continue;
    // Moved out before the erase invalidates `match`.
    const ScannedModelDir dir = std::move(*match);
    s.candidates.erase(match);
    // A stage or import writing this model keeps it: the lock is tried,
    // never awaited.
    std::optional<model_target::ModelTargetHold> hold = try_hold_primary_target(services.target_locks, entry.hfRepo);
    if (!hold) {
      log::info(kEvictionTarget, "skipped eviction of a model another writer holds", {{"model", dir.name}});
      continue;
    }
    // Runs the deletion off the event loop while `hold` keeps the target locked until the end of
    // this iteration.
    auto removing = rt::offload(remove_stale_model, dir.path);
    auto removed = co_await std::move(removing);
    if (!removed) {
      log::warn(kEvictionTarget, "failed to evict", {{"model", dir.name}, {"error", removed.error()}});
      continue;
    }
    ++evicted;
    ++counters.removed;
    counters.freed = sat_add(counters.freed, dir.size_bytes);
    log::info(kEvictionTarget, "evicted an unused model", {{"model", dir.name}, {"days", days}});
  }
  // Emits one models event for the whole batch, and only when something was deleted.
  if (evicted > 0) {
    auto emitting = emit_models_event("evicted", ctx, services.cache);
    co_await std::move(emitting);
  }
}

// A container uses the image when its image id or its image reference equals the image id, or when
// its reference is one of the image's tags.
bool image_in_use(const docker::ImageSummary& image, const std::vector<docker::ContainerSummary>& containers) {
  return std::any_of(containers.begin(), containers.end(), [&](const docker::ContainerSummary& c) {
    if (c.image_id == image.id || c.image == image.id) return true;
    return std::find(image.repo_tags.begin(), image.repo_tags.end(), c.image) != image.repo_tags.end();
  });
}

// The last use is the marker file's modification time in whole seconds; a missing or unreadable
// marker gives none.
std::optional<std::int64_t> marker_secs(fs::path marker) {
  struct stat st{};
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

/// The bytes that really left the disk: the image's size when the daemon
/// reports the image itself deleted, nothing when it only dropped a tag.
std::uint64_t freed_by_removal(const docker::ImageSummary& image, const std::vector<docker::ImageDeleted>& report) {
  // Only a deletion entry that names this image's id counts. A report that only untags frees
  // nothing, and a non-positive size counts as 0.
  const bool gone = std::any_of(report.begin(), report.end(),
                                [&](const docker::ImageDeleted& item) { return item.deleted == image.id; });
  return gone && image.size > 0 ? static_cast<std::uint64_t>(image.size) : 0;
}

asio::awaitable<std::expected<void, ModuleError>> sweep_stale_engine_images(const CacheChangeServices& services,
                                                                            std::uint32_t days,
                                                                            module::ModuleContextPtr ctx,
                                                                            Counters& counters) {
  docker::DockerConnection connection = docker_connection(services);
  // A missing Docker connection is the only case in which this sweep fails the request.
  if (!connection) co_return std::unexpected(ModuleError::unavailable(connection.error()));
  const docker::DockerClient& client = *connection;
  const std::int64_t cutoff = stale_cutoff(now_secs(), days);
  // all = true includes stopped containers, so an image behind a stopped container still counts as
  // in use.
  docker::ListContainersOptions all_containers;
  all_containers.all = true;
  auto listing = client.list_containers(all_containers);
  auto containers = co_await std::move(listing);
  // Without the container list no image can be judged unused, so the sweep succeeds and removes
  // nothing.
  if (!containers) {
    log::warn(kDockerTarget, "cannot list containers for the age sweep — removing nothing",
              {{"error", containers.error().to_string()}});
    co_return std::expected<void, ModuleError>{};
  }
  docker::ListImagesOptions image_options;
  auto image_listing = client.list_images(image_options);
  auto images = co_await std::move(image_listing);
  if (!images) {
    log::warn(kDockerTarget, "cannot list images for the age sweep", {{"error", images.error().to_string()}});
    co_return std::expected<void, ModuleError>{};
  }
  std::uint64_t removed_images = 0;
  for (const auto& image : *images) {
    if (image_in_use(image, *containers)) continue;
    const auto tag = std::find_if(image.repo_tags.begin(), image.repo_tags.end(),
                                  [](const std::string& t) { return t != kUntagged; });
    if (tag == image.repo_tags.end()) continue;
    const fs::path marker = image_use_marker_path(ctx->runtime_dir, *tag);
    const std::optional<std::int64_t> used = marker_secs(marker);
    // With no marker, the creation time is used instead. With days 7, an unmarked image created 10
    // days ago is removed.
    const std::int64_t last_use = used.value_or(image.created);
    // An image strictly newer than the cutoff is kept; one exactly at the cutoff is stale.
    if (last_use > cutoff) continue;
    docker::RemoveImageOptions remove_options;
    // Removal is by tag, so a multi-tagged image may only lose this tag, and freed_by_removal then
    // adds 0.
    auto removing = client.remove_image(*tag, remove_options);
    auto report = co_await std::move(removing);
    if (!report) {
      log::warn(kDockerTarget, "could not remove image", {{"image", *tag}, {"error", report.error().to_string()}});
      continue;
    }
    // Counted even when only a tag was dropped, so `removed` can exceed the number of images
    // actually deleted.
    ++removed_images;
    ++counters.removed;
    counters.freed = sat_add(counters.freed, freed_by_removal(image, *report));
    ::unlink(marker.c_str());
    log::info(kDockerTarget, "removed an unused engine image",
              {{"image", *tag}, {"days", days}, {"by_marker", used.has_value()}});
  }
  if (removed_images > 0) {
    // Emits one images event per sweep over the same connection.
    auto emitting = registry::emit_images_event(*ctx, connection);
    co_await std::move(emitting);
  }
  co_return std::expected<void, ModuleError>{};
}

}  // namespace

// With days 2 the span is 172800, so now 1000000 gives 827200. Near the int64 minimum the result
// clamps instead of overflowing.
std::int64_t stale_cutoff(std::int64_t now, std::uint32_t days) {
  const std::int64_t span = static_cast<std::int64_t>(days) * 86400;
  if (now < std::numeric_limits<std::int64_t>::min() + span) return std::numeric_limits<std::int64_t>::min();
  return now - span;
}

asio::awaitable<ModuleResult> evict_stale(CacheChangeServices services, json::Value payload,
                                          module::ModuleContextPtr ctx) {
  const std::uint32_t model_days = day_member(payload, "modelsOlderThanDays");
  const std::uint32_t image_days = day_member(payload, "imagesOlderThanDays");
  Counters counters;
  if (model_days > 0) {
    auto counting = take_workload_census(services);
    auto census = co_await std::move(counting);
    // A failed census fails the whole request before the image sweep runs.
    if (!census) co_return std::unexpected(std::move(census.error()));
    auto sweeping = evict_stale_models(services, *census, model_days, ctx, counters);
    co_await std::move(sweeping);
  }
  // Skipped entirely under the process runtime, even when imagesOlderThanDays is set.
  if (image_days > 0 && config::engine_runtime_kind() != config::EngineRuntimeKind::Process) {
    auto sweeping = sweep_stale_engine_images(services, image_days, ctx, counters);
    auto swept = co_await std::move(sweeping);
    if (!swept) co_return std::unexpected(std::move(swept.error()));
  }
  // Refreshes the snapshot once, after both sweeps, and only when something was removed.
  if (counters.removed > 0) {
    auto refreshing = refresh_cache_status_snapshot(services.cache_status, services.cache, ctx->manifest_path);
    co_await std::move(refreshing);
  }
  json::Value reply = json::Value::object();
  // The reply carries the combined totals of both sweeps, and both are 0 when neither sweep ran.
  reply["removed"] = counters.removed;
  reply["freedBytes"] = counters.freed;
  co_return reply;
}

}  // namespace mrvn::staging
