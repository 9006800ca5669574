// Our declarations of the part of the CUDA driver API the worker calls,
// laid out as the driver API reference documents them. The worker never
// links against the driver: these types describe the entry points it
// resolves at run time.
#pragma once

#include <cstddef>

extern "C" {

/// A driver result code; 0 is CUDA_SUCCESS.
using CUresult = int;
/// A device ordinal handle.
using CUdevice = int;
/// A device address (64-bit on every supported platform).
using CUdeviceptr = unsigned long long;

struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;

/// 16 bytes identifying a device.
struct CUuuid {
  char bytes[16];
};

/// Enumerations are passed as C `int`-sized values.
using CUdevice_attribute = int;
using CUlimit = int;
using CUjit_option = int;

inline constexpr CUresult CUDA_SUCCESS = 0;
inline constexpr CUdevice_attribute CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16;
inline constexpr CUlimit CU_LIMIT_STACK_SIZE = 0;
inline constexpr CUlimit CU_LIMIT_PRINTF_FIFO_SIZE = 1;
inline constexpr CUlimit CU_LIMIT_MALLOC_HEAP_SIZE = 2;
inline constexpr CUjit_option CU_JIT_ERROR_LOG_BUFFER = 5;
inline constexpr CUjit_option CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6;

using cuInit_fn = CUresult(unsigned int flags);
using cuGetErrorString_fn = CUresult(CUresult error, const char** text);
using cuDeviceGetCount_fn = CUresult(int* count);
using cuDeviceGet_fn = CUresult(CUdevice* device, int ordinal);
using cuDeviceGetAttribute_fn = CUresult(int* value, CUdevice_attribute attribute, CUdevice device);
using cuDeviceGetUuid_fn = CUresult(CUuuid* uuid, CUdevice device);
using cuDeviceGetPCIBusId_fn = CUresult(char* bus_id, int length, CUdevice device);
using cuDevicePrimaryCtxRetain_fn = CUresult(CUcontext* context, CUdevice device);
using cuDevicePrimaryCtxRelease_fn = CUresult(CUdevice device);
using cuCtxSetCurrent_fn = CUresult(CUcontext context);
using cuCtxSynchronize_fn = CUresult();
using cuCtxSetLimit_fn = CUresult(CUlimit limit, std::size_t value);
using cuMemGetInfo_fn = CUresult(std::size_t* free, std::size_t* total);
using cuMemAlloc_fn = CUresult(CUdeviceptr* address, std::size_t bytes);
using cuMemFree_fn = CUresult(CUdeviceptr address);
using cuMemAllocHost_fn = CUresult(void** pointer, std::size_t bytes);
using cuMemFreeHost_fn = CUresult(void* pointer);
using cuMemsetD32_fn = CUresult(CUdeviceptr destination, unsigned int value, std::size_t count);
using cuMemcpyHtoD_fn = CUresult(CUdeviceptr destination, const void* source, std::size_t bytes);
using cuMemcpyDtoH_fn = CUresult(void* destination, CUdeviceptr source, std::size_t bytes);
using cuModuleLoadDataEx_fn = CUresult(CUmodule* module, const void* image, unsigned int option_count,
                                       CUjit_option* options, void** option_values);
using cuModuleUnload_fn = CUresult(CUmodule module);
using cuModuleGetFunction_fn = CUresult(CUfunction* function, CUmodule module, const char* name);
using cuLaunchKernel_fn = CUresult(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                   unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                   unsigned int shared_bytes, CUstream stream, void** params, void** extra);

}  // extern "C"
