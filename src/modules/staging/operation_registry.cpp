/*
 * Keeps the process's stage operations in one locked map keyed by operation id and ends each one
 * on exactly one path. `register_stage_operation` builds the operation with its pacer and
 * connection budget, inserts it, and hands the caller a `StageCommandGuard`. Calling `complete` on
 * the guard removes the operation at once. Dropping the guard while armed cancels the operation
 * and spawns `run_stage_cleanup`, which waits for it to go idle and then removes it. Without a
 * usable executor, the guard marks the operation abandoned and leaves it in the map. Every removal
 * goes through `remove_stage_operation`, which also marks the operation finished.
 */
#include "modules/staging/operation_registry.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::staging";
constexpr std::uint64_t kDefaultConnections = 8;

/// Marks the operation abandoned if the cleanup task is destroyed before
/// it removed the operation (its runtime went away).
struct CleanupWitness {
  StageOperationPtr operation;
  bool done = false;
  ~CleanupWitness() {
    // The status check keeps an operation that already ended as Finished from being relabelled
    // Abandoned.
    if (!done && operation->status() == StageStatus::Running) operation->mark_abandoned();
  }
};

boost::asio::awaitable<void> run_stage_cleanup(StageOperationRegistryPtr registry, std::string operation_id,
                                               StageOperationPtr operation) {
  // The witness lives in the coroutine frame, so its destructor also runs when the frame is
  // destroyed while suspended in `wait_idle`.
  CleanupWitness witness{operation};
  co_await operation->wait_idle();
  registry->remove_stage_operation(operation_id, operation);
  witness.done = true;
}

}  // namespace

json::Value to_json(const StageOperationSummary& summary) {
  json::Value out = json::Value::object();
  out["operationId"] = summary.operationId;
  out["maxBytesPerSecond"] = summary.maxBytesPerSecond ? json::Value(*summary.maxBytesPerSecond) : json::Value();
  out["maxConnections"] = summary.maxConnections;
  // Any status other than Abandoned is reported as "running".
  out["state"] = summary.abandoned ? "abandoned" : "running";
  return out;
}

json::Value serialize_cancel_reply(bool acknowledged, bool stopped, bool found, CancelCleanup cleanup) {
  // The array is indexed by the enum's value, so its order must match `CancelCleanup`
  // (NotRequested, Absent, Purged, Blocked).
  static constexpr std::string_view kWords[] = {"not_requested", "absent", "purged", "blocked"};
  json::Value out = json::Value::object();
  out["acknowledged"] = acknowledged;
  out["stopped"] = stopped;
  out["found"] = found;
  out["cleanup"] = kWords[static_cast<std::size_t>(cleanup)];
  return out;
}

void update_operation_limits(StageOperation& op, std::optional<std::uint64_t> max_bytes_per_second,
                             std::uint64_t max_connections) {
  // With no pacer, only the connection limit changes. A none byte rate becomes 0, the same 0 that
  // the registry treats as no limit.
  if (const auto& pacer = op.pacer()) {
    pacer->set_limit(max_bytes_per_second.value_or(0));
    // The pacer runs on its gate's clock.
    pacer->restart_at(rt::now(pacer->gate().clock()));
  }
  op.connections()->set_limit(max_connections);
}

StageOperationSummary summarize_stage_operation(const std::string& operation_id, const StageOperation& op) {
  StageOperationSummary s;
  s.operationId = operation_id;
  // A missing pacer and a pacer limit of 0 both leave `maxBytesPerSecond` empty, so it serialises
  // as null.
  const std::uint64_t limit = op.pacer() ? op.pacer()->limit() : 0;
  if (limit > 0) s.maxBytesPerSecond = limit;
  s.maxConnections = op.connections()->limit();
  s.abandoned = op.status() == StageStatus::Abandoned;
  return s;
}

StageCommandGuard::StageCommandGuard(StageOperationRegistryPtr registry, std::string operation_id,
                                     StageOperationPtr operation, boost::asio::any_io_executor cleanup_executor)
    : registry_(std::move(registry)),
      operation_id_(std::move(operation_id)),
      operation_(std::move(operation)),
      cleanup_executor_(std::move(cleanup_executor)) {}

