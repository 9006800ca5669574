/*
 * Tests the hwctl module against NVML scenarios. Each run opens a backend from a JSON scenario,
 * builds the module with a fixed process status text, handles one command, and compares the reply
 * and the NVML writes recorded. Reads such as gpu_details record nothing. host_nvidia turns a
 * payload into persistence, lock or reset, and power writes in that order, stopping at the first
 * refusal, while apply_throttles applies per-GPU caps and collects the failures. The process
 * runtime blocks writes only, and clamp_power_watts is checked on its own.
 */
#include "modules/hwctl/hwctl_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "gpu/nvml_scenario.hpp"
#include "json/write.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::hwctl {
namespace {

using gpu::testing::Json;

// Process status as the module reads it: the root text is expected to enable NVML writes, and the
// user text to report them unavailable and add the not-running-as-root note to permission errors.
constexpr std::string_view kRootStatus = "Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";
constexpr std::string_view kUserStatus = "Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n";
constexpr const char* kNoPermission = "the current user does not have permission to perform this operation";
// The error for any payload from which neither a lock nor a power write can be planned.
constexpr const char* kUnbuildable = "bad payload: could not build nvidia args (unknown GPU model; pass mhz)";

// Each call returns the same copied text.
ProcStatusSource status_of(std::string_view text) {
  return [status = std::string(text)] { return std::optional<std::string>(status); };
}

class HwctlModuleTest : public gpu::testing::NvmlScenarioTest {
 protected:
  // Unset by default so the runtime check refuses nothing unless a test sets it.
  HwctlModuleTest() { env_.unset("MRVN_ENGINE_RUNTIME"); }

  /// Opens the stand-in with `scenario` and runs one command as root (or
  /// as an ordinary user).
  module::ModuleResult run(const Json& scenario, const std::string& command, const json::Value& payload,
                           std::string_view status = kRootStatus) {
    // Removing the calls file first keeps the writes of one run out of the next run's recorded
    // list.
    std::filesystem::remove(dir_ / "calls");
    backend_ = open(scenario);
    const auto m = new_hwctl_module(backend_, status_of(status));
    return test::handle_command(*m, command, payload, test::module_context());
  }

