#include "connection/controller_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection/connection_loop.hpp"
#include "connection/module_registry.hpp"
#include "connection/registration_fixtures.hpp"
#include "connection/ws_connection.hpp"
#include "handover/release_key.hpp"
#include "connection/ws_test_support.hpp"
#include "connection/session_docker_fixture.hpp"
#include "gateway/engine_route_table.hpp"
#include "lib/build_info.hpp"
#include "lib/log.hpp"
#include "lib/log_filter.hpp"
#include "modules/appcontainer/appcontainer_module.hpp"
#include "module/worker_events.hpp"
#include "support/scoped_env.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/traffic/traffic_gate.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = testing::WsReceivedFrame::Kind;
using test::eventually;
using test::ws_url;

std::string command(const std::string& type, const std::string& request_id) {
  return R"({"type":")" + type + R"(","requestId":")" + request_id + R"(","payload":{},"timestamp":1})";
}

// A listening socket that never accepts: the kernel completes the
// connections made to it, and nothing ever answers them.
class SilentListener {
 public:
  /// TCP on 127.0.0.1, at a port the kernel picks.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent TCP listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  /// A Unix socket at `path`.
  explicit SilentListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("silent Unix listener at " + path);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  /// Whether a connection waits to be accepted.
  bool pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::string register_rejected(const std::string& payload) {
  return R"({"type":"controller:register_rejected","payload":)" + payload + R"(,"timestamp":1})";
}

TEST(ModuleRegistry, SixteenModulesInRegistrationOrderWithDisjointCommands) {
  auto registry = new_module_registry(new_standalone_module_services(rt::process_clock()), nullptr);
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
                            .session_started = {},
                            .outbound = rt::make_channel<module::WsMessage>(1).sender, .reconnect = nullptr, .executor = {},
                            .clock = rt::process_clock()};
  const auto monitor = (*registry)[1]->capability(ctx);
  EXPECT_FALSE(monitor.available) << "a session without a GPU backend";
  EXPECT_EQ(monitor.detail, "NVML unavailable");
  const auto reintegration = (*registry)[2]->capability(ctx);
  EXPECT_FALSE(reintegration.available);
  EXPECT_EQ(reintegration.detail, "NVML unavailable");
  const auto transfer = (*registry)[3]->capability(ctx);
  EXPECT_TRUE(transfer.available);
  EXPECT_EQ(transfer.detail, "plain-LAN listener status and peer reachability diagnostics");
  const auto docker = (*registry)[4]->capability(ctx);
  EXPECT_FALSE(docker.available) << "a session whose probe found no daemon";
  EXPECT_EQ(docker.detail, "docker socket unavailable");
  const auto registry_cap = (*registry)[10]->capability(ctx);
  EXPECT_TRUE(registry_cap.available);
  EXPECT_EQ(registry_cap.detail, "LAN image registry disabled");
  const auto app = (*registry)[11]->capability(ctx);
  EXPECT_TRUE(app.available);
  EXPECT_EQ(app.detail, "inert (no app container in manifest)");
  const auto apps = (*registry)[12]->capability(ctx);
  EXPECT_EQ(apps.name, "apps");
  EXPECT_TRUE(apps.available) << "whatever the Docker daemon's state";
  EXPECT_EQ(apps.detail, "companion application containers");
  mrvn::test::ScopedEnv env;
  env.unset("MRVN_ENGINE_RUNTIME");
  const auto model_import = (*registry)[9]->capability(ctx);
  EXPECT_EQ(model_import.name, "model_import");
  EXPECT_TRUE(model_import.available);
  EXPECT_EQ(model_import.detail, "local model-folder import available");
  const auto selfupdate = (*registry)[13]->capability(ctx);
  EXPECT_EQ(selfupdate.name, "selfupdate");
  if (!handover::embedded_update_public_key()) {
    EXPECT_FALSE(selfupdate.available);
    EXPECT_EQ(selfupdate.detail, "not configured (no MRVN_UPDATE_PUBKEY embedded)");
  }
  const std::set<std::string_view> built = {"gpu_reintegration", "model_transfer", "docker",       "hwctl",
                                            "pcie",              "led",            "host",         "staging",
                                            "registry",          "appcontainer",   "model_import", "apps",
                                            "selfupdate",        "bench"};
  const auto bench = registry->back()->capability(ctx);
  EXPECT_EQ(bench.name, "bench");
  EXPECT_EQ(bench.available, handover::embedded_update_public_key().has_value());
  EXPECT_EQ(bench.detail, bench.available ? "signing key present; bench binary verified before every exec"
                                          : "unavailable: no MRVN_UPDATE_PUBKEY embedded — cannot verify the bench binary");
  for (std::size_t i = 2; i < registry->size(); ++i) {
    if (built.contains((*registry)[i]->name())) continue;
    const auto cap = (*registry)[i]->capability(ctx);
    EXPECT_FALSE(cap.available) << cap.name;
    EXPECT_EQ(cap.detail, "not available in this build");
    EXPECT_EQ(cap.name, (*registry)[i]->name());
  }
}

