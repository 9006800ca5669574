/*
 * Exercises the NVML GPU backend against a scripted fake library: each test builds a JSON scenario
 * (GPU count, per-GPU figures, and per-function error codes), opens a backend on it, and checks
 * the values or error texts the backend returns. A backend opened on a missing library, or one
 * whose init fails, answers every operation with one stored error text. A working backend has two
 * kinds of members: required figures, whose failure fails the whole call, and optional figures,
 * which fall back or stay absent. The last test shares one backend across threads to check it can
 * be called concurrently.
 */
#include "gpu/nvml_gpu_backend.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gpu/nvml_scenario.hpp"

namespace mrvn::gpu {
namespace {

using testing::full_gpu;
using testing::Json;
using testing::NvmlScenarioTest;

// The text the fake returns for error code 3; several cases below expect it.
constexpr std::string_view kNotSupported = "the requested operation is not available on the target device";

// --- Without NVML ---------------------------------------------------------

TEST(NvmlUnavailable, MissingLibraryKeepsTheLoaderMessage) {
  // The path does not exist, so loading fails before NVML init is even attempted.
  const auto backend = NvmlGpuBackend::open("/nonexistent/libnvidia-ml.so.1");
  EXPECT_FALSE(backend->available());
  EXPECT_EQ(backend->name(), "nvidia");
  const auto count = backend->gpu_count();
  ASSERT_FALSE(count);
  // The loader's own message is kept after the fixed prefix, and the failing path appears in it,
  // so the cause stays visible to the caller.
  EXPECT_TRUE(count.error().starts_with("NVML init failed: could not load the NVML library: ")) << count.error();
  EXPECT_NE(count.error().find("/nonexistent/libnvidia-ml.so.1"), std::string::npos) << count.error();

  // Every operation answers the same text; optional answers are absent.
  EXPECT_EQ(backend->sample_gpus().error(), count.error());
  EXPECT_EQ(backend->inventory().error(), count.error());
  EXPECT_EQ(backend->gpu_details().error(), count.error());
  EXPECT_EQ(backend->throttle_state({0}).error(), count.error());
  EXPECT_EQ(backend->memory_health({0}).error(), count.error());
  EXPECT_EQ(backend->compute_processes("GPU-0").error(), count.error());
  EXPECT_EQ(backend->thermal_sample("GPU-0").error(), count.error());
  EXPECT_EQ(backend->lock_gpu_clocks(0, 1, 1).error(), count.error());
  EXPECT_EQ(backend->reset_gpu_clocks(0).error(), count.error());
  EXPECT_EQ(backend->set_power_limit(0, 300).error(), count.error());
  EXPECT_EQ(backend->set_persistence_mode(0, true).error(), count.error());
  // Optional queries do not carry an error; on an unavailable backend they are simply absent.
  EXPECT_EQ(backend->driver_version(), std::nullopt);
  EXPECT_EQ(backend->clock_power_profile(0), std::nullopt);
  EXPECT_EQ(backend->pcie_link(0), std::nullopt);
}

TEST(NvmlUnavailable, WithoutStoredTextSaysUnavailable) {
  // An empty stored text falls back to the generic "NVML unavailable"; any other text is passed
  // through unchanged.
  EXPECT_EQ(new_unavailable_gpu_backend("")->gpu_count().error(), "NVML unavailable");
  EXPECT_EQ(new_unavailable_gpu_backend("NVML init failed: x")->inventory().error(), "NVML init failed: x");
}

class NvmlBackendTest : public NvmlScenarioTest {};

TEST_F(NvmlBackendTest, InitFailureCarriesTheNvmlText) {
  // Init error 9 maps to the driver-not-loaded text, which then gets the "NVML init failed: "
  // prefix.
  const auto backend = open(Json{{"init_error", 9}});
  EXPECT_FALSE(backend->available());
  EXPECT_EQ(backend->gpu_count().error(), "NVML init failed: NVIDIA driver is not loaded");
}

// --- Count, driver, zero GPUs ---------------------------------------------

TEST_F(NvmlBackendTest, CountAndDriverVersion) {
  const auto backend = open(gpus(3));
  ASSERT_TRUE(backend->available());
  EXPECT_EQ(backend->gpu_count(), 3u);
  EXPECT_EQ(backend->driver_version(), "550.54.15");
}

TEST_F(NvmlBackendTest, CountFailure) {
  auto scenario = gpus(1);
  // Count error 999 is the internal-error text; the failing driver-version call shows that
  // driver_version becomes absent rather than an error.
  scenario["errors"] = {{"nvmlDeviceGetCount_v2", 999}, {"nvmlSystemGetDriverVersion", 3}};
  const auto backend = open(scenario);
  // Only gpu_count adds the "NVML device_count failed: " prefix; the list operations below return
  // the bare text.
  EXPECT_EQ(backend->gpu_count().error(), "NVML device_count failed: an internal driver error occurred");
  // The list operations report the bare NVML text.
  EXPECT_EQ(backend->sample_gpus().error(), "an internal driver error occurred");
  EXPECT_EQ(backend->inventory().error(), "an internal driver error occurred");
  EXPECT_EQ(backend->gpu_details().error(), "an internal driver error occurred");
  EXPECT_EQ(backend->driver_version(), std::nullopt);
}

TEST_F(NvmlBackendTest, ZeroGpusGiveEmptyLists) {
  // With zero GPUs every list call succeeds with an empty list instead of failing.
  const auto backend = open(gpus(0));
  EXPECT_EQ(backend->gpu_count(), 0u);
  EXPECT_EQ(backend->sample_gpus()->size(), 0u);
  EXPECT_EQ(backend->inventory()->size(), 0u);
  EXPECT_EQ(backend->gpu_details()->size(), 0u);
}

// --- sample_gpus ----------------------------------------------------------

TEST_F(NvmlBackendTest, SampleReadsEveryFigure) {
  auto scenario = gpus(2);
  // These three figures are optional on GPU 1: a failed name falls back to "NVIDIA GPU", a failed
  // clock is absent, and a failed enforced limit falls back to the management limit.
  scenario["gpus"][1]["errors"] = {
      {"nvmlDeviceGetName", 3}, {"nvmlDeviceGetClockInfo", 3}, {"nvmlDeviceGetEnforcedPowerLimit", 3}};
  const auto samples = open(scenario)->sample_gpus();
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 2u);
  const auto& s = (*samples)[0];
  EXPECT_EQ(s.index, 0u);
  EXPECT_EQ(s.name, "NVIDIA H100 80GB HBM3");
  // VRAM is reported in MiB; 81,920 MiB is 80 GiB, and free is total minus the rounded-down used
  // figure.
  EXPECT_EQ(s.vram_total, 81'920u);
  EXPECT_EQ(s.vram_used, 1000u);  // rounded down
  EXPECT_EQ(s.vram_free, 80'920u);
  EXPECT_DOUBLE_EQ(s.utilization, 42.0);
  EXPECT_DOUBLE_EQ(s.utilization_memory, 17.0);
  EXPECT_DOUBLE_EQ(s.temperature, 51.0);
  EXPECT_DOUBLE_EQ(s.power_draw, 123.456);
  EXPECT_DOUBLE_EQ(s.power_limit, 650.0);
  EXPECT_EQ(s.clock_sm_mhz, 1980u);
  EXPECT_FALSE(s.ours);
  // sample_gpus does not fill the throttle fields; throttle_state reads those.
  EXPECT_EQ(s.throttle_reasons, std::nullopt);
  EXPECT_EQ(s.throttle_at, std::nullopt);

  const auto& degraded = (*samples)[1];
  EXPECT_EQ(degraded.index, 1u);
  EXPECT_EQ(degraded.name, "NVIDIA GPU");
  EXPECT_EQ(degraded.clock_sm_mhz, std::nullopt);
  EXPECT_DOUBLE_EQ(degraded.power_limit, 690.0);  // management limit
}

TEST_F(NvmlBackendTest, TextsThatAreNotUtf8AreUnreadable) {
  auto scenario = gpus(1);
  // The bytes after 'H' are not valid UTF-8, so each text that contains them is treated as
  // unreadable.
  const Json bad = Json::array({'H', 0xFF, 0xFE, '1'});
  scenario["gpus"][0]["name"] = bad;
  scenario["gpus"][0]["serial"] = bad;
  scenario["gpus"][0]["uuid"] = bad;
  const auto backend = open(scenario);
  // An unreadable name falls back to "NVIDIA GPU", an unreadable UUID is absent, and an unreadable
  // serial becomes empty.
  EXPECT_EQ(backend->sample_gpus()->at(0).name, "NVIDIA GPU");
  EXPECT_EQ(backend->inventory()->at(0).name, "NVIDIA GPU");
  EXPECT_EQ(backend->inventory()->at(0).gpu_uuid, std::nullopt);
  EXPECT_EQ(backend->gpu_details()->at(0).serial, "");
}

// Each case fails one required figure on GPU 1 only; the whole call still fails, with the bare
// NVML text and no partial list for GPU 0.
TEST_F(NvmlBackendTest, SampleFailsWholeOnARequiredFigure) {
  struct Case {
    const char* name;
    Json errors;
    std::string error;
  };
  const Case cases[] = {
      {"handle",
       {{"nvmlDeviceGetHandleByIndex_v2", 15}},
       "device fell off the bus or has otherwise become inacessible"},
      {"memory", {{"nvmlDeviceGetMemoryInfo_v2", 3}}, std::string(kNotSupported)},
      {"utilisation",
       {{"nvmlDeviceGetUtilizationRates", 4}},
       "the current user does not have permission to perform this operation"},
      {"temperature", {{"nvmlDeviceGetTemperature", 3}}, std::string(kNotSupported)},
      {"power usage", {{"nvmlDeviceGetPowerUsage", 21}}, "no data"},
      {"both power limits",
       {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetPowerManagementLimit", 20}},
       "insufficient memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = gpus(2);
    scenario["gpus"][1]["errors"] = c.errors;
    const auto samples = open(scenario)->sample_gpus();
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error(), c.error);
  }
}

// --- inventory --------------------------------------------------------------

TEST_F(NvmlBackendTest, InventoryEntries) {
  auto scenario = gpus(2);
  // 25,757,220,864 bytes is about 23.99 GiB, which the expected entry below reports as 24.0.
  scenario["gpus"][1]["memory"]["total"] = 25'757'220'864ull;
  // All of these are optional for inventory: failures leave the fields unset, the name falls back,
  // and a failed MIG check still reports the kind "physical".
  scenario["gpus"][1]["errors"] = {{"nvmlDeviceGetPciInfo_v3", 3},
                                   {"nvmlDeviceGetMaxClockInfo", 3},
                                   {"nvmlDeviceGetCudaComputeCapability", 3},
                                   {"nvmlDeviceGetPowerManagementLimitConstraints", 3},
                                   {"nvmlDeviceGetUUID", 3},
                                   {"nvmlDeviceIsMigDeviceHandle", 3},
                                   {"nvmlDeviceGetName", 3}};
  const auto inventory = open(scenario)->inventory();
  ASSERT_TRUE(inventory) << inventory.error();
  ASSERT_EQ(inventory->size(), 2u);

  GpuInventoryEntry full;
  full.index = 0;
  full.name = "NVIDIA H100 80GB HBM3";
  full.pci_bus_id = "00000000:17:00.0";
  full.gpu_uuid = "GPU-0";
  full.gpu_uuid_kind = "physical";
  full.vram_gb = 80.0;
  full.nvlink_peers = std::vector<std::uint32_t>{};
  full.vendor = "nvidia";
  full.compute_capability = "9.0";
  full.clock_max_mhz = 1980;
  // The limit constraints give the maximum: 699,950 mW shows as 700.0 W.
  full.power_max_limit_w = 700.0;  // 699,950 mW
  EXPECT_EQ((*inventory)[0], full);

  GpuInventoryEntry bare;
  bare.index = 1;
  bare.name = "NVIDIA GPU";
  bare.gpu_uuid_kind = "physical";
  bare.vram_gb = 24.0;
  bare.nvlink_peers = std::vector<std::uint32_t>{};
  bare.vendor = "nvidia";
  EXPECT_EQ((*inventory)[1], bare);
}

TEST_F(NvmlBackendTest, InventoryFailsOnHandleOrMemory) {
  // Only the handle and memory reads are required for inventory; error 999 on either one fails the
  // whole list.
  for (const char* fn : {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetMemoryInfo_v2"}) {
    SCOPED_TRACE(fn);
    auto scenario = gpus(2);
    scenario["gpus"][1]["errors"] = {{fn, 999}};
    EXPECT_EQ(open(scenario)->inventory().error(), "an internal driver error occurred");
  }
}

TEST_F(NvmlBackendTest, MigHandlesNameTheirParent) {
  auto scenario = gpus(3);
  scenario["gpus"][1]["uuid"] = "MIG-1";
  scenario["gpus"][1]["mig_parent_uuid"] = "GPU-parent";
  scenario["gpus"][2]["uuid"] = "MIG-2";
  scenario["gpus"][2]["mig_parent_uuid"] = "GPU-parent";
  // The second MIG handle cannot resolve its parent, so it keeps the kind "mig" but has no parent
  // UUID.
  scenario["gpus"][2]["errors"] = {{"nvmlDeviceGetDeviceHandleFromMigDeviceHandle", 3}};
  const auto inventory = open(scenario)->inventory();
  ASSERT_TRUE(inventory) << inventory.error();
  EXPECT_EQ((*inventory)[0].gpu_uuid_kind, "physical");
  EXPECT_EQ((*inventory)[0].parent_gpu_uuid, std::nullopt);
  EXPECT_EQ((*inventory)[1].gpu_uuid_kind, "mig");
  EXPECT_EQ((*inventory)[1].gpu_uuid, "MIG-1");
  EXPECT_EQ((*inventory)[1].parent_gpu_uuid, "GPU-parent");
  EXPECT_EQ((*inventory)[2].gpu_uuid_kind, "mig");
  EXPECT_EQ((*inventory)[2].parent_gpu_uuid, std::nullopt);
}

TEST_F(NvmlBackendTest, NvlinkPeers) {
  auto scenario = gpus(4);
  const auto bus = [&](int i) { return scenario["gpus"][i]["bus_id"]; };
  // Without PCI info GPU 3 has no bus id, so links pointing at it cannot be matched to an index.
  scenario["gpus"][3]["errors"] = {{"nvmlDeviceGetPciInfo_v3", 3}};  // not in the bus-id map
  scenario["gpus"][0]["nvlinks"] = Json::array({
      {{"state", 1}, {"remote_bus_id", bus(2)}},
      {{"state", 1}, {"remote_bus_id", bus(1)}},
      {{"state", 1}, {"remote_bus_id", bus(2)}},              // a second link to the same GPU
      {{"state", 1}, {"remote_bus_id", bus(0)}},              // back to itself
      {{"state", 0}, {"remote_bus_id", bus(3)}},              // inactive
      {{"state", 1}, {"remote_bus_id", "00000000:99:00.0"}},  // unknown bus id
      {{"state", 1}, {"remote_bus_id", bus(3)}},              // GPU without PCI info
      {{"state", 1}},                                         // remote query fails
  });
  scenario["gpus"][1]["nvlinks"] = Json::array({
      {{"state", 1}, {"remote_bus_id", bus(0)}},
      {{"state", 2}, {"remote_bus_id", bus(2)}},  // unknown state ends the scan
      {{"state", 1}, {"remote_bus_id", bus(2)}},
  });
  scenario["gpus"][2]["nvlinks"] = Json::array({
      {{"state", 1}, {"remote_bus_id", bus(0)}},
      {{"error", 3}},  // a failing link ends the scan
      {{"state", 1}, {"remote_bus_id", bus(1)}},
  });
  const auto backend = open(scenario);
  const auto inventory = backend->inventory();
  ASSERT_TRUE(inventory) << inventory.error();
  // From GPU 0's eight links only 1 and 2 remain: duplicates are merged, self links, inactive
  // links, unknown bus ids, and GPU 3 are dropped, and peers come out in ascending order even
  // though 2 was seen first.
  EXPECT_EQ((*inventory)[0].nvlink_peers, (std::vector<std::uint32_t>{1, 2}));
  // The link with state 2 stops the scan for GPU 1, so the later active link to 2 is never seen.
  EXPECT_EQ((*inventory)[1].nvlink_peers, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ((*inventory)[2].nvlink_peers, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ((*inventory)[3].nvlink_peers, (std::vector<std::uint32_t>{}));

  const auto details = backend->gpu_details();
  ASSERT_TRUE(details) << details.error();
  // gpu_details reports the same peer list as inventory, under another field name.
  EXPECT_EQ((*details)[0].interconnect_peers, (std::vector<std::uint32_t>{1, 2}));
}

// --- throttle_state, memory_health ----------------------------------------

TEST_F(NvmlBackendTest, ThrottleState) {
  auto scenario = gpus(3);
  scenario["gpus"][0]["throttle_reasons"] = 0x10C;
  scenario["gpus"][1]["throttle_reasons"] = 0x1;
  scenario["gpus"][2]["errors"] = {{"nvmlDeviceGetCurrentClocksThrottleReasons", 3}, {"nvmlDeviceGetClockInfo", 3}};
  const auto backend = open(scenario);
  // Results follow the requested order {2, 0, 1}, not index order.
  const auto samples = backend->throttle_state({2, 0, 1});
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0].index, 2u);
  // When the throttle read fails the reasons list is empty instead of failing the call, and a
  // failed clock read leaves the SM clock absent.
  EXPECT_TRUE((*samples)[0].reasons.empty());
  EXPECT_EQ((*samples)[0].sm_clock_mhz, std::nullopt);
  EXPECT_EQ((*samples)[1].index, 0u);
  EXPECT_EQ((*samples)[1].reasons, (std::vector<std::string>{"sw_power_cap", "display_clock_setting", "hw_slowdown"}));
  EXPECT_EQ((*samples)[1].sm_clock_mhz, 1980u);
  EXPECT_TRUE((*samples)[2].reasons.empty());
  // The timestamp is on the scale of milliseconds since the Unix epoch, and every sample in one
  // call shares the same timestamp.
  EXPECT_GT((*samples)[0].sampled_at_ms, 1'600'000'000'000u);
  EXPECT_EQ((*samples)[0].sampled_at_ms, (*samples)[2].sampled_at_ms);

  // One index beyond the three GPUs fails the whole call with invalid-argument; an empty request
  // succeeds with an empty list.
  EXPECT_EQ(backend->throttle_state({0, 7}).error(), "a supplied argument was invalid");
  EXPECT_EQ(backend->throttle_state({})->size(), 0u);
}

TEST_F(NvmlBackendTest, MemoryHealth) {
  auto scenario = gpus(3);
  scenario["gpus"][1]["retired_pages_pending"] = 1;
  // Pending value 1 reads as true and 0 as false; 2 is neither, so the field stays absent.
  scenario["gpus"][2]["retired_pages_pending"] = 2;  // neither value: absent
  scenario["gpus"][2]["errors"] = {
      {"nvmlDeviceGetTotalEccErrors", 3}, {"nvmlDeviceGetRetiredPages", 3}, {"nvmlDeviceGetPcieReplayCounter", 3}};
  const auto backend = open(scenario);
  const auto health = backend->memory_health({0, 1, 2});
  ASSERT_TRUE(health) << health.error();
  ASSERT_EQ(health->size(), 3u);
  const auto& h = (*health)[0];
  EXPECT_EQ(h.gpuIndex, 0u);
  EXPECT_GT(h.sampledAt, 1'600'000'000'000u);
  EXPECT_EQ(h.eccCorrectedAggregate, 7u);
  EXPECT_EQ(h.eccUncorrectedAggregate, 1u);
  EXPECT_EQ(h.retiredPagesSingleBit, 3u);
  EXPECT_EQ(h.retiredPagesDoubleBit, 0u);
  EXPECT_EQ(h.retiredPagesPending, false);
  EXPECT_EQ(h.pcieReplayCounter, 5u);
  EXPECT_EQ((*health)[1].retiredPagesPending, true);

  GpuHealthSample bare;
  bare.gpuIndex = 2;
  bare.sampledAt = h.sampledAt;
  // When all the health reads fail, GPU 2 still gets a record holding only its index and the
  // shared timestamp.
  EXPECT_EQ((*health)[2], bare);

  EXPECT_EQ(backend->memory_health({9}).error(), "a supplied argument was invalid");
}

// --- compute_processes, thermal_sample, pcie_link -------------------------

TEST_F(NvmlBackendTest, ComputeProcessesAskAgainWithRoom) {
  auto scenario = gpus(2);
  scenario["gpus"][0]["processes"] = {4101, 77, 9000};
  const auto backend = open(scenario);
  EXPECT_EQ(backend->compute_processes("GPU-0"), (std::vector<std::uint32_t>{4101, 77, 9000}));
  // Only one call is recorded, for device 0, so three processes fit the first ask and no second
  // ask is made.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"nvmlDeviceGetComputeRunningProcesses_v3 0 8"}));
  // A GPU with no processes gives an empty list, not an error.
  EXPECT_EQ(backend->compute_processes("GPU-1"), std::vector<std::uint32_t>{});
}

TEST_F(NvmlBackendTest, ComputeProcessesFailures) {
  auto scenario = gpus(1);
  scenario["gpus"][0]["errors"] = {{"nvmlDeviceGetComputeRunningProcesses_v3", 3}};
  const auto backend = open(scenario);
  EXPECT_EQ(backend->compute_processes("GPU-0").error(), kNotSupported);
  // An unknown UUID fails with the not-found text before any process query is made.
  EXPECT_EQ(backend->compute_processes("GPU-404").error(), "a query to find an object was unsuccessful");
}

TEST_F(NvmlBackendTest, ThermalSampleMemoryTemperature) {
  struct Case {
    const char* name;
    Json field;  // null: no field
    std::optional<double> memory_temp;
  };
  // The memory temperature field can arrive in five value types, each converted to a double; zero,
  // negative, unknown-type, and failed-status values all leave it absent.
  const Case cases[] = {
      {"double", {{"type", 0}, {"value", 71.5}}, 71.5},
      {"unsigned int", {{"type", 1}, {"value", 72}}, 72.0},
      {"unsigned long", {{"type", 2}, {"value", 73}}, 73.0},
      {"unsigned long long", {{"type", 3}, {"value", 74}}, 74.0},
      {"signed long long", {{"type", 4}, {"value", 75}}, 75.0},
      {"negative", {{"type", 4}, {"value", -5}}, std::nullopt},
      {"zero", {{"type", 1}, {"value", 0}}, std::nullopt},
      {"unknown type", {{"type", 5}, {"value", 70}}, std::nullopt},
      {"failed field", {{"type", 1}, {"value", 70}, {"status", 3}}, std::nullopt},
      {"no field", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = gpus(1);
    scenario["gpus"][0]["throttle_reasons"] = 0x24;
    if (!c.field.is_null()) scenario["gpus"][0]["memory_temp"] = c.field;
    const auto sample = open(scenario)->thermal_sample("GPU-0");
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->memory_temp_c, c.memory_temp);
    EXPECT_DOUBLE_EQ(sample->core_temp_c, 51.0);
    EXPECT_DOUBLE_EQ(sample->power_w, 123.456);
    EXPECT_EQ(sample->throttle_reasons, 0x24u);
  }
}

TEST_F(NvmlBackendTest, ThermalSampleFailures) {
  auto scenario = gpus(2);
  // Error 15 on the core temperature is fatal to the thermal sample, so the call fails with the
  // GPU-lost text.
  scenario["gpus"][0]["errors"] = {{"nvmlDeviceGetTemperature", 15}};
  scenario["gpus"][1]["errors"] = {{"nvmlDeviceGetCurrentClocksThrottleReasons", 3}, {"nvmlDeviceGetFieldValues", 3}};
  const auto backend = open(scenario);
  EXPECT_EQ(backend->thermal_sample("GPU-0").error(), "device fell off the bus or has otherwise become inacessible");
  const auto degraded = backend->thermal_sample("GPU-1");
  ASSERT_TRUE(degraded) << degraded.error();
  // Failed throttle and field reads are optional: the reasons become 0 and memory temperature is
  // absent.
  EXPECT_EQ(degraded->throttle_reasons, 0u);
  EXPECT_EQ(degraded->memory_temp_c, std::nullopt);
}

TEST_F(NvmlBackendTest, PcieLink) {
  auto scenario = gpus(2);
  scenario["gpus"][1]["errors"] = {{"nvmlDeviceGetCurrPcieLinkWidth", 3}};
  const auto backend = open(scenario);
  // These match the PCIe generation 4 and width 8 that the details test reads for the default GPU.
  EXPECT_EQ(backend->pcie_link(0), (PcieLinkState{4, 8}));
  // A failed width read, or an index out of range, gives an absent link instead of an error.
  EXPECT_EQ(backend->pcie_link(1), std::nullopt);
  EXPECT_EQ(backend->pcie_link(5), std::nullopt);
}

// --- gpu_details -----------------------------------------------------------

TEST_F(NvmlBackendTest, GpuDetailsFullRecord) {
  auto scenario = gpus(1);
  // Power draw in the details is rounded to one decimal place: 123,450 mW becomes 123.5 W.
  scenario["gpus"][0]["power_usage_mw"] = 123'450;  // 123.45 W rounds to 123.5
  const auto details = open(scenario)->gpu_details();
  ASSERT_TRUE(details) << details.error();
  ASSERT_EQ(details->size(), 1u);
  GpuDetails expected;
  expected.index = 0;
  expected.name = "NVIDIA H100 80GB HBM3";
  expected.pci_bus_id = "00000000:17:00.0";
  expected.serial = "1650000000";
  expected.vram_total = 81'920;
  expected.vram_used = 1000;
  expected.vram_free = 80'920;
  expected.vram_physical_gb = 80.0;
  expected.utilization = 42;
  expected.temperature = 51;
  expected.power_draw = 123.5;
  expected.power_limit = 650.0;
  // The maximum comes from the upper limit constraint of 699,950 mW, rounded to 700.0 W.
  expected.power_max_limit = 700.0;
  expected.clock_graphics_mhz = 1755;
  expected.clock_graphics_max_mhz = 1980;
  expected.clock_memory_mhz = 2619;
  expected.clock_memory_max_mhz = 2619;
  expected.compute_capability = "9.0";
  expected.pcie_gen = "4";
  expected.pcie_gen_max = "5";
  expected.pcie_width = "8";
  expected.pcie_width_max = "16";
  expected.fan_speed = 30;
  expected.power_min_limit = 200.0;
  EXPECT_EQ((*details)[0], expected);
}

TEST_F(NvmlBackendTest, GpuDetailsUnreadableMembers) {
  // Only memory is readable; the 14 GiB total gives 14 × 1024 MiB, and every other member keeps
  // its default apart from the fallback name.
  Json gpu = {{"memory", {{"total", 14ull << 30}, {"used", 0}, {"free", 14ull << 30}}}};  // nothing else readable
  const auto details = open(Json{{"gpus", {gpu}}})->gpu_details();
  ASSERT_TRUE(details) << details.error();
  GpuDetails expected;
  expected.name = "NVIDIA GPU";
  expected.vram_total = 14 * 1024;
  expected.vram_free = 14 * 1024;
  // The test pins a physical figure of 12.0 for this 14 GiB card.
  expected.vram_physical_gb = 12.0;
  EXPECT_EQ((*details)[0], expected);
  EXPECT_EQ((*details)[0].fan_speed, std::nullopt);
}

TEST_F(NvmlBackendTest, GpuDetailsFailsOnMemory) {
  auto scenario = gpus(2);
  scenario["gpus"][1]["errors"] = {{"nvmlDeviceGetMemoryInfo_v2", 3}};
  // Memory is required for details as well; a failure on GPU 1 fails the whole list.
  EXPECT_EQ(open(scenario)->gpu_details().error(), kNotSupported);
}

// --- Sharing -----------------------------------------------------------------

TEST_F(NvmlBackendTest, ConcurrentCallers) {
  // Shared as const: the clock lock is a write that goes through a const backend, so any state it
  // records has to tolerate concurrent callers.
  const std::shared_ptr<const GpuBackend> backend = open(gpus(4));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads, each locking only its own GPU t, 50 rounds each; any failed call is counted.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!backend->inventory() || !backend->sample_gpus()) ++failures;
        if (!backend->lock_gpu_clocks(static_cast<std::uint32_t>(t), 1000, 1000)) ++failures;
        if (!backend->clock_power_profile(static_cast<std::uint32_t>(t))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mrvn::gpu
