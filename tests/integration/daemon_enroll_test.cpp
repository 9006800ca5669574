// An unenrolled daemon enrolling before it goes on: through the self-enroll
// file, through discovery directed at its configured controller, and the
// tokenless refusal that leaves it waiting for a shutdown signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/worker_fixture.hpp"
#include "support/discovery_peer/discovery_peer.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

// Points every daemon at the fixture's own TestController and asks for JSON logs, so the tests can
// read the controller's recorded requests and match log text.
class DaemonEnrollTest : public WorkerTest {
 protected:
  // The base set-up runs first; the assignments after it replace any entries it put in env_ under
  // these two names.
  void SetUp() override {
    WorkerTest::SetUp();
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["MRVN_LOG_FORMAT"] = "json";
  }

  // The persisted identity file is the test's sign that enrollment finished; it is checked both
  // where enrollment must happen and where it must not.
  bool enrolled() const { return std::filesystem::exists(dir_.file("identity/identity.json")); }

  TestController controller_;
};

TEST_F(DaemonEnrollTest, SelfEnrollFileThatAppearsLaterEnrollsAndTheDaemonGoesOn) {
  // The token file is named but not yet written, so the daemon starts out waiting and health
  // reports awaiting_enrollment until the token appears below.
  const auto token_file = dir_.file("enroll-token");
  env_["MRVN_SELF_ENROLL_FILE"] = token_file;
  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("waiting for the controller to publish local enrollment")) << daemon.err_so_far();
  EXPECT_TRUE(wait_for_health(R"("mode":"awaiting_enrollment")")) << health_answer();

  // The token ends in a newline, as a file written from a shell would, so the daemon has to cope
  // with the trailing line break.
  write_text(token_file, controller_.token() + "\n");
  ASSERT_TRUE(daemon.wait_for_stderr("local enrollment accepted and persisted")) << daemon.err_so_far();
  EXPECT_TRUE(wait_for_health(R"({"status":"healthy","mode":"worker"})")) << health_answer();
  EXPECT_TRUE(enrolled());

  const auto result = stop(daemon);
  ASSERT_TRUE(result);
  EXPECT_NE(result->err.find("shutting down"), std::string::npos);
  // One enrollment; the daemon may since have opened its controller WebSocket.
  const auto requests = controller_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/enroll");
  // Every request after the first must be the WebSocket; a second /enroll would fail here.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, "/ws/worker");
}

// Discovery is switched off, yet the peer on MRVN_DISCOVERY_PORT, directed at the configured
// controller, still carries the enrollment.
TEST_F(DaemonEnrollTest, DirectedDiscoveryEnrollsEvenWithDiscoveryDisabled) {
  DiscoveryPeer peer(directed_peer_options(controller_));
  env_["DISCOVERY_ENABLED"] = "false";
  env_["MRVN_DISCOVERY_PORT"] = std::to_string(peer.port());
  env_["NODE_DISPLAY_NAME"] = "Rack 7";
  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("LAN enrollment accepted and persisted")) << daemon.err_so_far();
  EXPECT_NE(daemon.err_so_far().find("not enrolled; querying configured controller address(es)"), std::string::npos);
  EXPECT_TRUE(wait_for_health(R"("mode":"worker")")) << health_answer();
  EXPECT_TRUE(enrolled());
  // One enrollment; the daemon may since have opened its controller WebSocket.
  const auto requests = controller_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/enroll/discovery");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, "/ws/worker");
  // The discovery request's body carries node metadata: the display name from NODE_DISPLAY_NAME
  // and a GPU summary, which reads 0 GPU(s) when no GPU is found.
  const auto metadata = nlohmann::json::parse(requests[0].body)["metadata"];
  EXPECT_EQ(metadata["display_name"], "Rack 7");
  EXPECT_EQ(metadata["gpu_summary"], "0 GPU(s)");

  const auto result = stop(daemon);
  ASSERT_TRUE(result);
}

TEST_F(DaemonEnrollTest, TokenlessRefusalWaitsForSigtermAndEndsWithSuccess) {
  DiscoveryPeer peer(directed_peer_options(controller_));
  env_["MRVN_DISCOVERY_PORT"] = std::to_string(peer.port());
  // The controller answers the tokenless enrollment with 403 and the discovery_ip_blocked code,
  // which the daemon takes as a refusal rather than a reason to retry.
  controller_.push_answer("/enroll/discovery",
                          {.status = 403, .body = R"({"error":{"code":"discovery_ip_blocked","message":"no"}})"});
  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("tokenless LAN enrollment was rejected; waiting for explicit token enrollment"))
      << daemon.err_so_far();
  EXPECT_TRUE(wait_for_health(R"("explicit_token_required")")) << health_answer();
  // The signal wait starts right after the warning; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto result = stop(daemon);
  ASSERT_TRUE(result);
  // After the refusal, no shutting down line is logged; the final record instead carries a reason
  // derived from the controller's error code.
  EXPECT_EQ(result->err.find("shutting down"), std::string::npos) << result->err;
  EXPECT_NE(result->err.find(R"("reason":"this source IP was rejected by the controller")"), std::string::npos)
      << result->err;
  EXPECT_FALSE(enrolled());
  // No second attempt.
  EXPECT_EQ(controller_.requests().size(), 1u);
}

}  // namespace
}  // namespace mrvn::testing
