/*
 * Exercises the pcie module through its commands: its name, its command list and capability, the
 * AER read from a sysfs-like tree under the fixture's temporary directory, and the bandwidth
 * command's GPU choice and reply shape. ScriptedTest replaces the module's bandwidth measurement
 * with a scripted answer and records every target list it receives, so tests can check both what
 * was asked and what was replied. PcieModuleTest::run builds a fresh module per call from an NVML
 * scenario, the devices directory, an optional measurement and a clock. The free functions
 * busy_gpus_among and select_gpu_names are also checked directly.
 */
#include "modules/pcie/pcie_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "gpu/nvml_scenario.hpp"
#include "json/write.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "support/module_command.hpp"

namespace mrvn::pcie {
namespace {

namespace fs = std::filesystem;
using gpu::testing::Json;

// Replies are compared as exact compact JSON text, so key order and number formatting are part of
// every expectation; value() throws if the write fails.
std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

// A bandwidth test that answers from a script and remembers its targets.
struct ScriptedTest {
  // Called once per bandwidth command with the targets the module chose; its return value is
  // handed back to the module unchanged.
  std::function<std::expected<std::vector<BandwidthResult>, std::string>(const std::vector<BandwidthTarget>&)> answer;
  // Shared so that the copy captured inside the lambda from as_test, which the module owns,
  // appends to the same list the test reads afterwards.
  std::shared_ptr<std::vector<std::vector<BandwidthTarget>>> calls =
      std::make_shared<std::vector<std::vector<BandwidthTarget>>>();

