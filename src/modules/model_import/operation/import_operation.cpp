/*
 * Runs model imports as records shared between one detached task and any number of waiting
 * commands. run_import_command registers or joins an operation in the registry and spawns
 * run_import_operation only when it created the record. That task runs the engine, clears the
 * activity, stores exactly one outcome, wakes the waiters and removes the entry, and every caller
 * gets that outcome through wait_import_operation. Cancel and shutdown ask the operation to stop
 * and then wait for the same outcome. The outcome slot and the registry table each sit behind a
 * poisonable mutex, and a poisoned table refuses registrations and looks empty.
 */
#include "modules/model_import/operation/import_operation.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "json/write.hpp"
#include "modules/arrival/activity.hpp"
#include "runtime/task.hpp"

namespace mrvn::model_import {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

// Serves as the wait predicate in wait_import_operation and turns true once store_import_outcome
// has filled the slot.
bool ImportOperation::has_outcome() { return outcome_.lock_ignoring_poison()->has_value(); }

void request_import_cancel(ImportOperation& operation) { operation.cancel(); }

asio::awaitable<void> wait_import_cancelled(ImportOperationPtr operation) { co_await operation->wait_cancelled(); }

void store_import_outcome(ImportOperation& operation, ImportOperationOutcome outcome) {
  {
    auto slot = operation.outcome_.lock_ignoring_poison();
    // The first outcome wins: a second store returns here without notifying, so waiters only ever
    // see the first outcome.
    if (slot->has_value()) return;
    slot->emplace(std::move(outcome));
  }
  // Notified after the lock scope has closed, so woken waiters re-checking has_outcome can take
  // the lock at once.
  operation.completion_waiters_.notify_all();
}

asio::awaitable<ImportOperationOutcome> wait_import_operation(ImportOperationPtr operation) {
  ImportOperation& op = *operation;
  // The predicate is tested again after every wake-up, and a store that
  // comes between a test and the wait still wakes it.
  auto stored = [&op] { return op.has_outcome(); };
  co_await op.completion_waiters_.wait_until(stored);
  // Copied out under the lock rather than referenced, since every waiter shares the slot; the
  // predicate guarantees the optional is filled here.
  ImportOperationOutcome copy = **op.outcome_.lock_ignoring_poison();
  co_return copy;
}

ImportStopCheck check_import_not_cancelled(ImportOperationPtr operation) {
  // The closure holds its own shared_ptr, which keeps the operation alive for as long as the check
  // is held.
  return [operation = std::move(operation)]() -> std::optional<ImportStop> {
    if (operation->is_cancelled()) return ImportStop::cancelled();
    return std::nullopt;
  };
}

// Example: with "a" running, an equal request for "a" joins (created false), a different request
// for "a" is refused, and any request for "b" is refused with a message naming "a".
std::expected<ImportOperationRegistry::Registered, std::string> ImportOperationRegistry::register_import(
    const ImportModelFolderPayload& request) {
  auto guard = operations_.lock();
  if (!guard) return std::unexpected(std::string(kImportRegistryUnavailable));
  auto& table = **guard;
  if (const auto it = table.find(request.operationId); it != table.end()) {
    // Uses the payload's defaulted ==, so the whole expected preflight and the selected units must
    // match for a join.
    if (it->second->request() == request) return Registered{it->second, false};
    return std::unexpected("model import operation " + request.operationId +
                           " is already running with a different plan");
  }
  // Entries leave the table only when their task removes them, so a non-empty table means another
  // import is live, and begin() names it because the table holds at most one.
  if (!table.empty()) {
    return std::unexpected("model import operation " + table.begin()->first + " is already active on this node");
  }
  auto operation = std::make_shared<ImportOperation>(request);
  table.emplace(request.operationId, operation);
  return Registered{std::move(operation), true};
}

ImportOperationPtr ImportOperationRegistry::find(const std::string& operation_id) {
  auto guard = operations_.lock();
  if (!guard) return nullptr;
  const auto it = (*guard)->find(operation_id);
  return it == (*guard)->end() ? nullptr : it->second;
}

void ImportOperationRegistry::remove(const ImportOperationPtr& operation) {
  auto guard = operations_.lock();
  if (!guard) return;
  const auto it = (*guard)->find(operation->request().operationId);
  // Pointers are compared so that a late remove from an older task cannot drop a newer operation
  // registered under the same id.
  if (it != (*guard)->end() && it->second == operation) (*guard)->erase(it);
}

std::vector<ImportOperationPtr> ImportOperationRegistry::registered() {
  std::vector<ImportOperationPtr> out;
  auto guard = operations_.lock();
  if (!guard) return out;
  // A snapshot taken under the lock, so callers can cancel and await each operation without
  // holding it.
  for (const auto& [id, operation] : **guard) out.push_back(operation);
  return out;
}

void ImportOperationRegistry::poison_for_test() {
  // Throwing inside with_lock poisons the mutex, and the exception is swallowed here.
  try {
    (void)operations_.with_lock([](auto&) -> int { throw std::runtime_error("poison"); });
  } catch (const std::runtime_error&) {
  }
}

namespace {

ImportOperationOutcome failed_outcome(ImportError error) {
  // The error is held behind a shared const pointer, so every waiter's copy of the outcome shares
  // one error object.
  return std::unexpected(std::make_shared<const ImportError>(std::move(error)));
}

}  // namespace

asio::awaitable<void> run_import_operation(module::ModuleContextPtr ctx, ImportOperationRegistryPtr registry,
                                           ImportOperationPtr operation, ImportEngineFn engine) {
  // Optional only so that both the try and the catch can assign it; every path sets it before it
  // is dereferenced below.
  std::optional<ImportOperationOutcome> outcome;
  try {
    auto running = engine(operation, ctx);
    ImportResult<ImportReport> result = co_await std::move(running);
    if (!result) {
      outcome = failed_outcome(std::move(result.error()));
    } else if (auto reply = write_import_reply(*result); !reply) {
      // A successful report can still fail while being written as the reply, and that failure
      // becomes the outcome as well.
      outcome = failed_outcome(std::move(reply.error()));
    } else {
      outcome = ImportOperationOutcome(std::move(*reply));
    }
  } catch (const std::exception& e) {
    // Waiters must never wait for an outcome that is not coming.
    outcome = failed_outcome(ImportError::task_failed("model import task failed", e.what()));
  }
  // Until the removal below, an identical request for this id still joins and gets the stored
  // outcome at once, while a different one is refused.
  arrival::emit_activity_cleared(*ctx, operation->request().operationId);
  store_import_outcome(*operation, std::move(*outcome));
  registry->remove(operation);
}

asio::awaitable<ModuleResult> run_import_command(ImportOperationRegistryPtr registry, ImportModelFolderPayload request,
                                                 module::ModuleContextPtr ctx, ImportEngineFn engine) {
  auto registered = registry->register_import(request);
  if (!registered) co_return std::unexpected(ModuleError::failed(std::move(registered.error())));
  ImportOperationPtr operation = registered->operation;
  // Only the creator spawns the task; a joined command just waits on the same outcome.
  if (registered->created) {
    // A task of its own: the import outlives this command (a dropped
    // connection ends the command, and the module's shutdown the import).
    module::ModuleContextPtr shared = module::share_module_context(*ctx);
    auto body = run_import_operation(shared, registry, operation, std::move(engine));
    rt::spawn(ctx->executor, std::move(body), "model-import").detach();
  }
  ImportOperationOutcome outcome = co_await wait_import_operation(operation);
  // The shared error is rendered to text for each waiter, so every joined command fails with the
  // same message.
  if (!outcome) co_return std::unexpected(ModuleError::failed(outcome.error()->text()));
  co_return std::move(*outcome);
}

asio::awaitable<ModuleResult> cancel_import_operation(ImportOperationRegistryPtr registry, std::string operation_id) {
  ImportOperationPtr operation = registry->find(operation_id);
  // An unknown or already finished id still succeeds, answering with stopped false.
  const bool stopped = operation != nullptr;
  if (operation) {
    // The cancel waits for the whole end of the task, outcome included, before answering, and the
    // outcome itself, success or failure, is discarded.
    request_import_cancel(*operation);
    (void)co_await wait_import_operation(operation);
  }
  json::Value reply = json::Value::object();
  reply["operationId"] = operation_id;
  reply["stopped"] = stopped;
  // Written once only to check that the reply can be serialized; the Value itself is what is
  // returned.
  if (auto text = json::write_compact(reply); !text) {
    co_return std::unexpected(
        ModuleError::failed("cannot serialize model import cancellation: " + text.error().message()));
  }
  co_return reply;
}

asio::awaitable<void> await_import_operations(ImportOperationRegistryPtr registry) {
  const std::vector<ImportOperationPtr> operations = registry->registered();
  // Every import is asked to stop before any is awaited, so they wind down together rather than
  // one after another.
  for (const ImportOperationPtr& operation : operations) request_import_cancel(*operation);
  for (const ImportOperationPtr& operation : operations) (void)co_await wait_import_operation(operation);
}

}  // namespace mrvn::model_import
