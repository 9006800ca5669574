// The session's sixteen command modules, in registration order.
#pragma once

#include "module/placeholder_module.hpp"

namespace mrvn::connection {

using module::PlaceholderModule;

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
