// Helpers of the registration tests: a GPU backend with fixed answers and
// environment variables set for one test.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/fake_gpu_backend.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::testing {

/// A fake backend that answers gpu_count (0), driver_version (none) and
/// inventory (empty) as a test edits them, and fails every other operation
/// with "NVML unavailable".
inline std::shared_ptr<FakeGpuBackend> fixed_gpu_backend() {
  auto gpu = std::make_shared<FakeGpuBackend>();
  gpu->edit([](FakeGpuBackend::State& s) {
    s.count = 0;
    s.driver = std::nullopt;
    s.samples = std::unexpected<std::string>("NVML unavailable");
    s.throttle_error = "NVML unavailable";
    s.health_error = "NVML unavailable";
    s.unsupported_error = "NVML unavailable";
  });
  return gpu;
}

using ScopedEnv = test::ScopedEnv;

}  // namespace mrvn::testing
