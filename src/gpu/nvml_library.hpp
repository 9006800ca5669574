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
  NvmlEntry<nvmlInit_v2_fn> init_v2{nullptr, "nvmlInit_v2"};
  NvmlEntry<nvmlShutdown_fn> shutdown{nullptr, "nvmlShutdown"};
  NvmlEntry<nvmlSystemGetDriverVersion_fn> system_get_driver_version{nullptr, "nvmlSystemGetDriverVersion"};
  NvmlEntry<nvmlDeviceGetCount_v2_fn> device_get_count_v2{nullptr, "nvmlDeviceGetCount_v2"};
  NvmlEntry<nvmlDeviceGetHandleByIndex_v2_fn> device_get_handle_by_index_v2{nullptr, "nvmlDeviceGetHandleByIndex_v2"};
  NvmlEntry<nvmlDeviceGetHandleByUUID_fn> device_get_handle_by_uuid{nullptr, "nvmlDeviceGetHandleByUUID"};
  NvmlEntry<nvmlDeviceGetName_fn> device_get_name{nullptr, "nvmlDeviceGetName"};
  NvmlEntry<nvmlDeviceGetUUID_fn> device_get_uuid{nullptr, "nvmlDeviceGetUUID"};
  NvmlEntry<nvmlDeviceGetSerial_fn> device_get_serial{nullptr, "nvmlDeviceGetSerial"};
  NvmlEntry<nvmlDeviceGetMemoryInfo_v2_fn> device_get_memory_info_v2{nullptr, "nvmlDeviceGetMemoryInfo_v2"};
  NvmlEntry<nvmlDeviceGetUtilizationRates_fn> device_get_utilization_rates{nullptr, "nvmlDeviceGetUtilizationRates"};
  NvmlEntry<nvmlDeviceGetTemperature_fn> device_get_temperature{nullptr, "nvmlDeviceGetTemperature"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_power_usage{nullptr, "nvmlDeviceGetPowerUsage"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_enforced_power_limit{nullptr, "nvmlDeviceGetEnforcedPowerLimit"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_power_management_limit{nullptr, "nvmlDeviceGetPowerManagementLimit"};
  NvmlEntry<nvmlDeviceGetPowerManagementLimitConstraints_fn> device_get_power_management_limit_constraints{
      nullptr, "nvmlDeviceGetPowerManagementLimitConstraints"};
  NvmlEntry<nvmlDeviceGetClock_fn> device_get_clock_info{nullptr, "nvmlDeviceGetClockInfo"};
  NvmlEntry<nvmlDeviceGetClock_fn> device_get_max_clock_info{nullptr, "nvmlDeviceGetMaxClockInfo"};
  NvmlEntry<nvmlDeviceGetClock_fn> device_get_applications_clock{nullptr, "nvmlDeviceGetApplicationsClock"};
  NvmlEntry<nvmlDeviceGetPciInfo_v3_fn> device_get_pci_info_v3{nullptr, "nvmlDeviceGetPciInfo_v3"};
  NvmlEntry<nvmlDeviceGetCudaComputeCapability_fn> device_get_cuda_compute_capability{
      nullptr, "nvmlDeviceGetCudaComputeCapability"};
  NvmlEntry<nvmlDeviceIsMigDeviceHandle_fn> device_is_mig_device_handle{nullptr, "nvmlDeviceIsMigDeviceHandle"};
  NvmlEntry<nvmlDeviceGetDeviceHandleFromMigDeviceHandle_fn> device_get_device_handle_from_mig_device_handle{
      nullptr, "nvmlDeviceGetDeviceHandleFromMigDeviceHandle"};
  NvmlEntry<nvmlDeviceGetNvLinkState_fn> device_get_nvlink_state{nullptr, "nvmlDeviceGetNvLinkState"};
  NvmlEntry<nvmlDeviceGetNvLinkRemotePciInfo_v2_fn> device_get_nvlink_remote_pci_info_v2{
      nullptr, "nvmlDeviceGetNvLinkRemotePciInfo_v2"};
  NvmlEntry<nvmlDeviceGetCurrentClocksThrottleReasons_fn> device_get_current_clocks_throttle_reasons{
      nullptr, "nvmlDeviceGetCurrentClocksThrottleReasons"};
  NvmlEntry<nvmlDeviceGetTotalEccErrors_fn> device_get_total_ecc_errors{nullptr, "nvmlDeviceGetTotalEccErrors"};
  NvmlEntry<nvmlDeviceGetRetiredPages_fn> device_get_retired_pages{nullptr, "nvmlDeviceGetRetiredPages"};
  NvmlEntry<nvmlDeviceGetRetiredPagesPendingStatus_fn> device_get_retired_pages_pending_status{
      nullptr, "nvmlDeviceGetRetiredPagesPendingStatus"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_pcie_replay_counter{nullptr, "nvmlDeviceGetPcieReplayCounter"};
  NvmlEntry<nvmlDeviceGetComputeRunningProcesses_v3_fn> device_get_compute_running_processes_v3{
      nullptr, "nvmlDeviceGetComputeRunningProcesses_v3"};
  NvmlEntry<nvmlDeviceGetFieldValues_fn> device_get_field_values{nullptr, "nvmlDeviceGetFieldValues"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_curr_pcie_link_generation{nullptr, "nvmlDeviceGetCurrPcieLinkGeneration"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_max_pcie_link_generation{nullptr, "nvmlDeviceGetMaxPcieLinkGeneration"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_curr_pcie_link_width{nullptr, "nvmlDeviceGetCurrPcieLinkWidth"};
  NvmlEntry<nvmlDeviceGetUint_fn> device_get_max_pcie_link_width{nullptr, "nvmlDeviceGetMaxPcieLinkWidth"};
  NvmlEntry<nvmlDeviceGetFanSpeed_v2_fn> device_get_fan_speed_v2{nullptr, "nvmlDeviceGetFanSpeed_v2"};
  NvmlEntry<nvmlDeviceSetPersistenceMode_fn> device_set_persistence_mode{nullptr, "nvmlDeviceSetPersistenceMode"};
  NvmlEntry<nvmlDeviceSetGpuLockedClocks_fn> device_set_gpu_locked_clocks{nullptr, "nvmlDeviceSetGpuLockedClocks"};
  NvmlEntry<nvmlDeviceResetGpuLockedClocks_fn> device_reset_gpu_locked_clocks{nullptr,
                                                                              "nvmlDeviceResetGpuLockedClocks"};
  NvmlEntry<nvmlDeviceSetPowerManagementLimit_fn> device_set_power_management_limit{
      nullptr, "nvmlDeviceSetPowerManagementLimit"};
  // The event interface.
  NvmlEntry<nvmlEventSetCreate_fn> event_set_create{nullptr, "nvmlEventSetCreate"};
  NvmlEntry<nvmlDeviceGetSupportedEventTypes_fn> device_get_supported_event_types{
      nullptr, "nvmlDeviceGetSupportedEventTypes"};
  NvmlEntry<nvmlDeviceRegisterEvents_fn> device_register_events{nullptr, "nvmlDeviceRegisterEvents"};
  NvmlEntry<nvmlEventSetWait_v2_fn> event_set_wait_v2{nullptr, "nvmlEventSetWait_v2"};
  NvmlEntry<nvmlEventSetFree_fn> event_set_free{nullptr, "nvmlEventSetFree"};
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