// The services a session and its modules are built with hold the process's
// tables and build none of their own: a set that leaves one out does not
// compile, so that no module can get a traffic gate, gateway stream count
// or port beside the session's.
template <class T>
concept BuildsWithOnlyAClock = requires(rt::ClockPtr clock) { T{.clock = clock}; };
static_assert(!BuildsWithOnlyAClock<SessionServices>);
static_assert(!BuildsWithOnlyAClock<ModuleServices>);
static_assert(!std::is_default_constructible_v<handover::HandoverServices>);
static_assert(!std::is_default_constructible_v<staging::StagingServices>);
static_assert(!std::is_default_constructible_v<appcontainer::AppcontainerServices>);
static_assert(!std::is_default_constructible_v<model_transfer::ModelTransferServices>);
static_assert(!std::is_default_constructible_v<registry::RegistryServices>);

TEST(SessionServices, AStandaloneSetSharesEachTableBetweenTheSessionAndItsModules) {
  const SessionServices s = new_standalone_session_services(rt::process_clock());
  struct Case {
    std::string_view table;
    const void* session_side;
    const void* module_side;
  };
  const Case cases[] = {
      {"traffic gate", s.traffic_gate.get(), s.modules.staging->traffic_gate.get()},
      {"gateway streams", s.gateway_streams.get(), s.modules.handover.streams.get()},
      {"gateway port", s.data_gateway_port.get(), s.modules.handover.gateway_port.get()},
      {"manifest locks", s.modules.manifest_locks.get(), s.modules.led->manifest_locks.get()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.session_side, c.module_side) << c.table;
  EXPECT_EQ(s.modules.clock.get(), s.clock.get());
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

// What happened to the module doubles, in order.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool contains(const std::string& entry) const {
    const auto all = entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The WARN and ERROR lines logged while it lives.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    log::set_output_for_test("warn", false, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedWarnings() { log::set_output_for_test("off", false, {}); }
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;

  /// How many lines contain `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(needle) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Writes its entry when the frame that holds it is torn down.
struct OnExit {
  std::shared_ptr<Journal> journal;
  std::string entry;
  ~OnExit() { journal->add(entry); }
};

boost::asio::awaitable<void> background_task(std::shared_ptr<Journal> journal, std::string name) {
  OnExit exit{journal, name + " background stopped"};
  co_await rt::sleep_for(std::chrono::hours(1));
}

// A module double: "cmd:sleep" sleeps `ms` of its payload, "cmd:reconnect"
// raises the reconnect signal, "cmd:clog" queues one huge event and, once
// the writer is busy with it, 50 more small ones than the channel holds;
// anything else answers at once.
// Its start leaves one background task; its on_shutdown notes whether the
// channel is already closed and takes 20 ms (unless told otherwise).
class DoubleModule final : public module::WorkerModule {
 public:
  DoubleModule(std::string_view name, std::vector<std::string_view> commands, std::shared_ptr<Journal> journal)
      : name_(name), commands_(std::move(commands)), journal_(std::move(journal)) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }
  boost::asio::awaitable<module::ModuleResult> handle(std::string type, json::Value payload,
                                                      module::ModuleContextPtr ctx) override {
    if (type == "cmd:sleep") {
      journal_->add(type + " started");
      OnExit exit{journal_, type + " stopped"};
      co_await rt::sleep_for(std::chrono::milliseconds(payload["ms"].get<int>()));
    } else if (type == "cmd:reconnect") {
      ctx->reconnect->notify_one();
    } else if (type == "cmd:clog") {
      module::emit_worker_event(ctx->outbound, "worker:huge", json::Value(std::string(16u << 20, 'x')));
      // Time for the writer to take it and stall on it.
      co_await rt::sleep_for(std::chrono::milliseconds(500));
      for (std::size_t i = 0; i < kOutboundCapacity + 50; ++i) {
        module::emit_worker_event(ctx->outbound, "worker:small", json::Value(i));
      }
    }
    co_return json::Value(std::string(name_));
  }
  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override {
    ctx_ = ctx;
    journal_->add(std::string(name_) + " start");
    if (reconnect_at_start) ctx->reconnect->notify_one();
    std::vector<rt::TaskHandle<void>> tasks;
    tasks.push_back(rt::spawn(ctx->executor, background_task(journal_, std::string(name_)), "background"));
    return tasks;
  }
  module::ModuleCapability capability(const module::ModuleContext&) const override { return {name_, true, "ready"}; }
  boost::asio::awaitable<void> on_shutdown() override {
    const bool closed = ctx_->outbound.try_send(module::WsMessage{"worker:late", std::nullopt, nullptr, 0}) ==
                        rt::TrySendResult::Closed;
    journal_->add(std::string(name_) + " on_shutdown" + (closed ? " (channel closed)" : ""));
    if (slow_shutdown) co_await rt::sleep_for(std::chrono::milliseconds(20));
    journal_->add(std::string(name_) + " on_shutdown done");
  }

  bool reconnect_at_start = false;
  bool slow_shutdown = true;

 private:
  std::string_view name_;
  std::vector<std::string_view> commands_;
  std::shared_ptr<Journal> journal_;
  module::ModuleContextPtr ctx_;
};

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
    auto s = std::make_shared<SessionSettings>(
        SessionSettings{.services = new_standalone_session_services(rt::process_clock())});
    s->connect_limit = 10s;
    s->keepalive = keepalive;
    s->url = url.empty() ? ws_url(controller_) : url;
    s->identity.meta.worker_id = "worker-1";
    s->identity.ca_pem = controller_.ca().cert_pem();
    s->identity.cert_pem = client.cert_pem();
    s->identity.key_pem = client.key_pem();
    s->config = std::make_shared<const config::WorkerConfig>();
    // The Docker client is made here, from the test's environment.
    s->services.modules.clock = rt::process_clock();
    s->services.gpu = gpu_;
    s->services.engine_routes = services_.engine_routes;
    s->services.traffic_gate = services_.traffic_gate;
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

  std::vector<nlohmann::json> texts() const { return controller_.ws_texts(); }

  // Settings whose session runs the two module doubles.
  std::shared_ptr<const SessionSettings> with_doubles(rt::Duration keepalive = 10s) {
    auto s = std::make_shared<SessionSettings>(*settings(keepalive));
    s->make_modules = [this] {
      return std::make_shared<module::ModuleRegistry>(module::ModuleRegistry{first_, second_});
    };
    return s;
  }

  // The command responses received so far, by request id, in order.
  std::vector<std::string> response_order() const {
    std::vector<std::string> ids;
    for (const auto& f : texts()) {
      if (f["type"] == "worker:command_response") ids.push_back(f["payload"]["requestId"]);
    }
    return ids;
  }

  // Starts a session and waits for its three registration messages.
  rt::TaskHandle<SessionResult> registered(rt::Duration keepalive = 10s) {
    auto session = start(settings(keepalive));
    EXPECT_TRUE(eventually([&] { return texts().size() >= 3; }, 10s));
    return session;
  }

  testing::TempDir dir_;
  test::SessionDocker docker_;
  // The process-wide tables the sessions of a test share.
  SessionServices services_ = new_standalone_session_services(rt::process_clock());
  testing::ScopedEnv env_;
  std::shared_ptr<testing::FakeGpuBackend> gpu_ = testing::fixed_gpu_backend();
  rt::Runtime runtime_{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  // Small receive buffers: a controller that stops reading stalls the
  // writer within a few MiB.
  testing::TestController controller_{testing::TestController::Options{.receive_buffer_bytes = 256 << 10}};
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<DoubleModule> first_ = std::make_shared<DoubleModule>(
      "first", std::vector<std::string_view>{"cmd:sleep", "cmd:reconnect", "cmd:clog"}, journal_);
  std::shared_ptr<DoubleModule> second_ =
      std::make_shared<DoubleModule>("second", std::vector<std::string_view>{"cmd:fast"}, journal_);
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

// A controller that drops TCP right after the close handshake, without
// closing TLS, still ends the session by its close code.
TEST_F(ControllerSessionTest, CloseCodesCountWhenTheControllerDropsTcpWithoutClosingTls) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    bool refused;  // otherwise a protocol mismatch
  };
  for (const auto& c : {Case{4401, "revoked", true}, Case{4412, "", false}}) {
    SCOPED_TRACE(c.code);
    const std::size_t connection = controller_.ws_connection_count();
    auto session = start(settings());
    ASSERT_TRUE(controller_.wait_for_ws_frames(3, 10s, connection));
    controller_.ws_close_without_tls_shutdown(c.code, c.reason);
    auto result = finish(std::move(session));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<ConnectionRefused>(*result));
      EXPECT_EQ(std::get<ConnectionRefused>(*result).reason, c.reason);
    } else {
      EXPECT_TRUE(std::holds_alternative<ProtocolMismatchOutcome>(*result));
    }
  }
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

