// The `staging` command module. Its nineteen commands come with later work
// and answer unavailable until then; its `start` already runs the two
// background tasks of a connection: the watcher of the primary hub and the
// cache status task.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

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

class StagingModule final : public module::WorkerModule {
 public:
  std::string_view name() const override { return "staging"; }
  std::span<const std::string_view> commands() const override { return kStagingCommands; }
  /// Every command answers unavailable with `kNotInThisBuild` for now.
  boost::asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                                      module::ModuleContextPtr ctx) override;
  /// The hub watcher and the cache status task of this connection, spawned
  /// on the context's executor.
  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override;
  /// Unavailable with `kNotInThisBuild` while the commands are missing.
  module::ModuleCapability capability(const module::ModuleContext& ctx) const override;
};

module::WorkerModulePtr new_staging_module();

}  // namespace mrvn::staging
