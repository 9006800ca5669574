// The process-wide table of engine routes: which engine answers behind
// which host port on this node. Engine launch inserts, the runtimes remove,
// the controller session rebuilds it from the running engines, and the
// data gateway's engine relay and the traffic gate read it.
#pragma once

#include <cstdint>
#include <map>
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

namespace detail {
struct EngineRouteCell;
}  // namespace detail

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
  friend EngineRouteWriteGuard lock_engine_route_table();
  EngineRouteWriteGuard(detail::EngineRouteCell& cell, std::unique_lock<std::shared_mutex> lock, bool poisoned);

  detail::EngineRouteCell* cell_;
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
  friend EngineRouteReadGuard read_engine_route_table();
  EngineRouteReadGuard(detail::EngineRouteCell& cell, std::shared_lock<std::shared_mutex> lock, bool poisoned);

  detail::EngineRouteCell* cell_;
  std::shared_lock<std::shared_mutex> lock_;
  bool poisoned_;
};

/// Takes the table's write lock (the table is created on first use) and
/// reports whether it is poisoned.
EngineRouteWriteGuard lock_engine_route_table();

/// Takes the table's read lock and reports whether it is poisoned.
EngineRouteReadGuard read_engine_route_table();

/// Whether the table held an entry, or was poisoned, when its last writer
/// let it go. Lock-free (for the traffic gate's per-chunk check).
bool engine_route_table_may_hold_engines();

/// Empties the table and clears its poison (tests only).
void reset_engine_route_table_ForTest();

}  // namespace mrvn::gateway
