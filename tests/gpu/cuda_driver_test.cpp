/*
 * Tests the CUDA driver binding. Static assertions fix the sizes of the driver types passed across
 * the C interface on 64-bit Linux. The tests cover loading libcuda (a missing file, a missing
 * entry point, a refused cuInit, an older library with no error descriptions), the process-wide
 * cuda_driver that loads once, and the text cuda_check builds. The fake libraries reached through
 * build_paths serve the GPUs of the scenario that use_scenario sets.
 */
#include "support/build_paths.hpp"
#include "gpu/cuda_driver.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "gpu/cuda_api.hpp"
#include "gpu/cuda_scenario.hpp"

namespace mrvn::gpu {
namespace {

using testing::Json;

// The sizes of what we pass to the driver, as its API reference lays them
// out for 64-bit Linux.
static_assert(sizeof(CUresult) == 4);
static_assert(sizeof(CUdevice) == 4);
static_assert(sizeof(CUdeviceptr) == 8 && std::is_unsigned_v<CUdeviceptr>);
static_assert(sizeof(CUuuid) == 16);
static_assert(sizeof(CUcontext) == sizeof(void*) && sizeof(CUmodule) == sizeof(void*));
static_assert(sizeof(CUfunction) == sizeof(void*) && sizeof(CUstream) == sizeof(void*));
static_assert(sizeof(CUdevice_attribute) == 4 && sizeof(CUlimit) == 4 && sizeof(CUjit_option) == 4);
static_assert(sizeof(std::size_t) == 8);

TEST(CudaApi, TypeSizes) {
  // CUuuid must have byte alignment so it can be read as 16 plain bytes; the three enumerators are
  // checked against their exact numeric values.
  EXPECT_EQ(alignof(CUuuid), 1u);
  EXPECT_EQ(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 16);
  EXPECT_EQ(CU_JIT_ERROR_LOG_BUFFER, 5);
  EXPECT_EQ(CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES, 6);
}

class CudaDriverTest : public testing::NvmlScenarioTest {};

TEST_F(CudaDriverTest, MissingLibraryNamesTheCapability) {
  const auto opened = open_libcuda("libcuda-absent.so.1");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("CUDA driver library (libcuda.so.1) not available: libcuda-absent.so.1"))
      << opened.error();
  EXPECT_TRUE(opened.error().ends_with(" — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"));
  const auto loaded = load_cuda_driver("libcuda-absent.so.1");
  ASSERT_FALSE(loaded);
  // load_cuda_driver returns the same text as open_libcuda, so callers of either one get the
  // capability hint.
  EXPECT_EQ(loaded.error(), opened.error());
}

TEST_F(CudaDriverTest, ProcessDriverLoadsOnceAndCallsCuInitOnce) {
  use_scenario(testing::cuda_gpus(1));
  const auto first = cuda_driver();
  ASSERT_TRUE(first) << first.error();
  // Earlier tests in the process may already have raised the counter, so the check is only that a
  // second cuda_driver call leaves it unchanged and returns the same driver object.
  const auto inits = testing::fake_cuda_counter("mrvn_fake_cuda_init_count");
  EXPECT_GE(inits, 1u);
  const auto second = cuda_driver();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(testing::fake_cuda_counter("mrvn_fake_cuda_init_count"), inits);
  EXPECT_NE((*first)->get_error_string, nullptr);
  EXPECT_NE((*first)->launch_kernel, nullptr);
}

TEST_F(CudaDriverTest, ErrorTexts) {
  use_scenario(testing::cuda_gpus(1));
  const auto driver = cuda_driver();
  ASSERT_TRUE(driver) << driver.error();
  // CUresult 0 passes. A nonzero code gives the call's name, the code and, when the driver has
  // one, its description.
  EXPECT_TRUE(cuda_check(**driver, 0, "cuMemAlloc"));
  EXPECT_EQ(cuda_check(**driver, 2, "cuMemAlloc").error(), "cuMemAlloc failed (CUresult 2: out of memory)");
  // No description from the driver: the code alone.
  EXPECT_EQ(cuda_check(**driver, 999, "cuLaunchKernel").error(), "cuLaunchKernel failed (CUresult 999)");
}

TEST_F(CudaDriverTest, OldDriverUsesTheUnversionedUuidAndHasNoDescriptions) {
  use_scenario(testing::cuda_gpus(1));
  // The old library's device_get_uuid still works, and its first byte 0x6c matches cuda_uuid's
  // text, which starts with "6c".
  const auto driver = load_cuda_driver(mrvn::build_paths::fake_cuda_old);
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_EQ((*driver)->get_error_string, nullptr);
  ASSERT_NE((*driver)->device_get_uuid, nullptr);
  CUuuid uuid{};
  ASSERT_EQ((*driver)->device_get_uuid(&uuid, 0), CUDA_SUCCESS);
  EXPECT_EQ(static_cast<unsigned char>(uuid.bytes[0]), 0x6cu);
  // With no get_error_string, the text carries only the code.
  EXPECT_EQ(cuda_check(**driver, 2, "cuMemAlloc").error(), "cuMemAlloc failed (CUresult 2)");
}

TEST_F(CudaDriverTest, MissingEntryPointAndRefusedInit) {
  use_scenario(testing::cuda_gpus(1));
  const auto partial = load_cuda_driver(mrvn::build_paths::fake_cuda_partial);
  ASSERT_FALSE(partial);
  // Loading stops at the missing entry point and names it.
  EXPECT_TRUE(partial.error().starts_with("libcuda missing cuLaunchKernel: ")) << partial.error();

  Json scenario = testing::cuda_gpus(1);
  // Makes cuInit return 100, which load_cuda_driver reports with the code alone.
  scenario["cuda"] = {{"init_error", 100}};
  use_scenario(scenario);
  const auto refused = load_cuda_driver(mrvn::build_paths::fake_cuda_old);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cuInit failed (CUresult 100)");
}

}  // namespace
}  // namespace mrvn::gpu
