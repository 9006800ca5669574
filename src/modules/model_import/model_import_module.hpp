// The model_import module: operator-provided model folders made cached
// models. Made anew for every controller connection; its imports and its
// clean-up lock live as long as that connection.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/model_import/operation/import_operation.hpp"
#include "modules/model_target/target_lock.hpp"

namespace mrvn::model_import {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 4> kModelImportCommands = {
    "cmd:probe_model_folder",
    "cmd:import_model_folder",
    "cmd:delete_model_folder_units",
    "cmd:cancel_model_import",
};

inline constexpr std::string_view kModelImportAvailable = "local model-folder import available";
inline constexpr std::string_view kModelImportProcessRuntime = "local model import unavailable in process runtime";

/// What the module is built with (the process's tables, from the
/// composition root). The tables are required.
struct ModelImportServices {
  /// The model target locks staging and import share.
  model_target::ModelTargetLockRegistryPtr target_locks;
  /// The model caches' tables (disk reservations, the inventory).
  cache::CacheTablesPtr cache;
  /// The node manifest as last read.
  manifest::ManifestSummaryCachePtr manifest;
  /// Carries out an import (none: `new_import_engine` over these services).
  ImportEngineFn engine;
};

/// Throws std::invalid_argument when a table is missing.
module::WorkerModulePtr new_model_import_module(ModelImportServices services);

}  // namespace mrvn::model_import
