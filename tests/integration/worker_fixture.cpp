/*
 * Helpers for the integration tests that start real worker processes: GPU records for the NVML
 * scenario file, repeatable byte patterns, weights manifests, docker CLI calls, a raw loopback
 * HTTP client, and a poller over the frames a TestController received. WorkerTest::SetUp enters a
 * private lock namespace and state directory, makes the per-test directories and fills env_.
 * spec() copies env_ into every process it builds, so a subclass must change env_ after the base
 * SetUp and before spec, run or Child. health_answer and wait_for_health use the health port that
 * SetUp picks.
 */
#include "integration/worker_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "lib/state_dir.hpp"
#include "support/http_fixture/file_bytes.hpp"

namespace mrvn::testing {

// Values use the units their keys name: memory in bytes (total 85'899'345'920 is 80 × 2^30) and
// power in milliwatts. Only the uuid depends on index, so two GPUs from this function differ in
// that field alone.
nlohmann::json stand_in_gpu(int index) {
  return nlohmann::json{{"name", "NVIDIA H100"},
                        {"uuid", "GPU-" + std::to_string(index)},
                        {"memory", {{"total", 85'899'345'920ull}, {"used", 1ull << 30}, {"free", 84ull << 30}}},
                        {"utilization", {{"gpu", 50}, {"memory", 20}}},
                        {"temperature", 60},
                        {"power_usage_mw", 400'000},
                        {"enforced_limit_mw", 700'000},
                        {"clocks", {{"sm", 1700}}},
                        {"throttle_reasons", 4}};
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Each character is the low byte of a 32-bit state that three shift-xor steps advance. The seed
  // is mixed into a fixed start state, so the same seed always gives the same bytes, and a shorter
  // string is a prefix of a longer one with the same seed.
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

nlohmann::json weights_manifest(const std::vector<std::pair<std::string, std::string>>& files) {
  // The map sorts entries by path and keeps only the last bytes given for a repeated path, so the
  // list and the root text do not depend on the caller's order.
  std::map<std::string, std::pair<std::string, std::size_t>> sorted;
  for (const auto& [path, bytes] : files) sorted[path] = {digest_hex(bytes), bytes.size()};
  nlohmann::json list = nlohmann::json::array();
  std::string root_text;
  std::uint64_t total = 0;
  for (const auto& [path, entry] : sorted) {
    list.push_back({{"path", path}, {"sha256", entry.first}, {"size", entry.second}});
    // root_text gets one three-line block per file in path order; a 3-byte file "a" adds
    // "a\n<digest_hex of its bytes>\n3\n". Changing any path, content or size changes root_sha256.
    root_text += path + "\n" + entry.first + "\n" + std::to_string(entry.second) + "\n";
    total += entry.second;
  }
  return {{"version", 1}, {"files", list}, {"total_size", total}, {"root_sha256", digest_hex(root_text)}};
}

ProcessResult docker_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/docker");
  // The binary path becomes argv[0], and the call waits at most 120 s.
  return run_process({.argv = std::move(args)}, std::chrono::seconds(120));
}

void remove_all_containers() {
  // ps -aq prints every container id, running or stopped, one per line. A failed listing leaves
  // out empty and removes nothing, and each rm -f result is ignored.
  const auto listed = docker_cli({"ps", "-aq"});
  std::istringstream ids(listed.out);
  for (std::string id; ids >> id;) (void)docker_cli({"rm", "-f", id});
}

std::optional<std::string> http_get_raw(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // With the 5 s receive timeout, a read on a silent but still open connection fails, which ends
  // the loop below with whatever has arrived. The answer can therefore be partial, and nullopt
  // comes only from a failed connect.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);  // an empty request: half-close at once
  } else {
    (void)::write(fd, request.data(), request.size());
  }
  std::string out;
  char buf[2048];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 means the peer closed; a negative value means an error or the receive timeout. Either one
    // ends the answer.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<CommandResponse> wait_for_command_response(const TestController& controller, std::size_t connection,
                                                         const std::string& request_id,
                                                         std::chrono::milliseconds limit,
                                                         const std::function<void()>& meanwhile) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each round copies the connection's frames afresh and scans them from the start, so the
    // earliest matching response wins, and its index is its place in that list.
    const auto texts = controller.ws_texts(connection);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& j = texts[i];
      if (j.is_object() && j.value("type", std::string()) == "worker:command_response" && j.contains("payload") &&
          j["payload"].is_object() && j["payload"].value("requestId", std::string()) == request_id) {
        return CommandResponse{i, j["payload"]};
      }
    }
    // The deadline is checked only after a search, so a response that is already there is found
    // even with a zero limit. meanwhile runs between looks, never before the first one.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void WorkerTest::SetUp() {
  // A fatal failure here ends SetUp, and gtest then skips the test body.
  ASSERT_EQ(enter_private_lock_namespace(), "") << "a private mount namespace needs root";
  ASSERT_EQ(mount_private_worker_state_dir(), "");
  health_port_ = free_loopback_port();
  // Open to a worker run as another user, sticky as /tmp is: the worker
  // binds nothing beneath a directory that others may change.
  ::chmod(dir_.path().c_str(), 01777);
  // Each subdirectory gets the same world-writable sticky mode as the test directory.
  for (const char* sub : {"home", "identity", "runtime", "hf-cache", "etc"}) {
    std::filesystem::create_directories(dir_.file(sub));
    ::chmod(dir_.file(sub).c_str(), 01777);
  }
  // Paths point into this test's own directory. Entries mapped to nullopt name variables that the
  // fixture gives no value, and subclasses such as WireRecordTest overwrite entries after this
  // returns.
  env_ = {
      {"HOME", dir_.file("home")},
      {"MRVN_MANIFEST_PATH", dir_.file("etc/manifest.json")},
      {"MRVN_IDENTITY_DIR", dir_.file("identity")},
      {"MRVN_RUNTIME_DIR", dir_.file("runtime")},
      {"MRVN_CACHE_HOST_PATH", dir_.file("hf-cache")},
      {"MRVN_MACHINE_ID_FILE", dir_.file("etc/machine-id")},
      {"MRVN_CONTROLLER_URLS", "wss://127.0.0.1:9"},
      {"MRVN_WORKER_HEALTH_PORT", std::to_string(health_port_)},
      {"MRVN_LOG", "info"},
      {"MRVN_LOG_FORMAT", std::nullopt},
      {"NODE_ID", std::nullopt},
      {"HF_HOME", std::nullopt},
      {"MRVN_HANDOVER_GENERATION", std::nullopt},
      {"MRVN_HANDOVER_TOKEN", std::nullopt},
      {"MRVN_HANDOVER_GATEWAY_PORT", std::nullopt},
      {"MRVN_HANDOVER_OLD_PID", std::nullopt},
      {"LD_LIBRARY_PATH", std::nullopt},
  };
}

ProcessSpec WorkerTest::spec(std::vector<std::string> args) const {
  ProcessSpec s;
  // The worker binary comes first, then the arguments; env_ is copied at this call, so later
  // changes to env_ do not reach this spec.
  s.argv.push_back(worker_binary());
  for (auto& a : args) s.argv.push_back(std::move(a));
  s.env = env_;
  return s;
}

void WorkerTest::write_identity() const {
  write_text(dir_.file("identity/identity.json"),
             R"({"controller_url":"wss://127.0.0.1:9","worker_id":"w-1","org_id":"o","role":"worker",)"
             R"("not_after":"2099-01-01T00:00:00Z","spki_pin":"AAAA"})");
  // Each PEM file holds a single character; what gets written is the files' presence and the JSON
  // fields.
  for (const char* f : {"key.pem", "cert.pem", "ca.pem"}) write_text(dir_.file(std::string("identity/") + f), "x");
}

ProcessResult WorkerTest::run(std::vector<std::string> args, std::optional<std::string> stdin_data) const {
  auto s = spec(std::move(args));
  // run_process gets no timeout here, so its default applies.
  s.stdin_data = std::move(stdin_data);
  return run_process(s);
}

std::optional<ProcessResult> WorkerTest::stop(Child& daemon) const {
  daemon.signal(SIGTERM);
  auto result = daemon.wait();
  // EXPECT rather than ASSERT, so the result is still returned after a failed check; it is nullopt
  // when wait reports none.
  EXPECT_TRUE(result) << "the daemon did not end: " << daemon.err_so_far();
  if (result) {
    EXPECT_EQ(result->exit_code, 0) << result->err;
  }
  return result;
}

// value_or("") treats a refused connection and an empty reply the same way.
std::string WorkerTest::health_answer() const { return http_get_raw(health_port_).value_or(""); }

bool WorkerTest::wait_for_health(const std::string& needle) const {
  // 200 looks 50 ms apart make up the 10 s. Each look can also block for up to http_get_raw's 5 s
  // receive timeout, so an endpoint that stalls stretches the total.
  for (int i = 0; i < 200; ++i) {
    if (health_answer().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

DiscoveryPeer::Options directed_peer_options(const TestController& controller) {
  DiscoveryPeer::Options o;
  // The peer uses the controller's own port and pin.
  o.mtls_port = controller.port();
  o.spki_pin = controller.pin();
  o.directed_names = {"127.0.0.1"};
  return o;
}

}  // namespace mrvn::testing
