#include "gpu/nvml_gpu_backend.hpp"

#include <dlfcn.h>

namespace mrvn::gpu {
namespace {

class UnavailableGpuBackend final : public GpuBackend {
 public:
  explicit UnavailableGpuBackend(std::string init_error) : error_(std::move(init_error)) {
    if (error_.empty()) error_ = "NVML unavailable";
  }
  std::string_view name() const override { return "nvidia"; }
  std::expected<std::uint32_t, std::string> gpu_count() const override { return std::unexpected(error_); }
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  std::expected<std::vector<GpuInventoryEntry>, std::string> inventory() const override {
    return std::unexpected(error_);
  }

 private:
  std::string error_;
};

}  // namespace

std::expected<GpuBackendPtr, std::string> new_nvml_gpu_backend() {
  // The NVML binding itself comes with the GPU backend; until then a node
  // reports NVML as unavailable, with the loader's own message when the
  // library is absent.
  void* handle = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("could not load libnvidia-ml.so.1: ") + (why ? why : "unknown error"));
  }
  ::dlclose(handle);
  return std::unexpected(std::string("NVML support is not available in this build"));
}

GpuBackendPtr new_unavailable_gpu_backend(std::string init_error) {
  return std::make_shared<UnavailableGpuBackend>(std::move(init_error));
}

}  // namespace mrvn::gpu
