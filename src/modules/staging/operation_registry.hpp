// The process's stage operations by operation id, and the guard that ends
// an operation whose command was dropped before it completed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "json/value.hpp"
#include "modules/staging/operation.hpp"
#include "modules/traffic/traffic_gate.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::staging {

inline constexpr std::string_view kStageRegistryUnavailable = "stage operation registry is unavailable";

/// One entry of `cmd:list_stage_operations`.
struct StageOperationSummary {
  std::string operationId;
  /// None when the operation has no limit.
  std::optional<std::uint64_t> maxBytesPerSecond;
  std::uint64_t maxConnections = 0;
  bool abandoned = false;
};

/// {operationId, maxBytesPerSecond (or null), maxConnections, state
/// ("running" or "abandoned")}.
json::Value to_json(const StageOperationSummary& summary);

enum class CancelCleanup : std::uint8_t { NotRequested, Absent, Purged, Blocked };

/// {acknowledged, stopped, found, cleanup}.
json::Value serialize_cancel_reply(bool acknowledged, bool stopped, bool found, CancelCleanup cleanup);

/// New limits of a running operation: the pacer's limit (none: no limit),
/// a fresh pacing slot, the connection budget (at least 1), then a wake-up
/// of the fetches waiting for a connection.
void update_operation_limits(StageOperation& op, std::optional<std::uint64_t> max_bytes_per_second,
                             std::uint64_t max_connections);

class StageOperationRegistry;
using StageOperationRegistryPtr = std::shared_ptr<StageOperationRegistry>;

/// Belongs to the command that registered an operation. Completing it
/// removes the operation; dropping it armed cancels the operation and ends
/// it on a cleanup task (drain, then removal) or, with no executor to run
/// one, marks it abandoned. Move-only.
class StageCommandGuard {
 public:
  StageCommandGuard(StageOperationRegistryPtr registry, std::string operation_id, StageOperationPtr operation,
                    boost::asio::any_io_executor cleanup_executor);
  StageCommandGuard(StageCommandGuard&& other) noexcept;
  StageCommandGuard& operator=(StageCommandGuard&&) = delete;
  ~StageCommandGuard();

  /// Removes the operation from the registry (releasing its target hold)
  /// and disarms the guard.
  void complete();
  bool armed() const { return armed_; }

 private:
  StageOperationRegistryPtr registry_;
  std::string operation_id_;
  StageOperationPtr operation_;
  boost::asio::any_io_executor cleanup_executor_;
  bool armed_ = true;
};

struct RegisteredStage {
  StageOperationPtr operation;
  StageCommandGuard guard;
};

/// The registry of stage operations. Thread-safe; its lock is held only
/// for map reads and writes (and to read each entry's connection limit).
class StageOperationRegistry : public std::enable_shared_from_this<StageOperationRegistry> {
 public:
  /// Operations are paced behind `gate` (the process's traffic gate).
  explicit StageOperationRegistry(traffic::TrafficGatePtr gate) : gate_(std::move(gate)) {}

  /// Registers a running operation: its pacer at `max_bytes_per_second`
  /// (none or 0: no limit), its budget at `max_connections` (none or 0: 8).
  /// Errors: "stage operation registry is unavailable", "stage operation
  /// {id} is already running" (the running one is untouched). The guard's
  /// cleanup task runs on `cleanup_executor` (none: the operation is
  /// abandoned when its command is dropped).
  [[nodiscard]] std::expected<RegisteredStage, std::string> register_stage_operation(
      const std::string& operation_id, StageTarget target, std::optional<std::uint64_t> max_bytes_per_second,
      std::optional<std::uint64_t> max_connections, boost::asio::any_io_executor cleanup_executor);

  /// The registered operation, or null (also when unavailable).
  StageOperationPtr find_stage_operation(const std::string& operation_id);
  /// Sorted by id; empty when unavailable.
  std::vector<StageOperationSummary> list_registered_operations();
  /// Whether any registered operation (running or abandoned) writes `target`.
  [[nodiscard]] std::expected<bool, std::string> stage_target_in_use(const StageTarget& target);
  /// Removes `operation_id` if it still maps to `operation`, then ends the
  /// operation (target hold released, status finished).
  void remove_stage_operation(const std::string& operation_id, const StageOperationPtr& operation);

  /// Makes the registry unavailable, as after a holder of its lock failed.
  void poison_for_test();

 private:
  traffic::TrafficGatePtr gate_;
  rt::PoisonableMutex<std::map<std::string, StageOperationPtr>> table_;
};

/// The summary of one operation: its limit (null when 0), its connection
/// limit and its state.
StageOperationSummary summarize_stage_operation(const std::string& operation_id, const StageOperation& op);

}  // namespace mrvn::staging
