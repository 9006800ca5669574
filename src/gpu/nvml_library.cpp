/*
 * Wraps the NVML shared library opened with the dynamic loader. `open` loads it, the constructor
 * looks up every entry point listed in the entry-points definition file, and the destructor closes
 * the handle. An entry point the library lacks stays null and only fails when it is called. The
 * free functions turn NVML failures and fixed-size text buffers into strings for the rest of the
 * worker.
 */
#include "gpu/nvml_library.hpp"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "lib/text.hpp"

namespace mrvn::gpu {

// Codes not listed fall to the default and keep their number, so an unlisted code 999 reads
// "unexpected enum variant value: 999".
std::string nvml_error_text(nvmlReturn_t code) {
  switch (code) {
    case NVML_SUCCESS:
      return "the operation was successful";
    case NVML_ERROR_UNINITIALIZED:
      return "NVML was not first initialized";
    case NVML_ERROR_INVALID_ARGUMENT:
      return "a supplied argument was invalid";
    case NVML_ERROR_NOT_SUPPORTED:
      return "the requested operation is not available on the target device";
    case NVML_ERROR_NO_PERMISSION:
      return "the current user does not have permission to perform this operation";
    case NVML_ERROR_ALREADY_INITIALIZED:
      return "NVML was already initialized";
    case NVML_ERROR_NOT_FOUND:
      return "a query to find an object was unsuccessful";
    case NVML_ERROR_INSUFFICIENT_SIZE:
      return "an input argument is not large enough";
    case NVML_ERROR_INSUFFICIENT_POWER:
      return "device's external power cables are not properly attached";
    case NVML_ERROR_DRIVER_NOT_LOADED:
      return "NVIDIA driver is not loaded";
    case NVML_ERROR_TIMEOUT:
      return "the provided timeout has passed";
    case NVML_ERROR_IRQ_ISSUE:
      return "NVIDIA kernel detected an interrupt issue with a device";
    case NVML_ERROR_LIBRARY_NOT_FOUND:
      return "a shared library couldn't be found or loaded";
    case NVML_ERROR_FUNCTION_NOT_FOUND:
      return "a function couldn't be found in a shared library";
    case NVML_ERROR_CORRUPTED_INFOROM:
      return "the infoROM is corrupted";
    case NVML_ERROR_GPU_IS_LOST:
      return "device fell off the bus or has otherwise become inacessible";
    case NVML_ERROR_RESET_REQUIRED:
      return "device requires a reset before it can be used again";
    case NVML_ERROR_OPERATING_SYSTEM:
      return "device control has been blocked by the operating system/cgroups";
    case NVML_ERROR_LIB_RM_VERSION_MISMATCH:
      return "RM detects a driver/library version mismatch";
    case NVML_ERROR_IN_USE:
      return "operation cannot be performed because the GPU is currently in use";
    case NVML_ERROR_MEMORY:
      return "insufficient memory";
    case NVML_ERROR_NO_DATA:
      return "no data";
    case NVML_ERROR_VGPU_ECC_NOT_SUPPORTED:
      return "the requested vgpu operation is not available on the target device because ECC is enabled";
    case NVML_ERROR_INSUFFICIENT_RESOURCES:
      return "not enough resources for the operation";
    case NVML_ERROR_FREQ_NOT_SUPPORTED:
      return "the requested frequency is not supported";
    case NVML_ERROR_ARGUMENT_VERSION_MISMATCH:
      return "the structure version does not match the library";
    case NVML_ERROR_DEPRECATED:
      return "the requested functionality has been deprecated";
    case NVML_ERROR_NOT_READY:
      return "the system is not ready for the request";
    case NVML_ERROR_GPU_NOT_FOUND:
      return "no GPU was found";
    case NVML_ERROR_INVALID_STATE:
      return "the resource is in an invalid state";
    case NVML_ERROR_UNKNOWN:
      return "an internal driver error occurred";
    default:
      return "unexpected enum variant value: " + std::to_string(code);
  }
}

// strnlen stops at `size`, so a buffer with no NUL gives all `size` bytes instead of reading past
// its end. Text that is not UTF-8 gives none rather than a damaged string.
std::optional<std::string> nvml_buffer_text(const char* buffer, std::size_t size) {
  std::string text(buffer, ::strnlen(buffer, size));
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string NvmlError::to_string() const {
  // A non-empty missing name means the entry point was absent. That case is reported by name,
  // ahead of the NVML_ERROR_FUNCTION_NOT_FOUND code stored with it.
  if (!missing_.empty()) return "the NVML library has no function " + missing_;
  return nvml_error_text(code_);
}

namespace {

// A symbol dlsym cannot find leaves `entry.fn` null. NvmlLibrary::call then reports it as a
// missing function when it is called, so the library still opens.
template <class Fn>
void resolve(void* handle, NvmlEntry<Fn>& entry) {
  entry.fn = reinterpret_cast<Fn*>(::dlsym(handle, entry.name));
}

}  // namespace

std::expected<std::unique_ptr<NvmlLibrary>, std::string> NvmlLibrary::open(const std::string& name) {
  ::dlerror();
  // RTLD_NOW resolves the library's own symbols at load time. RTLD_LOCAL keeps its symbols out of
  // the global namespace used by later loads.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror may return null even after a failure, hence the fallback text.
    return std::unexpected(std::string("could not load the NVML library: ") + (why != nullptr ? why : "unknown error"));
  }
  // The handle now belongs to the new instance. The constructor is private, which is why `new` is
  // used here rather than make_unique.
  return std::unique_ptr<NvmlLibrary>(new NvmlLibrary(handle));
}

NvmlLibrary::NvmlLibrary(void* handle) : handle_(handle) {
  auto& f = fn_;
// Each MRVN_NVML_ENTRY line of the definition file expands to one resolve call on its member. An
// entry added to that file is therefore both declared in NvmlFunctions and looked up here.
#define MRVN_NVML_ENTRY(name, member, params) resolve(handle, f.member);
#include "gpu/nvml_entry_points.def"
#undef MRVN_NVML_ENTRY
}

// Copying is deleted, so each handle is closed exactly once. Pointers taken from `fn_` are invalid
// after this runs.
NvmlLibrary::~NvmlLibrary() { ::dlclose(handle_); }

}  // namespace mrvn::gpu
