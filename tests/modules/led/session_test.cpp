/*
 * Tests the locate, clear and effect tasks against fake GPUs from LedFixture. The results are
 * judged by the fake devices' registers, the shared session state, the saved state file and the
 * count of open I2C handles. A locate snapshots registers and keeps a handle open until a clear
 * restores the snapshot. Effects are refused on a located GPU, and a batch runs one worker per
 * target and reports each GPU in request order. The batch then makes a single save, and a thread
 * that fails to start aborts the batch without touching any board.
 */
#include <system_error>

#include "led_fixture.hpp"
#include "modules/led/session.hpp"

namespace mrvn::led {
namespace {

class Session : public LedFixture {
 protected:
  // Pairs the index with the identity derived from the fixture's GPU entry. The optional is
  // dereferenced, so the GPU must be known to the fixture.
  LedTarget target(std::uint32_t index) { return {index, *led_identity_of_gpu(gpu_entry(index))}; }
  // The one effect request the tests apply; it needs no colours.
  static LedEffectRequest rainbow() { return {"rainbow", {}, 50, 100, std::nullopt}; }
};

using Regs = std::map<std::uint8_t, std::uint8_t>;

// Only one locate is active at a time: starting one on GPU 1 restores GPU 0 and drops it from
// active_locates, leaving a single open handle.
TEST_F(Session, LocatingAnotherGpuRestoresTheFirst) {
  auto d0 = add_gpu(0);
  auto d1 = add_gpu(1);
  const Regs before = d0->regs;
  auto a = run_led_locate_task(*led, 0, pci(0));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->dump(),
            R"({"ok":true,"gpuIndex":0,"intent":"locate","vendor":"galax","chip":"Galax/KFA2 v2","zones":1,)"
            R"("restoreCapability":"exact","restorePresetKnown":false,"color":"cccccc","brightness":80,)"
            R"("animation":"static"})");
  // The locate colour reported as "cccccc" shows up as 0xCC in register 0x02 of the fake.
  EXPECT_EQ(d0->regs[0x02], 0xCC);
  ASSERT_TRUE(run_led_locate_task(*led, 1, pci(1)));
  EXPECT_EQ(d0->regs, before);
  EXPECT_EQ(led->state.active_locates.size(), 1U);
  EXPECT_TRUE(led->state.active_locates.contains(1));
  EXPECT_EQ(net->open_count(), 1);
}

// A second locate of the same GPU opens no new handle and keeps the first snapshot, so the clear
// returns to the original registers and not to the locate colour.
TEST_F(Session, RelocatingKeepsTheFirstSnapshot) {
  auto d0 = add_gpu(0);
  const Regs before = d0->regs;
  ASSERT_TRUE(run_led_locate_task(*led, 0, pci(0)));
  ASSERT_TRUE(run_led_locate_task(*led, 0, pci(0)));
  EXPECT_EQ(net->opened_total(), 1);
  auto cleared = run_led_clear_task(*led, 0);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->dump(), R"({"ok":true,"gpuIndex":0,"intent":"clear"})");
  EXPECT_EQ(d0->regs, before);
  EXPECT_EQ(net->open_count(), 0);
  auto again = run_led_clear_task(*led, 0);
  // Clearing a GPU with no active locate still succeeds and only adds a note.
  EXPECT_EQ(again->dump(), R"({"ok":true,"gpuIndex":0,"intent":"clear","note":"no active locate"})");
}

// The recorded last effect is the preset to restore. restorePresetKnown is true only when the chip
// supports that effect, and only then is it reapplied on clear.
TEST_F(Session, PresetIsReappliedOnClearOnlyWhenItFits) {
  auto d0 = add_gpu(0);
  led->state.last_effects[0] = {"no-such-effect", {}, std::nullopt, std::nullopt, std::nullopt};
  auto a = run_led_locate_task(*led, 0, pci(0));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["restorePresetKnown"], false);
  // An unknown preset does not block the clear.
  ASSERT_TRUE(run_led_clear_task(*led, 0));

  led->state.last_effects[0] = rainbow();
  a = run_led_locate_task(*led, 0, pci(0));
  EXPECT_EQ((*a)["restorePresetKnown"], true);
  ASSERT_TRUE(run_led_clear_task(*led, 0));
  EXPECT_EQ(d0->regs[0x30], 0x16);  // rainbow mode re-applied
  EXPECT_EQ(d0->regs[0x21], 5);
}

