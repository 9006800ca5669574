// Scenarios for the CUDA stand-in, which serves the GPUs of the NVML
// stand-in's scenario file, and access to its test counters.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "gpu/nvml_scenario.hpp"

namespace mrvn::gpu::testing {

/// A UUID CUDA can report: "GPU-" and 32 hexadecimal digits.
inline std::string cuda_uuid(unsigned int index) {
  char text[64];
  std::snprintf(text, sizeof text, "GPU-6c4a2f10-3e1b-4d2a-9f00-%012x", 0xa0 + index);
  return text;
}

/// `count` full GPUs with CUDA-readable UUIDs and `cuda` as each GPU's CUDA
/// member.
inline Json cuda_gpus(unsigned int count, const Json& cuda = Json::object()) {
  Json list = Json::array();
  for (unsigned int i = 0; i < count; ++i) {
    Json gpu = full_gpu(i);
    gpu["uuid"] = cuda_uuid(i);
    gpu["cuda"] = cuda;
    list.push_back(std::move(gpu));
  }
  return Json{{"driver_version", "550.54.15"}, {"gpus", list}};
}

/// A counter exported by the loaded stand-in (0 when it is not loaded).
inline std::uint64_t fake_cuda_counter(const char* name) {
  void* library = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (library == nullptr) return 0;
  auto* fn = reinterpret_cast<std::uint64_t (*)()>(::dlsym(library, name));
  const std::uint64_t value = fn != nullptr ? fn() : 0;
  ::dlclose(library);
  return value;
}

}  // namespace mrvn::gpu::testing
