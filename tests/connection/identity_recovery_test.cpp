/*
 * Tests the worker's recovery after the controller refuses it or no longer presents its pinned CA.
 * The fixture captures every log line as parsed JSON and builds a RecoveryRequest whose enrollment
 * calls are scripted by ScriptedEnrollment. It then drives the recovery coroutine to completion
 * with run_async. Each case checks the verdict, the exact ordered log messages, the resulting
 * health mode, and which scripted token, directed-discovery or LAN calls were made.
 */
#include "connection/identity_recovery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/registration_fixtures.hpp"
#include "connection/scripted_enrollment.hpp"
#include "health/health_state.hpp"
#include "lib/log_filter.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discovery::DiscoveredController;
using discovery::EnrollmentMode;

// Serves as the request's controller URL and is expected back in token calls and directed
// discovery URLs.
constexpr const char* kUrl = "wss://ctl.example:9443/ws/worker";

// Builds a discovery answer with a fixed host and port; the host is checked again in the LAN
// step's "trying" record.
DiscoveredController announce(std::string pin, EnrollmentMode mode) {
  DiscoveredController d;
  d.host = "10.0.0.5";
  d.spki_pin = std::move(pin);
  d.mtls_port = 9443;
  d.enrollment_mode = mode;
  return d;
}

class IdentityRecoveryTest : public ::testing::Test {
 protected:
  IdentityRecoveryTest() {
    // Each captured line is parsed as one JSON record, so messages() and fields_of() can read its
    // level and fields.
    log::set_output_for_test("info", true, [this](std::string_view line) {
      records_.push_back(nlohmann::json::parse(line));
    });
    // The stored identity trusts dead_ca_, so its pin is the dead pin that tokens and discovery
    // answers are compared against.
    identity_.ca_pem = dead_ca_.cert_pem();
    identity_.meta.spki_pin = "stored-pin";
    // Two GPUs make the LAN enrollment metadata report "2 GPU(s)".
    gpu_->edit([](testing::FakeGpuBackend::State& s) {
      s.count = 2;
      s.driver = "550.54";
    });
  }
  ~IdentityRecoveryTest() override {
    // Turns logging off so the sink lambda, which captures this, is not called after the fixture
    // is gone.
    log::set_output_for_test("off", false, {});
  }

  // With nullopt no self-enroll file is configured. With kMissing the path is configured but the
  // file is absent. Any other text is written to the file as given.
  RecoveryRequestPtr request(std::optional<std::string> file_content) {
    auto config = std::make_shared<config::WorkerConfig>();
    config->cluster = "blue";
    config->discovery_port = 48777;
    config->display_name = "Rack 7";
    if (file_content) {
      config->self_enroll_file = dir_.file("enroll-token");
      // Removes the file first so content left by an earlier case in the same loop cannot leak
      // into this one.
      std::filesystem::remove(*config->self_enroll_file);
      if (*file_content != kMissing) testing::write_text(*config->self_enroll_file, *file_content);
    }
    return std::make_shared<const RecoveryRequest>(RecoveryRequest{.config = std::move(config),
                                                                   .controller_url = kUrl,
                                                                   .calls = testing::scripted_calls(calls_),
                                                                   .health = health_});
  }

  RecoveryVerdict refused(std::optional<std::string> file_content) {
    auto r = request(std::move(file_content));
    // run_async returns only after the coroutine finishes, so capturing r by reference is enough.
    return test::run_async([&](asio::any_io_executor) { return recover_refused_connection(r); });
  }

  RecoveryVerdict dead_anchor(std::optional<std::string> file_content) {
    auto r = request(std::move(file_content));
    return test::run_async([&](asio::any_io_executor) {
      // The error text matches is_dead_trust_anchor; the first warning logs it as "tls: SPKI pin
      // not found in server chain".
      return recover_dead_trust_anchor(r, WorkerError::tls("SPKI pin not found in server chain"), identity_, gpu_);
    });
  }

