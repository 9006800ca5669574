// A real daemon whose identity stops working: the controller replaces its
// CA, or refuses the worker's certificate. The worker obtains a new
// identity from a published token or by LAN re-enrollment and reconnects
// at once, or parks when the controller wants an explicit token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "integration/worker_fixture.hpp"
#include "support/discovery_peer/discovery_peer.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts from a worker already enrolled with this controller by token, so the daemon
// holds an identity whose pin matches the controller until a test rotates the CA.
class IdentityRecoveryTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    // The enrollment runs after the environment is set, so it uses the controller URL above; a
    // failed ASSERT here ends the test before its body runs.
    const auto enrolled =
        run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  }

  // Reads the pin persisted in the identity file; comparing it before and after a run shows
  // whether the daemon rewrote its identity. A missing or malformed file makes the parse throw,
  // failing the test.
  std::string stored_pin() const {
    return nlohmann::json::parse(read_text(dir_.file("identity/identity.json")))["spki_pin"];
  }

  // Waits until the WebSocket connection `index` has registered.
  void expect_registered(Child& daemon, std::size_t index) {
    // Two frames must arrive on connection `index` (0 is the first WebSocket, 1 the reconnection),
    // but only the first is checked to be the registration.
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s, index)) << daemon.err_so_far();
    const auto first = nlohmann::json::parse(controller_.ws_frames(index)[0].data);
    EXPECT_EQ(first["type"], "worker:register");
  }

  // Counts recorded requests whose target equals `target` exactly, so "/enroll/discovery" is never
  // counted as "/enroll".
  std::size_t requests_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : controller_.requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  TestController controller_;
};

TEST_F(IdentityRecoveryTest, ReplacedCaIsRecoveredFromTheTokenTheControllerPublishes) {
  const std::string old_pin = stored_pin();
  // Rotating before the daemon starts makes its stored pin dead at the first TLS handshake; the
  // token is written after rotation, so it carries the new CA.
  controller_.rotate_ca();
  env_["MRVN_SELF_ENROLL_FILE"] = dir_.file("enroll-token");
  write_text(dir_.file("enroll-token"), controller_.token() + "\n");

  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("this identity's trust anchor is dead")) << daemon.err_so_far();
  ASSERT_TRUE(daemon.wait_for_stderr("local worker re-enrolled; reconnecting with the replacement certificate"))
      << daemon.err_so_far();
  expect_registered(daemon, 0);
  EXPECT_NE(stored_pin(), old_pin);
  EXPECT_EQ(stored_pin(), controller_.pin());
  EXPECT_TRUE(wait_for_health(R"({"status":"healthy","mode":"worker"})")) << health_answer();
  // The log must still show the TLS pin failure that started the recovery.
  EXPECT_NE(daemon.err_so_far().find(std::string("error=\"tls: ") + "SPKI pin not found in server chain"),
            std::string::npos)
      << daemon.err_so_far();
  (void)stop(daemon);
}

TEST_F(IdentityRecoveryTest, ReplacedCaIsRecoveredByLanReEnrollmentWhenThePublishedTokenIsStale) {
  // The published token still names the old CA: it is not used.
  env_["MRVN_SELF_ENROLL_FILE"] = dir_.file("enroll-token");
  // Written before rotate_ca, this token still names the old CA, which makes the daemon fall back
  // to LAN re-enrollment.
  write_text(dir_.file("enroll-token"), controller_.token());
  controller_.rotate_ca();
  // The peer answers discovery for this controller; the port variable below points the daemon at
  // it.
  DiscoveryPeer peer(directed_peer_options(controller_));
  env_["MRVN_DISCOVERY_PORT"] = std::to_string(peer.port());
  env_["NODE_DISPLAY_NAME"] = "Rack 9";

  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("LAN re-enrollment persisted; reconnecting with the replacement CA"))
      << daemon.err_so_far();
  expect_registered(daemon, 0);
  const std::string err = daemon.err_so_far();
  EXPECT_NE(err.find("the published local token still carries the dead CA pin"), std::string::npos) << err;
  EXPECT_NE(err.find("trying LAN re-enrollment after controller CA replacement"), std::string::npos) << err;
  EXPECT_EQ(stored_pin(), controller_.pin());
  // The single "/enroll" request is the one SetUp made; recovery here goes only through
  // "/enroll/discovery".
  EXPECT_EQ(requests_to("/enroll"), 1u) << "only the first enrollment used a token";
  ASSERT_EQ(requests_to("/enroll/discovery"), 1u);
  for (const auto& r : controller_.requests()) {
    if (r.target != "/enroll/discovery") continue;
    const auto metadata = nlohmann::json::parse(r.body)["metadata"];
    EXPECT_EQ(metadata["display_name"], "Rack 9");
    EXPECT_EQ(metadata["gpu_summary"], "0 GPU(s)");
  }
  ASSERT_FALSE(peer.received().empty());
  // The re-enrollment query is directed to loopback rather than broadcast.
  EXPECT_EQ(nlohmann::json::parse(peer.received()[0])["directed_to"], "127.0.0.1");
  (void)stop(daemon);
}

TEST_F(IdentityRecoveryTest, RefusedTokenlessReEnrollmentLeavesTheWorkerWaitingForAnExplicitToken) {
  controller_.rotate_ca();
  DiscoveryPeer peer(directed_peer_options(controller_));
  env_["MRVN_DISCOVERY_PORT"] = std::to_string(peer.port());
  // The next discovery enrollment is answered 403, so tokenless recovery is refused.
  controller_.push_answer("/enroll/discovery",
                          {.status = 403, .body = R"({"error":{"code":"discovery_ip_blocked","message":"no"}})"});

  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("LAN re-enrollment was rejected — a fresh explicit enrollment token is required"))
      << daemon.err_so_far();
  EXPECT_NE(daemon.err_so_far().find("LAN re-enrollment requires an explicit token"), std::string::npos);
  EXPECT_TRUE(wait_for_health(R"("detail":"explicit_token_required")")) << health_answer();
  // No WebSocket is opened: the worker parks instead of reconnecting with its dead identity.
  EXPECT_EQ(controller_.ws_connection_count(), 0u);
  (void)stop(daemon);
}

TEST_F(IdentityRecoveryTest, RefusedCertificateIsReplacedFromThePublishedTokenAndTheWorkerReconnectsAtOnce) {
  env_["MRVN_SELF_ENROLL_FILE"] = dir_.file("enroll-token");
  write_text(dir_.file("enroll-token"), controller_.token() + "\n");
  // The first certificate is kept to prove that recovery replaced it on disk.
  const std::string first_certificate = read_text(dir_.file("identity/cert.pem"));

  Child daemon(spec({"run"}));
  expect_registered(daemon, 0);
  // Closing with code 4401 and reason "revoked" is how the controller refuses the worker's
  // certificate.
  controller_.ws_close(4401, "revoked");
  ASSERT_TRUE(daemon.wait_for_stderr("local worker re-enrolled; reconnecting with the replacement certificate"))
      << daemon.err_so_far();
  // At once, not after the 30 s of a refusal.
  expect_registered(daemon, 1);
  EXPECT_NE(daemon.err_so_far().find("controller refused the connection reason=revoked"), std::string::npos)
      << daemon.err_so_far();
  EXPECT_NE(read_text(dir_.file("identity/cert.pem")), first_certificate);
  // Two token enrollments: SetUp's and the one made from the published token after the refusal.
  EXPECT_EQ(requests_to("/enroll"), 2u);
  (void)stop(daemon);
}

}  // namespace
}  // namespace mrvn::testing
