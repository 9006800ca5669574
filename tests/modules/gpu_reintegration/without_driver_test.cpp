/*
 * Runs on a host whose loader cannot find libcuda.so.1. It checks that the CUDA driver load error
 * is kept and returned unchanged by gpu::cuda_driver, by the torture command's result and by the
 * PCIe bandwidth reply. driver_missing rebuilds the expected message from the loader's own dlerror
 * text so the comparison is exact.
 */
#include <gtest/gtest.h>

#include "gpu/cuda_driver.hpp"
#include "gpu/cuda_scenario.hpp"
#include "module_fixture.hpp"
#include "modules/pcie/pcie_module.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using gpu::testing::Json;

// Clearing any pending dlerror first makes the next dlerror report this dlopen's failure.
std::string driver_missing() {
  ::dlerror();
  void* cuda = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  EXPECT_EQ(cuda, nullptr) << "this test needs a machine without the CUDA driver on the loader path";
  const std::string loader = ::dlerror();
  return "CUDA driver library (libcuda.so.1) not available: " + loader +
         " — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'";
}

class WithoutDriverTest : public gpu::testing::NvmlScenarioTest {};

TEST_F(WithoutDriverTest, TheFailedLoadIsKeptForTheProcess) {
  const auto first = gpu::cuda_driver();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), driver_missing());
  // A second call yields the same text as the first.
  EXPECT_EQ(gpu::cuda_driver().error(), first.error());
}

TEST_F(WithoutDriverTest, TortureAndBandwidthAnswerTheMissingDriver) {
  const gpu::GpuBackendPtr backend = open(gpu::testing::cuda_gpus(1));
  auto connection = testing::connect();
  auto state = new_reintegration_state(std::make_shared<xid_journal::XidJournal>(),
                                       std::make_shared<gpu::GpuClaimRegistry>(std::make_shared<rt::RealClock>()),
                                       std::make_shared<rt::RealClock>());
  const auto module = new_gpu_reintegration_module(backend, state);
  ASSERT_TRUE(testing::command(*module, connection, "cmd:gpu_torture_start",
                               Json{{"gpuUuid", gpu::testing::cuda_uuid(0)}, {"durationSec", 60}}));
  // The failed load ends the torture as a result event with failure cuda_error, while the start
  // command itself succeeds.
  const auto result = testing::next_event(connection, "worker:gpu_torture_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(module::payload_of(*result)["failure"], "cuda_error");
  EXPECT_EQ(module::payload_of(*result)["detail"], driver_missing());

  const auto pcie = pcie::new_pcie_module(backend, {.clock = std::make_shared<rt::RealClock>()});
  const auto reply = testing::command(*pcie, connection, "cmd:pcie_bandwidth", Json::object());
  ASSERT_TRUE(reply);
  // Bandwidth still replies successfully, with an empty image and empty results beside the error.
  EXPECT_EQ((*reply)["image"], "");
  EXPECT_EQ((*reply)["results"], json::Value::array());
  EXPECT_EQ((*reply)["error"], driver_missing());
  test::run_async([&](boost::asio::any_io_executor) { return testing::shut_down(*module); });
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
