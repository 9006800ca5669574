// The `staging` command module. Its nineteen commands come with later work
// and answer unavailable until then; its `start` already runs the two
// background tasks of a connection: the watcher of the primary hub and the
// cache status task.
#pragma once

#include <array>
#include <string_view>

#include "module/placeholder_module.hpp"

namespace mrvn::staging {

/// The module's command types, in the order it lists them.
inline constexpr std::array<std::string_view, 19> kStagingCommands = {
    "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
    "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
    "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
    "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
    "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
    "cmd:evict_stale",          "cmd:seed_model_to_origin",      "cmd:pull_inventory",
    "cmd:extend_stage_sources"};

/// Every command and the capability answer unavailable with
/// `kNotInThisBuild` while the commands are missing.
class StagingModule final : public module::PlaceholderModule {
 public:
  StagingModule() : PlaceholderModule("staging", kStagingCommands) {}
  /// The hub watcher and the cache status task of this connection, spawned
  /// on the context's executor.
  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override;
};

module::WorkerModulePtr new_staging_module();

}  // namespace mrvn::staging
