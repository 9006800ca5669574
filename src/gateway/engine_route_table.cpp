/*
 * Gives out the routes only behind a write guard or a shared read guard, each carrying the poison
 * flag read when it locked. The write guard's destructor updates the poison flag and the lock-free
 * occupied flag while it still holds the lock.
 */
#include "gateway/engine_route_table.hpp"

#include <exception>

namespace mrvn::gateway {

EngineRouteWriteGuard::EngineRouteWriteGuard(EngineRouteTable& table, std::unique_lock<std::shared_mutex> lock,
                                             bool poisoned)
    : table_(&table), lock_(std::move(lock)), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}

EngineRouteWriteGuard::~EngineRouteWriteGuard() {
  // A moved-from guard owns no lock and must publish nothing.
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_) table_->poisoned_.store(true, std::memory_order_release);
  table_->occupied_.store(!table_->routes_.empty() || table_->poisoned_.load(std::memory_order_relaxed),
                          std::memory_order_release);
}

EngineRoutes& EngineRouteWriteGuard::routes() const { return table_->routes_; }

EngineRouteReadGuard::EngineRouteReadGuard(const EngineRouteTable& table, std::shared_lock<std::shared_mutex> lock,
                                           bool poisoned)
    : table_(&table), lock_(std::move(lock)), poisoned_(poisoned) {}

const EngineRoutes& EngineRouteReadGuard::routes() const { return table_->routes_; }

EngineRouteWriteGuard EngineRouteTable::lock() {
  std::unique_lock guard(mutex_);
  const bool poisoned = poisoned_.load(std::memory_order_acquire);
  return EngineRouteWriteGuard(*this, std::move(guard), poisoned);
}

EngineRouteReadGuard EngineRouteTable::read() const {
  std::shared_lock guard(mutex_);
  const bool poisoned = poisoned_.load(std::memory_order_acquire);
  return EngineRouteReadGuard(*this, std::move(guard), poisoned);
}

bool EngineRouteTable::may_hold_engines() const { return occupied_.load(std::memory_order_acquire); }

}  // namespace mrvn::gateway