TEST_F(ControllerSessionTest, TheEndOfASessionForgetsTheControllersInferencePressureMark) {
  auto session = registered();
  {
    auto table = services_.engine_routes->lock();
    table.routes().insert_or_assign(8001, gateway::EngineRoute{"engine-1", "127.0.0.1"});
  }
  services_.traffic_gate->set_inference_pressure(traffic::InferencePressure{});
  EXPECT_EQ(services_.traffic_gate->check().kind, traffic::GateVerdict::Kind::Open)
      << "the controller says no inference is under way";
  controller_.ws_close(1000, "bye");
  auto result = finish(std::move(session));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(services_.traffic_gate->check().kind, traffic::GateVerdict::Kind::Wait)
      << "without the controller the gate judges by the running engine again";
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

// A session that ends before it registers ends the gathering of the node's
// facts (stalled here on a Docker daemon that never answers) before it ends
// itself, whether it was cancelled while its connection was still opening
// (TCP accepted, TLS never answered) or once it was open, or its connection
// timed out: no gathering task outlives the session or holds on to its
// settings.
TEST_F(ControllerSessionTest, ASessionEndedBeforeRegisteringEndsItsFactGatheringFirst) {
  const SilentListener controller_tls;
  enum class Ending { CancelledConnecting, CancelledConnected, ConnectionTimedOut };
  struct Case {
    std::string_view name;
    Ending ending;
  };
  const Case cases[] = {{"cancelled, connection opening", Ending::CancelledConnecting},
                        {"cancelled, connected, facts pending", Ending::CancelledConnected},
                        {"connection timed out", Ending::ConnectionTimedOut}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string docker_socket = dir_.file("silent-docker-" + std::to_string(++n));
    const SilentListener docker(docker_socket);
    env_.set("DOCKER_HOST", "unix://" + docker_socket);
    const std::size_t connections = controller_.ws_connection_count();
    const bool connects = c.ending == Ending::CancelledConnected;
    const std::string url = connects ? "" : "wss://127.0.0.1:" + std::to_string(controller_tls.port()) + "/ws/worker";
    auto s = std::make_shared<SessionSettings>(*settings(10s, url));
    s->connect_limit = c.ending == Ending::ConnectionTimedOut ? 1s : 60s;
    const std::weak_ptr<const SessionSettings> held = s;
    auto session = start(std::move(s));
    ASSERT_TRUE(eventually([&] { return docker.pending(); }, 10s)) << "the gathering asks Docker";
    if (connects) {
      ASSERT_TRUE(controller_.wait_for_ws_connections(connections + 1, 10s));
    } else {
      ASSERT_TRUE(eventually([&] { return controller_tls.pending(); }, 10s));
    }
    if (c.ending != Ending::ConnectionTimedOut) session.abort();
    auto joined = runtime_.block_on(std::move(session).join());
    if (c.ending == Ending::ConnectionTimedOut) {
      ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
      ASSERT_FALSE(joined->has_value());
      EXPECT_NE(joined->error().to_string().find("controller connection timed out"), std::string::npos)
          << joined->error().to_string();
    } else {
      ASSERT_FALSE(joined.has_value());
      EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
    }
    EXPECT_TRUE(held.expired()) << "a task of the session still holds its settings";
    if (connects) {
      EXPECT_EQ(live_controller_websockets(), 0u) << "the open connection was closed and freed";
    }
  }
}

TEST_F(ControllerSessionTest, SetUpSeedsTheModelsInventoryRecordFromAFreshScan) {
  env_.set("MRVN_CACHE_HOST_PATH", dir_.file("hf-cache"));
  cache::test::make_repo(dir_.file("hf-cache"), "org/model", cache::test::revision_of('a'), {{"config.json", 10}});
  auto s = settings();
  const cache::CacheTablesPtr tables = s->services.modules.staging->cache;
  {
    auto record = tables->inventory->snapshot.lock();
    ASSERT_TRUE(record.has_value());
    **record = cache::ModelInventorySnapshot{.entries = {}, .digest = "stale", .truncated = true};
  }
  auto session = start(s);
  ASSERT_TRUE(eventually([&] { return texts().size() >= 3; }, 10s));
  const cache::ModelInventorySnapshot seeded = tables->inventory->read();
  ASSERT_EQ(seeded.entries.size(), 1u);
  EXPECT_EQ(seeded.entries[0]["hfRepo"], "org/model");
  EXPECT_EQ(seeded.digest, cache::compute_inventory_digest(seeded.entries));
  EXPECT_FALSE(seeded.truncated);
  controller_.ws_close(1000, "bye");
  EXPECT_TRUE(finish(std::move(session)).has_value());
}

std::string sleep_command(const std::string& request_id, int ms) {
  return R"({"type":"cmd:sleep","requestId":")" + request_id + R"(","payload":{"ms":)" + std::to_string(ms) +
         R"(},"timestamp":1})";
}

TEST_F(ControllerSessionTest, AFastCommandIsAnsweredBeforeASlowOneStartedEarlier) {
  auto session = start(with_doubles());
  ASSERT_TRUE(eventually([&] { return texts().size() >= 3; }, 10s));
  controller_.ws_send_text(sleep_command("slow", 300));
  ASSERT_TRUE(eventually([&] { return journal_->contains("cmd:sleep started"); }, 10s));
  controller_.ws_send_text(command("cmd:fast", "fast"));
  ASSERT_TRUE(eventually([&] { return response_order().size() >= 2; }, 10s));
  EXPECT_EQ(response_order(), (std::vector<std::string>{"fast", "slow"}));
  controller_.ws_close(1000, "bye");
  EXPECT_TRUE(finish(std::move(session)).has_value());
}

// The signal wakes the pending read: the session does not wait for the
// controller's silence.
TEST_F(ControllerSessionTest, TheReconnectSignalEndsTheSessionWithDisconnected) {
  const CapturedWarnings warnings;
  struct Case {
    const char* name;
    bool at_start;  // raised before the read loop waits: the kept permit counts
  };
  for (const Case c : {Case{"raised by a command", false}, Case{"raised while setting up", true}}) {
    SCOPED_TRACE(c.name);
    first_->reconnect_at_start = c.at_start;
    const std::size_t connection = controller_.ws_connection_count();
    auto session = start(with_doubles());
    ASSERT_TRUE(controller_.wait_for_ws_connections(connection + 1, 10s));
    if (!c.at_start) {
      ASSERT_TRUE(controller_.wait_for_ws_frames(3, 10s, connection));
      controller_.ws_send_text(command("cmd:reconnect", "r"));
    }
    auto result = finish(std::move(session));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Disconnected>(*result));
  }
  EXPECT_EQ(warnings.count(kSilentText), 0u);
}