  // The messages logged, in order, as "LEVEL message".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : records_) {
      out.push_back(record["level"].get<std::string>() + " " + record["fields"]["message"].get<std::string>());
    }
    return out;
  }

  // The fields of the record with `message`; null when none was logged.
  nlohmann::json fields_of(const std::string& message) const {
    for (const auto& record : records_) {
      // The first record with that message wins, and its whole fields object is returned.
      if (record["fields"]["message"] == message) return record["fields"];
    }
    return nullptr;
  }

  // Marks a configured enrollment file that does not exist, which is distinct from both no file
  // and an empty file.
  static constexpr const char* kMissing = "<missing>";
  testing::TempDir dir_;
  // The loop tests replace health_ before each case so modes from an earlier case do not carry
  // over.
  health::HealthStatePtr health_ = std::make_shared<health::HealthState>();
  testing::TestCert dead_ca_ = testing::make_ca("old controller CA");
  identity::WorkerIdentity identity_;
  std::shared_ptr<testing::FakeGpuBackend> gpu_ = testing::fixed_gpu_backend();
  std::shared_ptr<testing::ScriptedEnrollment> calls_ = std::make_shared<testing::ScriptedEnrollment>();
  std::vector<nlohmann::json> records_;
};

TEST(DeadTrustAnchor, OnlyATlsErrorNamingTheMissingPin) {
  // Only a TLS error whose text contains the phrase counts, wherever the phrase appears; the same
  // text under other error kinds does not.
  EXPECT_TRUE(is_dead_trust_anchor(WorkerError::tls("handshake: SPKI pin not found in server chain (x)")));
  EXPECT_FALSE(is_dead_trust_anchor(WorkerError::tls("certificate verify failed")));
  EXPECT_FALSE(is_dead_trust_anchor(WorkerError::websocket("SPKI pin not found in server chain")));
  EXPECT_FALSE(is_dead_trust_anchor(WorkerError::pin_verification("SPKI pin not found in server chain")));
}

TEST(DeadTrustAnchor, DeadPinIsTheStoredCasOrElseTheStoredPin) {
  const testing::TestCert ca = testing::make_ca("ca");
  identity::WorkerIdentity identity;
  identity.meta.spki_pin = "stored-pin";
  identity.ca_pem = ca.cert_pem();
  // The pin is taken from the stored CA certificate when ca_pem parses, and falls back to the
  // stored spki_pin otherwise.
  EXPECT_EQ(dead_pin_of(identity), ca.pin());
  identity.ca_pem = "no certificate here";
  EXPECT_EQ(dead_pin_of(identity), "stored-pin");
}

