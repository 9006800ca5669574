// Module `led`: cmd:host_led (locate, clear, effect, effect batch, or the
// operator's LED program) and cmd:host_led_refresh (a new detection).
#pragma once

#include <functional>

#include "gpu/gpu_backend.hpp"
#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/led/session.hpp"

namespace mrvn::led {

struct LedModuleOptions {
  /// The process's LED state (the composition root's), whose manifest
  /// locks every manifest writer of the process shares.
  Required<LedSharedState> shared;
  /// Whether the worker runs as root; /proc/self/status when empty.
  std::function<bool()> is_root;
  /// The node manifest as last read; empty: read at every call.
  manifest::ManifestSummaryCachePtr manifest;
};

/// A new module over the process's GPU backend (none: no GPU inventory).
module::WorkerModulePtr new_led_module(gpu::GpuBackendPtr gpu, LedModuleOptions options);

}  // namespace mrvn::led
