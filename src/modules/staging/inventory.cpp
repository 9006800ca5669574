/*
 * Works out the node's cache disks from the manifest and the worker state beside it, keys
 * inventory entries, and turns two inventory snapshots into a models event. `emit_models_event_of`
 * reads the inventory, rescans it either whole or for the given repos, reads it again, and emits
 * the difference. All of this happens under the inventory's scan lock, which
 * `refresh_model_inventory` also takes. `run_model_hub_watch` fills the inventory once and then
 * watches the primary hub, announcing each change as an "external" event.
 */
#include "modules/staging/inventory.hpp"

#include <map>
#include <set>

#include "json/write.hpp"
#include "lib/log.hpp"
#include "module/worker_events.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/status.hpp"
#include "modules/cache/watch.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/worker_state.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;

namespace {

std::string text_or(const json::Value& entry, const char* key, std::string_view fallback) {
  const auto it = entry.find(key);
  // Gives the fallback both when the member is missing and when it is not a string.
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Key -> entry; the later of equal keys wins.
std::map<std::string, const json::Value*> keyed(const std::vector<json::Value>& entries) {
  std::map<std::string, const json::Value*> out;
  for (const auto& entry : entries) {
    // Entries with no key (not an object, or no string `hfRepo`) are dropped. The map points into
    // `entries`, so it must not outlive that vector.
    if (auto key = inventory_entry_key(entry)) out.insert_or_assign(std::move(*key), &entry);
  }
  return out;
}

// The local models path the worker state beside the manifest names.
std::optional<std::string> local_models_path(const fs::path& manifest_path) {
  // If no worker state loads, there is no local models path and nullopt goes on to disk
  // resolution.
  if (auto state = manifest::load_worker_state(manifest::resolve_worker_state_path(manifest_path))) {
    return state->localModelsPath;
  }
  return std::nullopt;
}

}  // namespace

cache::ResolvedCacheDisks cache_disks_from_manifest_file(const fs::path& manifest_path) {
  auto loaded = manifest::load_manifest(manifest_path);
  // A manifest that fails to load is passed on as null, and the disks are still resolved from the
  // worker state alone.
  return cache_disks_from_manifest(loaded ? &*loaded : nullptr, manifest_path);
}

cache::ResolvedCacheDisks cache_disks_from_manifest(const manifest::Manifest* manifest, const fs::path& manifest_path) {
  return cache_disks_from_manifest(manifest, local_models_path(manifest_path));
}

cache::ResolvedCacheDisks cache_disks_from_manifest(const manifest::Manifest* manifest,
                                                    const std::optional<std::string>& local_models_path) {
  return cache::resolve_cache_disks(manifest, local_models_path, false);
}

// The key joins repo, revision, disk, quants and metadata with NUL separators. For example,
// {"hfRepo":"o/m","quants":["q4",5,"q8"]} becomes "o/m\0\0primary\0q4,q8\0": a missing disk
// defaults to "primary", and non-string quants are skipped. Quant order therefore changes the key.
std::optional<std::string> inventory_entry_key(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto repo = entry.find("hfRepo");
  if (repo == entry.end() || !repo->is_string()) return std::nullopt;
  std::string key = repo->get<std::string>();
  key += '\0';
  key += text_or(entry, "revision", "");
  key += '\0';
  key += text_or(entry, "disk", "primary");
  key += '\0';
  if (const auto quants = entry.find("quants"); quants != entry.end() && quants->is_array()) {
    bool first = true;
    for (const auto& q : *quants) {
      if (!q.is_string()) continue;
      if (!first) key += ',';
      key += q.get<std::string>();
      first = false;
    }
  }
  key += '\0';
  if (const auto metadata = entry.find("privateMetadata"); metadata != entry.end()) {
    auto text = json::write_compact(*metadata);
    // Compact writing is preferred, and `dump` is used only when it yields nothing.
    key += text ? *text : metadata->dump();
  }
  return key;
}

std::optional<json::Value> build_models_event(std::string_view node_id, std::string_view reason,
                                              const cache::ModelInventorySnapshot& before,
                                              const cache::ModelInventorySnapshot& after) {
  // Two entries with equal keys count as the same model, so a change in any keyed field shows as
  // one removal plus one addition.
  const auto old_keys = keyed(before.entries);
  const auto new_keys = keyed(after.entries);
  json::Value added = json::Value::array();
  for (const auto& [key, entry] : new_keys) {
    if (!old_keys.contains(key)) added.push_back(*entry);
  }
  json::Value removed = json::Value::array();
  for (const auto& [key, entry] : old_keys) {
    if (new_keys.contains(key)) continue;
    // A removed entry carries only `hfRepo` and whichever of `revision` and `disk` are strings.
    json::Value gone = json::Value::object();
    gone["hfRepo"] = (*entry)["hfRepo"];
    for (const char* member : {"revision", "disk"}) {
      if (const auto it = entry->find(member); it != entry->end() && it->is_string()) gone[member] = *it;
    }
    removed.push_back(std::move(gone));
  }
  // No event is built when no key changed and the truncation flag is the same.
  if (added.empty() && removed.empty() && before.truncated == after.truncated) return std::nullopt;

  json::Value event = json::Value::object();
  event["nodeId"] = node_id;
  if (!added.empty()) event["added"] = std::move(added);
  // This is true whenever nothing was added, including an event caused only by a changed
  // `truncated` flag. In that case an "external" reason is also reported as "removed".
  const bool only_removed = event.find("added") == event.end();
  if (!removed.empty()) event["removed"] = std::move(removed);
  event["reason"] = only_removed && reason == "external" ? std::string_view("removed") : reason;
  event["truncated"] = after.truncated;
  return event;
}

boost::asio::awaitable<void> emit_models_event(std::string reason, module::ModuleContextPtr ctx,
                                               cache::CacheTablesPtr tables) {
  // With no repo ids, the scan below collects the whole inventory instead of refreshing chosen
  // repos.
  std::optional<std::vector<std::string>> every;
  auto emitting = emit_models_event_of(std::move(reason), std::move(ctx), std::move(tables), std::move(every));
  co_await std::move(emitting);
}

boost::asio::awaitable<void> emit_models_event_of(std::string reason, module::ModuleContextPtr ctx,
                                                  cache::CacheTablesPtr tables,
                                                  std::optional<std::vector<std::string>> repo_ids,
                                                  cache::MeasuredTrees measured) {
  // The disks are read from the manifest file before the lock is taken, so each call sees the
  // manifest as it is now.
  auto input = cache::inventory_input_from_disks(cache_disks_from_manifest_file(ctx->manifest_path));
  auto inventory = tables->inventory;
  cache::ModelInventorySnapshot before;
  cache::ModelInventorySnapshot after;
  {
    // The lock spans the before read, the scan and the after read, so no other scan can slip into
    // the diff.
    auto held = co_await inventory->scan_lock.lock();
    before = inventory->read();
    if (repo_ids) {
      auto scanning =
          cache::refresh_inventory_repos(std::move(input), inventory, tables->nfs_access->get(), std::move(*repo_ids),
                                         std::move(measured));
      co_await std::move(scanning);
    } else {
      auto scanning = cache::collect_model_inventory(std::move(input), inventory, tables->nfs_access->get());
      co_await std::move(scanning);
    }
    after = inventory->read();
  }
  // The event is built and emitted after the lock is released.
  if (auto event = build_models_event(ctx->node_id, reason, before, after)) {
    module::emit_worker_event(ctx->outbound, kModelsEvent, std::move(*event));
  }
}

boost::asio::awaitable<void> refresh_model_inventory(cache::InventoryScanInput input,
                                                     cache::CacheTablesPtr tables) {
  auto inventory = tables->inventory;
  auto held = co_await inventory->scan_lock.lock();
  auto scanning = cache::collect_model_inventory(std::move(input), inventory, tables->nfs_access->get());
  co_await std::move(scanning);
}

void invalidate_cache_snapshots(cache::CacheTables& tables) {
  // Both cached origin results are dropped, so the next probe and the next listing read the origin
  // afresh.
  tables.origin_probes->invalidate();
  tables.inventory->origin_listing.invalidate();
}

boost::asio::awaitable<void> run_model_hub_watch(module::ModuleContextPtr ctx, cache::CacheTablesPtr tables) {
  const auto disks = cache_disks_from_manifest_file(ctx->manifest_path);
  // Named locals: GCC 12 destroys a capturing lambda or a copied argument
  // built inside a co_await expression twice.
  auto input = cache::inventory_input_from_disks(disks);
  // This first full scan fills the inventory before watching starts, so the watch's events compare
  // against a populated snapshot.
  auto refreshing = refresh_model_inventory(std::move(input), tables);
  co_await std::move(refreshing);
  // Only the hub directory under the primary disk's host path is watched.
  auto hub = cache::join_hub_dir(disks.primary_disk.host_path);
  // The lambda holds copies of the context and table pointers. Each call runs a full rescan and
  // emits any difference with reason "external".
  auto announce = [ctx, tables]() { return emit_models_event("external", ctx, tables); };
  auto watching = cache::watch_primary_hub(tables->clock, std::move(hub), std::move(announce), tables->self_writes);
  co_await std::move(watching);
}

}  // namespace mrvn::staging
