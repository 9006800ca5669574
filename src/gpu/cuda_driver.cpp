/*
 * Opens the CUDA driver library at run time and resolves its entry points by name. CudaLibrary
 * owns the dlopen handle and closes it on destruction unless release hands it over; symbol and
 * function look names up through that handle. load_cuda_driver opens the library, resolves and
 * calls cuInit, then fills the rest of a CudaDriver, releasing the handle only on full success.
 * cuda_driver caches one load result for the process, and cuda_check and cuda_failure_text turn a
 * failed CUresult into report text.
 */
#include "gpu/cuda_driver.hpp"

#include <dlfcn.h>

#include <mutex>

#include "lib/log.hpp"
#include "lib/text.hpp"

namespace mrvn::gpu {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::gpu::cuda";

// dlerror returns null when no error is pending, hence the fallback text.
std::string loader_error() {
  const char* error = ::dlerror();
  return error != nullptr ? std::string(error) : std::string("unknown error");
}

std::string missing(const char* name, const std::string& error) {
  return "libcuda missing " + std::string(name) + ": " + error;
}

template <class Fn>
std::expected<void, std::string> resolve(const CudaLibrary& library, const char* name, Fn*& slot) {
  auto fn = library.function<Fn>(name);
  if (!fn) return std::unexpected(std::move(fn.error()));
  slot = *fn;
  return {};
}

}  // namespace

CudaLibrary::~CudaLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

// dlerror is cleared first, so a null address counts as missing only when the loader actually sets
// an error. A symbol whose value is null comes back as a successful null.
std::expected<void*, std::string> CudaLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* error = ::dlerror();
    if (error != nullptr) return std::unexpected(missing(name, error));
  }
  return address;
}

std::expected<CudaLibrary, std::string> open_libcuda(const char* library) {
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string error = "CUDA driver library (libcuda.so.1) not available: " + loader_error() +
                        " — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'";
    // The warning is logged once per process; later failures still return the text without
    // logging.
    static std::once_flag logged;
    std::call_once(logged, [&] { log::warn(kTarget, "CUDA driver unavailable", {{"error", error}}); });
    return std::unexpected(std::move(error));
  }
  return CudaLibrary(handle);
}

std::expected<CudaDriverPtr, std::string> load_cuda_driver(const char* library_name) {
  auto library = open_libcuda(library_name);
  if (!library) return std::unexpected(std::move(library.error()));
  auto driver = std::make_shared<CudaDriver>();

  // The _v2 symbol is preferred, and the unversioned one is tried only when the _v2 symbol is
  // absent.
  if (auto v2 = library->function<cuDeviceGetUuid_fn>("cuDeviceGetUuid_v2")) {
    driver->device_get_uuid = *v2;
  } else if (auto v1 = library->function<cuDeviceGetUuid_fn>("cuDeviceGetUuid")) {
    driver->device_get_uuid = *v1;
  } else {
    // The text names the unversioned symbol with the second lookup's error.
    return std::unexpected(v1.error());
  }
  if (auto r = resolve(*library, "cuInit", driver->init); !r) return std::unexpected(std::move(r.error()));
  // cuInit is called before the remaining lookups, so an init failure is reported even when later
  // symbols would also be missing.
  if (const CUresult rc = driver->init(0); rc != CUDA_SUCCESS) {
    return std::unexpected("cuInit failed (CUresult " + std::to_string(rc) + ")");
  }
  // Optional: when it is absent, get_error_string stays null and cuda_check leaves out the
  // description.
  if (auto fn = library->function<cuGetErrorString_fn>("cuGetErrorString")) driver->get_error_string = *fn;

  std::expected<void, std::string> r;
  // Stops resolving after the first failure, so r keeps that symbol's error.
  const auto step = [&](const char* name, auto*& slot) {
    if (r) r = resolve(*library, name, slot);
  };
  step("cuDeviceGetCount", driver->device_get_count);
  step("cuDeviceGet", driver->device_get);
  step("cuDeviceGetAttribute", driver->device_get_attribute);
  step("cuDevicePrimaryCtxRetain", driver->primary_ctx_retain);
  step("cuDevicePrimaryCtxRelease_v2", driver->primary_ctx_release);
  step("cuCtxSetCurrent", driver->ctx_set_current);
  step("cuCtxSynchronize", driver->ctx_synchronize);
  step("cuCtxSetLimit", driver->ctx_set_limit);
  step("cuMemGetInfo_v2", driver->mem_get_info);
  step("cuMemAlloc_v2", driver->mem_alloc);
  step("cuMemFree_v2", driver->mem_free);
  step("cuMemsetD32_v2", driver->memset_d32);
  step("cuMemcpyDtoH_v2", driver->memcpy_dtoh);
  step("cuModuleLoadDataEx", driver->module_load_data_ex);
  step("cuModuleUnload", driver->module_unload);
  step("cuModuleGetFunction", driver->module_get_function);
  step("cuLaunchKernel", driver->launch_kernel);
  if (!r) return std::unexpected(std::move(r.error()));

  // Released only here; on any earlier return the CudaLibrary destructor closes the handle.
  driver->library = library->release();
  return driver;
}

std::expected<CudaDriverPtr, std::string> cuda_driver() {
  static std::once_flag once;
  static std::expected<CudaDriverPtr, std::string> slot = std::unexpected(std::string());
  // call_once makes concurrent first callers wait for a single load. A failure is cached too and
  // never retried.
  std::call_once(once, [] { slot = load_cuda_driver(); });
  return slot;
}

std::string cuda_failure_text(std::string_view label, CUresult code) {
  return std::string(label) + " failed (CUresult " + std::to_string(code) + ")";
}

std::expected<void, std::string> cuda_check(const CudaDriver& driver, CUresult code, std::string_view label) {
  if (code == CUDA_SUCCESS) return {};
  if (driver.get_error_string != nullptr) {
    const char* description = nullptr;
    // The description is used only when the lookup itself succeeds and yields text, and it passes
    // through to_valid_utf8 first.
    if (driver.get_error_string(code, &description) == CUDA_SUCCESS && description != nullptr) {
      return std::unexpected(std::string(label) + " failed (CUresult " + std::to_string(code) + ": " +
                             text::to_valid_utf8(description) + ")");
    }
  }
  return std::unexpected(cuda_failure_text(label, code));
}

}  // namespace mrvn::gpu
