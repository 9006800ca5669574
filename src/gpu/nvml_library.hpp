// NvmlLibrary: the NVML shared library opened at run time, with its entry
// points resolved one by one. A missing entry point is not an error until
// it is called.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/nvml_api.hpp"

namespace mrvn::gpu {

/// A failed NVML call: its return code, or the entry point the library
/// lacks.
class NvmlError {
 public:
  static NvmlError code(nvmlReturn_t code) { return NvmlError(code, {}); }
  static NvmlError missing_function(std::string_view name) {
    return NvmlError(NVML_ERROR_FUNCTION_NOT_FOUND, std::string(name));
  }

  nvmlReturn_t return_code() const { return code_; }
  bool is_missing_function() const { return !missing_.empty(); }
  std::string to_string() const;

 private:
  NvmlError(nvmlReturn_t code, std::string missing) : code_(code), missing_(std::move(missing)) {}

  nvmlReturn_t code_;
  std::string missing_;
};

template <class T>
using NvmlResult = std::expected<T, NvmlError>;

/// The text of an NVML return code.
std::string nvml_error_text(nvmlReturn_t code);

template <class Fn>
struct NvmlEntry {
  Fn* fn = nullptr;
  const char* name;
};

/// The resolved entry points; each is null when the library lacks it.
struct NvmlFunctions {
#define MRVN_NVML_ENTRY(name, member, params) NvmlEntry<name##_fn> member{nullptr, #name};
#include "gpu/nvml_entry_points.def"
#undef MRVN_NVML_ENTRY
};

class NvmlLibrary {
 public:
  /// Opens the library `name` (a loader name or a path) and resolves the
  /// entry points; the error is the loader's failure text.
  [[nodiscard]] static std::expected<std::unique_ptr<NvmlLibrary>, std::string> open(const std::string& name);
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  const NvmlFunctions& fn() const { return fn_; }

  /// Calls an entry point; a missing one or a return code other than
  /// success is the error.
  template <class Fn, class... A>
  [[nodiscard]] static NvmlResult<void> call(const NvmlEntry<Fn>& entry, A... args) {
    if (entry.fn == nullptr) return std::unexpected(NvmlError::missing_function(entry.name));
    const nvmlReturn_t rc = entry.fn(args...);
    if (rc != NVML_SUCCESS) return std::unexpected(NvmlError::code(rc));
    return {};
  }

 private:
  explicit NvmlLibrary(void* handle);

  void* handle_;
  NvmlFunctions fn_;
};

/// A NUL-terminated text from a fixed buffer of `size` bytes; none when it
/// is not UTF-8.
std::optional<std::string> nvml_buffer_text(const char* buffer, std::size_t size);

/// Calls a text query `entry(args..., buffer, size)`; none when the call
/// fails or the text is not UTF-8.
template <class F, class... A>
std::optional<std::string> read_nvml_text(const NvmlEntry<F>& entry, unsigned int size, A... args) {
  std::string buffer(size, '\0');
  if (!NvmlLibrary::call(entry, args..., buffer.data(), size)) return std::nullopt;
  return nvml_buffer_text(buffer.data(), buffer.size());
}

}  // namespace mrvn::gpu
