// What the model staging pipeline is handed: one stage command's request,
// and what every stage of the process shares (the census, the eviction
// advice, the target locks, the grant renewals, the cache tables, the
// shared origin's kinds).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "modules/model_target/target_lock.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/payloads.hpp"

namespace mrvn::manifest {
struct SharedOrigin;
}  // namespace mrvn::manifest

namespace mrvn::staging {

struct GrantRefreshTable;

/// What the model staging pipeline is handed for one stage command.
struct StageModelRequest {
  module::ModuleContextPtr ctx;
  StageResourcesPayload payload;
  StageOperationPtr operation;
};

/// The model staging pipeline: puts the model in place or fails with the
/// error the command reports.
using StageModelFn =
    std::function<boost::asio::awaitable<std::expected<void, module::ModuleError>>(const StageModelRequest&)>;

/// The workload census: one text per running engine workload, or why there
/// is none.
using WorkloadCensusFn =
    std::function<boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>()>;

class OriginBackend;
/// The backend of a configured shared origin (origin_backend.hpp); one per
/// stage.
using OriginBackendFactory = std::function<std::unique_ptr<OriginBackend>(const manifest::SharedOrigin&)>;

/// What every stage of the process shares beyond its own request.
struct StageModelEnvironment {
  /// None: no census, so no make-room eviction.
  WorkloadCensusFn census;
  /// Where the controller's eviction advice arrives (none: nothing evicted).
  std::shared_ptr<cache::EvictionAdviceWaiters> eviction_advice;
  /// Make-room eviction skips a model another writer holds; a launch holds
  /// its model's target.
  model_target::ModelTargetLockRegistryPtr target_locks;
  /// Where the controller's grant renewals arrive (none: a rejected peer
  /// grant is not renewed).
  std::shared_ptr<const GrantRefreshTable> grant_refresh;
  /// The caches' tables (reservations, self-writes, the inventory a stage
  /// rescans). Required.
  cache::CacheTablesPtr cache;
  /// The shared origin's kinds (none: the mounted-path and NFS backends).
  OriginBackendFactory origins;
};

}  // namespace mrvn::staging
