// An NVML library for benchmarks that counts the calls made to it and
// forwards each to the NVML stand-in (MRVN_FAKE_NVML_LIBRARY). Only the
// entry points of the telemetry reads are provided.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>

#include "gpu/nvml_api.hpp"

// extern "C" keeps the names unmangled, so each wrapper's symbol matches the NVML name it
// replaces, and default visibility keeps the symbols exported even when the build hides symbols by
// default.
#define COUNTER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<std::uint64_t> g_calls{0};

void* stand_in(const char* name) {
  static void* library = ::dlopen(MRVN_FAKE_NVML_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return library == nullptr ? nullptr : ::dlsym(library, name);
}

}  // namespace

// Counts the call and forwards it with the same arguments.
#define FORWARD(type, name, ...)                                          \
  g_calls.fetch_add(1, std::memory_order_relaxed);                        \
  static type* const real = reinterpret_cast<type*>(stand_in(#name));     \
  return real == nullptr ? NVML_ERROR_FUNCTION_NOT_FOUND : real(__VA_ARGS__)

// The total is never reset, so a caller takes the difference of two readings to count the calls
// made in between.
COUNTER_EXPORT std::uint64_t mrvn_nvml_call_count() { return g_calls.load(std::memory_order_relaxed); }

COUNTER_EXPORT nvmlReturn_t nvmlInit_v2() { FORWARD(nvmlInit_v2_fn, nvmlInit_v2); }
COUNTER_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char* v, unsigned int n) {
  FORWARD(nvmlSystemGetDriverVersion_fn, nvmlSystemGetDriverVersion, v, n);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* n) { FORWARD(nvmlDeviceGetCount_v2_fn, nvmlDeviceGetCount_v2, n); }
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int i, nvmlDevice_t* d) {
  FORWARD(nvmlDeviceGetHandleByIndex_v2_fn, nvmlDeviceGetHandleByIndex_v2, i, d);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t d, char* s, unsigned int n) {
  FORWARD(nvmlDeviceGetName_fn, nvmlDeviceGetName, d, s, n);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t d, nvmlMemory_v2_t* m) {
  FORWARD(nvmlDeviceGetMemoryInfo_v2_fn, nvmlDeviceGetMemoryInfo_v2, d, m);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t d, nvmlUtilization_t* u) {
  FORWARD(nvmlDeviceGetUtilizationRates_fn, nvmlDeviceGetUtilizationRates, d, u);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t d, nvmlTemperatureSensors_t s, unsigned int* t) {
  FORWARD(nvmlDeviceGetTemperature_fn, nvmlDeviceGetTemperature, d, s, t);
}
// The power, limit and PCIe replay reads share nvmlDeviceGetUint_fn because all of them take a
// device and an unsigned int out-pointer; only the looked-up name differs.
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t d, unsigned int* v) {
  FORWARD(nvmlDeviceGetUint_fn, nvmlDeviceGetPowerUsage, d, v);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t d, unsigned int* v) {
  FORWARD(nvmlDeviceGetUint_fn, nvmlDeviceGetEnforcedPowerLimit, d, v);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t d, unsigned int* v) {
  FORWARD(nvmlDeviceGetUint_fn, nvmlDeviceGetPowerManagementLimit, d, v);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t d, nvmlClockType_t t, unsigned int* c) {
  FORWARD(nvmlDeviceGetClock_fn, nvmlDeviceGetClockInfo, d, t, c);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t d, unsigned long long* r) {
  FORWARD(nvmlDeviceGetCurrentClocksThrottleReasons_fn, nvmlDeviceGetCurrentClocksThrottleReasons, d, r);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t d, nvmlMemoryErrorType_t e,
                                                        nvmlEccCounterType_t c, unsigned long long* n) {
  FORWARD(nvmlDeviceGetTotalEccErrors_fn, nvmlDeviceGetTotalEccErrors, d, e, c, n);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetRetiredPages(nvmlDevice_t d, nvmlPageRetirementCause_t c, unsigned int* n,
                                                      unsigned long long* a) {
  FORWARD(nvmlDeviceGetRetiredPages_fn, nvmlDeviceGetRetiredPages, d, c, n, a);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t d, nvmlEnableState_t* p) {
  FORWARD(nvmlDeviceGetRetiredPagesPendingStatus_fn, nvmlDeviceGetRetiredPagesPendingStatus, d, p);
}
COUNTER_EXPORT nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t d, unsigned int* v) {
  FORWARD(nvmlDeviceGetUint_fn, nvmlDeviceGetPcieReplayCounter, d, v);
}
