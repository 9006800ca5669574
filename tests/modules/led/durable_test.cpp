/*
 * Checks the durable LED effects kept in the ledEffects list of worker-state.json. It covers how
 * persist_led_effects normalises identities, replaces entries of the same identity, keeps entries
 * it cannot use and writes the file with mode 0600. It also covers how any later save of the
 * worker state drops a stored locate and logs it once, and how one entry is parsed and then
 * validated. Last, it shows how a saved identity is matched against a GPU inventory. Every save
 * and read goes through the manifest locks held by the fixture's LED state.
 */
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "led_fixture.hpp"
#include "lib/log_filter.hpp"
#include "modules/led/durable.hpp"
#include "modules/led/led_startup.hpp"
#include "modules/manifest/worker_state.hpp"

namespace mrvn::led {
namespace {

using Durable = LedFixture;

// Builds a durable request for one identity that sets only the effect name and colors; the other
// request fields are left empty.
DurableLedEffect effect_for(LedIdentity id, std::string effect = "static", std::vector<rgb::Rgb> colors = {}) {
  return {std::move(id), LedEffectRequest{std::move(effect), std::move(colors), std::nullopt, std::nullopt, {}}};
}

TEST_F(Durable, IdentitiesAreNormalisedAndEntriesWrittenInOrder) {
  auto saved = persist_led_effects(
      *led->manifest_locks, manifest, {effect_for({" 0000:01:00.0 ", "NVIDIA H100", "NVIDIA", std::nullopt}, "static",
                            {rgb::Rgb{255, 0, 0}, rgb::Rgb{0, 255, 0}})});
  ASSERT_TRUE(saved) << saved.error().to_string();
  // The BDF loses its surrounding spaces, the name and vendor are lowercased, the absent UUID is
  // left out, and each Rgb is written as six lowercase hex digits without '#', so {255, 0, 0}
  // becomes ff0000.
  EXPECT_EQ(state_file()["ledEffects"].dump(),
            R"([{"pciBdf":"0000:01:00.0","gpuName":"nvidia h100","vendor":"nvidia","effect":"static",)"
            R"("colors":["ff0000","00ff00"]}])");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "worker-state.json").c_str(), &st), 0);
  // Only the permission bits are compared: the state file is readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST_F(Durable, SameIdentityReplacesInvalidEntriesStay) {
  write_state(R"({"version": 1, "ledEffects": [
    {"pciBdf": "0000:01:00.0", "gpuName": "a", "vendor": "v", "effect": "static", "colors": ["#zz"]},
    {"gpuUuid": "gpu-1", "pciBdf": "0000:09:00.0", "gpuName": "a", "vendor": "v", "effect": "old"},
    {"pciBdf": "0000:02:00.0", "gpuName": "a", "vendor": "v", "effect": "old", "extra": 1},
    {"gpuUuid": "gpu-2", "pciBdf": "0000:02:00.0", "gpuName": "a", "vendor": "v", "effect": "old"}]})");
  // Same UUID, other PCI address; no UUID but the same address, name and vendor.
  auto saved = persist_led_effects(*led->manifest_locks, manifest, {effect_for({"0000:01:00.0", "a", "v", "GPU-1"}, "new1"),
                                              effect_for({"0000:02:00.0", "A", "V", std::nullopt}, "new2")});
  ASSERT_TRUE(saved) << saved.error().to_string();
  const auto list = state_file()["ledEffects"];
  // Four entries in, four out. Entry 0 (bad color) and entry 2 (unknown key) are kept as they
  // were. Entry 1 is replaced in place by new1, found by its UUID despite the difference in case.
  // Entry 3 is replaced by new2, which has no UUID, so the written entry has none either.
  ASSERT_EQ(list.size(), 4U);
  EXPECT_EQ(list[0]["colors"][0], "#zz");
  EXPECT_EQ(list[1]["effect"], "new1");
  EXPECT_EQ(list[1]["pciBdf"], "0000:01:00.0");
  EXPECT_EQ(list[2]["extra"], 1);
  EXPECT_EQ(list[3]["effect"], "new2");
  EXPECT_FALSE(list[3].contains("gpuUuid"));
}

TEST_F(Durable, SavingTheSameEffectTwiceLeavesTheFileAlone) {
  const auto e = effect_for({"0000:01:00.0", "a", "v", std::nullopt});
  ASSERT_TRUE(persist_led_effects(*led->manifest_locks, manifest, {e}));
  const auto path = dir.path() / "worker-state.json";
  // The timestamp is moved an hour back, so a needless rewrite would show as a changed time even
  // on a coarse file clock.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = std::filesystem::last_write_time(path);
  ASSERT_TRUE(persist_led_effects(*led->manifest_locks, manifest, {e}));
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
}

