#include "gateway/engine_route_table.hpp"

#include <atomic>
#include <exception>

namespace mrvn::gateway {

namespace detail {

struct EngineRouteCell {
  std::shared_mutex mutex;
  std::atomic<bool> poisoned{false};
  // Published by every writer before it unlocks: routes or poison present.
  std::atomic<bool> occupied{false};
  EngineRoutes routes;
};

}  // namespace detail

namespace {

detail::EngineRouteCell& cell() {
  static detail::EngineRouteCell table;
  return table;
}

}  // namespace

EngineRouteWriteGuard::EngineRouteWriteGuard(detail::EngineRouteCell& cell, std::unique_lock<std::shared_mutex> lock,
                                             bool poisoned)
    : cell_(&cell), lock_(std::move(lock)), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}

EngineRouteWriteGuard::~EngineRouteWriteGuard() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_) cell_->poisoned.store(true, std::memory_order_release);
  cell_->occupied.store(!cell_->routes.empty() || cell_->poisoned.load(std::memory_order_relaxed),
                        std::memory_order_release);
}

EngineRoutes& EngineRouteWriteGuard::routes() const { return cell_->routes; }

EngineRouteReadGuard::EngineRouteReadGuard(detail::EngineRouteCell& cell, std::shared_lock<std::shared_mutex> lock,
                                           bool poisoned)
    : cell_(&cell), lock_(std::move(lock)), poisoned_(poisoned) {}

const EngineRoutes& EngineRouteReadGuard::routes() const { return cell_->routes; }

EngineRouteWriteGuard lock_engine_route_table() {
  detail::EngineRouteCell& table = cell();
  std::unique_lock lock(table.mutex);
  const bool poisoned = table.poisoned.load(std::memory_order_acquire);
  return EngineRouteWriteGuard(table, std::move(lock), poisoned);
}

EngineRouteReadGuard read_engine_route_table() {
  detail::EngineRouteCell& table = cell();
  std::shared_lock lock(table.mutex);
  const bool poisoned = table.poisoned.load(std::memory_order_acquire);
  return EngineRouteReadGuard(table, std::move(lock), poisoned);
}

bool engine_route_table_may_hold_engines() { return cell().occupied.load(std::memory_order_acquire); }

void reset_engine_route_table_ForTest() {
  detail::EngineRouteCell& table = cell();
  std::unique_lock lock(table.mutex);
  table.routes.clear();
  table.poisoned.store(false, std::memory_order_release);
  table.occupied.store(false, std::memory_order_release);
}

}  // namespace mrvn::gateway