TEST_F(Session, LocateErrors) {
  // The false argument adds a GPU with no RGB controller, which gives the capability-unavailable
  // error below.
  add_gpu(0, false);
  auto r = run_led_locate_task(*led, 0, pci(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "capability unavailable: 0000:01:00.0: i2c bus present but no known RGB "
                                   "controller answered");
  // A failed colour write still records the locate so that a clear can restore.
  auto d1 = add_gpu(1);
  const Regs before = d1->regs;
  net->fail_transfer_in(9);  // identification (1) and snapshot (8) pass, the first colour write fails
  r = run_led_locate_task(*led, 1, pci(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("i2c error: I2C_RDWR ioctl failed")) << r.error().to_string();
  EXPECT_TRUE(led->state.active_locates.contains(1));
  ASSERT_TRUE(run_led_clear_task(*led, 1));
  // The snapshot was taken before the failing write, so the clear still restores every register.
  EXPECT_EQ(d1->regs, before);
}

// A successful effect writes the registers, records the request in last_effects, saves it under
// the GPU's uuid and leaves no handle open.
TEST_F(Session, EffectIsAppliedRecordedAndSaved) {
  auto d0 = add_gpu(0);
  auto r = apply_led_effect_task(*led, target(0), rainbow(), manifest);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->dump(), R"({"ok":true,"gpuIndex":0,"intent":"effect","effect":"rainbow","vendor":"galax",)"
                       R"("chip":"Galax/KFA2 v2","applied":true,"durable":true})");
  EXPECT_EQ(d0->regs[0x30], 0x16);
  EXPECT_EQ(led->state.last_effects.at(0), rainbow());
  EXPECT_EQ(state_file()["ledEffects"][0]["gpuUuid"], "gpu-0");
  EXPECT_EQ(net->open_count(), 0);

  // Located GPUs refuse effects; unsupported effects are refused by the check.
  ASSERT_TRUE(run_led_locate_task(*led, 0, pci(0)));
  r = apply_led_effect_task(*led, target(0), rainbow(), manifest);
  EXPECT_EQ(r.error().to_string(), "GPU 0 is being located; clear locate before applying an effect");
  ASSERT_TRUE(run_led_clear_task(*led, 0));
  // The effect check refuses this request for its colour count: "static" needs exactly one colour
  // and got none.
  r = apply_led_effect_task(*led, target(0), {"static", {}, std::nullopt, 5, std::nullopt}, manifest);
  EXPECT_EQ(r.error().to_string(), "unsupported: effect static expects 1..=1 colors, got 0");
}

// A directory at the state-file path makes the save fail. The effect stays applied and recorded,
// and the reply reports durable false with a persistenceError string.
TEST_F(Session, EffectSurvivesAFailedSave) {
  add_gpu(0);
  std::filesystem::create_directory(dir.path() / "worker-state.json");
  auto r = apply_led_effect_task(*led, target(0), rainbow(), manifest);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["durable"], false);
  EXPECT_TRUE((*r)["persistenceError"].is_string());
  EXPECT_TRUE(led->state.last_effects.contains(0));
}

// Targets 2, 1 and 0 fail as located, fail as having no controller, and succeed, in that order.
// The results follow the request order, not the GPU index, and only GPU 0's effect reaches the
// file.
TEST_F(Session, BatchReportsPerGpuInRequestOrder) {
  add_gpu(0);
  add_gpu(1, false);
  add_gpu(2);
  ASSERT_TRUE(run_led_locate_task(*led, 2, pci(2)));
  auto r = run_led_session_workers(*led, {target(2), target(1), target(0)}, rainbow(), manifest);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["intent"], "effect_batch");
  EXPECT_EQ((*r)["durable"], true);
  const auto& results = (*r)["results"];
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].dump(),
            R"({"gpuIndex":2,"ok":false,"error":"GPU 2 is being located; clear locate before applying an effect",)"
            R"("applied":false,"durable":false})");
  EXPECT_EQ(results[1]["gpuIndex"], 1);
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_EQ(results[2].dump(), R"({"gpuIndex":0,"ok":true,"applied":true,"durable":true})");
  EXPECT_EQ(state_file()["ledEffects"].size(), 1U);
}

// Nothing was applied, so nothing is saved and no file is created, yet the batch counts as durable
// because nothing was lost.
TEST_F(Session, BatchWithNothingPreparedSavesNothing) {
  add_gpu(0, false);
  auto r = run_led_session_workers(*led, {target(0)}, rainbow(), manifest);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["durable"], true);
  EXPECT_EQ((*r)["results"][0]["applied"], false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "worker-state.json"));
}

// One failed save marks every applied result as not durable and puts persistenceError on the whole
// batch.
TEST_F(Session, BatchWhoseSaveFails) {
  add_gpu(0);
  add_gpu(1);
  std::filesystem::create_directory(dir.path() / "worker-state.json");
  auto r = run_led_session_workers(*led, {target(0), target(1)}, rainbow(), manifest);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["durable"], false);
  EXPECT_TRUE(r->contains("persistenceError"));
  for (const auto& one : (*r)["results"]) {
    EXPECT_EQ(one["applied"], true);
    EXPECT_EQ(one["durable"], false);
  }
}

// A thread that cannot be started fails the batch, and the threads already
// started end without touching their boards.
TEST_F(Session, BatchThreadThatCannotStartReleasesTheOthers) {
  auto d0 = add_gpu(0);
  add_gpu(1);
  int started = 0;
  // The hook replaces thread creation; its fourth call throws the same system_error std::thread
  // raises when resources run out.
  led->start_thread = [&started](std::function<void()> body) {
    if (++started == 4) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  const Regs before = d0->regs;
  auto r = run_led_session_workers(*led, {target(0), target(1)}, rainbow(), manifest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("could not start LED effect thread: ")) << r.error().to_string();
  // Unchanged registers and no open handles show that the threads that did start wrote nothing
  // before ending.
  EXPECT_EQ(d0->regs, before);
  EXPECT_EQ(net->open_count(), 0);
  EXPECT_TRUE(led->state.last_effects.empty());
  // The session lock was released.
  led->start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  EXPECT_TRUE(run_led_session_workers(*led, {target(0)}, rainbow(), manifest));
}

// Each rgb error kind maps to its own LED error prefix while the message text is kept as is.
TEST(LedErrorFromRgb, Kinds) {
  EXPECT_EQ(led_error_from_rgb(rgb::RgbError::no_controller("x")).to_string(), "capability unavailable: x");
  EXPECT_EQ(led_error_from_rgb(rgb::RgbError::invalid_color("y")).to_string(), "bad payload: y");
  EXPECT_EQ(led_error_from_rgb(rgb::RgbError::i2c("z")).to_string(), "i2c error: z");
  EXPECT_EQ(led_error_from_rgb(rgb::RgbError::unsupported("w")).to_string(), "unsupported: w");
}

}  // namespace
}  // namespace mrvn::led
