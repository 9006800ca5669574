// The daemon as a service manager and a probe see it: start-up records,
// the health endpoint, the node lock and orderly shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "integration/worker_fixture.hpp"

namespace mrvn::testing {
namespace {

// Tests that read the daemon's start-up, shutdown and refusal output; most write an identity first
// so the daemon starts as an enrolled worker.
class DaemonTest : public WorkerTest {
 protected:
  // Starts the daemon and waits until its health endpoint listens.
  std::unique_ptr<Child> start_daemon() {
    auto child = std::make_unique<Child>(spec({"run"}));
    EXPECT_TRUE(child->wait_for_stderr("health endpoint listening")) << child->err_so_far();
    return child;
  }

  // The JSON log records of `err` whose message is `message`.
  static std::vector<nlohmann::json> records(const std::string& err, const std::string& message) {
    std::vector<nlohmann::json> out;
    std::size_t pos = 0;
    while (pos < err.size()) {
      auto end = err.find('\n', pos);
      if (end == std::string::npos) end = err.size();
      auto j = nlohmann::json::parse(err.substr(pos, end - pos), nullptr, false);
      if (!j.is_discarded() && j.is_object() && j["fields"]["message"] == message) out.push_back(j);
      pos = end + 1;
    }
    return out;
  }
};

TEST_F(DaemonTest, StartsServesHealthAndShutsDownOnSigterm) {
  write_identity();
  // Spaces and capitals around the format name mean the daemon must trim the value and ignore
  // case; otherwise it logs plain text and records() finds nothing.
  env_["MRVN_LOG_FORMAT"] = " JSON ";
  auto daemon = start_daemon();

  const auto answer = http_get_raw(health_port_);
  ASSERT_TRUE(answer);
  // Content-Length 36 is the exact byte count of the body {"status":"healthy","mode":"worker"}.
  EXPECT_EQ(*answer,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
            R"({"status":"healthy","mode":"worker"})");
  // A client that sends nothing still gets the answer once it half-closes.
  EXPECT_NE(http_get_raw(health_port_, "")->find(R"({"status":"healthy","mode":"worker"})"), std::string::npos);

  // An orderly stop on SIGTERM has to end with exit code 0 and exactly one shutting down record.
  daemon->signal(SIGTERM);
  auto result = daemon->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);

  // Exactly one start record, which carries every listed build field, with the logger target
  // gpu_morvane_worker.
  const auto starting = records(result->err, "worker starting");
  ASSERT_EQ(starting.size(), 1u) << result->err;
  for (const char* field : {"version", "build_profile", "built_at", "commit", "dirty", "artifact_sha256",
                            "protocol_revision"}) {
    EXPECT_TRUE(starting[0]["fields"].contains(field)) << field;
  }
  EXPECT_EQ(starting[0]["target"], "gpu_morvane_worker");
  const auto probe = records(result->err, "gpu probe");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0]["fields"]["gpu_count"], 0);
  // rfind(prefix, 0) == 0 is a starts-with test; on this test host NVML fails to initialise, so
  // the probe reports zero GPUs together with that error.
  EXPECT_EQ(probe[0]["fields"]["gpu_error"].get<std::string>().rfind("NVML init failed: ", 0), 0u);
  EXPECT_FALSE(probe[0]["fields"]["node_id"].get<std::string>().empty());
  EXPECT_EQ(records(result->err, "shutting down").size(), 1u);

  // The local models folder was recorded beside the manifest.
  const auto state = nlohmann::json::parse(read_text(dir_.file("etc/worker-state.json")));
  // The state file beside the manifest records the fixture's hf-cache directory as the local
  // models path.
  EXPECT_EQ(state["localModelsPath"], dir_.file("hf-cache"));
}

TEST_F(DaemonTest, SigintAlsoShutsDown) {
  write_identity();
  auto daemon = start_daemon();
  daemon->signal(SIGINT);
  auto result = daemon->wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_NE(result->err.find("shutting down"), std::string::npos);
  // Stderr is a pipe here, so no ANSI escape byte may appear.
  EXPECT_EQ(result->err.find('\x1b'), std::string::npos);  // no colour into a pipe
}

TEST_F(DaemonTest, SecondDaemonExits75WithTheLockLine) {
  write_identity();
  auto first = start_daemon();
  // The first daemon still holds the node lock, so the second one exits 75 and prints only the
  // lock line.
  const auto second = run({"run"});
  EXPECT_EQ(second.exit_code, 75);
  EXPECT_EQ(second.err,
            "[worker] another gpu-morvane-worker process is already running (node lock: "
            "/run/lock/gpu-morvane-worker.lock)\n");
  // The lock file names the holder: the first daemon's pid plus a newline.
  EXPECT_EQ(read_text("/run/lock/gpu-morvane-worker.lock"), std::to_string(first->pid()) + "\n");
}

// No identity is written, so the node is unenrolled; health stays healthy but reports
// awaiting_enrollment.
TEST_F(DaemonTest, UnenrolledNodeAwaitsEnrollment) {
  auto daemon = start_daemon();
  const auto answer = http_get_raw(health_port_);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"({"status":"healthy","mode":"awaiting_enrollment"})"), std::string::npos) << *answer;
}

