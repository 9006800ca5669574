// The NVML-backed GpuBackend.
#pragma once

#include <expected>
#include <string>

#include "gpu/gpu_backend.hpp"

namespace mrvn::gpu {

/// Opens NVML and initialises it, or gives the cause why it cannot.
std::expected<GpuBackendPtr, std::string> new_nvml_gpu_backend();

/// A backend without NVML: every operation answers `init_error` (or
/// "NVML unavailable" when empty); optional answers are absent.
GpuBackendPtr new_unavailable_gpu_backend(std::string init_error);

}  // namespace mrvn::gpu
