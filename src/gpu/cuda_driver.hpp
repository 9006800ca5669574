// The CUDA driver, opened at run time: the library itself, the
// process-wide table of the entry points the GPU tests call, and the text
// of a failed driver call.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gpu/cuda_api.hpp"

namespace mrvn::gpu {

inline constexpr const char* kCudaLibrary = "libcuda.so.1";

/// An opened driver library; closes it when dropped unless released.
class CudaLibrary {
 public:
  explicit CudaLibrary(void* handle) : handle_(handle) {}
  ~CudaLibrary();
  CudaLibrary(CudaLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  CudaLibrary& operator=(CudaLibrary&&) = delete;

  void* get() const { return handle_; }
  /// Keeps the library open for the rest of the process.
  void* release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }

  /// The address of `name`, or "libcuda missing {name}: {loader error}".
  [[nodiscard]] std::expected<void*, std::string> symbol(const char* name) const;
  template <class Fn>
  [[nodiscard]] std::expected<Fn*, std::string> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return std::unexpected(std::move(address.error()));
    return reinterpret_cast<Fn*>(*address);
  }

 private:
  void* handle_;
};

/// Opens `library` (normally libcuda.so.1) with lazy binding and local
/// scope; fails with "CUDA driver library (libcuda.so.1) not available:
/// {loader error} — the worker needs NVIDIA_DRIVER_CAPABILITIES to include
/// 'compute'".
[[nodiscard]] std::expected<CudaLibrary, std::string> open_libcuda(const char* library = kCudaLibrary);

/// The resolved entry points of one opened driver. Immutable once built;
/// the library stays loaded for the rest of the process.
struct CudaDriver {
  void* library = nullptr;
  cuDeviceGetUuid_fn* device_get_uuid = nullptr;
  cuInit_fn* init = nullptr;
  cuGetErrorString_fn* get_error_string = nullptr;  // may be absent
  cuDeviceGetCount_fn* device_get_count = nullptr;
  cuDeviceGet_fn* device_get = nullptr;
  cuDeviceGetAttribute_fn* device_get_attribute = nullptr;
  cuDevicePrimaryCtxRetain_fn* primary_ctx_retain = nullptr;
  cuDevicePrimaryCtxRelease_fn* primary_ctx_release = nullptr;
  cuCtxSetCurrent_fn* ctx_set_current = nullptr;
  cuCtxSynchronize_fn* ctx_synchronize = nullptr;
  cuCtxSetLimit_fn* ctx_set_limit = nullptr;
  cuMemGetInfo_fn* mem_get_info = nullptr;
  cuMemAlloc_fn* mem_alloc = nullptr;
  cuMemFree_fn* mem_free = nullptr;
  cuMemsetD32_fn* memset_d32 = nullptr;
  cuMemcpyDtoH_fn* memcpy_dtoh = nullptr;
  cuModuleLoadDataEx_fn* module_load_data_ex = nullptr;
  cuModuleUnload_fn* module_unload = nullptr;
  cuModuleGetFunction_fn* module_get_function = nullptr;
  cuLaunchKernel_fn* launch_kernel = nullptr;
};

using CudaDriverPtr = std::shared_ptr<const CudaDriver>;

/// Opens `library`, resolves every entry point and calls cuInit(0) once.
/// Fails with the open error, "libcuda missing {symbol}: {loader error}" or
/// "cuInit failed (CUresult {code})"; the library is closed on failure.
[[nodiscard]] std::expected<CudaDriverPtr, std::string> load_cuda_driver(const char* library = kCudaLibrary);

/// The process-wide driver: loaded by the first call, from any thread;
/// every later call answers the same table or the same failure text.
[[nodiscard]] std::expected<CudaDriverPtr, std::string> cuda_driver();

/// Success for CUDA_SUCCESS; otherwise "{label} failed (CUresult {code}:
/// {description})", or without the description when the driver gives none.
[[nodiscard]] std::expected<void, std::string> cuda_check(const CudaDriver& driver, CUresult code,
                                                          std::string_view label);

/// "{label} failed (CUresult {code})".
std::string cuda_failure_text(std::string_view label, CUresult code);

}  // namespace mrvn::gpu
