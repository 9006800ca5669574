#include "connection/controller_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection/module_registry.hpp"
#include "connection/registration_fixtures.hpp"
#include "connection/ws_test_support.hpp"
#include "connection/session_docker_fixture.hpp"
#include "lib/build_info.hpp"
#include "lib/log.hpp"
#include "runtime/task.hpp"
#include "support/subprocess.hpp"

namespace mrvn::connection {
namespace {

using namespace std::chrono_literals;
using Kind = testing::WsReceivedFrame::Kind;
using test::eventually;
using test::ws_url;

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

std::string command(const std::string& type, const std::string& request_id) {
  return R"({"type":")" + type + R"(","requestId":")" + request_id + R"(","payload":{},"timestamp":1})";
}

std::string register_rejected(const std::string& payload) {
  return R"({"type":"controller:register_rejected","payload":)" + payload + R"(,"timestamp":1})";
}

TEST(ModuleRegistry, SixteenModulesInRegistrationOrderWithDisjointCommands) {
  auto registry = new_module_registry();
  std::vector<std::string> names;
  std::set<std::string_view> commands;
  std::size_t listed = 0;
  for (const auto& m : *registry) {
    names.emplace_back(m->name());
    for (auto c : m->commands()) {
      EXPECT_TRUE(c.starts_with("cmd:")) << c;
      commands.insert(c);
      ++listed;
    }
  }
  const std::vector<std::string> expected = {"discovery_relay", "monitor",  "gpu_reintegration", "model_transfer",
                                             "docker",          "hwctl",    "pcie",              "led",
                                             "host",            "model_import", "registry",      "appcontainer",
                                             "apps",            "selfupdate", "staging",         "bench"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(commands.size(), listed) << "no command type is owned twice";
  EXPECT_FALSE(commands.contains("cmd:host_status"));
  EXPECT_EQ((*registry)[14]->commands().size(), 19u);
  EXPECT_TRUE(commands.contains("cmd:extend_stage_sources"));
  module::ModuleContext ctx{.node_id = "n", .config = {}, .manifest_path = {}, .runtime_dir = {},
                            .session_started = {}, .gpu = nullptr,
                            .outbound = rt::make_channel<WsMessage>(1).sender, .reconnect = nullptr, .executor = {}};
  const auto monitor = (*registry)[1]->capability(ctx);
  EXPECT_FALSE(monitor.available) << "a session without a GPU backend";
  EXPECT_EQ(monitor.detail, "NVML unavailable");
  const std::set<std::string_view> built = {"hwctl", "pcie", "host"};
  for (std::size_t i = 2; i < registry->size(); ++i) {
    if (built.contains((*registry)[i]->name())) continue;
    const auto cap = (*registry)[i]->capability(ctx);
    EXPECT_FALSE(cap.available) << cap.name;
    EXPECT_EQ(cap.detail, "not available in this build");
    EXPECT_EQ(cap.name, (*registry)[i]->name());
  }
}

TEST(SessionClose, CloseCodesGiveTheirOutcomes) {
  auto refused = outcome_of_close(4401, "revoked");
  ASSERT_TRUE(std::holds_alternative<ConnectionRefused>(refused));
  EXPECT_EQ(std::get<ConnectionRefused>(refused).reason, "revoked");
  auto silent_refusal = outcome_of_close(4401, "");
  EXPECT_EQ(std::get<ConnectionRefused>(silent_refusal).reason, "client certificate refused");
  auto mismatch = outcome_of_close(4412, "ignored");
  ASSERT_TRUE(std::holds_alternative<ProtocolMismatchOutcome>(mismatch));
  EXPECT_EQ(std::get<ProtocolMismatchOutcome>(mismatch).expected_revision, "unknown");
  EXPECT_EQ(std::get<ProtocolMismatchOutcome>(mismatch).received_revision.size(), 64u);
  EXPECT_TRUE(std::holds_alternative<Disconnected>(outcome_of_close(1000, "bye")));
  EXPECT_TRUE(std::holds_alternative<Disconnected>(outcome_of_close(std::nullopt, "")));
}

// A session against the test controller, with a fake Docker daemon that
// lists one image.
class ControllerSessionTest : public ::testing::Test {
 protected:
  ControllerSessionTest() {
    log::init_logging();
    env_.set("MRVN_IDENTITY_DIR", dir_.file("identity"));
    env_.set("MRVN_MACHINE_ID_FILE", dir_.file("machine-id"));
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    env_.set("MRVN_MANIFEST_PATH", dir_.file("manifest.yaml"));
    env_.set("MRVN_CACHE_HOST_PATH", dir_.file("hf-cache"));  // the staging module watches its hub
    env_.set("MRVN_DATA_GATEWAY", "off");
    env_.set("HOST_HOSTNAME", "node-a");
    env_.set("DOCKER_HOST", "unix://" + docker_.socket_path());
    env_.unset("MRVN_ENGINE_RUNTIME");
    env_.unset("MRVN_HANDOVER_GENERATION");
  }

  std::shared_ptr<const SessionSettings> settings(rt::Duration keepalive = 10s, std::string url = {}) {
    const testing::TestCert client = testing::issue_cert(
        controller_.ca(), testing::CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
    auto s = std::make_shared<SessionSettings>();
    s->connect_limit = 10s;
    s->keepalive = keepalive;
    s->url = url.empty() ? ws_url(controller_) : url;
    s->identity.meta.worker_id = "worker-1";
    s->identity.ca_pem = controller_.ca().cert_pem();
    s->identity.cert_pem = client.cert_pem();
    s->identity.key_pem = client.key_pem();
    s->config = std::make_shared<const config::WorkerConfig>();
    s->gpu = gpu_;
    return s;
  }

  rt::TaskHandle<SessionResult> start(std::shared_ptr<const SessionSettings> s) {
    return rt::spawn(runtime_.executor(), run_controller_session(std::move(s)), "session");
  }

  SessionResult finish(rt::TaskHandle<SessionResult> session) {
    auto joined = runtime_.block_on(std::move(session).join());
    EXPECT_TRUE(joined.has_value());
    return joined ? std::move(*joined) : SessionResult(std::unexpected(WorkerError::config("task failed")));
  }

  std::vector<nlohmann::json> texts() const {
    std::vector<nlohmann::json> out;
    for (const auto& f : controller_.ws_frames()) {
      if (f.kind == Kind::Text) out.push_back(parsed(f.data));
    }
    return out;
  }

  // Starts a session and waits for its three registration messages.
  rt::TaskHandle<SessionResult> registered(rt::Duration keepalive = 10s) {
    auto session = start(settings(keepalive));
    EXPECT_TRUE(eventually([&] { return texts().size() >= 3; }, 10s));
    return session;
  }

  testing::TempDir dir_;
  test::SessionDocker docker_;
  testing::ScopedEnv env_;
  std::shared_ptr<testing::FixedGpuBackend> gpu_ = std::make_shared<testing::FixedGpuBackend>();
  rt::Runtime runtime_{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  testing::TestController controller_;
};

TEST_F(ControllerSessionTest, RegistersFirstAnswersCommandsAndEndsOnClose) {
  auto session = registered();
  auto frames = texts();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "worker:register");
  EXPECT_EQ(frames[0]["payload"]["nodeId"], "worker-1");
  EXPECT_EQ(frames[1]["type"], "worker:gpu_inventory");
  EXPECT_EQ(frames[2]["type"], "worker:images_event");

  controller_.ws_send_text(command("cmd:host_status", "r1"));
  controller_.ws_send_text(command("cmd:no_such_thing", "r2"));
  controller_.ws_send_text(command("cmd:gpu_live_start", "r3"));
  std::map<std::string, nlohmann::json> responses;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& f : texts()) {
          if (f["type"] == "worker:command_response") responses[f["payload"]["requestId"]] = f["payload"];
        }
        return responses.size() >= 3;
      },
      10s));
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses["r1"]["success"], true);
  EXPECT_EQ(responses["r1"]["data"]["available"], true);
  EXPECT_EQ(responses["r2"]["success"], false);
  EXPECT_EQ(responses["r2"]["error"], "not implemented: cmd:no_such_thing");
  EXPECT_EQ(responses["r3"]["data"], nlohmann::json::parse(R"({"started":true})"));

  controller_.ws_close(4401, "revoked");
  auto result = finish(std::move(session));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(std::holds_alternative<ConnectionRefused>(*result));
  EXPECT_EQ(std::get<ConnectionRefused>(*result).reason, "revoked");
}

