// The import engine: re-checks the source against the preflight, imports
// the selected hub repositories by link, copy or move (one repository at a
// time, each under its model target lock), completes an interrupted move
// on the next attempt, and reports what each repository came to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/operation/import_operation.hpp"
#include "modules/model_import/plan/hub_audit.hpp"
#include "modules/model_target/target_lock.hpp"

namespace mrvn::model_import {

/// What the engine works with: the process's model target locks (the ones
/// staging holds too) and cache tables, and the manifest as last read. All
/// required.
struct ImportEngineServices {
  model_target::ModelTargetLockRegistryPtr target_locks;
  cache::CacheTablesPtr cache;
  manifest::ManifestSummaryCachePtr manifest;
};

using ImportEngineServicesPtr = std::shared_ptr<const ImportEngineServices>;

/// The engine over `services`. Throws std::invalid_argument when one is
/// missing: an engine with tables of its own would write beside the stages
/// of the same models.
ImportEngineFn new_import_engine(ImportEngineServices services);

/// At the worker's start, before any import runs: every move the worker
/// recorded in the hub of a cache disk the manifest at `manifest_path`
/// knows, that a kill left in its staging place, is published, or put back
/// at its recorded source, each under its model target lock, on the
/// blocking pool, the ownership marker naming `node_id`. Logs what it did;
/// fails never.
[[nodiscard]] boost::asio::awaitable<void> recover_interrupted_moves(ImportEngineServices services,
                                                                     std::string node_id,
                                                                     std::filesystem::path manifest_path);

/// What a destination repository directory holds against the repository
/// expected there.
struct ExistingDestination {
  enum class Kind : std::uint8_t { Absent, Present, Refused };
  Kind kind = Kind::Absent;
  std::uint64_t size = 0;
  std::string reason;
};

/// Absent; present (owned, resolved at the expected revision, of the
/// expected size; a private model also with coherent metadata and a
/// verification marker that still matches its files); or refused with the
/// reason. Blocking.
[[nodiscard]] ImportResult<ExistingDestination> check_existing_destination(const std::filesystem::path& destination,
                                                                           const ProbeRepository& expected,
                                                                           bool private_model);

/// The bytes of the regular files under `dir` (links ignored), at most 16
/// levels below it. Blocking.
[[nodiscard]] ImportResult<std::uint64_t> measure_destination_tree(const std::filesystem::path& dir, unsigned depth);

/// The files the selected units need, each relative path once, in path
/// byte order, moved out of `audit.files`.
[[nodiscard]] ImportResult<std::vector<SnapshotFile>> selected_import_files(AuditedRepository& audit,
                                                                            const std::set<std::string>& selected);

}  // namespace mrvn::model_import
