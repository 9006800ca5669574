// What the model cache keeps for the whole worker process: built once by
// the composition root, held by the staging services and handed to whoever
// scans, reserves or writes the caches. Tests build their own.
#pragma once

#include <memory>

#include "modules/cache/inventory.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/cache/status.hpp"
#include "modules/cache/watch.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::cache {

struct CacheTables {
  /// Tables whose entries age on `c`.
  explicit CacheTables(rt::ClockPtr c) : clock(std::move(c)) {}

  /// The clock of the cache's ages, grace periods and quiet periods.
  const rt::ClockPtr clock;
  /// The last models inventory, the NFS origin listing its scans reuse and
  /// the lock every scan holds.
  const ModelInventoryStorePtr inventory = std::make_shared<ModelInventoryStore>(clock);
  /// The bytes transfers have reserved on each filesystem.
  const DiskReservationsPtr reservations = std::make_shared<DiskReservations>();
  /// The last readiness probe of an NFS origin.
  const OriginProbeCachePtr origin_probes = std::make_shared<OriginProbeCache>(clock);
  /// The repositories the worker is writing, which the hub watch ignores.
  const SelfWriteRegistryPtr self_writes = std::make_shared<SelfWriteRegistry>(clock);
  /// How an NFS origin is reached (unsupported until the composition root
  /// puts the NFS client in).
  const NfsOriginAccessSlotPtr nfs_access = std::make_shared<NfsOriginAccessSlot>();
};

using CacheTablesPtr = std::shared_ptr<CacheTables>;

}  // namespace mrvn::cache
