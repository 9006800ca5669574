// The hwctl module: the full per-GPU details, and GPU clock locks,
// persistence mode and power limits set by the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"

namespace mrvn::hwctl {

/// The text of this process's /proc/self/status; none when unreadable.
using ProcStatusSource = std::function<std::optional<std::string>()>;

/// The `cmd:gpu_details` reply: one object per GPU, members in record order.
json::Value gpu_details_json(const std::vector<gpu::GpuDetails>& details);

/// A requested power limit within the GPU's limits: none unless `watts` is
/// a positive finite number; rounded, then held to round(max) and
/// round(min) where those are above 0 (`target` may be null).
std::optional<std::uint32_t> clamp_power_watts(double watts, const gpu::GpuDetails* target);

/// A new module over the process's GPU backend; `status` is where its write
/// blocker reads the process status (/proc/self/status when empty).
module::WorkerModulePtr new_hwctl_module(gpu::GpuBackendPtr gpu, ProcStatusSource status = {});

}  // namespace mrvn::hwctl