// The source is disarmed, so only the moved-to guard can remove or cancel the operation.
StageCommandGuard::StageCommandGuard(StageCommandGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      operation_id_(std::move(other.operation_id_)),
      operation_(std::move(other.operation_)),
      cleanup_executor_(std::move(other.cleanup_executor_)),
      armed_(std::exchange(other.armed_, false)) {}

void StageCommandGuard::complete() {
  // Completing twice, or after a move, does nothing.
  if (!armed_) return;
  armed_ = false;
  registry_->remove_stage_operation(operation_id_, operation_);
}

StageCommandGuard::~StageCommandGuard() {
  // A moved-from guard is disarmed and has no operation, so its destructor does nothing.
  if (!armed_ || !operation_) return;
  // Cancelling first lets in-flight transfers stop, so the cleanup task's `wait_idle` can finish.
  operation_->cancel();
  if (cleanup_executor_) {
    // If `co_spawn` throws, no cleanup task exists, so the operation is abandoned and keeps its
    // entry and its target hold.
    try {
      boost::asio::co_spawn(cleanup_executor_, run_stage_cleanup(registry_, operation_id_, operation_),
                            boost::asio::detached);
      return;
    } catch (const std::exception& e) {
      log::error(kTarget, "stage command dropped without a cleanup runtime; target retained",
                 {{"operation_id", operation_id_},
                  {"repo_id", operation_->target().repo_id},
                  {"target_storage", storage_log_name(operation_->target().storage)},
                  {"error", std::string(e.what())}});
      operation_->mark_abandoned();
      return;
    }
  }
  // This path is reached when `cleanup_executor_` is empty.
  log::error(kTarget, "stage command dropped without a cleanup runtime; target retained",
             {{"operation_id", operation_id_},
              {"repo_id", operation_->target().repo_id},
              {"target_storage", storage_log_name(operation_->target().storage)},
              {"error", "no executor"}});
  operation_->mark_abandoned();
}

std::expected<RegisteredStage, std::string> StageOperationRegistry::register_stage_operation(
    const std::string& operation_id, StageTarget target, std::optional<std::uint64_t> max_bytes_per_second,
    std::optional<std::uint64_t> max_connections, boost::asio::any_io_executor cleanup_executor) {
  // Example: `max_connections` 3 gives 3, while none or 0 gives `kDefaultConnections` (8).
  const std::uint64_t connections = max_connections.value_or(0) == 0 ? kDefaultConnections : *max_connections;
  auto op = std::make_shared<StageOperation>(std::move(target),
                                             bandwidth::new_transfer_pacer(gate_, max_bytes_per_second.value_or(0)),
                                             std::make_shared<ConnectionBudget>(connections));
  {
    auto table = table_.lock();
    if (!table) return std::unexpected(std::string(kStageRegistryUnavailable));
    // `try_emplace` leaves an existing entry untouched, so the new operation is dropped and the
    // running one keeps its id.
    auto [it, inserted] = (*table)->try_emplace(operation_id, op);
    if (!inserted) return std::unexpected("stage operation " + operation_id + " is already running");
  }
  // The guard is built after the lock is released. `shared_from_this` requires the registry to be
  // owned by a `shared_ptr`.
  return RegisteredStage{op, StageCommandGuard(shared_from_this(), operation_id, op, std::move(cleanup_executor))};
}

StageOperationPtr StageOperationRegistry::find_stage_operation(const std::string& operation_id) {
  auto table = table_.lock();
  if (!table) return nullptr;
  auto it = (*table)->find(operation_id);
  return it == (*table)->end() ? nullptr : it->second;
}

std::vector<StageOperationSummary> StageOperationRegistry::list_registered_operations() {
  std::vector<StageOperationSummary> out;
  auto table = table_.lock();
  if (!table) return out;
  out.reserve((*table)->size());
  // std::map keeps byte order of the ids (a prefix sorts first).
  for (const auto& [id, op] : **table) out.push_back(summarize_stage_operation(id, *op));
  return out;
}

std::expected<bool, std::string> StageOperationRegistry::stage_target_in_use(const StageTarget& target) {
  auto table = table_.lock();
  if (!table) return std::unexpected(std::string(kStageRegistryUnavailable));
  // Abandoned operations stay in the map, so their targets still count as in use.
  for (const auto& [id, op] : **table) {
    if (op->target() == target) return true;
  }
  return false;
}

void StageOperationRegistry::remove_stage_operation(const std::string& operation_id,
                                                    const StageOperationPtr& operation) {
  if (auto table = table_.lock()) {
    auto it = (*table)->find(operation_id);
    // Erasing only when the pointer matches keeps a later operation registered under the same id
    // from being removed by an older one's cleanup.
    if (it != (*table)->end() && it->second == operation) (*table)->erase(it);
  }
  // This runs even when the registry is unavailable or the entry is gone, so the target hold is
  // still released.
  operation->mark_finished();
}

void StageOperationRegistry::poison_for_test() {
  // A throw inside `with_lock` poisons the mutex. The catch swallows that exception, so only the
  // poisoning remains.
  try {
    (void)table_.with_lock([](auto&) -> int { throw std::runtime_error("poison"); });
  } catch (const std::runtime_error&) {
  }
}

}  // namespace mrvn::staging