  // Each returned callable captures copies of both members, so a ScriptedTest may go out of scope
  // after the module is built without losing the recorded calls.
  BandwidthTest as_test() const {
    return [answer = answer, calls = calls](gpu::GpuBackendPtr backend, std::vector<BandwidthTarget> targets) {
      EXPECT_NE(backend, nullptr);
      // The targets are recorded before the answer runs, so even an answer that throws leaves one
      // recorded call.
      calls->push_back(targets);
      return answer(targets);
    };
  }
};

// Every target measured at 25.1 / 26.3 GB/s on a gen-4 x16 link.
std::expected<std::vector<BandwidthResult>, std::string> all_measured(const std::vector<BandwidthTarget>& targets) {
  std::vector<BandwidthResult> results;
  // Fields in order: GPU index, host-to-device GB/s, device-to-host GB/s, no error, and the link
  // as a (generation, width) pair of 4 and 16.
  for (const auto& t : targets) results.push_back({t.index, 25.1, 26.3, std::nullopt, std::pair{4u, 16u}});
  return results;
}

class PcieModuleTest : public gpu::testing::NvmlScenarioTest {
 protected:
  module::ModuleResult run(const Json& scenario, const std::string& command, const json::Value& payload,
                           BandwidthTest test = {}, rt::ClockPtr clock = rt::process_clock()) {
    // Every call makes a new module, so no state carries over between cases; an empty
    // BandwidthTest leaves the module to its own measurement, which BandwidthThroughTheDriver
    // relies on.
    const auto m = new_pcie_module(open(scenario), {dir_ / "devices", std::move(test), std::move(clock)});
    return test::handle_command(*m, command, payload, test::module_context());
  }
};

TEST_F(PcieModuleTest, NameCommandsCapabilityAndUnknownCommand) {
  // A backend that can never start still yields an available capability, so the capability does
  // not depend on GPU telemetry.
  const auto m = new_pcie_module(gpu::new_unavailable_gpu_backend(""), {.clock = rt::process_clock()});
  EXPECT_EQ(m->name(), "pcie");
  EXPECT_EQ(std::vector<std::string_view>(m->commands().begin(), m->commands().end()),
            (std::vector<std::string_view>{"cmd:pcie_aer", "cmd:pcie_bandwidth"}));
  const auto ctx = test::module_context();
  const auto cap = m->capability(*ctx);
  EXPECT_TRUE(cap.available);
  EXPECT_EQ(cap.detail, "aer read; bandwidth in-process (libcuda)");
  // A command the module does not own is refused with an error naming both the module and the
  // command.
  EXPECT_EQ(test::error_text(test::handle_command(*m, "cmd:gpu_details", nullptr, ctx)),
            "capability unavailable: pcie owns no command cmd:gpu_details");
}

TEST_F(PcieModuleTest, AerCommandReadsTheInjectedSysfsTree) {
  // Only the second GPU's device directory is created, so GPU 0 at bus 0000:17:00.0 reports exists
  // false while GPU 1 at 0000:18:00.0 is read.
  fs::create_directories(dir_ / "devices/0000:18:00.0");
  std::ofstream(dir_ / "devices/0000:18:00.0/aer_dev_fatal") << "SurpriseDown 1\n";
  // The AER command accepts any payload, here a plain string.
  const auto reply = run(gpus(2), "cmd:pcie_aer", "ignored");
  ASSERT_TRUE(reply);
  EXPECT_EQ(compact((*reply)["gpus"][0]), R"j({"bdf":"0000:17:00.0","exists":false,"index":0,"available":true})j");
  EXPECT_EQ(compact((*reply)["gpus"][1]["fatal"]), R"j({"available":true,"total":1,"details":{"SurpriseDown":1}})j");
  // A counter file that does not exist is reported as available false, with no total or details.
  EXPECT_EQ(compact((*reply)["gpus"][1]["correctable"]), R"j({"available":false})j");
}

TEST_F(PcieModuleTest, BandwidthChoosesTheRequestedGpus) {
  struct Case {
    const char* name;
    json::Value payload;
    std::vector<std::uint32_t> measured;
  };
  // Only JSON integers that fit 32 bits and name a known GPU are kept, in request order; when no
  // integer is present at all, or gpuIds is absent or not a list, every GPU is measured. In the
  // first case "0" is a string and 7 has no record, leaving only 1; in the last, -1 and 4294967296
  // fit no uint32, so nothing is measured.
  const std::vector<Case> cases = {
      {"integers only; 7 has no record", {{"gpuIds", {1, "0", 7}}}, {1}},
      {"empty list measures all", {{"gpuIds", json::Value::array()}}, {0, 1}},
      {"no integers measures all", {{"gpuIds", {"1", 1.0}}}, {0, 1}},
      {"not a list measures all", {{"gpuIds", 1}}, {0, 1}},
      {"missing measures all", json::Value::object(), {0, 1}},
      {"request order", {{"gpuIds", {1, 0}}}, {1, 0}},
      {"an index beyond 32 bits names no GPU", {{"gpuIds", {-1, 4294967296ull}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTest test{all_measured};
    const auto reply = run(gpus(2), "cmd:pcie_bandwidth", c.payload, test.as_test());
    ASSERT_TRUE(reply);
    // The measurement is called exactly once per command, even when the target list ends up empty.
    ASSERT_EQ(test.calls->size(), 1u);
    std::vector<std::uint32_t> measured;
    for (const auto& t : test.calls->front()) {
      measured.push_back(t.index);
      // Targets carry the bus id in the eight-digit domain form, unlike the four-digit form the
      // AER reply uses.
      EXPECT_EQ(t.pci_bus_id, t.index == 0 ? "00000000:17:00.0" : "00000000:18:00.0");
    }
    EXPECT_EQ(measured, c.measured);
  }
}

TEST_F(PcieModuleTest, BandwidthReplies) {
  struct Case {
    const char* name;
    std::function<std::expected<std::vector<BandwidthResult>, std::string>(const std::vector<BandwidthTarget>&)>
        answer;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"measured; GPU 1 is busy", all_measured,
       R"j({"image":"in-process (libcuda)","results":[)j"
       R"j({"gpu":0,"h2d_gbps":25.1,"d2h_gbps":26.3,"link_gen_under_load":4,"link_width_under_load":16},)j"
       R"j({"gpu":1,"h2d_gbps":25.1,"d2h_gbps":26.3,"link_gen_under_load":4,"link_width_under_load":16,)j"
       R"j("under_load":true}],"isolated":false})j"},
      {"nothing measured names the first error",
       [](const std::vector<BandwidthTarget>&) -> std::expected<std::vector<BandwidthResult>, std::string> {
         // Neither GPU has a measurement, so the first per-GPU error becomes the reply's top-level
         // error; GPU 0, with no field at all, reduces to {"gpu":0}.
         return std::vector<BandwidthResult>{
             {0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
             {1, std::nullopt, std::nullopt, "cuMemAlloc failed (CUresult 2)", std::pair{3u, 8u}}};
       },
       R"j({"image":"in-process (libcuda)","results":[{"gpu":0},)j"
       R"j({"gpu":1,"link_gen_under_load":3,"link_width_under_load":8,"under_load":true,)j"
       R"j("error":"cuMemAlloc failed (CUresult 2)"}],"isolated":false,"error":"cuMemAlloc failed (CUresult 2)"})j"},
      {"no results at all",
       [](const std::vector<BandwidthTarget>&) -> std::expected<std::vector<BandwidthResult>, std::string> {
         // An empty result list still completes the reply, with a generic top-level error and
         // isolated present.
         return std::vector<BandwidthResult>{};
       },
       R"j({"image":"in-process (libcuda)","results":[],"isolated":false,)j"
       R"j("error":"no GPU produced a bandwidth measurement"})j"},
      {"the test cannot run",
       [](const std::vector<BandwidthTarget>&) -> std::expected<std::vector<BandwidthResult>, std::string> {
         // When the measurement itself fails, the reply has an empty image, empty results and no
         // isolated key.
         return std::unexpected(std::string("cuInit failed (CUresult 100)"));
       },
       R"j({"image":"","results":[],"error":"cuInit failed (CUresult 100)"})j"},
      {"the test throws",
       [](const std::vector<BandwidthTarget>&) -> std::expected<std::vector<BandwidthResult>, std::string> {
         // An exception from the measurement is caught and reported with a fixed prefix instead of
         // failing the command.
         throw std::runtime_error("boom");
       },
       R"j({"image":"","results":[],"error":"bandwidth measurement task failed: boom"})j"},
  };
  auto scenario = gpus(2);
  // GPU 1's memory use puts it above the busy threshold, so its result gets under_load true and
  // the reply isolated false.
  scenario["gpus"][1]["memory"]["used"] = 2ull << 30;  // 2 GiB in use
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTest test{c.answer};
    const auto reply = run(scenario, "cmd:pcie_bandwidth", json::Value::object(), test.as_test());
    ASSERT_TRUE(reply);
    EXPECT_EQ(compact(*reply), c.reply);
  }

  // Idle GPUs only: isolated.
  ScriptedTest idle{all_measured};
  // Only idle GPU 0 is requested; busyness is judged among the requested GPUs, so the reply is
  // isolated.
  const auto reply = run(gpus(2), "cmd:pcie_bandwidth", {{"gpuIds", {0}}}, idle.as_test());
  EXPECT_EQ((*reply)["isolated"], true);
  EXPECT_FALSE((*reply)["results"][0].contains("under_load"));
}

TEST_F(PcieModuleTest, BandwidthWithoutTelemetry) {
  ScriptedTest test{all_measured};
  // An NVML init error means no GPU details, so the command answers with the telemetry error and
  // never calls the measurement.
  const auto reply = run(Json{{"init_error", 9}}, "cmd:pcie_bandwidth", nullptr, test.as_test());
  ASSERT_TRUE(reply);
  EXPECT_EQ(compact(*reply), R"j({"image":"","results":[],"error":"GPU telemetry unavailable, cannot measure )j"
                             R"j(bandwidth: NVML init failed: NVIDIA driver is not loaded"})j");
  EXPECT_TRUE(test.calls->empty());
}

TEST_F(PcieModuleTest, BandwidthThroughTheDriver) {
  // The CUDA stand-in serves the NVML stand-in's GPUs; GPU 1 uses 2 GiB.
  Json scenario = gpus(2);
  for (int i = 0; i < 2; ++i) {
    // Each GPU gets its own UUID, and its "cuda" entry configures the libcuda side for the same
    // GPU.
    scenario["gpus"][i]["uuid"] = "GPU-6c4a2f10-3e1b-4d2a-9f00-00000000000" + std::to_string(i);
    scenario["gpus"][i]["cuda"] = {{"copy_data", false}};
  }
  // 2048 MiB, the same 2 GiB that marks GPU 1 busy above.
  scenario["gpus"][1]["memory"]["used"] = 2048ull * 1048576;
  const auto reply = run(scenario, "cmd:pcie_bandwidth", Json{{"gpuIds", {1}}});
  ASSERT_TRUE(reply) << test::error_text(reply);
  EXPECT_EQ((*reply)["image"], "in-process (libcuda)");
  EXPECT_EQ((*reply)["isolated"], false);
  EXPECT_FALSE(reply->contains("error")) << compact(*reply);
  ASSERT_EQ((*reply)["results"].size(), 1u);
  const auto& gpu = (*reply)["results"][0];
  EXPECT_EQ(gpu["gpu"], 1);
  EXPECT_TRUE(gpu["h2d_gbps"].is_number() && gpu["d2h_gbps"].is_number()) << compact(gpu);
  EXPECT_EQ(gpu["link_gen_under_load"], 4);
  EXPECT_EQ(gpu["link_width_under_load"], 8);
  EXPECT_EQ(gpu["under_load"], true);
}

TEST_F(PcieModuleTest, DriverCopiesAreTimedOnTheModulesClock) {
  Json scenario = gpus(1);
  scenario["gpus"][0]["uuid"] = "GPU-6c4a2f10-3e1b-4d2a-9f00-000000000000";
  scenario["gpus"][0]["cuda"] = {{"copy_data", false}};
  // A clock that never moves: every copy takes no time at all.
  const auto stopped = std::make_shared<rt::ManualClock>();
  const auto reply = run(scenario, "cmd:pcie_bandwidth", Json{{"gpuIds", {0}}}, {}, stopped);
  ASSERT_TRUE(reply) << test::error_text(reply);
  ASSERT_EQ((*reply)["results"].size(), 1u);
  EXPECT_EQ((*reply)["results"][0]["error"], "non-positive elapsed time") << compact(*reply);
}

TEST(BandwidthSelection, BusyAndTargetsFollowTheRequest) {
  std::vector<gpu::GpuDetails> details(3);
  for (std::uint32_t i = 0; i < 3; ++i) {
    details[i].index = i;
    details[i].pci_bus_id = "0000:1" + std::to_string(i) + ":00.0";
  }
  // 1025 counts as busy and 1024 does not, so the test is strictly greater than 1024.
  details[1].vram_used = 1025;
  details[2].vram_used = 1024;  // not above the threshold
  // GPU 9 has no detail record and is dropped; targets keep the request's order, 2 before 1.
  const std::vector<std::uint32_t> request{2, 9, 1};
  EXPECT_EQ(busy_gpus_among(details, request), (std::set<std::uint32_t>{1}));
  EXPECT_EQ(select_gpu_names(details, request),
            (std::vector<BandwidthTarget>{{2, "0000:12:00.0"}, {1, "0000:11:00.0"}}));
  // An empty request selects nothing here, so the "empty means all" rule of the command lives in
  // the command handler.
  EXPECT_TRUE(select_gpu_names(details, {}).empty());
}

}  // namespace
}  // namespace mrvn::pcie
