/*
 * Turns the worker's four model-import commands into work: probing a folder, starting an import,
 * deleting folder units and cancelling an import. Each handler reads its payload and, for all but
 * the probe, validates it before any work starts. Probes and deletions resolve the manifest and
 * local models path for the command's manifest path and run their blocking part on the pool.
 * Imports and cancellations meet in one shared operation registry, which shutdown also awaits,
 * while deletions are serialized by a shared async mutex.
 */
#include "modules/model_import/model_import_module.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/engine_runtime_kind.hpp"
#include "modules/model_import/cleanup/source_cleanup.hpp"
#include "modules/model_import/engine/import_engine.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/source/probe.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/validate/import_request.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::model_import {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

namespace {

// Nothing stops a probe the command asked for.
std::expected<ModelFolderProbe, ModuleError> probe_on_pool(std::shared_ptr<const manifest::Manifest> manifest,
                                                           std::string path, std::optional<std::string> local_models) {
  // The shared pointer keeps the manifest alive for the whole pool task; `get()` hands the probe a
  // null pointer when no manifest was read.
  return probe_model_folder_source(manifest.get(), path, never_stop(), local_models);
}

// The deletion holds the clean-up lock until its blocking work has ended,
// also when the command that started it was cancelled meanwhile.
std::expected<ModelFolderCleanupReply, ModuleError> cleanup_on_pool(std::shared_ptr<const manifest::Manifest> manifest,
                                                                    std::optional<std::string> local_models,
                                                                    DeleteModelFolderUnitsPayload request,
                                                                    rt::AsyncMutex::Guard held) {
  (void)held;
  // The cache disks are resolved here on the pool, so the lookup also runs while the clean-up lock
  // is held.
  return cleanup_model_folder_source(resolve_import_cache_disks(manifest.get(), local_models), request);
}

// Every command handler is a coroutine, and the state it shares with other handlers lives in the
// two shared-pointer members.
class ModelImportModule final : public module::WorkerModule {
 public:
  explicit ModelImportModule(ModelImportServices services) : services_(std::move(services)) {
    // All three services are required, since the default engine below is built from them.
    if (!services_.target_locks || !services_.cache || !services_.manifest) {
      throw std::invalid_argument("model_import needs the process's target locks, cache tables and manifest");
    }
    // An engine supplied by the caller is kept as given; otherwise one is built on the same target
    // locks, cache tables and manifest as the module.
    if (!services_.engine) {
      ImportEngineServices engine;
      engine.target_locks = services_.target_locks;
      engine.cache = services_.cache;
      engine.manifest = services_.manifest;
      services_.engine = new_import_engine(std::move(engine));
    }
  }

  std::string_view name() const override { return "model_import"; }
  std::span<const std::string_view> commands() const override { return kModelImportCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    // Routing follows the order of `kModelImportCommands`: 0 probe, 1 import, 2 delete units, 3
    // cancel, so reordering that array reroutes commands.
    if (command_type == kModelImportCommands[0]) co_return co_await probe(std::move(payload), std::move(ctx));
    if (command_type == kModelImportCommands[1]) co_return co_await import(std::move(payload), std::move(ctx));
    if (command_type == kModelImportCommands[2]) co_return co_await delete_units(std::move(payload), std::move(ctx));
    if (command_type == kModelImportCommands[3]) co_return co_await cancel(std::move(payload));
    co_return std::unexpected(ModuleError::unavailable("model_import owns no command " + command_type));
  }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    (void)ctx;
    // Under the Process engine runtime the module reports itself unavailable with the
    // process-runtime reason; every other runtime kind reports it available.
    if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
      return {"model_import", false, std::string(kModelImportProcessRuntime)};
    }
    return {"model_import", true, std::string(kModelImportAvailable)};
  }

  // Shutdown does not finish until the import operations in the registry have been awaited.
  asio::awaitable<void> on_shutdown() override { co_await await_import_operations(registry_); }

 private:
  asio::awaitable<ModuleResult> probe(json::Value payload, module::ModuleContextPtr ctx) {
    auto request = read_payload<ProbeModelFolderPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Without a readable manifest the probe goes on without one.
    std::shared_ptr<const manifest::Manifest> manifest = services_.manifest->manifest(ctx->manifest_path);
    std::optional<std::string> local_models = services_.manifest->local_models_path(ctx->manifest_path);
    auto probed = co_await rt::offload(probe_on_pool, std::move(manifest), std::move(request->path),
                                       std::move(local_models));
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    co_return probe_reply_json(probed->response);
  }

  asio::awaitable<ModuleResult> import(json::Value payload, module::ModuleContextPtr ctx) {
    auto request = read_payload<ImportModelFolderPayload>(payload);
    // A payload that cannot be read is answered with its read error before any validation.
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto checked = validate_import_request(*request); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    // The registry and engine are copied into locals and moved into the call, so it holds its own
    // references for as long as it runs.
    ImportOperationRegistryPtr registry = registry_;
    ImportEngineFn engine = services_.engine;
    co_return co_await run_import_command(std::move(registry), std::move(*request), std::move(ctx), std::move(engine));
  }

  asio::awaitable<ModuleResult> delete_units(json::Value payload, module::ModuleContextPtr ctx) {
    auto request = read_payload<DeleteModelFolderUnitsPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto checked = validate_cleanup_request(*request); !checked) co_return std::unexpected(std::move(checked.error()));
    // Deletions run one at a time; probes do not wait for them.
    std::shared_ptr<rt::AsyncMutex> lock = cleanup_lock_;
    rt::AsyncMutex::Guard held = co_await lock->lock();
    std::shared_ptr<const manifest::Manifest> manifest = services_.manifest->manifest(ctx->manifest_path);
    std::optional<std::string> local_models = services_.manifest->local_models_path(ctx->manifest_path);
    // The guard moves into the pool task, so the lock is released only when `cleanup_on_pool`
    // returns, not when this coroutine resumes or is cancelled.
    auto reply = co_await rt::offload(cleanup_on_pool, std::move(manifest), std::move(local_models),
                                      std::move(*request), std::move(held));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return cleanup_reply_json(*reply);
  }

  asio::awaitable<ModuleResult> cancel(json::Value payload) {
    auto request = read_payload<CancelModelImportPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // The operation id is checked before the registry is asked to cancel anything.
    if (auto checked = validate_operation_id(request->operationId); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    ImportOperationRegistryPtr registry = registry_;
    co_return co_await cancel_import_operation(std::move(registry), std::move(request->operationId));
  }

  ModelImportServices services_;
  // Shared by import, cancel and shutdown, so a cancel can find an operation that another command
  // started.
  const ImportOperationRegistryPtr registry_ = std::make_shared<ImportOperationRegistry>();
  // Only deletions take this lock; probes and imports never wait on it.
  const std::shared_ptr<rt::AsyncMutex> cleanup_lock_ = std::make_shared<rt::AsyncMutex>();
};

}  // namespace

// Construction throws `std::invalid_argument` when the target locks, cache tables or manifest are
// missing.
module::WorkerModulePtr new_model_import_module(ModelImportServices services) {
  return std::make_shared<ModelImportModule>(std::move(services));
}

}  // namespace mrvn::model_import
