// Import operations: one running import as a record that its own task
// carries out and that any number of commands wait on, ask to stop or
// join; the module instance's table of them (at most one at a time); the
// import and cancel commands' flows and the module's shutdown.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/arrival/transfer_operation.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/stop_check.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::model_import {

inline constexpr std::string_view kImportRegistryUnavailable = "model import operation registry is unavailable";

/// The stored end of an import: the reply, or the error every waiter
/// renders.
using ImportOperationOutcome = std::expected<json::Value, ImportErrorPtr>;

/// One running import: the request, the cancellation of an arrival's
/// operation, and the outcome its waiters share.
class ImportOperation final : public arrival::TransferOperation {
 public:
  explicit ImportOperation(ImportModelFolderPayload request) : request_(std::move(request)) {}

  /// The request that passed the checks, kept whole.
  const ImportModelFolderPayload& request() const noexcept { return request_; }
  bool has_outcome();

 private:
  friend boost::asio::awaitable<ImportOperationOutcome> wait_import_operation(
      std::shared_ptr<ImportOperation> operation);
  friend void store_import_outcome(ImportOperation& operation, ImportOperationOutcome outcome);

  const ImportModelFolderPayload request_;
  rt::PoisonableMutex<std::optional<ImportOperationOutcome>> outcome_;
  rt::WakeAll completion_waiters_;
};

using ImportOperationPtr = std::shared_ptr<ImportOperation>;

/// Sets the flag, then wakes every cancel waiter. Never cleared.
void request_import_cancel(ImportOperation& operation);
/// Completes once the operation is cancelled.
[[nodiscard]] boost::asio::awaitable<void> wait_import_cancelled(ImportOperationPtr operation);
/// Stores the outcome once (a later one is ignored) and wakes every
/// waiter.
void store_import_outcome(ImportOperation& operation, ImportOperationOutcome outcome);
/// Waits, as long as it takes, for the outcome and gives a copy of it.
[[nodiscard]] boost::asio::awaitable<ImportOperationOutcome> wait_import_operation(ImportOperationPtr operation);
/// The check blocking import work consults: the cancelled error once the
/// operation is cancelled.
ImportStopCheck check_import_not_cancelled(ImportOperationPtr operation);

/// The running imports of one module instance, by operation id; at most
/// one at a time. Thread-safe.
class ImportOperationRegistry {
 public:
  struct Registered {
    ImportOperationPtr operation;
    /// False when the request joined the identical running import.
    bool created = false;
  };

  /// Registers a new import for `request`, or joins the one running under
  /// its id with an identical request. Refusals: the registry is
  /// unavailable; the id runs another request; another import runs.
  [[nodiscard]] std::expected<Registered, std::string> register_import(const ImportModelFolderPayload& request);
  /// The import registered under `operation_id` (none when poisoned).
  ImportOperationPtr find(const std::string& operation_id);
  /// Removes the entry of `operation` if it is still that very record.
  void remove(const ImportOperationPtr& operation);
  /// Every registered import, in id order (empty when poisoned).
  std::vector<ImportOperationPtr> registered();

  /// Makes the table unavailable, as after a holder of its lock failed.
  void poison_for_test();

 private:
  rt::PoisonableMutex<std::map<std::string, ImportOperationPtr>> operations_;
};

using ImportOperationRegistryPtr = std::shared_ptr<ImportOperationRegistry>;

/// Carries out one registered import; its `worker:activity` and models
/// events are its own.
using ImportEngineFn = std::function<boost::asio::awaitable<ImportResult<ImportReport>>(ImportOperationPtr,
                                                                                        module::ModuleContextPtr)>;

/// The body of one import's task: runs the engine, turns its report into
/// the reply, clears the operation's activity, stores the outcome and
/// unregisters the operation.
[[nodiscard]] boost::asio::awaitable<void> run_import_operation(module::ModuleContextPtr ctx,
                                                                ImportOperationRegistryPtr registry,
                                                                ImportOperationPtr operation, ImportEngineFn engine);

/// Registers (or joins) the checked request, starts a new import as a task
/// of its own on the session's executor, and answers with its outcome.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_import_command(ImportOperationRegistryPtr registry,
                                                                            ImportModelFolderPayload request,
                                                                            module::ModuleContextPtr ctx,
                                                                            ImportEngineFn engine);

/// Asks the import registered under `operation_id` to stop and waits until
/// it has ended: {operationId, stopped}.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> cancel_import_operation(ImportOperationRegistryPtr registry,
                                                                                 std::string operation_id);

/// Asks every registered import to stop and waits until each has ended.
[[nodiscard]] boost::asio::awaitable<void> await_import_operations(ImportOperationRegistryPtr registry);

}  // namespace mrvn::model_import