TEST_F(Durable, LocateIsNeverPersisted) {
  auto r = persist_led_effects(*led->manifest_locks, manifest, {effect_for({"0000:01:00.0", "a", "v", std::nullopt}, "locate")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Locate is transient and cannot be persisted");
  // A refused save writes nothing: the state file is not even created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "worker-state.json"));
  // A PCI address made only of spaces is blank once trimmed.
  auto blank = persist_led_effects(*led->manifest_locks, manifest, {effect_for({" ", "a", "v", std::nullopt})});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "LED identity requires a PCI address, GPU name and vendor");
}

TEST_F(Durable, AStoredLocateEntryIsDroppedByTheNextSave) {
  const std::string stored = R"({"version": 1, "ledEffects": [
    {"pciBdf": "0000:01:00.0", "gpuName": "a", "vendor": "v", "effect": "locate"},
    {"pciBdf": "0000:02:00.0", "gpuName": "a", "vendor": "v", "effect": "static"}]})";
  // Each case does a different kind of save over the same stored file and lists the effects
  // expected afterwards, in file order.
  struct Case {
    const char* name;
    std::function<IoResult<void>()> save;
    std::vector<std::string> effects;
  };
  const Case cases[] = {
      {"durable effect",
       [&] {
         const auto off = effect_for({"0000:03:00.0", "a", "v", std::nullopt}, "off");
         return persist_led_effects(*led->manifest_locks, manifest, {off});
       },
       {"static", "off"}},
      {"local models path", [&] { return manifest::save_local_models_path(*led->manifest_locks, manifest, "/m"); }, {"static"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored file is written again before each case, so every case starts from the same two
    // entries.
    write_state(stored);
    auto saved = c.save();
    ASSERT_TRUE(saved) << saved.error().to_string();
    const json::Value written = state_file();
    std::vector<std::string> effects;
    for (const auto& e : written["ledEffects"]) effects.push_back(e["effect"].get<std::string>());
    EXPECT_EQ(effects, c.effects);
  }
}

// The save that drops a stored locate names it once by its place in the file
// as read: the entries after it move up in the file written.
TEST_F(Durable, ADroppedLocateIsLoggedOnceByItsPlaceInTheFileAsRead) {
  std::vector<std::string> lines;
  // Warnings are collected into lines through a callback that holds lines by reference.
  log::set_output_for_test("warn", false, [&lines](std::string_view l) { lines.emplace_back(l); });
  write_state(R"({"version": 1, "ledEffects": [
    {"pciBdf": "0000:02:00.0", "gpuName": "a", "vendor": "v", "effect": "static", "colors": ["#zz"]},
    {"pciBdf": "0000:01:00.0", "gpuName": "a", "vendor": "v", "effect": "locate"},
    {"pciBdf": "0000:03:00.0", "gpuName": "a", "vendor": "v", "effect": "locate"}]})");
  ASSERT_TRUE(manifest::save_local_models_path(*led->manifest_locks, manifest, "/m"));
  ASSERT_TRUE(manifest::save_local_models_path(*led->manifest_locks, manifest, "/n"));
  // Logging is turned off before the checks, so the callback cannot outlive the local vector it
  // writes into.
  log::set_output_for_test("off", false, {});
  // Two locates give two warnings, both from the first save; the second save finds no locate left
  // to drop. Each warning numbers its entry by its place in the file as read: 1 and 2, after the
  // invalid entry at 0.
  ASSERT_EQ(lines.size(), 2U);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("ignoring invalid durable LED state entry"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("LED state entry " + std::to_string(i + 1) + ": Locate is transient and cannot be restored"),
              std::string::npos)
        << lines[i];
  }
  // The invalid entry that stays is read at its new place.
  auto durable = read_durable_led_state(*led->manifest_locks, manifest);
  ASSERT_TRUE(durable);
  ASSERT_EQ(durable->invalid.size(), 1U);
  // rfind at position 0 checks that the message begins with the prefix.
  EXPECT_EQ(durable->invalid[0].rfind("LED state entry 0: ", 0), 0U) << durable->invalid[0];
}

