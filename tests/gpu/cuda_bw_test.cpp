/*
 * Tests run_cuda_bandwidth_test. It takes targets (an index and a PCI bus id), matches each one to
 * a device of the fake CUDA library by normalized bus id, times host-to-device and device-to-host
 * copies, and returns one BandwidthResult per target in request order. A failure on one GPU goes
 * into that target's error field while the run still succeeds. A missing driver library or a
 * failed device count fails the whole call. Two tests also check that the library ends with no
 * live allocations and no retained contexts.
 */
#include "gpu/cuda_bw.hpp"

#include <gtest/gtest.h>

#include "gpu/cuda_scenario.hpp"

namespace mrvn::gpu {
namespace {

using testing::Json;

// Normalization trims whitespace, lowercases hex and writes the domain with four digits: an
// eight-digit domain loses its leading zeros and a one-digit domain is zero-padded. A form with no
// domain, or an empty string, is returned unchanged.
TEST(NormalizePciBusId, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"00000000:65:00.0", "0000:65:00.0"}, {"0000:65:00.0", "0000:65:00.0"}, {" 0000:3B:00.0\n", "0000:3b:00.0"},
      {"1:65:00.0", "0001:65:00.0"},        {"65:00.0", "65:00.0"},           {"", ""}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_pci_bus_id(input), expected) << input;
}

// The copies advance the stand-in's virtual clock by bytes / rate, so the
// measured rates are exact.
BandwidthTestOptions virtual_time() {
  BandwidthTestOptions options;
  // Reads the fake library's virtual nanosecond clock, which its copies advance.
  options.now = [] {
    return rt::TimePoint(std::chrono::nanoseconds(testing::fake_cuda_counter("mrvn_fake_cuda_clock_ns")));
  };
  return options;
}

class CudaBandwidthTest : public testing::NvmlScenarioTest {};

TEST_F(CudaBandwidthTest, MeasuresEveryTargetInOrder) {
  // The device-to-host rate of 12.34 is expected back as 12.3, so rates come out rounded to one
  // decimal.
  Json scenario = testing::cuda_gpus(3, {{"copy_gbps", {{"h2d", 25.0}, {"d2h", 12.34}}}, {"copy_data", false}});
  scenario["gpus"][1]["cuda"]["hidden"] = true;  // masked from CUDA
  scenario["gpus"][2]["bus_id"] = "00000000:3B:00.0";
  scenario["gpus"][2]["cuda"]["copy_gbps"] = {{"h2d", 6.0}, {"d2h", 3.0}};
  auto backend = open(scenario);
  // Target 1's GPU is hidden from CUDA, and target 7 names GPU 2 in another written form; both 3B
  // forms normalize to 0000:3b:00.0.
  const std::vector<BandwidthTarget> targets{
      {0, "00000000:17:00.0"}, {1, "00000000:18:00.0"}, {2, "00000000:3B:00.0"}, {7, " 0000:3B:00.0 "}};
  const auto results = run_cuda_bandwidth_test(backend, targets, virtual_time());
  ASSERT_TRUE(results) << results.error();
  // The link_under_load each measured GPU of the scenario is expected to report.
  const std::pair<std::uint32_t, std::uint32_t> link{4, 8};
  const std::vector<BandwidthResult> expected{
      {0, 25.0, 12.3, std::nullopt, link},
      {1, std::nullopt, std::nullopt, "no CUDA device matches PCI 00000000:18:00.0", std::nullopt},
      {2, 6.0, 3.0, std::nullopt, link},
      {7, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  ASSERT_EQ(results->size(), 4u);
  EXPECT_EQ((*results)[0], expected[0]);
  EXPECT_EQ((*results)[1], expected[1]);
  EXPECT_EQ((*results)[2], expected[2]);
  // The same device in another written form; its link comes from index 7,
  // which NVML does not know.
  EXPECT_EQ((*results)[3].h2d_gbps, 6.0);
  EXPECT_EQ((*results)[3].link_under_load, std::nullopt);
  // Every buffer and context the run took is released, even though one target failed.
  EXPECT_EQ(testing::fake_cuda_counter("mrvn_fake_cuda_live_allocations"), 0u);
  EXPECT_EQ(testing::fake_cuda_counter("mrvn_fake_cuda_retained_contexts"), 0u);
}

TEST_F(CudaBandwidthTest, PerGpuFailures) {
  Json scenario = testing::cuda_gpus(2, {{"copy_data", false}});
  scenario["gpus"][0]["cuda"]["free"] = 200 * 1048576;  // less than the 256 MiB buffer
  // Makes the device-to-host copy fail with 719; it fails first during the warm-up, so neither
  // rate is reported.
  scenario["gpus"][1]["cuda"]["errors"] = {{"cuMemcpyDtoH_v2", 719}};
  auto backend = open(scenario);
  const auto results = run_cuda_bandwidth_test(backend, {{0, "00000000:17:00.0"}, {1, "00000000:18:00.0"}},
                                               virtual_time());
  ASSERT_TRUE(results) << results.error();
  // Allocation fails before the link is sampled, so this target reports no link.
  EXPECT_EQ((*results)[0].error, "cuMemAlloc failed (CUresult 2)");
  EXPECT_EQ((*results)[0].link_under_load, std::nullopt);
  EXPECT_EQ((*results)[1].error, "warmup memcpy failed (CUresult 719)");
  EXPECT_EQ((*results)[1].h2d_gbps, std::nullopt);
  EXPECT_EQ((*results)[1].d2h_gbps, std::nullopt);
  // The host-to-device warm-up copies sampled the link.
  EXPECT_EQ((*results)[1].link_under_load, (std::pair<std::uint32_t, std::uint32_t>{4, 8}));
  EXPECT_EQ(testing::fake_cuda_counter("mrvn_fake_cuda_retained_contexts"), 0u);
  EXPECT_EQ(testing::fake_cuda_counter("mrvn_fake_cuda_live_allocations"), 0u);
}

TEST_F(CudaBandwidthTest, StoppedClockAndEmptyRequest) {
  auto backend = open(testing::cuda_gpus(1, {{"copy_data", false}}));
  BandwidthTestOptions stopped;
  // A clock that never moves gives zero elapsed time, which becomes that target's error instead of
  // a rate.
  stopped.now = [] { return rt::TimePoint{}; };
  const auto results = run_cuda_bandwidth_test(backend, {{0, "00000000:17:00.0"}}, stopped);
  ASSERT_TRUE(results) << results.error();
  EXPECT_EQ((*results)[0].error, "non-positive elapsed time");
  // An empty target list succeeds with an empty result, using the default options.
  const auto none = run_cuda_bandwidth_test(backend, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CudaBandwidthTest, WholeRunFailures) {
  auto backend = open(testing::cuda_gpus(1));
  BandwidthTestOptions absent;
  // The error still names libcuda.so.1, whatever file was requested.
  absent.library = "libcuda-absent.so.1";
  const auto missing = run_cuda_bandwidth_test(backend, {{0, "00000000:17:00.0"}}, absent);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("CUDA driver library (libcuda.so.1) not available: "));

  Json scenario = testing::cuda_gpus(1);
  scenario["cuda"] = {{"errors", {{"cuDeviceGetCount", 3}}}};
  // Replaces the scenario under the same backend; the next run, with default options, fails at the
  // device count.
  use_scenario(scenario);
  const auto count = run_cuda_bandwidth_test(backend, {{0, "00000000:17:00.0"}});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "cuDeviceGetCount failed");
}

}  // namespace
}  // namespace mrvn::gpu
