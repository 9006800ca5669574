// Pins our NVML declarations to the library's documented layout: a wrong
// offset would pass every test against the stand-in and read garbage from
// the real driver.
#include "gpu/nvml_api.hpp"

#include <gtest/gtest.h>

#include "gpu/nvml_library.hpp"

namespace mrvn::gpu {
namespace {

// Offsets are in bytes. Some sizes follow from the offsets: busId fills nvmlPciInfo_t's last 32
// bytes (36 to 68). nvmlFieldValue_t's value, at 32, plus the 8-byte nvmlValue_t makes its 40-byte
// size. nvmlProcessInfo_t's two 4-byte ids fill bytes 16 to 24. Enums are 4 bytes wide, and
// nvmlEventData_t's device member, at offset 0, is followed by eventType at 8.
TEST(NvmlApi, StructureLayoutsMatchTheReference) {
  struct Case {
    const char* name;
    std::size_t actual;
    std::size_t expected;
  };
  const Case cases[] = {
      {"sizeof nvmlMemory_v2_t", sizeof(nvmlMemory_v2_t), 40},
      {"nvmlMemory_v2_t.total", offsetof(nvmlMemory_v2_t, total), 8},
      {"nvmlMemory_v2_t.reserved", offsetof(nvmlMemory_v2_t, reserved), 16},
      {"nvmlMemory_v2_t.free", offsetof(nvmlMemory_v2_t, free), 24},
      {"nvmlMemory_v2_t.used", offsetof(nvmlMemory_v2_t, used), 32},
      {"sizeof nvmlUtilization_t", sizeof(nvmlUtilization_t), 8},
      {"nvmlUtilization_t.memory", offsetof(nvmlUtilization_t, memory), 4},
      {"sizeof nvmlPciInfo_t", sizeof(nvmlPciInfo_t), 68},
      {"nvmlPciInfo_t.domain", offsetof(nvmlPciInfo_t, domain), 16},
      {"nvmlPciInfo_t.bus", offsetof(nvmlPciInfo_t, bus), 20},
      {"nvmlPciInfo_t.device", offsetof(nvmlPciInfo_t, device), 24},
      {"nvmlPciInfo_t.pciDeviceId", offsetof(nvmlPciInfo_t, pciDeviceId), 28},
      {"nvmlPciInfo_t.pciSubSystemId", offsetof(nvmlPciInfo_t, pciSubSystemId), 32},
      {"nvmlPciInfo_t.busId", offsetof(nvmlPciInfo_t, busId), 36},
      {"sizeof nvmlProcessInfo_t", sizeof(nvmlProcessInfo_t), 24},
      {"nvmlProcessInfo_t.usedGpuMemory", offsetof(nvmlProcessInfo_t, usedGpuMemory), 8},
      {"nvmlProcessInfo_t.gpuInstanceId", offsetof(nvmlProcessInfo_t, gpuInstanceId), 16},
      {"nvmlProcessInfo_t.computeInstanceId", offsetof(nvmlProcessInfo_t, computeInstanceId), 20},
      {"sizeof nvmlValue_t", sizeof(nvmlValue_t), 8},
      {"sizeof nvmlFieldValue_t", sizeof(nvmlFieldValue_t), 40},
      {"nvmlFieldValue_t.scopeId", offsetof(nvmlFieldValue_t, scopeId), 4},
      {"nvmlFieldValue_t.timestamp", offsetof(nvmlFieldValue_t, timestamp), 8},
      {"nvmlFieldValue_t.latencyUsec", offsetof(nvmlFieldValue_t, latencyUsec), 16},
      {"nvmlFieldValue_t.valueType", offsetof(nvmlFieldValue_t, valueType), 24},
      {"nvmlFieldValue_t.nvmlReturn", offsetof(nvmlFieldValue_t, nvmlReturn), 28},
      {"nvmlFieldValue_t.value", offsetof(nvmlFieldValue_t, value), 32},
      {"sizeof enum", sizeof(nvmlEnableState_t), 4},
      {"sizeof nvmlEventData_t", sizeof(nvmlEventData_t), 32},
      {"nvmlEventData_t.device", offsetof(nvmlEventData_t, device), 0},
      {"nvmlEventData_t.eventType", offsetof(nvmlEventData_t, eventType), 8},
      {"nvmlEventData_t.eventData", offsetof(nvmlEventData_t, eventData), 16},
      {"nvmlEventData_t.gpuInstanceId", offsetof(nvmlEventData_t, gpuInstanceId), 24},
      {"nvmlEventData_t.computeInstanceId", offsetof(nvmlEventData_t, computeInstanceId), 28},
      {"UUID buffer", NVML_DEVICE_UUID_BUFFER_SIZE, 80},
      {"UUID buffer v2", NVML_DEVICE_UUID_V2_BUFFER_SIZE, 96},
  };
  // SCOPED_TRACE tags each failure with the case's name, so one run of the loop reports every
  // mismatch rather than stopping at the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // The memory structure's version constant and two event mask bits are pinned to exact values,
  // because a wrong one would still pass against the fake library.
  EXPECT_EQ(nvmlMemory_v2, 0x2000028u);
  EXPECT_EQ(nvmlEventTypeXidCriticalError, 0x8ull);
  EXPECT_EQ(nvmlEventTypeClock, 0x10ull);
}

// to_string gives a fixed text for each known NVML return code, a fallback that names the number
// for a code it does not know, and its own text for an entry point the loaded library lacks.
TEST(NvmlApi, ErrorTexts) {
  struct Case {
    const char* name;
    NvmlError error;
    std::string text;
  };
  const Case cases[] = {
      {"not supported", NvmlError::code(NVML_ERROR_NOT_SUPPORTED),
       "the requested operation is not available on the target device"},
      {"no permission", NvmlError::code(NVML_ERROR_NO_PERMISSION),
       "the current user does not have permission to perform this operation"},
      {"driver not loaded", NvmlError::code(NVML_ERROR_DRIVER_NOT_LOADED), "NVIDIA driver is not loaded"},
      {"gpu lost", NvmlError::code(NVML_ERROR_GPU_IS_LOST),
       "device fell off the bus or has otherwise become inacessible"},
      {"vgpu ecc", NvmlError::code(NVML_ERROR_VGPU_ECC_NOT_SUPPORTED),
       "the requested vgpu operation is not available on the target device because ECC is enabled"},
      {"unknown", NvmlError::code(NVML_ERROR_UNKNOWN), "an internal driver error occurred"},
      {"unheard-of code", NvmlError::code(4242), "unexpected enum variant value: 4242"},
      {"missing entry point", NvmlError::missing_function("nvmlDeviceSetGpuLockedClocks"),
       "the NVML library has no function nvmlDeviceSetGpuLockedClocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

}  // namespace
}  // namespace mrvn::gpu