// A session frees its connection (TLS stream, buffers, strand) when it
// ends: a hundred sessions, dropped by the controller or ended by the
// reconnect signal while a read is pending, leave none behind.
TEST_F(ControllerSessionTest, EverySessionFreesItsConnectionWhenItEnds) {
  ASSERT_TRUE(eventually([] { return live_controller_websockets() == 0; }, 10s));
  for (int i = 1; i <= 100; ++i) {
    SCOPED_TRACE(i);
    const bool dropped = i % 2 == 0;
    first_->reconnect_at_start = !dropped;
    first_->slow_shutdown = second_->slow_shutdown = false;  // the end follows the read at once
    const std::size_t connection = controller_.ws_connection_count();
    auto session = start(with_doubles());
    ASSERT_TRUE(controller_.wait_for_ws_connections(connection + 1, 10s));
    if (dropped) controller_.ws_close(1000, "bye");
    auto result = finish(std::move(session));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_TRUE(std::holds_alternative<Disconnected>(*result));
    ASSERT_EQ(live_controller_websockets(), 0u);
  }
}

// An aborted session runs none of the end steps, but it has closed and
// freed its connection by the time it ends, whether it was reading or
// still waiting for a command's answer to be written.
TEST_F(ControllerSessionTest, AnAbortedSessionClosesItsConnectionBeforeItEnds) {
  ASSERT_TRUE(eventually([] { return live_controller_websockets() == 0; }, 10s));
  for (const bool command_running : {false, true}) {
    SCOPED_TRACE(command_running ? "a command running" : "reading");
    const std::size_t connection = controller_.ws_connection_count();
    auto session = start(with_doubles());
    ASSERT_TRUE(controller_.wait_for_ws_frames(3, 10s, connection));
    if (command_running) {
      controller_.ws_send_text(sleep_command("endless", 3'600'000));
      ASSERT_TRUE(eventually([&] { return journal_->contains("cmd:sleep started"); }, 10s));
    }
    session.abort();
    auto joined = runtime_.block_on(std::move(session).join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
    EXPECT_EQ(live_controller_websockets(), 0u);
  }
  EXPECT_FALSE(journal_->contains("first on_shutdown done")) << "a dropped session runs no end step";
}

TEST_F(ControllerSessionTest, ModulesStartInOrderAndTheEndStopsWriterThenCommandsThenModulesThenTheirTasks) {
  auto session = start(with_doubles());
  ASSERT_TRUE(eventually([&] { return texts().size() >= 3; }, 10s));
  controller_.ws_send_text(sleep_command("endless", 3'600'000));
  ASSERT_TRUE(eventually([&] { return journal_->contains("cmd:sleep started"); }, 10s));
  controller_.ws_close(1000, "bye");
  auto result = finish(std::move(session));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(*result));
  // Background tasks are aborted, not awaited: their ends may come later.
  ASSERT_TRUE(eventually([&] { return journal_->entries().size() >= 10; }));
  auto entries = journal_->entries();
  const std::vector<std::string> in_order(entries.begin(), entries.begin() + 8);
  EXPECT_EQ(in_order, (std::vector<std::string>{"first start", "second start", "cmd:sleep started",
                                                "cmd:sleep stopped", "first on_shutdown (channel closed)",
                                                "first on_shutdown done", "second on_shutdown (channel closed)",
                                                "second on_shutdown done"}));
  std::sort(entries.begin() + 8, entries.end());
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 8, entries.end()),
            (std::vector<std::string>{"first background stopped", "second background stopped"}));
  EXPECT_TRUE(response_order().empty()) << "an aborted command sends no response";
}

