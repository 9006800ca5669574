// The cache inspection commands: cache status, the inventories, the
// weights manifest of one cached snapshot, the shared origin probe, model
// caches outside the configured disks and the unowned repositories of the
// primary hub. None of them changes a cached model.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/model_target/target_lock.hpp"
#include "modules/staging/cache_status.hpp"

namespace mrvn::staging {

/// The managed containers as last published: (id, name) pairs and digest.
struct ContainerListing {
  std::vector<std::pair<std::string, std::string>> containers;
  std::string digest;
};
using ReadContainersFn = std::function<ContainerListing()>;

/// Whether a host path may be reported (the node's fixed path policy).
using HostPathAllowedFn = std::function<bool(const std::filesystem::path&)>;

/// Probes the cache disks and the shared origin now, stores the result in
/// `snapshot` and answers the status list.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> refresh_cache_status(CacheStatusStorePtr snapshot,
                                                                              cache::CacheTablesPtr tables,
                                                                              module::ModuleContextPtr ctx);

/// `read_containers` none: the containers member is empty. The cache
/// member is read from `cache_status`.
module::ModuleResult pull_inventory(const json::Value& payload, const ReadContainersFn& read_containers,
                                    CacheStatusStore& cache_status, cache::ModelInventoryStore& inventory);

[[nodiscard]] boost::asio::awaitable<module::ModuleResult> describe_model_files(
    model_target::ModelTargetLockRegistryPtr locks, json::Value payload, module::ModuleContextPtr ctx);

/// An NFS origin is probed through `nfs`.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> probe_origin(json::Value payload,
                                                                        module::ModuleContextPtr ctx,
                                                                        cache::NfsOriginAccessPtr nfs);

/// A place a model cache may live.
struct CacheCandidate {
  enum class Links : bool {
    /// Root's or the operator's place: links on its way are followed.
    Resolved,
    /// A user's own place: a link on its way counts nothing.
    Refused,
  };
  CacheCandidate(std::filesystem::path p, Links l = Links::Resolved) : path(std::move(p)), links(l) {}
  std::filesystem::path path;
  Links links;
};

/// The well-known places a model cache lives on a host, in search order.
std::vector<CacheCandidate> foreign_cache_candidates();

/// Model caches among `candidates` that are none of the node's configured
/// roots; at most 32. Each is read beneath itself without following a
/// link, and nothing is made or removed in it: `writable` tells whether
/// the worker could adopt it (a writable file system, owned by the worker
/// and writable by nobody else).
json::Value scan_foreign_model_caches(const std::filesystem::path& manifest_path,
                                      const std::vector<CacheCandidate>& candidates,
                                      const HostPathAllowedFn& allowed);

json::Value list_unowned_models(const std::filesystem::path& manifest_path);

/// The two above as commands, on the blocking pool.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> scan_model_caches(HostPathAllowedFn allowed,
                                                                             module::ModuleContextPtr ctx);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> list_unowned_models(module::ModuleContextPtr ctx);

}  // namespace mrvn::staging