TEST_F(ControllerSessionTest, RegistrationAnswersEndTheSessionWithTheirOutcomes) {
  struct Case {
    const char* name;
    std::string payload;
    std::function<void(const SessionOutcome&)> check;
  };
  const Case cases[] = {
      {"rejected", R"({"reason":"no"})",
       [](const SessionOutcome& o) { EXPECT_TRUE(std::holds_alternative<RegistrationRejected>(o)); }},
      {"leader redirect", R"({"reason":"follower","leader_addr":"10.1.2.3:9443"})",
       [](const SessionOutcome& o) {
         ASSERT_TRUE(std::holds_alternative<LeaderRedirect>(o));
         EXPECT_EQ(std::get<LeaderRedirect>(o).url, "wss://10.1.2.3:9443/ws/worker");
       }},
      {"protocol mismatch", R"({"type":"protocol_mismatch","expectedRevision":"abc","receivedRevision":"def"})",
       [](const SessionOutcome& o) {
         ASSERT_TRUE(std::holds_alternative<ProtocolMismatchOutcome>(o));
         EXPECT_EQ(std::get<ProtocolMismatchOutcome>(o).expected_revision, "abc");
       }},
  };
  std::size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = start(settings());
    ASSERT_TRUE(controller_.wait_for_ws_frames(3, 10s, connection));
    controller_.ws_send_text(register_rejected(c.payload));
    auto result = finish(std::move(session));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    c.check(*result);
    ++connection;
  }
  health::set_protocol_mismatch(std::nullopt);
}