TEST_F(ControllerSessionTest, AStalledControllerLosesEventsAndACommandResponseThatCannotBeQueuedReconnects) {
  const CapturedWarnings warnings;
  auto session = start(with_doubles());
  ASSERT_TRUE(eventually([&] { return texts().size() >= 3; }, 10s));
  // The controller's pending read takes this answer; after it nothing is
  // read, so the huge event holds the writer and the channel fills up.
  controller_.ws_stop_reading();
  controller_.ws_send_text(command("cmd:fast", "r1"));
  ASSERT_TRUE(eventually([&] { return response_order().size() == 1; }, 10s));
  controller_.ws_send_text(command("cmd:clog", "r2"));
  const auto sent = std::chrono::steady_clock::now();
  auto result = finish(std::move(session));
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(*result));
  EXPECT_GE(waited, 2s) << "the response waits 2 s for room";
  EXPECT_LT(waited, 20s) << "well before the writer's own write limit";
  EXPECT_EQ(warnings.count("outbound WS channel full — dropping event event=worker:small"), 50u);
  EXPECT_EQ(warnings.count("terminal worker event could not be queued — reconnecting event=worker:command_response"),
            1u);
  EXPECT_EQ(response_order(), std::vector<std::string>{"r1"});
}

TEST_F(ControllerSessionTest, AControllerThatAnswersPingsIsNeverDroppedForSilence) {
  const CapturedWarnings warnings;
  auto session = registered(200ms);
  // Several silence limits (600 ms) pass; the pongs keep the connection alive.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(session.is_finished());
  controller_.ws_close(1000, "bye");
  auto result = finish(std::move(session));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(warnings.count(kSilentText), 0u);
  std::size_t pings = 0;
  for (const auto& f : controller_.ws_frames()) pings += f.kind == Kind::Ping;
  EXPECT_GE(pings, 5u);
}

