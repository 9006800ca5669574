#include "modules/model_import/model_import_module.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/text.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/staging/runtime/engine_runtime_kind.hpp"
#include "runtime/async_mutex.hpp"

namespace mrvn::model_import {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

namespace {

// An operation id as sent: at most 128 bytes, not blank.
std::expected<void, ModuleError> check_operation_id(const std::string& id) {
  if (id.size() > 128 || text::trim_unicode(id).empty()) {
    return std::unexpected(ModuleError::bad_payload("operationId must contain 1 to 128 characters"));
  }
  return {};
}

// The checks an import request passes before it reaches the registry.
std::expected<void, ModuleError> check_import_request(const ImportModelFolderPayload& request) {
  return check_operation_id(request.operationId);
}

class ModelImportModule final : public module::WorkerModule {
 public:
  explicit ModelImportModule(ModelImportServices services) : services_(std::move(services)) {}

  std::string_view name() const override { return "model_import"; }
  std::span<const std::string_view> commands() const override { return kModelImportCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    if (command_type == kModelImportCommands[0]) co_return co_await probe(std::move(payload), std::move(ctx));
    if (command_type == kModelImportCommands[1]) co_return co_await import(std::move(payload), std::move(ctx));
    if (command_type == kModelImportCommands[2]) co_return co_await delete_units(std::move(payload));
    if (command_type == kModelImportCommands[3]) co_return co_await cancel(std::move(payload));
    co_return std::unexpected(ModuleError::unavailable("model_import owns no command " + command_type));
  }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    (void)ctx;
    if (engine_runtime::engine_runtime_kind() == engine_runtime::EngineRuntimeKind::Process) {
      return {"model_import", false, std::string(kModelImportProcessRuntime)};
    }
    return {"model_import", true, std::string(kModelImportAvailable)};
  }

  asio::awaitable<void> on_shutdown() override { co_await await_import_operations(registry_); }

 private:
  asio::awaitable<ModuleResult> probe(json::Value payload, module::ModuleContextPtr ctx) {
    auto request = read_payload<ProbeModelFolderPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    (void)ctx;
    co_return std::unexpected(ModuleError::failed(std::string(module::kNotInThisBuild)));
  }

  asio::awaitable<ModuleResult> import(json::Value payload, module::ModuleContextPtr ctx) {
    auto request = read_payload<ImportModelFolderPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto checked = check_import_request(*request); !checked) co_return std::unexpected(std::move(checked.error()));
    ImportOperationRegistryPtr registry = registry_;
    ImportEngineFn engine = services_.engine;
    co_return co_await run_import_command(std::move(registry), std::move(*request), std::move(ctx), std::move(engine));
  }

  asio::awaitable<ModuleResult> delete_units(json::Value payload) {
    auto request = read_payload<DeleteModelFolderUnitsPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Deletions run one at a time.
    std::shared_ptr<rt::AsyncMutex> lock = cleanup_lock_;
    rt::AsyncMutex::Guard held = co_await lock->lock();
    co_return std::unexpected(ModuleError::failed(std::string(module::kNotInThisBuild)));
  }

  asio::awaitable<ModuleResult> cancel(json::Value payload) {
    auto request = read_payload<CancelModelImportPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (auto checked = check_operation_id(request->operationId); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    ImportOperationRegistryPtr registry = registry_;
    co_return co_await cancel_import_operation(std::move(registry), std::move(request->operationId));
  }

  const ModelImportServices services_;
  const ImportOperationRegistryPtr registry_ = std::make_shared<ImportOperationRegistry>();
  const std::shared_ptr<rt::AsyncMutex> cleanup_lock_ = std::make_shared<rt::AsyncMutex>();
};

}  // namespace

module::WorkerModulePtr new_model_import_module(ModelImportServices services) {
  return std::make_shared<ModelImportModule>(std::move(services));
}

}  // namespace mrvn::model_import