TEST_F(IdentityRecoveryTest, RefusedConnection) {
  // The refused path does not compare token pins with a dead pin, so even a token naming the old
  // CA is used.
  const std::string any_token = testing::make_enrollment_token(dead_ca_.pin());
  struct Case {
    const char* name;
    std::optional<std::string> file;
    WorkerResult<void> enrolled;
    RecoveryVerdict verdict;
    std::vector<std::string> messages;
    health::HealthMode mode;
  };
  // Without a local file the worker stays in Worker mode and logs one error with manual steps.
  // With a file configured it moves to AwaitingEnrollment unless enrollment succeeds.
  const std::vector<Case> cases = {
      {"no local file", std::nullopt, {}, RecoveryVerdict::StillDead,
       {"ERROR this node was removed or its certificate revoked — re-enroll with a fresh token (on the controller: "
        "'./dev.sh enroll-token'; on this host: wipe the identity dir then 'sudo ./dev.sh join <url> <token>'). "
        "Backing off 30s."},
       health::HealthMode::Worker},
      {"only white space", " \n\t\n", {}, RecoveryVerdict::StillDead,
       {"WARN local enrollment file is empty",
        "WARN waiting for the controller-managed local enrollment token; backing off 30s"},
       health::HealthMode::AwaitingEnrollment},
      {"file not there yet", kMissing, {}, RecoveryVerdict::StillDead,
       {"WARN cannot read local enrollment file",
        "WARN waiting for the controller-managed local enrollment token; backing off 30s"},
       health::HealthMode::AwaitingEnrollment},
      {"enrollment fails", "\n" + any_token + "\n", std::unexpected(WorkerError::enroll_http(401, "revoked")),
       RecoveryVerdict::StillDead,
       {"INFO trying controller-managed local re-enrollment",
        "WARN local re-enrollment is not ready; retrying after backoff",
        "WARN waiting for the controller-managed local enrollment token; backing off 30s"},
       health::HealthMode::AwaitingEnrollment},
      // No dead pin is known here: a token naming the old CA is used.
      {"enrolled", "\n" + any_token + "\n", {}, RecoveryVerdict::ReEnrolled,
       {"INFO trying controller-managed local re-enrollment",
        "INFO local worker re-enrolled; reconnecting with the replacement certificate"},
       health::HealthMode::Worker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health_ = std::make_shared<health::HealthState>();
    records_.clear();
    calls_->token_calls.clear();
    // Scripts the single result the next token enrollment call returns.
    calls_->token_results = {c.enrolled};
    EXPECT_EQ(refused(c.file), c.verdict);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(health_->mode(), c.mode);
    // A case tried enrollment when its first message is the "trying" line; the size guard excludes
    // the one-message error case.
    const bool tried = c.messages.size() > 1 && c.messages[0].starts_with("INFO trying");
    ASSERT_EQ(calls_->token_calls.size(), tried ? 1u : 0u);
    if (tried) {
      // The token is expected without the newlines around it in the file, so the file content is
      // trimmed before use.
      EXPECT_EQ(calls_->token_calls[0], std::make_pair(std::string(kUrl), any_token));
    }
    // A refusal never falls through to directed LAN discovery.
    EXPECT_TRUE(calls_->directed_calls.empty()) << "no LAN step after a refusal";
  }
}

TEST_F(IdentityRecoveryTest, DeadAnchorSkipsATokenThatStillCarriesTheDeadPinAndAsksTheController) {
  // No controller answers the directed discovery.
  calls_->discovered = std::nullopt;
  EXPECT_EQ(dead_anchor(testing::make_enrollment_token(dead_ca_.pin())), RecoveryVerdict::StillDead);
  EXPECT_TRUE(calls_->token_calls.empty());
  const std::vector<std::string> expected = {
      "WARN the controller does not present the pinned CA — this identity's trust anchor is dead",
      "INFO the published local token still carries the dead CA pin — waiting for the controller to republish it",
      "INFO no directed LAN discovery response from the controller; keeping the existing identity"};
  // Here a local file is configured, so the path ends after the discovery step without the closing
  // "unavailable" error seen in DeadAnchorLanStep.
  EXPECT_EQ(messages(), expected) << "with a local file no closing error";
  // substr(5) drops the "WARN " prefix that messages() added, leaving the raw message to look up.
  EXPECT_EQ(fields_of(expected[0].substr(5))["error"], "tls: SPKI pin not found in server chain");
  ASSERT_EQ(calls_->directed_calls.size(), 1u);
  const auto& directed = calls_->directed_calls[0];
  // Directed discovery waits 5s and takes the cluster, controller URL and discovery port from the
  // request's config.
  EXPECT_EQ(directed.window, 5s);
  EXPECT_EQ(directed.cluster, "blue");
  EXPECT_EQ(directed.urls, std::vector<std::string>{kUrl});
  EXPECT_EQ(directed.port, 48777);
  EXPECT_EQ(health_->mode(), health::HealthMode::AwaitingEnrollment) << "stays after a still dead pass";
}

TEST_F(IdentityRecoveryTest, DeadAnchorUsesAPublishedTokenForTheNewCa) {
  // A token for a different CA is used at once, so no directed discovery follows.
  const std::string token = testing::make_enrollment_token(testing::make_ca("new").pin());
  EXPECT_EQ(dead_anchor(token), RecoveryVerdict::ReEnrolled);
  ASSERT_EQ(calls_->token_calls.size(), 1u);
  EXPECT_TRUE(calls_->directed_calls.empty());
  EXPECT_EQ(health_->mode(), health::HealthMode::Worker);
}

// Runs without a local enrollment file, so after discovery fails, every case other than rejection
// or success ends with the unavailable error.
TEST_F(IdentityRecoveryTest, DeadAnchorLanStep) {
  const std::string new_pin = testing::make_ca("new").pin();
  const std::string unavailable =
      "ERROR the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — generate a "
      "fresh token and run 'sudo ./dev.sh join <url> <token>'";
  struct Case {
    const char* name;
    std::optional<DiscoveredController> discovered;
    WorkerResult<void> enrolled;
    RecoveryVerdict verdict;
    std::vector<std::string> messages;  // after the first warning
    health::HealthMode mode;
  };
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, {}, RecoveryVerdict::StillDead,
       {"INFO no directed LAN discovery response from the controller; keeping the existing identity", unavailable},
       health::HealthMode::AwaitingEnrollment},
      {"answer names the dead pin", announce(dead_ca_.pin(), EnrollmentMode::Automatic), {},
       RecoveryVerdict::StillDead,
       {"INFO the discovery response still names the dead CA pin; keeping the existing identity", unavailable},
       health::HealthMode::AwaitingEnrollment},
      {"enrollment disabled", announce(new_pin, EnrollmentMode::Disabled), {}, RecoveryVerdict::StillDead,
       {"INFO controller found, but LAN re-enrollment is disabled", unavailable},
       health::HealthMode::AwaitingEnrollment},
      {"enrollment not ready", announce(new_pin, EnrollmentMode::Approval),
       std::unexpected(WorkerError::enroll_http(403, "expired")), RecoveryVerdict::StillDead,
       {"INFO trying LAN re-enrollment after controller CA replacement",
        "WARN LAN re-enrollment is not ready; keeping the existing identity", unavailable},
       health::HealthMode::AwaitingEnrollment},
      {"tokenless enrollment refused", announce(new_pin, EnrollmentMode::Automatic),
       std::unexpected(WorkerError::tokenless_refused("source blocked")), RecoveryVerdict::ExplicitTokenRequired,
       {"INFO trying LAN re-enrollment after controller CA replacement",
        "WARN LAN re-enrollment requires an explicit token",
        "ERROR LAN re-enrollment was rejected — a fresh explicit enrollment token is required"},
       health::HealthMode::ExplicitTokenRequired},
      {"re-enrolled", announce(new_pin, EnrollmentMode::Approval), {}, RecoveryVerdict::ReEnrolled,
       {"INFO trying LAN re-enrollment after controller CA replacement",
        "INFO LAN re-enrollment persisted; reconnecting with the replacement CA"},
       health::HealthMode::Worker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health_ = std::make_shared<health::HealthState>();
    records_.clear();
    calls_->lan_calls.clear();
    // Scripts what directed discovery returns and what the LAN enrollment call yields.
    calls_->discovered = c.discovered;
    calls_->lan_result = c.enrolled;
    EXPECT_EQ(dead_anchor(std::nullopt), c.verdict);
    auto logged = messages();
    ASSERT_FALSE(logged.empty());
    // Drops the dead-anchor warning that every case logs first.
    logged.erase(logged.begin());
    EXPECT_EQ(logged, c.messages);
    EXPECT_EQ(health_->mode(), c.mode);
    // A LAN enrollment call is expected exactly when the case logs the "trying" line.
    const bool tried = c.messages[0].starts_with("INFO trying");
    ASSERT_EQ(calls_->lan_calls.size(), tried ? 1u : 0u);
    if (!tried) continue;
    const auto& lan = calls_->lan_calls[0];
    EXPECT_EQ(lan.controller, *c.discovered);
    EXPECT_EQ(lan.cluster, "blue");
    EXPECT_EQ(lan.metadata.display_name, "Rack 7");
    // Matches the two GPUs set up by the fixture's fake backend.
    EXPECT_EQ(lan.metadata.gpu_summary, "2 GPU(s)");
    EXPECT_FALSE(lan.metadata.hostname.empty());
    const auto trying = fields_of("trying LAN re-enrollment after controller CA replacement");
    EXPECT_EQ(trying["host"], "10.0.0.5");
    // The logged mode is the announced enrollment mode rendered by discovery::to_string.
    EXPECT_EQ(trying["mode"], discovery::to_string(c.discovered->enrollment_mode));
    if (c.verdict == RecoveryVerdict::ExplicitTokenRequired) {
      EXPECT_EQ(fields_of("LAN re-enrollment requires an explicit token")["reason"], "source blocked");
    }
  }
  // With no local file the dead-anchor path never makes a token enrollment call.
  EXPECT_TRUE(calls_->token_calls.empty());
}

}  // namespace
}  // namespace mrvn::connection