// The durable effects are read and saved under the worker state lock the
// LED state was built with.
TEST_F(Durable, SavesAndReadsUnderTheLockTheStateWasGiven) {
  // The callback throws out of update_worker_state, and the exception is swallowed here. From then
  // on the shared lock reports itself poisoned to every save and read that follows.
  try {
    (void)manifest::update_worker_state(*led->manifest_locks, dir.path() / "worker-state.json",
                                        [](manifest::WorkerLocalState&) -> IoResult<void> {
                                          throw std::runtime_error("boom");
                                        });
  } catch (const std::runtime_error&) {
  }
  auto saved = persist_led_effects(*led->manifest_locks, manifest, {effect_for({"0000:01:00.0", "a", "v", std::nullopt})});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "worker state lock poisoned");
  auto read = read_durable_led_state(*led->manifest_locks, manifest);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "worker state lock poisoned");
  // Neither the failed update nor the refused calls created the file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "worker-state.json"));
}

// Each entry is first parsed; "unreadable" marks the entries the parser itself rejects, such as an
// unknown key, a missing effect, a speed of 300 or a direction given as a string. Every other
// error comes from validating an entry that parsed: a speed of 101 parses but fails the 0 to 100
// check. A null gpuUuid or brightness is read as absent.
TEST(PersistedLedEffect, ReadAndValidate) {
  struct Case {
    std::string_view entry;
    std::string error;  // "" when valid
  };
  const std::string base = R"("pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v")";
  const Case cases[] = {
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "speed": 100})", ""},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "speed": 101})",
       "LED speed and brightness must be between 0 and 100"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "speed": 300})", "unreadable"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "locate"})",
       "Locate is transient and cannot be restored"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "x": 1})", "unreadable"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "colors": ["#000000"]})",
       "invalid color: expected 6 hex digits without '#', got \"#000000\""},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": " ", "vendor": "v", "effect": "e"})",
       "LED identity requires a PCI address, GPU name and vendor"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "direction": {"left": null}})", ""},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "direction": "up"})", "unreadable"},
      {R"({"pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v"})", "unreadable"},
      {R"({"gpuUuid": null, "pciBdf": "0000:01:00.0", "gpuName": "g", "vendor": "v", "effect": "e", "brightness": null})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry));
    auto read = deserialize_persisted_led_effect(json::Value::parse(c.entry));
    if (c.error == "unreadable") {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    auto valid = validate_persisted_led_effect(*read);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().to_string();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().to_string(), c.error);
    }
  }
}

TEST_F(Durable, MatchingFindsTheGpuByUuidOrIdentity) {
  add_gpu(0, false);
  add_gpu(1, false);
  // GPU 1 is a MIG entry whose parent UUID has spaces and upper case; the saved lowercase UUID
  // still finds it, and the saved PCI address is not used.
  inventory[1].gpu_uuid_kind = "mig";
  inventory[1].gpu_uuid = "MIG-x";
  inventory[1].parent_gpu_uuid = " GPU-PARENT ";
  auto m = match_persisted_led_effect_gpu(effect_for({"0000:99:00.0", "x", "y", "gpu-parent"}), inventory);
  ASSERT_TRUE(m);
  // The match gives the inventory index and the normalised BDF: the inventory's 00000000:02:00.0
  // becomes 0000:02:00.0.
  EXPECT_EQ(*m, (std::pair<std::uint32_t, std::string>{1, "0000:02:00.0"}));
  // Without a UUID, the GPU is found by PCI address, name and vendor.
  m = match_persisted_led_effect_gpu(effect_for({"0000:01:00.0", "nvidia h100", "nvidia", std::nullopt}), inventory);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, 0U);
  m = match_persisted_led_effect_gpu(effect_for({"0000:05:00.0", "x", "y", "gpu-7"}), inventory);
  // The error prints the optional UUID as Some("...") or None.
  EXPECT_EQ(m.error(), "saved GPU identity is not present (uuid=Some(\"gpu-7\"), pciBdf=0000:05:00.0)");
  m = match_persisted_led_effect_gpu(effect_for({"0000:05:00.0", "x", "y", std::nullopt}), inventory);
  EXPECT_EQ(m.error(), "saved GPU identity is not present (uuid=None, pciBdf=0000:05:00.0)");
  // GPU 0 is still found by its UUID gpu-0, but its unparsable bus id turns the match into an
  // error rather than a miss.
  inventory[0].pci_bus_id = "garbage";
  m = match_persisted_led_effect_gpu(effect_for({"x", "x", "y", "gpu-0"}), inventory);
  EXPECT_EQ(m.error(), "GPU 0 has no usable PCI bus id");
}

}  // namespace
}  // namespace mrvn::led
