/*
 * Tests enroll_via_lan_discovery against a local test controller found by discovery. In automatic
 * mode one POST to /enroll/discovery yields the identity. In approval mode a pending answer gives
 * a request id and claim secret, then claims are polled with growing waits until the identity
 * comes or the controller ends the request. RecordingClock makes each wait instant and records its
 * length. Failure cases check the message, the number of claims sent and that no identity file is
 * written.
 */
#include "enroll/lan_enrollment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "identity/identity_env.hpp"
#include "identity/identity_store.hpp"
#include "support/async_test.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::enroll {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using discovery::DiscoveredController;
using discovery::EnrollmentMode;
using testing::HttpAnswer;
using testing::RecordedRequest;
using testing::TestController;

// A process clock whose sleeps end at once and are remembered.
class RecordingClock final : public rt::Clock {
 public:
  rt::TimePoint now() const override { return now_; }
  // Records how long each wait would have lasted and moves the clock forward, never back, so later
  // waits are measured from the new time. The caller resumes with no real delay.
  asio::awaitable<void> sleep_until(rt::TimePoint deadline) override {
    waits.push_back(deadline - now_);
    if (deadline > now_) now_ = deadline;
    co_return;
  }
  std::vector<rt::Duration> waits;

 private:
  rt::TimePoint now_{};
};

HttpAnswer json_answer(unsigned status, const nlohmann::ordered_json& body) {
  return HttpAnswer{.status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

HttpAnswer claim_state(const std::string& status, std::optional<std::string> reason = std::nullopt) {
  nlohmann::ordered_json body = {{"status", status}};
  if (reason) body["reason"] = *reason;
  return json_answer(202, body);
}

class LanEnrollmentTest : public testing::IdentityEnvTest {
 protected:
  // The discovered controller is this test controller: loopback, with its pin, its port and the
  // given mode.
  DiscoveredController discovered(EnrollmentMode mode) const {
    return DiscoveredController{"127.0.0.1", controller_.pin(), std::nullopt, controller_.port(), mode};
  }
  WorkerResult<void> enroll(EnrollmentMode mode = EnrollmentMode::Approval) {
    const auto found = discovered(mode);
    return test::run_async([this, &found](auto) {
      // The host metadata and the cluster "lab" are fixed, so the request body can be checked
      // exactly.
      return enroll_via_lan_discovery(clock_, HostMetadata{"node-1", "Node One", "2 GPU(s)"}, found, "lab");
    });
  }
  // The next discovery request is answered as pending for "r-1".
  void answer_pending() {
    controller_.set_responder("/enroll/discovery", [this](const RecordedRequest& r) {
      return controller_.pending_for(r, "r-1", "claim-secret-1");
    });
  }
  std::vector<RecordedRequest> claims() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : controller_.requests()) {
      // Claim POSTs go under /enroll/requests/, which separates the polls from the discovery
      // request.
      if (r.target.starts_with("/enroll/requests/")) out.push_back(r);
    }
    return out;
  }
  bool identity_written() const {
    // Either file on disk counts, so a failure that wrote only part of an identity is still
    // caught.
    return fs::exists(identity_file("identity.json")) || fs::exists(identity_file("key.pem"));
  }

  TestController controller_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
};

TEST_F(LanEnrollmentTest, AutomaticModeEnrollsWithoutPolling) {
  auto done = enroll(EnrollmentMode::Automatic);
  ASSERT_TRUE(done) << done.error().to_string();
  // Automatic mode issues at once: no wait is asked for and only the discovery request is sent.
  EXPECT_TRUE(clock_->waits.empty());
  auto id = identity::load_worker_identity(identity::resolve_identity_dir());
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->meta.controller_url, "wss://127.0.0.1:" + std::to_string(controller_.port()) + "/ws/worker");
  EXPECT_EQ(id->meta.spki_pin, controller_.pin());

  const auto seen = controller_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/enroll/discovery");
  // Parsing into ordered_json and dumping again must give the same bytes, so the body is compact
  // JSON with keys in exactly this order.
  const auto body = nlohmann::ordered_json::parse(seen[0].body);
  EXPECT_EQ(body.dump(), seen[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"csr", "cluster", "installation_id", "metadata"}));
  EXPECT_EQ(body["cluster"], "lab");
  EXPECT_EQ(body["metadata"].dump(), R"j({"hostname":"node-1","display_name":"Node One","gpu_summary":"2 GPU(s)"})j");
}

TEST_F(LanEnrollmentTest, ApprovalIsPolledWithGrowingWaits) {
  answer_pending();
  // The fourth queued answer says approved, yet polling goes on. The seventh claim, after the six
  // queued answers, is the one that ends in a stored identity.
  for (int i = 0; i < 6; ++i)
    controller_.push_answer("/enroll/requests/r-1/claim", claim_state(i == 3 ? "approved" : "pending"));
  auto done = enroll();
  ASSERT_TRUE(done) << done.error().to_string();
  // One wait comes before each of the seven claims, doubling from 1 s and capped at 10 s.
  EXPECT_EQ(clock_->waits, (std::vector<rt::Duration>{1s, 2s, 4s, 8s, 10s, 10s, 10s}));
  const auto sent = claims();
  ASSERT_EQ(sent.size(), 7u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.target, "/enroll/requests/r-1/claim");
    EXPECT_EQ(c.body, R"({"claim_secret":"claim-secret-1"})");
  }
  EXPECT_TRUE(identity::load_worker_identity(identity::resolve_identity_dir()));
}

