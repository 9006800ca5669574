// A real daemon updates itself: a copy of the worker stamped with a test
// key takes a signed release from a URL, swaps it in beside a backup,
// writes the fresh marker and exits for its restart; three quick starts of
// the new executable then put the backup back and end with status 70.
// The state directory is a tmpfs of the test's private mount namespace.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "integration/selfupdate_fixture.hpp"
#include "support/http_fixture/http_fixture.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kStateDir = kUpdateStateDir;

class SelfupdateDaemonTest : public SelfupdateDaemonFixture {
 protected:
  void SetUp() override {
    SelfupdateDaemonFixture::SetUp();
    env_["MRVN_DATA_GATEWAY"] = "off";
  }
};

TEST_F(SelfupdateDaemonTest, UpdatesFromAUrlRestartsAndRollsBackACrashLoop) {
  const std::string installed = stamped_worker("bin/gpu-morvane-worker", "");
  const std::string release = stamped_worker("release", "release trailer");
  const std::string build_id = build_id_of(installed);
  keys_.sign(release, "gpu-morvane-worker@" + build_id);
  const std::string installed_bytes = read_text(installed);
  const std::string release_bytes = read_text(release);
  HttpFixture server([&](const FixtureRequest& request) {
    if (request.target == "/gpu-morvane-worker") return FixtureReply{.body = release_bytes};
    if (request.target == "/gpu-morvane-worker.minisig") return FixtureReply{.body = read_text(release + ".minisig")};
    return FixtureReply::status_only(404);
  });

  enroll(installed);
  Child daemon(spec_of(installed, {"run"}));
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon.err_so_far();
  controller_.ws_send_text(R"({"type":"controller:register_ack","payload":{},"timestamp":1})");
  controller_.ws_send_text(
      Json{{"type", "cmd:host_update"},
           {"requestId", "update-1"},
           {"payload", {{"url", server.url("/gpu-morvane-worker")}}},
           {"timestamp", 1}}
          .dump());

  const auto ended = daemon.wait(30s);
  ASSERT_TRUE(ended.has_value()) << daemon.err_so_far();
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  Json reply;
  for (const auto& text : controller_.ws_texts()) {
    if (text.value("type", std::string()) == "worker:command_response" &&
        text["payload"].value("requestId", std::string()) == "update-1") {
      reply = text["payload"];
    }
  }
  ASSERT_FALSE(reply.is_null()) << ended->err;
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"], (Json{{"ok", true}, {"handover", false}, {"restart", true}, {"version", build_id}}));

  EXPECT_EQ(read_text(installed), release_bytes);
  EXPECT_EQ(read_text(dir_.file("bin/gpu-morvane-worker.bak")), installed_bytes);
  EXPECT_EQ(fs::status(dir_.file("bin/gpu-morvane-worker.bak")).permissions(), fs::perms(0755));
  const Json fresh = Json::parse(read_text(std::string(kStateDir) + "/workerd-update.json"));
  EXPECT_EQ(fresh["state"], "fresh");
  EXPECT_EQ(fresh["version"], build_id);
  EXPECT_EQ(fresh["boots"], Json::array());

  // The new executable keeps failing: its third start within two minutes
  // restores the backup and ends with 70.
  for (int start = 1; start <= 3; ++start) {
    const auto result = run_process(spec_of(installed, {"apply"}));
    EXPECT_EQ(result.exit_code, start < 3 ? 1 : 70) << start << ": " << result.err;
    if (start == 3) {
      EXPECT_NE(result.err.find("rolled back a crash-looping self-update; restarting"), std::string::npos);
    }
  }
  EXPECT_EQ(read_text(installed), installed_bytes);
  EXPECT_FALSE(fs::exists(dir_.file("bin/gpu-morvane-worker.bak")));
  const Json rolled = Json::parse(read_text(std::string(kStateDir) + "/workerd-update.json"));
  EXPECT_EQ(rolled["state"], "rolled_back");
  EXPECT_EQ(rolled["rolled_back"], true);
  EXPECT_EQ(rolled["rollback_reason"], "3 restarts within 120s of update to \"" + build_id + "\"");
  EXPECT_EQ(rolled["boots"].size(), 3u);
}

}  // namespace
}  // namespace mrvn::testing
