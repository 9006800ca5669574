/*
 * Tests what the LED module does at startup. It replays effects saved in the state file and gives
 * the default preset to controllable GPUs that have no recorded effect. It picks the preset from
 * the controller found and reapplies presets after a detection refresh. The async run_led_startup
 * replays first and finishes the preset in the background. Replay must come before the preset: a
 * GPU that got a replayed effect is skipped, and a replay that fails to read the state leaves the
 * preset step with nothing to do.
 */
#include "led_fixture.hpp"
#include "modules/led/led_startup.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/async_test.hpp"

namespace mrvn::led {
namespace {

using Startup = LedFixture;

// With no state file the replay count is 0. Only GPU 0 has a controller, so only it gets the
// rainbow preset, recorded in memory and saved with its identity fields, with no handle left open.
TEST_F(Startup, WithoutStateEveryControllableGpuGetsTheSavedPreset) {
  auto d0 = add_gpu(0);
  add_gpu(1, false);
  auto replayed = replay_durable_led_effects(*led, inventory, manifest);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(*replayed, 0U);
  apply_default_led_preset(*led, inventory, std::nullopt, manifest);
  EXPECT_EQ(d0->regs[0x30], 0x16);
  EXPECT_EQ(led->state.last_effects.at(0), (LedEffectRequest{"rainbow", {}, 50, 100, std::nullopt}));
  EXPECT_EQ(state_file()["ledEffects"].dump(),
            R"([{"gpuUuid":"gpu-0","pciBdf":"0000:01:00.0","gpuName":"nvidia h100","vendor":"nvidia",)"
            R"("effect":"rainbow","speed":50,"brightness":100}])");
  EXPECT_EQ(net->open_count(), 0);
}

// Each case builds its own sysfs tree, fake bus and shared state. The preset follows the
// controller found: rainbow without parameters, static blue, rainbow with speed and brightness, or
// none.
TEST_F(Startup, PresetChoicePerController) {
  struct Case {
    std::string_view name;
    std::string vendor;
    std::string subsystem_vendor;
    std::uint8_t address;
    std::uint8_t id_register;
    std::uint8_t id_value;
    std::optional<LedEffectRequest> expected;
  };
  const rgb::Rgb blue{0x00, 0x50, 0xFF};
  const Case cases[] = {
      {"galax v1: rainbow without parameters", "0x10de", "0x10de", 0x23, 0x00, 0x27,
       LedEffectRequest{"rainbow", {}, std::nullopt, std::nullopt, std::nullopt}},
      {"pny lovelace: static with one colour", "0x10de", "0x196e", 0x60, 0x00, 0x00,
       LedEffectRequest{"static", {blue}, std::nullopt, std::nullopt, std::nullopt}},
      {"msi v1: rainbow with speed and brightness", "0x1002", "0x1462", 0x68, 0x22, 0x00,
       LedEffectRequest{"rainbow", {}, 50, 100, std::nullopt}},
      {"colorful: direct with one colour, but no candidate reaches it", "0x10de", "0x7377", 0x61, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto fresh = std::make_shared<testing::FakeI2c>();
    testing::TempDir root;
    testing::FakeSysfs tree(root.path());
    tree.add_pci(pci(0), c.vendor, "0x2684", c.subsystem_vendor, "0x1234");
    tree.add_adapter(bus_of(0), pci(0));
    // One register device at the case's address, with one identification register set to the
    // case's value.
    fresh->add<testing::RegisterDevice>(bus_of(0), c.address)->regs[c.id_register] = c.id_value;
    LedSharedState state(fresh->host(root.path()), std::make_shared<manifest::ManifestLocks>());
    apply_default_led_preset(state, {gpu_entry(0)}, std::nullopt, root.path() / "manifest.json");
    if (c.expected) {
      ASSERT_TRUE(state.state.last_effects.contains(0));
      EXPECT_EQ(state.state.last_effects.at(0), *c.expected);
    } else {
      // When no controller is reached, no preset is recorded.
      EXPECT_TRUE(state.state.last_effects.empty());
    }
  }
}

// The first stored entry matches GPU 0, the second names an absent gpu-9, and the third is a
// locate without a uuid. Reading keeps 2 entries and reports the third as "entry 2" (counted from
// zero), and replay applies 1.
TEST_F(Startup, ReplayAppliesStoredEffectsAndReportsTheRest) {
  auto d0 = add_gpu(0);
  write_state(R"({"version": 1, "ledEffects": [
    {"gpuUuid": "gpu-0", "pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "static",
     "colors": ["102030"], "speed": 10, "brightness": 100},
    {"gpuUuid": "gpu-9", "pciBdf": "0000:09:00.0", "gpuName": "x", "vendor": "y", "effect": "off"},
    {"pciBdf": "0000:01:00.0", "gpuName": "x", "vendor": "y", "effect": "locate"}]})");
  // Kept to prove the later preset step writes nothing to the file.
  const auto before = state_file();
  auto durable = read_durable_led_state(*led->manifest_locks, manifest);
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable->effects.size(), 2U);
  EXPECT_EQ(durable->invalid, (std::vector<std::string>{"LED state entry 2: Locate is transient and cannot be restored"}));
  auto replayed = replay_durable_led_effects(*led, inventory, manifest);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(*replayed, 1U);
  // The stored colour 102030 leaves 0x10 in register 0x02, and static mode shows as 0x01 in
  // register 0x30.
  EXPECT_EQ(d0->regs[0x02], 0x10);
  EXPECT_EQ(d0->regs[0x30], 0x01);
  EXPECT_TRUE(led->state.last_effects.contains(0));
  // GPU 0 has a durable effect: no preset, nothing written.
  apply_default_led_preset(*led, inventory, std::nullopt, manifest);
  EXPECT_EQ(state_file(), before);
}

// Unparseable JSON makes the replay fail, and the preset step then records no effect at all.
TEST_F(Startup, UnreadableStateStopsTheReplay) {
  add_gpu(0);
  write_state("{not json");
  auto replayed = replay_durable_led_effects(*led, inventory, manifest);
  EXPECT_FALSE(replayed);
  apply_default_led_preset(*led, inventory, std::nullopt, manifest);
  EXPECT_TRUE(led->state.last_effects.empty());
}

// The refresh reports both GPUs as controllable but gives the preset only to GPU 0, because GPU 1
// is being located.
TEST_F(Startup, NewCardsAfterADetectionGetThePresetUnlessLocated) {
  auto d0 = add_gpu(0);
  add_gpu(1);
  ASSERT_TRUE(run_led_locate_task(*led, 1, pci(1)));
  auto report = led_refresh_detection_task(*led, inventory, manifest);
  EXPECT_EQ(report.controllable.size(), 2U);
  EXPECT_EQ(controllable_gpu_indices(report.controllable, inventory), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(led->state.last_effects.contains(0));
  EXPECT_FALSE(led->state.last_effects.contains(1));
}

TEST_F(Startup, RunLedStartupReplaysThenStartsThePreset) {
  auto d0 = add_gpu(0);
  test::run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
    LedSharedStatePtr state = led;
    auto op = run_led_startup(state, inventory, manifest);
    co_await std::move(op);
  });
  // The preset ends in the background after the coroutine returns, so the test polls up to 500
  // times 10 ms (5 s) for the state file.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir.path() / "worker-state.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard session(led->session_mutex);  // the preset ends before we look
  EXPECT_EQ(d0->regs[0x30], 0x16);
}

}  // namespace
}  // namespace mrvn::led
