// Model inventory events: the re-scans of the model caches, serialised by
// the inventory's scan lock, and the `worker:models_event` that tells the
// controller what appeared and what went away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/cache/inventory.hpp"

namespace mrvn::staging {

inline constexpr std::string_view kModelsEvent = "worker:models_event";

/// The effective cache disks of the manifest file (read anew each call); a
/// manifest that cannot be read or parsed counts as none. Never fails.
cache::ResolvedCacheDisks cache_disks_from_manifest_file(const std::filesystem::path& manifest_path);
/// The same for the manifest at `manifest_path` already read (null: it
/// could not be read).
cache::ResolvedCacheDisks cache_disks_from_manifest(const manifest::Manifest* manifest,
                                                    const std::filesystem::path& manifest_path);
/// The same with the local models folder of the worker state already read.
cache::ResolvedCacheDisks cache_disks_from_manifest(const manifest::Manifest* manifest,
                                                    const std::optional<std::string>& local_models_path);

/// The comparison key of an inventory entry; none without a text `hfRepo`.
std::optional<std::string> inventory_entry_key(const json::Value& entry);

/// The `worker:models_event` payload for a change from `before` to
/// `after`; none when nothing changed.
std::optional<json::Value> build_models_event(std::string_view node_id, std::string_view reason,
                                              const cache::ModelInventorySnapshot& before,
                                              const cache::ModelInventorySnapshot& after);

/// Re-scans the caches into the inventory of `tables` and announces the
/// difference; never fails.
[[nodiscard]] boost::asio::awaitable<void> emit_models_event(std::string reason, module::ModuleContextPtr ctx,
                                                             cache::CacheTablesPtr tables);
/// The same when only the primary hub's repositories `repo_ids` may have
/// changed (all of them when none): those are scanned anew and the rest of
/// the inventory kept, where that gives what a full scan would. One of
/// `measured` counts the bytes given there, its tree not walked again.
[[nodiscard]] boost::asio::awaitable<void> emit_models_event_of(std::string reason, module::ModuleContextPtr ctx,
                                                                cache::CacheTablesPtr tables,
                                                                std::optional<std::vector<std::string>> repo_ids,
                                                                cache::MeasuredTrees measured = {});
/// One scan under the inventory's scan lock; sends nothing.
[[nodiscard]] boost::asio::awaitable<void> refresh_model_inventory(cache::InventoryScanInput input,
                                                                   cache::CacheTablesPtr tables);
/// Drops the cached shared-origin readiness probe and listing.
void invalidate_cache_snapshots(cache::CacheTables& tables);

/// The hub watcher of one connection: refreshes the inventory, then
/// announces external changes of the primary hub with reason "external".
[[nodiscard]] boost::asio::awaitable<void> run_model_hub_watch(module::ModuleContextPtr ctx,
                                                               cache::CacheTablesPtr tables);

}  // namespace mrvn::staging
