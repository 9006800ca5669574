// The cached-model deletion commands: an owned model or one GGUF group of
// it, an unowned repository of the primary hub, and a repository of the
// shared origin. The local ones refuse what a running engine uses, refuse
// while another writer holds the model, and prefix every refusal with a
// machine word.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_connect.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "runtime/clock.hpp"
#include "modules/model_target/target_lock.hpp"

namespace mrvn::staging {

/// What the deletions and stale eviction need beyond the context.
struct CacheChangeServices {
  CacheChangeServices(cache::CacheTablesPtr c, staging::runtime::ProcessEnginesPtr e)
      : cache(std::move(c)), process_engines(std::move(e)) {}

  model_target::ModelTargetLockRegistryPtr target_locks;
  /// The process's Docker client; none: made from the environment.
  std::shared_ptr<const docker::DockerConnection> docker;
  /// Where the controller's eviction advice arrives (none: stale models
  /// are never allowed).
  std::shared_ptr<cache::EvictionAdviceWaiters> eviction_advice;
  rt::Duration advice_limit = std::chrono::seconds(15);
  /// Recomputed after a removal.
  CacheStatusStorePtr cache_status;
  /// Whose inventory a removal rescans.
  cache::CacheTablesPtr cache;
  /// The census under the process runtime lists its live workloads.
  staging::runtime::ProcessEnginesPtr process_engines;
};

/// The Docker client of `services`, or one made from the environment.
docker::DockerConnection docker_connection(const CacheChangeServices& services);

/// The workload census: the process workloads under the process runtime,
/// else the managed containers. Unavailable "docker socket unavailable: {}"
/// without a Docker client; "workload census unavailable, nothing deleted:
/// {}" when the census fails.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, module::ModuleError>> take_workload_census(
    CacheChangeServices services);

[[nodiscard]] boost::asio::awaitable<module::ModuleResult> delete_cached_model(CacheChangeServices services,
                                                                               json::Value payload,
                                                                               module::ModuleContextPtr ctx);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> delete_cached_model_files(CacheChangeServices services,
                                                                                     json::Value payload,
                                                                                     module::ModuleContextPtr ctx);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> delete_unowned_model(CacheChangeServices services,
                                                                                json::Value payload,
                                                                                module::ModuleContextPtr ctx);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> delete_origin_model(json::Value payload,
                                                                               module::ModuleContextPtr ctx,
                                                                               cache::CacheTablesPtr tables);

}  // namespace mrvn::staging