TEST_F(ControllerSessionTest, ASilentControllerIsDroppedAfterThreeKeepalives) {
  auto session = registered(100ms);
  // The controller's pending read ends with the next text frame, the
  // answer to this command; after it nothing is read and pings go
  // unanswered.
  controller_.ws_stop_reading();
  controller_.ws_send_text(command("cmd:host_status", "r1"));
  const auto started = std::chrono::steady_clock::now();
  auto result = finish(std::move(session));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(*result));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST_F(ControllerSessionTest, AnOrdinaryCloseDisconnects) {
  auto session = registered();
  controller_.ws_close(1000, "bye");
  auto result = finish(std::move(session));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(*result));
}

TEST_F(ControllerSessionTest, BadTlsMaterialFailsBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(SessionSettings&)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"CA without a certificate", [](SessionSettings& s) { s.identity.ca_pem = "not a certificate"; },
       "persisted CA has no SPKI"},
      {"no private key", [](SessionSettings& s) { s.identity.key_pem = "-----BEGIN RSA PRIVATE KEY-----"; },
       "persisted key not PKCS#8"},
      {"URL without a port number", [](SessionSettings& s) { s.url = "wss://:x/ws/worker"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<SessionSettings>(*settings());
    c.spoil(*s);
    auto result = finish(start(s));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << result.error().to_string();
  }
  EXPECT_EQ(controller_.ws_connection_count(), 0u);
}

TEST_F(ControllerSessionTest, AHandshakeThatNeverCompletesTimesOut) {
  // A listener that accepts TCP and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto s = std::make_shared<SessionSettings>(
      *settings(10s, "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws/worker"));
  s->connect_limit = 300ms;
  auto result = finish(start(s));
  ::close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find("controller connection timed out"), std::string::npos)
      << result.error().to_string();
}

}  // namespace
}  // namespace mrvn::connection
