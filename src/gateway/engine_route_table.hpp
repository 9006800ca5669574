// The table of engine routes: which engine answers behind which host port
// on this node. One per process, owned by the composition root. Engine
// launch inserts, the runtimes remove, the controller session rebuilds it
// from the running engines, and the data gateway's engine relay and the
// traffic gate read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace mrvn::gateway {

struct EngineRoute {
  /// The workload id (a container id or a process workload id).
  std::string workload_id;
  /// Where the engine's API answers (an address or host name).
  std::string engine_host;

  friend bool operator==(const EngineRoute&, const EngineRoute&) = default;
};

/// Routes by engine API host port.
using EngineRoutes = std::map<std::uint16_t, EngineRoute>;

class EngineRouteTable;

/// The table's write lock. An exception that unwinds through the guard's
/// scope poisons the table. Hold it briefly, never across a co_await.
class [[nodiscard]] EngineRouteWriteGuard {
 public:
  EngineRouteWriteGuard(EngineRouteWriteGuard&&) noexcept = default;
  EngineRouteWriteGuard& operator=(EngineRouteWriteGuard&&) = delete;
  ~EngineRouteWriteGuard();

  /// Whether an earlier writer left the table half-updated; the caller
  /// decides whether to touch it.
  bool poisoned() const { return poisoned_; }
  /// The routes (inserting a port replaces the earlier entry of that port).
  EngineRoutes& routes() const;

 private:
  friend class EngineRouteTable;
  EngineRouteWriteGuard(EngineRouteTable& table, std::unique_lock<std::shared_mutex> lock, bool poisoned);

  EngineRouteTable* table_;
  std::unique_lock<std::shared_mutex> lock_;
  bool poisoned_;
  int exceptions_;
};

/// The table's read lock (shared with other readers).
class [[nodiscard]] EngineRouteReadGuard {
 public:
  EngineRouteReadGuard(EngineRouteReadGuard&&) noexcept = default;
  EngineRouteReadGuard& operator=(EngineRouteReadGuard&&) = delete;

  bool poisoned() const { return poisoned_; }
  const EngineRoutes& routes() const;

 private:
  friend class EngineRouteTable;
  EngineRouteReadGuard(const EngineRouteTable& table, std::shared_lock<std::shared_mutex> lock, bool poisoned);

  const EngineRouteTable* table_;
  std::shared_lock<std::shared_mutex> lock_;
  bool poisoned_;
};

class EngineRouteTable {
 public:
  EngineRouteTable() = default;
  EngineRouteTable(const EngineRouteTable&) = delete;
  EngineRouteTable& operator=(const EngineRouteTable&) = delete;

  /// Takes the write lock and reports whether the table is poisoned.
  EngineRouteWriteGuard lock();
  /// Takes the read lock and reports whether the table is poisoned.
  EngineRouteReadGuard read() const;
  /// Whether the table held an entry, or was poisoned, when its last writer
  /// let it go. Lock-free (for the traffic gate's per-chunk check).
  bool may_hold_engines() const;

 private:
  friend class EngineRouteWriteGuard;
  friend class EngineRouteReadGuard;

  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  // Published by every writer before it unlocks: routes or poison present.
  std::atomic<bool> occupied_{false};
  EngineRoutes routes_;
};

using EngineRouteTablePtr = std::shared_ptr<EngineRouteTable>;

}  // namespace mrvn::gateway
