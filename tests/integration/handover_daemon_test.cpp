// Two real worker generations hand the node over. A daemon with its data
// gateway on takes a signed release through "cmd:host_update", starts the
// new executable as its replacement and both stay connected to the test
// controller; the controller lets the replacement drain the old generation,
// which hands the main process over through a stand-in of systemd's notify
// socket and exits, or aborts the handover and finalises the abort at the
// old generation. The test process is the subreaper of the replacement
// that outlives its parent.
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/selfupdate_fixture.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/notify_socket.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kActiveStatus = "\nSTATUS=Worker handover generation active";

// systemd's notify socket: every datagram is kept, and a passed barrier
// descriptor is closed at once, which acknowledges it.
class NotifyCollector {
 public:
  explicit NotifyCollector(const std::string& path) : socket_(path), reader_([this] { run(); }) {}
  ~NotifyCollector() {
    stop_ = true;
    reader_.join();
  }

  struct Datagram {
    std::string text;
    int descriptors = 0;
  };
  std::vector<Datagram> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      Notification n = socket_.receive(100ms);
      if (n.fd >= 0) ::close(n.fd);
      if (n.text.empty()) continue;
      std::lock_guard lock(mutex_);
      received_.push_back({n.text, n.fd_count});
    }
  }

  NotifySocket socket_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Datagram> received_;
  std::thread reader_;
};

