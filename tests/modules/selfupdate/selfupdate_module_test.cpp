#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "modules/selfupdate/selfupdate_module.hpp"
#include "modules/selfupdate/update_marker.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::selfupdate {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

std::string capability_of(const SelfupdateModuleOptions& options) {
  const auto module = new_selfupdate_module(options);
  const auto c = module->capability(*test::module_context());
  EXPECT_EQ(c.name, "selfupdate");
  return std::string(c.available ? "available: " : "unavailable: ") + c.detail;
}

TEST(SelfupdateCapability, TellsKeyAndUpdateState) {
  test::ScopedEnv env;
  env.unset("MRVN_ENGINE_RUNTIME");
  testing::TempDir dir;
  const fs::path marker = update_marker_path(dir.path());
  struct Case {
    std::optional<std::string> key;
    std::optional<UpdateMarker> marker;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, UpdateMarker{.state = "fresh", .version = "v", .updated_at_ms = 1},
       "unavailable: not configured (no MRVN_UPDATE_PUBKEY embedded)"},
      {kKey, std::nullopt, "available: signing key present"},
      {kKey, UpdateMarker{.state = "fresh", .version = "v", .updated_at_ms = 1},
       "available: signing key present; update pending confirmation"},
      {kKey, UpdateMarker{.state = "stable", .version = "v", .updated_at_ms = 1}, "available: signing key present"},
      {kKey,
       UpdateMarker{.state = "rolled_back",
                    .version = "v",
                    .updated_at_ms = 1,
                    .rolled_back = true,
                    .rollback_reason = "3 restarts within 120s of update to \"v\""},
       "available: rolled back after crash loop: 3 restarts within 120s of update to \"v\""},
      {kKey, UpdateMarker{.state = "rolled_back", .version = "v", .updated_at_ms = 1},
       "available: rolled back after crash loop: "},
  };
  for (const Case& c : cases) {
    fs::remove(marker);
    if (c.marker) {
      ASSERT_TRUE(write_update_marker(marker, *c.marker).has_value());
    }
    EXPECT_EQ(capability_of({.public_key = c.key, .marker_path = marker}), c.shown);
  }
  env.set("MRVN_ENGINE_RUNTIME", "process");
  EXPECT_EQ(capability_of({.public_key = kKey, .marker_path = marker}),
            "unavailable: self-update unavailable in immutable process runtime");
}

TEST(SelfupdateCommands, NeedAGenerationAndAnswerThatHandoverIsNotInThisBuild) {
  const auto module = new_selfupdate_module({.public_key = kKey, .marker_path = "/nonexistent/m.json"});
  const auto ctx = test::module_context();
  const std::string unavailable = "capability unavailable: handover is not available in this build";
  struct Case {
    std::string command;
    json::Value payload;
    std::string error;
  };
  const Case cases[] = {
      {"cmd:handover_drain", json::Value::object(), "bad payload: handover command requires generation"},
      {"cmd:handover_abort", json::Value{{"generation", 5}}, "bad payload: handover command requires generation"},
      {"cmd:handover_abort_finalize", json::Value::array(), "bad payload: handover command requires generation"},
      {"cmd:handover_drain", json::Value{{"generation", ""}}, unavailable},
      {"cmd:handover_abort", json::Value{{"generation", "g"}}, unavailable},
      {"cmd:handover_abort_finalize", json::Value{{"generation", "g"}}, unavailable},
      {"cmd:handover_status", json::Value::object(), unavailable},
      {"cmd:other", json::Value{{"generation", "g"}}, "capability unavailable: selfupdate owns no command cmd:other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_text(test::handle_command(*module, c.command, c.payload, ctx)), c.error) << c.command;
  }
}

}  // namespace
}  // namespace mrvn::selfupdate