TEST_F(DaemonTest, StartRefusals) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string err_suffix;  // the end of the refusal line
  };
  // Each case starts from a fresh spec and overlays only its own variables, so no case leaks into
  // the next; nullopt entries are assigned like any other value.
  const Case cases[] = {
      {"controller URL with a path",
       {{"MRVN_CONTROLLER_URLS", "wss://127.0.0.1:9, wss://127.0.0.1:10/api"}},
       "[worker] config: controller URL wss://127.0.0.1:10/api carries a path (/api) — expected authority only "
       "(scheme://host:port; the worker adds /ws/worker itself)\n"},
      {"no identity, no controller and discovery off",
       {{"MRVN_CONTROLLER_URLS", std::nullopt}, {"DISCOVERY_ENABLED", "false"}},
       "[worker] config: worker is not enrolled and LAN discovery is disabled\n"},
      {"self-enroll file without a controller",
       {{"MRVN_CONTROLLER_URLS", std::nullopt}, {"MRVN_SELF_ENROLL_FILE", "/nonexistent"}},
       "[worker] config: MRVN_SELF_ENROLL_FILE requires a controller URL in MRVN_CONTROLLER_URLS\n"},
      {"handover environment without a lock holder",
       {{"MRVN_HANDOVER_GENERATION", "g1"},
        {"MRVN_HANDOVER_TOKEN", "t"},
        {"MRVN_HANDOVER_GATEWAY_PORT", "8300"},
        {"MRVN_HANDOVER_OLD_PID", "1"}},
       "handover replacement started without a live lock holder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = spec({"run"});
    for (const auto& [k, v] : c.env) s.env[k] = v;
    const auto r = run_process(s);
    // Every refusal exits with 1, as opposed to the 75 used for the lock.
    EXPECT_EQ(r.exit_code, 1);
    // The refusal ends a line of its own; the health endpoint, started just
    // before, may still log after it.
    EXPECT_NE(r.err.find(c.err_suffix), std::string::npos) << r.err;
    // This check is keyed on the case name text, so renaming that case silently drops it.
    if (std::string(c.name) == "controller URL with a path") {
      EXPECT_EQ(r.err.find("gpu probe"), std::string::npos);  // refused before the probe
    }
  }
}

// A manifest that fails its validation (among it, writable places holding
// others) is refused at start with the reason, before anything is recorded
// beside it.
TEST_F(DaemonTest, ManifestThatFailsValidationRefusesTheStart) {
  // The data path appears inside both expected reasons, so they are built from it.
  const std::string data = dir_.file("data");
  const struct {
    const char* name;
    nlohmann::json manifest;
    std::string reason;
  } cases[] = {
      {"nested places",
       {{"image", ""}, {"dataRoot", data}, {"cacheDisks", {{{"hostPath", data + "/cache"}}}}},
       "manifest places nest: manifest.cacheDisks[0] (" + data +
           "/cache, a writable cache disk) lies inside manifest.dataRoot (" + data +
           ", the data root, holding every app's apps/<name>), which the app container and every app may write; give "
           "each its own directory"},
      {"no sessions", {{"image", ""}, {"dataRoot", data}, {"peerServe", {{"maxSessions", 0}}}},
       "manifest.peerServe.maxSessions must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same manifest file before its own run.
    write_text(dir_.file("etc/manifest.json"), c.manifest.dump());
    const auto r = run_process(spec({"run"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[worker] config: manifest at " + dir_.file("etc/manifest.json") + " refused: " + c.reason +
                         "\n"),
              std::string::npos)
        << r.err;
    // Checked in every case, so a case that wrote the state file would also fail the cases after
    // it.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("etc/worker-state.json")));
  }
}

// Makes the identity files world-readable, then runs the daemon under setpriv as uid and gid 65534
// with no groups; it must warn that it is not root and still open its health endpoint.
TEST_F(DaemonTest, WarnsWhenNotRoot) {
  write_identity();
  ::chmod(dir_.file("identity/identity.json").c_str(), 0644);
  for (const char* f : {"key.pem", "cert.pem", "ca.pem"}) ::chmod(dir_.file(std::string("identity/") + f).c_str(), 0644);
  auto s = spec({"run"});
  s.argv.insert(s.argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  Child daemon(s);
  EXPECT_TRUE(daemon.wait_for_stderr("not running as root (euid != 0)")) << daemon.err_so_far();
  EXPECT_TRUE(daemon.wait_for_stderr("health endpoint listening")) << daemon.err_so_far();
  const auto result = stop(daemon);
  ASSERT_TRUE(result);
}

// Opens 200 idle connections to the health port and then counts the daemon's open descriptors in
// /proc/<pid>/fd to show it does not keep one per idle client.
TEST_F(DaemonTest, IdleHealthClientsCannotExhaustTheEndpoint) {
  write_identity();
  auto daemon = start_daemon();
  // Far more idle connections than the endpoint serves at once.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(health_port_);
    // Only sockets that connected are kept, to be closed at the end.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
  }
  // The daemon holds a bounded number of descriptors.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t fds = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/fd")) {
    ++fds;
  }
  // 150 lies below the 200 attempts, so a daemon holding a descriptor per idle client would go
  // over it.
  EXPECT_LT(fds, 150u);
  // Once the idle clients have timed out, a probe is answered again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // After the 2.5 s wait the idle clients are expected to have timed out, so a fresh probe must be
  // answered while the idle sockets are still open.
  const auto answer = http_get_raw(health_port_);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("mode":"worker")"), std::string::npos);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace mrvn::testing
