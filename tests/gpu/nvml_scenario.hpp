// A test fixture that drives the NVML stand-in: it writes a scenario file,
// points the stand-in at it and opens a backend over the stand-in.
#pragma once

#include "support/build_paths.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gpu/nvml_gpu_backend.hpp"

namespace mrvn::gpu::testing {

using Json = nlohmann::json;

/// A fully readable GPU of the stand-in (80 GiB, 700 W, NVLink-free).
Json full_gpu(unsigned int index);

class NvmlScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Writes `scenario` (with its record file) and points the stand-in at it.
  void use_scenario(Json scenario);
  /// `use_scenario`, then a backend over `library`.
  std::shared_ptr<NvmlGpuBackend> open(Json scenario, const std::string& library = mrvn::build_paths::fake_nvml_library);
  /// A scenario of `count` full GPUs.
  static Json gpus(unsigned int count);
  /// The lines the stand-in recorded.
  std::vector<std::string> recorded() const;

  std::filesystem::path dir_;
};

}  // namespace mrvn::gpu::testing