// When each session of a loop started and ended, on the loop's clock.
struct SessionTimes {
  std::mutex mutex;
  std::vector<rt::TimePoint> starts;
  std::vector<rt::TimePoint> ends;
};

asio::awaitable<SessionResult> timed_session(std::shared_ptr<const SessionSettings> session,
                                             std::shared_ptr<SessionTimes> times, rt::ClockPtr clock) {
  {
    std::lock_guard lock(times->mutex);
    times->starts.push_back(clock->now());
  }
  auto running = run_controller_session(std::move(session));
  SessionResult result = co_await std::move(running);
  {
    std::lock_guard lock(times->mutex);
    times->ends.push_back(clock->now());
  }
  co_return result;
}

// The loop with real sessions on a scaled clock (1 s takes 100 ms): one
// controller under two addresses, so that the Host header of each upgrade
// shows which configured entry was used.
TEST_F(ControllerSessionTest, TheLoopRotatesAddressesAndWaitsTheDelayOfEachOutcome) {
  const auto s = settings();
  std::filesystem::create_directories(dir_.file("identity"));
  testing::write_text(dir_.file("identity/key.pem"), s->identity.key_pem);
  testing::write_text(dir_.file("identity/cert.pem"), s->identity.cert_pem);
  testing::write_text(dir_.file("identity/ca.pem"), s->identity.ca_pem);
  testing::write_text(dir_.file("identity/identity.json"),
                      R"({"worker_id":"w1","org_id":"o","role":"worker","not_after":"2099-01-01T00:00:00Z",)"
                      R"("spki_pin":"p","controller_url":""})");
  const std::string port = std::to_string(controller_.port());
  auto config = std::make_shared<config::WorkerConfig>();
  config->controller_urls = {"127.0.0.1:" + port, "localhost:" + port};

  auto clock = std::make_shared<rt::ScaledClock>(0.1);
  // Ends before the clock does: no task of the sessions outlives it.
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  auto times = std::make_shared<SessionTimes>();
  ConnectionLoopOptions options;
  options.identity_dir = dir_.file("identity");
  options.start_renewal = false;
  options.jitter = [] { return std::chrono::milliseconds(0); };
  options.run_session = [times, clock](std::shared_ptr<const SessionSettings> session) {
    return timed_session(std::move(session), times, clock);
  };
  auto loop = rt::spawn(runtime.executor(),
                        run_controller_connection_loop(config, new_standalone_session_services(clock, gpu_),
                                                       std::move(options)),
                        "loop");

  // Each session, once registered, ends its own way.
  const std::vector<std::function<void()>> endings = {
      [&] { controller_.ws_close(1000, "bye"); },                                                        // 1 s
      [&] { controller_.ws_send_text(register_rejected(R"({"reason":"full"})")); },                        // 30 s
      [&] { controller_.ws_close(4401, ""); },                                                           // 30 s
      [&] { controller_.ws_send_text(register_rejected(R"({"leader_addr":"127.0.0.1:)" + port + "\"}")); },  // 250 ms
  };
  for (std::size_t i = 0; i < endings.size(); ++i) {
    ASSERT_TRUE(controller_.wait_for_ws_frames(3, 20s, i)) << i;
    endings[i]();
  }
  ASSERT_TRUE(controller_.wait_for_ws_frames(3, 20s, endings.size()));
  loop.abort();
  (void)runtime.block_on(std::move(loop).join());
  EXPECT_EQ(live_controller_websockets(), 0u) << "the loop ends once its session has closed its connection";

  std::vector<std::string> hosts;
  for (const auto& r : controller_.requests()) {
    if (r.target == "/ws/worker") hosts.push_back(r.headers.at("host"));
  }
  const std::string a = "127.0.0.1:" + port;
  const std::string b = "localhost:" + port;
  EXPECT_EQ(hosts, (std::vector<std::string>{a, b, a, b, a}));
  // Between a session's end and the next start the loop waits the delay of
  // its outcome and nothing more (a machine's load slows the sessions, not
  // this pause: 5 s here is 500 ms).
  std::lock_guard lock(times->mutex);
  ASSERT_EQ(times->starts.size(), 5u);
  ASSERT_GE(times->ends.size(), 4u);
  const std::vector<rt::Duration> delays = {1s, 30s, 30s, 250ms};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i);
    const rt::Duration pause = times->starts[i + 1] - times->ends[i];
    EXPECT_GE(pause, delays[i]);
    EXPECT_LT(pause, delays[i] + 5s);
  }
}

}  // namespace
}  // namespace mrvn::connection
