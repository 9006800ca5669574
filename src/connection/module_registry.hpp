// The session's sixteen command modules, in registration order.
#pragma once

#include <span>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::connection {

/// The detail of a module whose implementation is not part of this build.
using module::kNotInThisBuild;

/// A module that owns its command types but serves none of them: its
/// capability is unavailable with `kNotInThisBuild`.
class PlaceholderModule : public module::WorkerModule {
 public:
  PlaceholderModule(std::string_view name, std::span<const std::string_view> commands)
      : name_(name), commands_(commands) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }
  boost::asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                                      module::ModuleContextPtr ctx) override;
  module::ModuleCapability capability(const module::ModuleContext& ctx) const override;

 private:
  std::string_view name_;
  std::span<const std::string_view> commands_;
};

class GpuReintegrationModule final : public PlaceholderModule { public: GpuReintegrationModule(); };
class ModelTransferModule final : public PlaceholderModule { public: ModelTransferModule(); };
class DockerModule final : public PlaceholderModule { public: DockerModule(); };
class LedModule final : public PlaceholderModule { public: LedModule(); };
class ModelImportModule final : public PlaceholderModule { public: ModelImportModule(); };
class RegistryModule final : public PlaceholderModule { public: RegistryModule(); };
class AppContainerModule final : public PlaceholderModule { public: AppContainerModule(); };
class AppsModule final : public PlaceholderModule { public: AppsModule(); };
class SelfUpdateModule final : public PlaceholderModule { public: SelfUpdateModule(); };
class BenchModule final : public PlaceholderModule { public: BenchModule(); };

/// A new set of the sixteen modules: discovery_relay, monitor,
/// gpu_reintegration, model_transfer, docker, hwctl, pcie, led, host,
/// model_import, registry, appcontainer, apps, selfupdate, staging, bench.
module::ModuleRegistryPtr new_module_registry();

}  // namespace mrvn::connection