// A process this test does not start itself but must not leave behind.
class Outliving {
 public:
  ~Outliving() {
    if (pid_ <= 0 || ::kill(pid_, 0) != 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void watch(pid_t pid) { pid_ = pid; }

 private:
  pid_t pid_ = -1;
};

// A loopback port whose connections are taken into the backlog and never
// answered.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers the signal test.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class HandoverDaemonTest : public SelfupdateDaemonFixture {
 protected:
  void SetUp() override {
    SelfupdateDaemonFixture::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    data_port_ = free_loopback_port();
    do {
      handover_port_ = free_loopback_port();
    } while (handover_port_ == data_port_);
    env_["MRVN_DATA_GATEWAY"] = std::nullopt;
    env_["MRVN_DATA_PORT"] = std::to_string(data_port_);
    env_["MRVN_HANDOVER_DATA_PORT"] = std::to_string(handover_port_);
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    env_["NOTIFY_SOCKET"] = dir_.file("notify.sock");
    env_["INVOCATION_ID"] = std::nullopt;
    notify_ = std::make_unique<NotifyCollector>(dir_.file("notify.sock"));
  }

  std::string record_path() const { return dir_.file("runtime/worker-handover.json"); }
  std::string claim_path() const { return dir_.file("runtime/worker-handover.claim"); }
  Json record() const { return Json::parse(read_text(record_path())); }

  bool wait_for_record_state(const std::string& state, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::exists(record_path(), ec)) {
        const Json r = Json::parse(read_text(record_path()), nullptr, false);
        if (r.is_object() && r.value("state", std::string()) == state) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The first worker:register on connection `index`.
  std::optional<Json> wait_for_registration(std::size_t index) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto found = events_of(controller_.ws_texts(index), "worker:register");
      if (!found.empty()) return found.front();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Installs the worker, starts it, lets its gateway listen and updates it
  // with a signed release: on return the replacement is registered on
  // connection 1 and acknowledged. The handover's generation.
  std::string start_handover() {
    installed_ = stamped_worker("bin/gpu-morvane-worker", "");
    build_id_ = later_build(build_id_of(installed_));
    const std::string release = stamped_worker("release", "release trailer", build_id_);
    keys_.sign(release, "gpu-morvane-worker@" + build_id_);
    installed_bytes_ = read_text(installed_);
    release_bytes_ = read_text(release);
    const std::string signature = read_text(release + ".minisig");
    server_ = std::make_unique<HttpFixture>([this, signature](const FixtureRequest& request) {
      if (request.target == "/gpu-morvane-worker") return FixtureReply{.body = release_bytes_};
      if (request.target == "/gpu-morvane-worker.minisig") return FixtureReply{.body = signature};
      return FixtureReply::status_only(404);
    });
    enroll(installed_);
    if (HasFatalFailure()) return {};

    old_ = std::make_unique<Child>(spec_of(installed_, {"run"}));
    const auto registered = wait_for_registration(0);
    EXPECT_TRUE(registered) << old_->err_so_far();
    if (!registered) return {};
    // The controller certifies the data gateway's key.
    const auto certificate = sign_csr(controller_.ca(), registered->value("dataGatewayCsr", std::string()));
    EXPECT_TRUE(certificate) << registered->dump();
    if (!certificate) return {};
    controller_.ws_send_text_to(0, Json{{"type", "controller:register_ack"},
                                        {"payload", {{"dataGatewayCert", *certificate}, {"dataToken", "data-token"}}},
                                        {"timestamp", 1}}
                                       .dump());
    EXPECT_TRUE(wait_for_stderr_of(*old_, "data gateway listening")) << old_->err_so_far();

    send_command(0, "cmd:host_update", "update-1", {{"url", server_->url("/gpu-morvane-worker")}});
    const auto updated = wait_for_response(0, "update-1", 60s);
    EXPECT_TRUE(updated) << old_->err_so_far();
    if (!updated) return {};
    EXPECT_EQ((*updated)["success"], true) << updated->dump();
    const Json& data = (*updated)["data"];
    EXPECT_EQ(data.value("handover", false), true) << updated->dump();
    EXPECT_EQ(data.value("version", std::string()), build_id_);
    EXPECT_EQ(data.value("gatewayPort", 0), handover_port_);
    const std::string generation = data.value("generation", std::string());
    EXPECT_EQ(generation.size(), 32u);

    EXPECT_TRUE(controller_.wait_for_ws_connections(2, 30s)) << old_->err_so_far();
    const auto replacement = wait_for_registration(1);
    EXPECT_TRUE(replacement) << old_->err_so_far();
    if (!replacement) return {};
    EXPECT_EQ(replacement->value("handoverGeneration", std::string()), generation) << replacement->dump();
    EXPECT_EQ(replacement->value("handoverPreviousGatewayPort", 0), data_port_) << replacement->dump();
    const Json claimed = record();
    EXPECT_TRUE(claimed["replacementPid"].is_number()) << claimed.dump();
    replacement_pid_ = claimed.value("replacementPid", 0);
    replacement_.watch(replacement_pid_);
    controller_.ws_send_text_to(1, R"({"type":"controller:register_ack","payload":{},"timestamp":2})");
    return generation;
  }

  static bool wait_for_stderr_of(Child& child, const std::string& needle) {
    return child.wait_for_stderr(needle, 30s);
  }

  // Every request was answered exactly once, over both connections.
  void expect_answered_once(const std::vector<std::string>& request_ids) const {
    for (const auto& id : request_ids) {
      std::size_t answers = 0;
      for (std::size_t i = 0; i < controller_.ws_connection_count(); ++i) {
        answers += command_responses(controller_.ws_texts(i), id).size();
      }
      EXPECT_EQ(answers, 1u) << id;
    }
  }

  std::uint16_t data_port_ = 0;
  std::uint16_t handover_port_ = 0;
  std::unique_ptr<NotifyCollector> notify_;
  std::unique_ptr<HttpFixture> server_;
  std::string installed_;
  std::string installed_bytes_;
  std::string release_bytes_;
  std::string build_id_;
  // Declared before the old generation, so it is stopped after it.
  Outliving replacement_;
  pid_t replacement_pid_ = -1;
  std::unique_ptr<Child> old_;
};

TEST_F(HandoverDaemonTest, TheOldGenerationDrainsHandsOverAndExits) {
  const std::string generation = start_handover();
  ASSERT_FALSE(generation.empty());
  // Both generations serve side by side before the drain.
  send_command(0, "cmd:handover_status", "old-before", Json::object());
  send_command(1, "cmd:handover_status", "new-before", Json::object());
  const auto old_status = wait_for_response(0, "old-before");
  ASSERT_TRUE(old_status) << old_->err_so_far();
  EXPECT_EQ((*old_status)["data"]["ownsKernelLock"], true) << old_status->dump();
  const auto new_status = wait_for_response(1, "new-before");
  ASSERT_TRUE(new_status) << old_->err_so_far();
  EXPECT_EQ((*new_status)["data"]["ownsKernelLock"], false) << new_status->dump();
  EXPECT_EQ((*new_status)["data"]["handover"]["generation"], generation) << new_status->dump();
  // A command the old generation is still carrying out when the drain is
  // authorised: a probe of a listener that never answers, for 3 s.
  const SilentListener silent;
  send_command(0, "cmd:probe_model_transfer", "old-slow",
               {{"host", "127.0.0.1"}, {"port", silent.port()}, {"timeoutMs", 3000}});
  std::this_thread::sleep_for(100ms);
  send_command(1, "cmd:handover_drain", "drain", {{"generation", generation}});

  const auto drained = wait_for_response(1, "drain");
  ASSERT_TRUE(drained) << old_->err_so_far();
  EXPECT_EQ(drained->dump(),
            Json({{"requestId", "drain"}, {"success", true}, {"data", {{"ok", true}, {"generation", generation}}}})
                .dump());
  // A command to the old generation after the drain is authorised is
  // answered once too, carried out or refused.
  send_command(0, "cmd:handover_status", "old-late", Json::object());
  const auto ended = old_->wait(30s);
  ASSERT_TRUE(ended) << old_->err_so_far();
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  // The slow command was answered by the old generation before it exited.
  const auto slow = command_responses(controller_.ws_texts(0), "old-slow");
  ASSERT_EQ(slow.size(), 1u) << ended->err;
  EXPECT_EQ(slow[0]["success"], true) << slow[0].dump();
  EXPECT_EQ(slow[0]["data"]["code"], "timeout") << slow[0].dump();
  EXPECT_EQ(command_responses(controller_.ws_texts(0), "old-late").size(), 1u) << ended->err;
  EXPECT_EQ(ended->err.find("commands are still unanswered"), std::string::npos) << ended->err;

  const auto completed = wait_for_event(1, "worker:handover_complete");
  ASSERT_TRUE(completed) << old_->err_so_far();
  EXPECT_EQ(completed->dump(), Json({{"nodeId", "w-test"}, {"generation", generation}, {"systemdBarrierFailures", 0}})
                                   .dump());
  const Json done = record();
  EXPECT_EQ(done["state"], "complete");
  EXPECT_EQ(done["token"], "");
  EXPECT_EQ(done["expiresAtMs"], 0);
  EXPECT_EQ(done["replacementPid"], replacement_pid_);
  EXPECT_EQ(done["oldGatewayPort"], data_port_);
  EXPECT_EQ(done["gatewayPort"], handover_port_);
  EXPECT_FALSE(fs::exists(claim_path()));
  EXPECT_EQ(read_text(installed_), release_bytes_);

  // Both generations named the replacement as the main process, each
  // followed by one acknowledged barrier.
  const std::string main_pid = "MAINPID=" + std::to_string(replacement_pid_) + kActiveStatus;
  std::vector<std::string> handoff;
  for (const auto& d : notify_->received()) {
    if (d.text.starts_with("MAINPID=") || d.text == "BARRIER=1") {
      handoff.push_back(d.text + "/" + std::to_string(d.descriptors));
    }
  }
  EXPECT_EQ(handoff, (std::vector<std::string>{main_pid + "/0", "BARRIER=1/1", main_pid + "/0", "BARRIER=1/1"}));

  send_command(1, "cmd:handover_status", "new-after", Json::object());
  const auto status = wait_for_response(1, "new-after");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["data"]["handover"]["state"], "complete") << status->dump();
  EXPECT_EQ((*status)["data"]["ownsKernelLock"], true) << status->dump();
  // No second completion report.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events_of(controller_.ws_texts(1), "worker:handover_complete").size(), 1u);
  expect_answered_once({"update-1", "old-before", "new-before", "old-slow", "drain", "old-late", "new-after"});

  // The replacement is now the node's worker and stops in order.
  ASSERT_EQ(::kill(replacement_pid_, SIGTERM), 0);
  int status_code = 0;
  ASSERT_EQ(::waitpid(replacement_pid_, &status_code, 0), replacement_pid_);
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << status_code;
}

TEST_F(HandoverDaemonTest, AnAbortPutsTheOldGenerationBackAndEndsTheReplacement) {
  const std::string generation = start_handover();
  ASSERT_FALSE(generation.empty());
  ASSERT_TRUE(wait_for_record_state("replacement_ready")) << old_->err_so_far();

  send_command(1, "cmd:handover_abort", "abort", {{"generation", generation}});
  const auto aborted = wait_for_response(1, "abort");
  ASSERT_TRUE(aborted) << old_->err_so_far();
  EXPECT_EQ((*aborted)["data"], Json({{"ok", true}, {"generation", generation}, {"oldResuming", true}}))
      << aborted->dump();
  controller_.ws_close(1000, "handover aborted");

  // The old generation resumes with its own executable; the replacement
  // waits for the finalisation.
  ASSERT_TRUE(wait_for_record_state("old_resumed")) << old_->err_so_far();
  EXPECT_EQ(read_text(installed_), installed_bytes_);
  const Json marker = Json::parse(read_text(std::string(kUpdateStateDir) + "/workerd-update.json"));
  EXPECT_EQ(marker["state"], "rolled_back");
  EXPECT_EQ(marker["rollback_reason"], "worker handover was aborted by the operator");
  EXPECT_TRUE(running(replacement_pid_));

  send_command(0, "cmd:handover_abort_finalize", "finalize", {{"generation", generation}});
  const auto finalized = wait_for_response(0, "finalize");
  ASSERT_TRUE(finalized) << old_->err_so_far();
  EXPECT_EQ((*finalized)["data"], Json({{"ok", true}, {"generation", generation}})) << finalized->dump();

  const auto completed = wait_for_event(0, "worker:handover_complete", 30s);
  ASSERT_TRUE(completed) << old_->err_so_far();
  EXPECT_EQ(completed->dump(), Json({{"nodeId", "w-test"},
                                     {"generation", generation},
                                     {"aborted", true},
                                     {"systemdBarrierFailures", 0}})
                                   .dump());
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(claim_path()));
  EXPECT_FALSE(running(replacement_pid_));
  const std::string log = old_->err_so_far();
  EXPECT_NE(log.find("handover abort finalized; replacement exits"), std::string::npos) << log;
  EXPECT_NE(log.find("\"exit status: 0\""), std::string::npos) << log;

  send_command(0, "cmd:handover_status", "old-after", Json::object());
  const auto status = wait_for_response(0, "old-after");
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["data"]["handover"].is_null()) << status->dump();
  EXPECT_EQ((*status)["data"]["ownsKernelLock"], true) << status->dump();
  for (const auto& d : notify_->received()) EXPECT_FALSE(d.text.starts_with("MAINPID=")) << d.text;
  expect_answered_once({"update-1", "abort", "finalize", "old-after"});
  stop(*old_);
}

}  // namespace
}  // namespace mrvn::testing
