// The pcie module: AER reports and copy bandwidth of the node's GPUs.
#pragma once

#include <filesystem>

#include "gpu/gpu_backend.hpp"
#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/pcie/aer.hpp"
#include "modules/pcie/bandwidth.hpp"

namespace mrvn::pcie {

struct PcieModuleOptions {
  /// Where sysfs lists PCI devices.
  std::filesystem::path devices_root{kPciDevicesRoot};
  /// The bandwidth test (`run_libcuda_bandwidth_test` on `clock` when
  /// empty).
  BandwidthTest bandwidth_test;
  Required<rt::Clock> clock;
};

/// A new module over the process's GPU backend.
module::WorkerModulePtr new_pcie_module(gpu::GpuBackendPtr gpu, PcieModuleOptions options);

}  // namespace mrvn::pcie