  test::ScopedEnv env_;
  std::shared_ptr<gpu::NvmlGpuBackend> backend_;
};

TEST_F(HwctlModuleTest, NameCommandsAndCapability) {
  const auto m = new_hwctl_module(gpu::new_unavailable_gpu_backend(""), status_of(kRootStatus));
  EXPECT_EQ(m->name(), "hwctl");
  EXPECT_EQ(std::vector<std::string_view>(m->commands().begin(), m->commands().end()),
            (std::vector<std::string_view>{"cmd:host_nvidia", "cmd:apply_throttles", "cmd:gpu_details"}));

  struct Case {
    const char* name;
    Json scenario;
    std::string_view status;
    bool available;
    std::string detail;
  };
  const Case cases[] = {
      {"NVML fails", Json{{"init_error", 9}}, kRootStatus, false, "NVML init failed: NVIDIA driver is not loaded"},
      {"count fails", Json{{"errors", {{"nvmlDeviceGetCount_v2", 999}}}}, kRootStatus, false,
       "NVML device_count failed: an internal driver error occurred"},
      {"no GPU", gpus(0), kRootStatus, false, "no GPU present"},
      {"writes enabled", gpus(2), kRootStatus, true, "2 GPU(s), NVML writes enabled"},
      {"writes blocked", gpus(2), kUserStatus, true,
       "2 GPU(s), NVML writes unavailable — the worker is not running as root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each scenario gets a new backend; a user status still leaves the module available, only with
    // writes reported unavailable.
    const auto cap = new_hwctl_module(open(c.scenario), status_of(c.status))->capability(*test::module_context());
    EXPECT_EQ(cap.name, "hwctl");
    EXPECT_EQ(cap.available, c.available);
    EXPECT_EQ(cap.detail, c.detail);
  }
}

TEST_F(HwctlModuleTest, GpuDetailsReply) {
  auto scenario = gpus(2);
  scenario["gpus"][1].erase("fan_speed");  // passively cooled
  scenario["gpus"][0]["nvlinks"] = Json::array({{{"state", 1}, {"remote_bus_id", scenario["gpus"][1]["bus_id"]}}});
  // The second GPU has no fan reading, and the first lists one link whose remote bus id is the
  // second GPU's.
  const auto reply = run(scenario, "cmd:gpu_details", json::Value::object());
  ASSERT_TRUE(reply) << test::error_text(reply);
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ(json::write_compact((*reply)[0]).value(),
            R"({"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:17:00.0","serial":"1650000000",)"
            R"("vram_total":81920,"vram_used":1000,"vram_free":80920,"vram_physical_gb":80.0,"utilization":42,)"
            R"("temperature":51,"power_draw":123.5,"power_limit":650.0,"power_max_limit":700.0,)"
            R"("clock_graphics_mhz":1755,"clock_graphics_max_mhz":1980,"clock_memory_mhz":2619,)"
            R"("clock_memory_max_mhz":2619,"compute_capability":"9.0","pcie_gen":"4","pcie_gen_max":"5",)"
            R"("pcie_width":"8","pcie_width_max":"16","fan_speed":30,"power_min_limit":200.0,)"
            R"("interconnect_peers":[1]})");
  // A missing fan reading becomes null, not an absent key, so both entries keep all 25 fields.
  EXPECT_TRUE((*reply)[1]["fan_speed"].is_null());
  EXPECT_EQ((*reply)[1].size(), 25u);
  // Gathering details performs no writes.
  EXPECT_TRUE(recorded().empty());

  auto failing = gpus(1);
  failing["gpus"][0]["errors"] = {{"nvmlDeviceGetMemoryInfo_v2", 15}};
  // One failing read fails the whole command with that read's error text.
  EXPECT_EQ(test::error_text(run(failing, "cmd:gpu_details", nullptr)),
            "device fell off the bus or has otherwise become inacessible");
}

// Persistence is always enabled before a lock and the power write comes last; a power write alone,
// or a reset, needs no persistence write.
TEST_F(HwctlModuleTest, HostNvidiaPlans) {
  struct Case {
    const char* name;
    json::Value payload;
    std::function<void(Json&)> gpus;  // changes to two full H100s
    std::vector<std::string> writes;
    std::string applied_or_error;  // compact "applied", or the error text
  };
  const auto none = [](Json&) {};
  // A model name the module does not recognise, so bench cannot pick a default clock.
  const auto unknown_model = [](Json& g) { g[0]["name"] = "NVIDIA GeForce GTX 1080"; };
  // A recognised name matches regardless of case and locks bench to 1200 MHz. mhz is rounded
  // (1410.5 to 1411) and watts are sent in milliwatts (350 to 350000). Without a known model,
  // bench with watts still sets the power and ignores maxMhz. maxMhz locks from 0 up to the cap,
  // and watts are held to the card's limits (900 to 450, 50 to 200).
  const std::vector<Case> cases = {
      {"bench on an H100 locks 1200 MHz",
       {{"gpuIndex", 0}, {"target", "bench"}},
       [](Json& g) { g[0]["name"] = "NVIDIA h100 PCIe"; },
       {"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetGpuLockedClocks 0 1200 1200"},
       R"({"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null})"},
      {"bench with mhz and watts",
       {{"gpuIndex", 1}, {"target", "bench"}, {"mhz", 1410.5}, {"watts", 350}},
       unknown_model,
       {"nvmlDeviceSetPersistenceMode 1 1", "nvmlDeviceSetGpuLockedClocks 1 1411 1411",
        "nvmlDeviceSetPowerManagementLimit 1 350000"},
       R"({"reset":false,"lockMinMhz":1411,"lockMaxMhz":1411,"powerW":350})"},
      {"bench on an unknown model", {{"gpuIndex", 0}, {"target", "bench"}}, unknown_model, {}, kUnbuildable},
      {"bench on an unknown model sets the power alone",
       {{"gpuIndex", 0}, {"target", "bench"}, {"watts", 299.5}, {"maxMhz", 1500}},
       unknown_model,
       {"nvmlDeviceSetPowerManagementLimit 0 300000"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":300})"},
      {"maxMhz and watts clamped to the card",
       {{"gpuIndex", 1}, {"maxMhz", 1500.4}, {"watts", 900}},
       [](Json& g) { g[1]["limit_constraints_mw"] = {100'000, 450'000}; },
       {"nvmlDeviceSetPersistenceMode 1 1", "nvmlDeviceSetGpuLockedClocks 1 0 1500",
        "nvmlDeviceSetPowerManagementLimit 1 450000"},
       R"({"reset":false,"lockMinMhz":0,"lockMaxMhz":1500,"powerW":450})"},
      {"mhz wins over maxMhz; watts raised to the minimum",
       {{"gpuIndex", 0}, {"mhz", 900}, {"maxMhz", 1500}, {"watts", 50}},
       none,
       {"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetGpuLockedClocks 0 900 900",
        "nvmlDeviceSetPowerManagementLimit 0 200000"},
       R"({"reset":false,"lockMinMhz":900,"lockMaxMhz":900,"powerW":200})"},
      {"invalid watts beside a lock are dropped",
       {{"gpuIndex", 0}, {"maxMhz", 1500}, {"watts", -5}},
       none,
       {"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetGpuLockedClocks 0 0 1500"},
       R"({"reset":false,"lockMinMhz":0,"lockMaxMhz":1500,"powerW":null})"},
      {"watts alone", {{"gpuIndex", 1}, {"watts", 400}}, none, {"nvmlDeviceSetPowerManagementLimit 1 400000"},
       R"({"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":400})"},
      {"negative watts alone", {{"gpuIndex", 1}, {"watts", -5}}, none, {}, kUnbuildable},
      {"watts of another type", {{"gpuIndex", 1}, {"watts", "300"}}, none, {}, kUnbuildable},
      {"nothing to do", {{"gpuIndex", 0}}, none, {}, kUnbuildable},
      {"a non-text target counts as absent",
       {{"gpuIndex", 0}, {"target", 5}, {"mhz", 1000}},
       none,
       {"nvmlDeviceSetPersistenceMode 0 1", "nvmlDeviceSetGpuLockedClocks 0 1000 1000"},
       R"({"reset":false,"lockMinMhz":1000,"lockMaxMhz":1000,"powerW":null})"},
      {"unlock resets only",
       {{"gpuIndex", 0}, {"target", "unlock"}, {"mhz", 1000}, {"watts", 300}},
       none,
       {"nvmlDeviceResetGpuLockedClocks 0"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":null})"},
      {"max resets and sets the maximum power",
       {{"gpuIndex", 1}, {"target", "max"}, {"mhz", 1000}},
       none,
       // The card's 699.95 W, not the 700 W it rounds to.
       {"nvmlDeviceResetGpuLockedClocks 1", "nvmlDeviceSetPowerManagementLimit 1 699950"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":700})"},
      {"max without readable limits resets only",
       {{"gpuIndex", 0}, {"target", "max"}},
       [](Json& g) { g[0].erase("limit_constraints_mw"); },
       {"nvmlDeviceResetGpuLockedClocks 0"},
       R"({"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":null})"},
      {"details failing lose the model match",
       {{"gpuIndex", 0}, {"target", "bench"}},
       [](Json& g) { g[1]["errors"] = {{"nvmlDeviceGetMemoryInfo_v2", 3}}; },
       {},
       kUnbuildable},
      {"unknown target", {{"gpuIndex", 0}, {"target", "turbo"}}, none, {}, "bad payload: unknown target: turbo"},
      {"index as text", {{"gpuIndex", "0"}, {"mhz", 1000}}, none, {}, "bad payload: gpuIndex is required"},
      {"negative index", {{"gpuIndex", -1}, {"mhz", 1000}}, none, {}, "bad payload: gpuIndex is required"},
      {"index beyond 32 bits", {{"gpuIndex", 4294967296ull}, {"mhz", 1000}}, none, {},
       "bad payload: gpuIndex is required"},
      {"index missing", {{"mhz", 1000}}, none, {}, "bad payload: gpuIndex is required"},
  };
  // unlock and max ignore mhz and watts. max writes the card's exact maximum (699950 mW) but
  // reports it rounded to 700. Watts that are not a positive number are dropped beside a lock but
  // leave nothing to do alone. An error reading the other GPU's details loses the model match.
  // gpuIndex must be a non-negative integer that fits in 32 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = gpus(2);
    c.gpus(scenario["gpus"]);
    scenario["case"] = c.name;  // a fresh stand-in state per case
    const auto reply = run(scenario, "cmd:host_nvidia", c.payload);
    if (reply) {
      EXPECT_EQ((*reply)["ok"], true);
      // The reply echoes gpuIndex as given.
      EXPECT_EQ((*reply)["gpuIndex"], c.payload["gpuIndex"]);
      EXPECT_EQ(json::write_compact((*reply)["applied"]).value(), c.applied_or_error);
    } else {
      EXPECT_EQ(reply.error().to_string(), c.applied_or_error);
    }
    // Failed plans must have written nothing.
    EXPECT_EQ(recorded(), c.writes);
  }
}

// Every case runs on one GPU whose power limits are 100 to 295 W, with one NVML call made to fail.
TEST_F(HwctlModuleTest, HostNvidiaFailuresStopThePlan) {
  struct Case {
    const char* name;
    json::Value payload;
    Json gpu_errors;
    std::string_view status;
    std::vector<std::string> writes;
    std::string error;
  };
  // A refused lock ends the plan after persistence, before the 300 W write. As a user, the error
  // gains the not-running-as-root note. When the limits cannot be read, 300 W is sent unclamped
  // and the card's refusal names it. Index 7 fails at the first write, persistence.
  const std::vector<Case> cases = {
      {"lock refused to an ordinary user",
       {{"gpuIndex", 0}, {"target", "bench"}, {"watts", 300}},
       {{"nvmlDeviceSetGpuLockedClocks", 4}},
       kUserStatus,
       {"nvmlDeviceSetPersistenceMode 0 1"},
       std::string("could not lock clocks to 1200–1200 MHz: ") + kNoPermission +
           " — the worker is not running as root"},
      {"persistence refused as root", {{"gpuIndex", 0}, {"mhz", 1000}}, {{"nvmlDeviceSetPersistenceMode", 3}},
       kRootStatus, {},
       "could not enable persistence mode: the requested operation is not available on the target device"},
      {"reset refused",
       {{"gpuIndex", 0}, {"target", "max"}},
       {{"nvmlDeviceResetGpuLockedClocks", 4}},
       kUserStatus,
       {},
       std::string("could not reset locked clocks: ") + kNoPermission + " — the worker is not running as root"},
      // Nothing can read the caps, so 300 W is asked of a 295 W card, which refuses it.
      {"power beyond the card", {{"gpuIndex", 0}, {"watts", 300}},
       {{"nvmlDeviceGetPowerManagementLimitConstraints", 3}}, kRootStatus,
       {"nvmlDeviceSetPowerManagementLimit 0 300000"},
       "could not set power limit to 300 W: a supplied argument was invalid"},
      {"no such GPU", {{"gpuIndex", 7}, {"mhz", 1000}}, Json::object(), kRootStatus, {},
       "could not enable persistence mode: a supplied argument was invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = gpus(1);
    scenario["gpus"][0]["errors"] = c.gpu_errors;
    scenario["gpus"][0]["limit_constraints_mw"] = {100'000, 295'000};  // the card caps at 295 W
    scenario["case"] = c.name;
    const auto reply = run(scenario, "cmd:host_nvidia", c.payload, c.status);
    EXPECT_EQ(test::error_text(reply), c.error);
    EXPECT_EQ(recorded(), c.writes);
  }
}

TEST_F(HwctlModuleTest, ApplyThrottles) {
  const json::Value payload = {
      {"caps", json::Value::array({{{"gpuIndex", 0}, {"maxMhz", 1400}},
                                   {{"gpuIndex", 7}},
                                   {{"maxMhz", 1300}},
                                   "not an object",
                                   {{"gpuIndex", 1}}})}};
  const auto reply = run(gpus(2), "cmd:apply_throttles", payload);
  ASSERT_TRUE(reply) << test::error_text(reply);
  // Entry 0 locks 0 to 1400 after persistence, entry 1 with no maxMhz resets its clocks, and GPU
  // 7's failed reset is reported with its index. The entry without gpuIndex and the string are
  // skipped and counted neither as applied nor as failed.
  EXPECT_EQ(json::write_compact(*reply).value(),
            R"({"applied":2,"failed":[{"gpuIndex":7,"error":"could not reset locked clocks: )"
            R"(a supplied argument was invalid"}]})");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"nvmlDeviceSetPersistenceMode 0 1",
                                                  "nvmlDeviceSetGpuLockedClocks 0 0 1400",
                                                  "nvmlDeviceResetGpuLockedClocks 1"}));

  // A missing caps field, a caps object and a null payload all give the same error.
  for (const auto& bad : {json::Value::object(), json::Value{{"caps", {{"gpuIndex", 0}}}}, json::Value(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(test::error_text(run(gpus(2), "cmd:apply_throttles", bad)), "bad payload: caps must be an array");
  }
  const auto empty = run(gpus(2), "cmd:apply_throttles", json::Value{{"caps", json::Value::array()}});
  // An empty caps array succeeds with nothing applied.
  EXPECT_EQ(json::write_compact(*empty).value(), R"({"applied":0,"failed":[]})");
}

// The runtime name matches regardless of case.
TEST_F(HwctlModuleTest, ProcessRuntimeRefusesWritesOnly) {
  for (const char* runtime : {"process", "PROCESS"}) {
    SCOPED_TRACE(runtime);
    env_.set("MRVN_ENGINE_RUNTIME", runtime);
    EXPECT_EQ(test::error_text(run(gpus(1), "cmd:host_nvidia", {{"gpuIndex", 0}, {"mhz", 1000}})),
              "capability unavailable: hwctl writes unavailable in process runtime");
    // Refused before the payload is read.
    EXPECT_EQ(test::error_text(run(gpus(1), "cmd:apply_throttles", nullptr)),
              "capability unavailable: hwctl writes unavailable in process runtime");
    EXPECT_TRUE(recorded().empty());
    // Reads are still allowed in the process runtime.
    EXPECT_TRUE(run(gpus(1), "cmd:gpu_details", nullptr));
  }
}

TEST_F(HwctlModuleTest, UnknownCommand) {
  // An unknown command is reported as a capability error naming it.
  EXPECT_EQ(test::error_text(run(gpus(1), "cmd:pcie_aer", nullptr)),
            "capability unavailable: hwctl owns no command cmd:pcie_aer");
}

TEST(ClampPowerWatts, RoundsAndHoldsToTheCardLimits) {
  gpu::GpuDetails card;
  card.power_min_limit = 100.4;
  card.power_max_limit = 449.6;
  gpu::GpuDetails unlimited;
  struct Case {
    const char* name;
    double watts;
    const gpu::GpuDetails* target;
    std::optional<std::uint32_t> expected;
  };
  // The result is rounded to the nearest watt inside the card's limits: 300.5 gives 301, 900 is
  // held to 449.6 and gives 450, and 20 is raised to 100.4 and gives 100. No details, or limits of
  // 0, leave watts unclamped. Zero, negative, infinite and NaN give nullopt, and 1e12 saturates at
  // the 32-bit maximum.
  const Case cases[] = {
      {"inside", 300.5, &card, 301u},
      {"above the maximum", 900, &card, 450u},
      {"below the minimum", 20, &card, 100u},
      {"no record", 900, nullptr, 900u},
      {"limits of 0 are unknown", 900, &unlimited, 900u},
      {"zero", 0, &card, std::nullopt},
      {"negative", -5, &card, std::nullopt},
      {"infinite", std::numeric_limits<double>::infinity(), nullptr, std::nullopt},
      {"not a number", std::nan(""), nullptr, std::nullopt},
      {"beyond 32 bits", 1e12, nullptr, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_power_watts(c.watts, c.target), c.expected);
  }
}

}  // namespace
}  // namespace mrvn::hwctl
