// The cache status snapshot: the latest status of every cache disk and of
// the shared origin, the readiness verdict and their digest, refreshed at
// connection start and every 30 minutes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::staging {

inline constexpr rt::Duration kCacheStatusPeriod = std::chrono::seconds(1800);

struct CacheStatusSnapshot {
  std::vector<json::Value> status;
  json::Value ready;  // null until the first store
  std::string digest;
};

/// The snapshot. One per process, owned by the composition root: the
/// staging commands and tasks store, the heartbeat and the inventory read.
class CacheStatusStore {
 public:
  /// Replaces the snapshot with the status list, the readiness and the
  /// `hash64_hex` of {status, ready} as compact JSON; a poisoned snapshot
  /// keeps what it had.
  void store(std::vector<json::Value> status, json::Value ready);
  /// The guard through which readers copy the snapshot.
  [[nodiscard]] std::expected<rt::PoisonableMutex<CacheStatusSnapshot>::Guard, rt::Poisoned> lock();

 private:
  rt::PoisonableMutex<CacheStatusSnapshot> snapshot_{CacheStatusSnapshot{{}, nullptr, {}}};
};

using CacheStatusStorePtr = std::shared_ptr<CacheStatusStore>;

/// One pass: the disks of the manifest, the shared origin, the readiness
/// (with the reservations and origin probe of `tables`), then the store
/// into `snapshot`.
[[nodiscard]] boost::asio::awaitable<void> refresh_cache_status_snapshot(CacheStatusStorePtr snapshot,
                                                                         cache::CacheTablesPtr tables,
                                                                         std::filesystem::path manifest_path);
/// A pass now and one every 1800 s; never completes on its own.
[[nodiscard]] boost::asio::awaitable<void> run_cache_status_task(CacheStatusStorePtr snapshot,
                                                                 cache::CacheTablesPtr tables,
                                                                 module::ModuleContextPtr ctx);

}  // namespace mrvn::staging