TEST_F(LanEnrollmentTest, FailuresStoreNothing) {
  const auto other = testing::make_ca("other");
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string error;
    std::size_t claims = 0;
    EnrollmentMode mode = EnrollmentMode::Approval;
  };
  // Disabled mode fails before any request. A 202 discovery answer must say pending under the
  // discovery pin. A rejection gives the tokenless text whether its reason is absent or null,
  // while an expired claim's reason becomes a 403 text. Only a JSON error code
  // discovery_ip_blocked is read as a blocked source address; the same words as plain text are
  // not.
  const std::vector<Case> cases = {
      {"disabled", [] {}, "enroll HTTP 403: controller discovery enrollment is disabled", 0, EnrollmentMode::Disabled},
      {"pending under another pin",
       [&] {
         controller_.push_answer("/enroll/discovery", json_answer(202, {{"request_id", "r"},
                                                                        {"claim_secret", "s"},
                                                                        {"status", "pending"},
                                                                        {"expires_at", "t"},
                                                                        {"spki_pin", other.pin()}}));
       },
       "pin verification failed: pending enrollment response changed the discovery CA pin"},
      {"pending already approved",
       [&] {
         controller_.push_answer("/enroll/discovery", json_answer(202, {{"request_id", "r"},
                                                                        {"claim_secret", "s"},
                                                                        {"status", "approved"},
                                                                        {"expires_at", "t"},
                                                                        {"spki_pin", controller_.pin()}}));
       },
       "pin verification failed: pending enrollment response changed the discovery CA pin"},
      {"pending unreadable",
       [&] { controller_.push_answer("/enroll/discovery", HttpAnswer{.status = 202, .body = "{}"}); },
       "identity store: pending enrollment response: missing field `request_id` at line 1 column 2 — body={}"},
      {"rejected without reason",
       [&] {
         answer_pending();
         controller_.push_answer("/enroll/requests/r-1/claim", claim_state("rejected"));
       },
       "tokenless enrollment refused; an explicit enrollment token is required: rejected", 1},
      {"rejected with a null reason",
       [&] {
         answer_pending();
         controller_.push_answer("/enroll/requests/r-1/claim",
                                 json_answer(202, {{"status", "rejected"}, {"reason", nullptr}}));
       },
       "tokenless enrollment refused; an explicit enrollment token is required: rejected", 1},
      {"expired with reason",
       [&] {
         answer_pending();
         controller_.push_answer("/enroll/requests/r-1/claim", claim_state("pending"));
         controller_.push_answer("/enroll/requests/r-1/claim", claim_state("expired", "approval window closed"));
       },
       "enroll HTTP 403: approval window closed", 2},
      {"claim answered 201",
       [&] {
         answer_pending();
         controller_.push_answer("/enroll/requests/r-1/claim", HttpAnswer{.status = 201, .body = "created"});
       },
       "enroll HTTP 201: created", 1},
      {"unknown claim status",
       [&] {
         answer_pending();
         controller_.push_answer("/enroll/requests/r-1/claim", claim_state("lost"));
       },
       "identity store: unknown enrollment claim status: lost", 1},
      {"address blocked",
       [&] {
         controller_.push_answer("/enroll/discovery",
                                 json_answer(403, {{"error", {{"code", "discovery_ip_blocked"}}}}));
       },
       "tokenless enrollment refused; an explicit enrollment token is required: this source IP was rejected by the "
       "controller"},
      {"refused with a text body",
       [&] { controller_.push_answer("/enroll/discovery", HttpAnswer{.status = 403, .body = "discovery_ip_blocked"}); },
       "enroll HTTP 403: discovery_ip_blocked"},
      {"issued under another CA",
       [&] {
         controller_.push_answer("/enroll/discovery", HttpAnswer{.status = 201,
                                                                 .body = testing::enroll_response_json(
                                                                     "CERT", other.cert_pem(), controller_.pin())});
       },
       "pin verification failed: returned CA PEM does not hash to the discovery pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller and its request log live across cases, so counts are taken as differences
    // from before each case.
    const std::size_t claims_before = claims().size();
    const std::size_t before = controller_.requests().size();
    c.script();
    auto done = enroll(c.mode);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.error);
    EXPECT_EQ(claims().size() - claims_before, c.claims);
    if (c.mode == EnrollmentMode::Disabled) {
      // Disabled mode must not contact the controller at all.
      EXPECT_EQ(controller_.requests().size(), before);
    }
    EXPECT_FALSE(identity_written());
    // Restores issuing answers for discovery and replaces any pending responder a case set, so
    // that it cannot carry over into the next case.
    controller_.set_responder("/enroll/discovery",
                              [this](const RecordedRequest& r) { return controller_.issue_for(r, 201); });
  }
}

TEST_F(LanEnrollmentTest, TransportFailureOfAClaimEndsThePolling) {
  answer_pending();
  controller_.push_answer("/enroll/requests/r-1/claim", claim_state("pending"));
  const auto rotated = testing::make_ca("rotated");
  // Answers the claims left after the queued pending one. While answering the second claim it
  // switches the controller's chain, so the third claim's handshake fails the pin check.
  controller_.set_responder("/enroll/requests/", [this, &rotated](const RecordedRequest&) {
    // From the next connection on the controller no longer shows the pin.
    controller_.present_chain({testing::make_server_cert(rotated), rotated});
    return claim_state("pending");
  });
  auto done = enroll();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), WorkerError::Kind::Tls);
  EXPECT_NE(done.error().to_string().find("SPKI pin not found in server chain"), std::string::npos);
  // Three waits mean three claims: two answered pending, and the third ended by the TLS failure
  // with no retry after it.
  EXPECT_EQ(clock_->waits, (std::vector<rt::Duration>{1s, 2s, 4s}));
  EXPECT_FALSE(identity_written());
}

}  // namespace
}  // namespace mrvn::enroll
