// A node's worker replaced under a steady stream of controller commands:
// by a handover (a signed release through "cmd:host_update", the drain
// authorised at the replacement once it is ready) against a plain stop and
// start of the worker (SIGTERM, then the same executable started again, as
// a supervisor restarting it would).
//
// Both run real daemons (copies of this build's worker stamped with a
// fresh release key) against the test controller in a private mount
// namespace (root). The controller sends "cmd:handover_status" every
// 10 ms to the connection it currently routes to: the old one until it
// authorises the drain (handover) or sees the old process gone (stop and
// start), then the new one once it has acknowledged its registration.
//
// Counters: `sent`, `lost` (never answered), `duplicated` (answered more
// than once); `gap_ms`: from the old connection's last frame to the first
// command answer on the new one (with a command every 10 ms, about 10 ms
// when nothing waits); `overlap_ms`: how long the old process still ran
// after that first answer (0: the connections did not overlap);
// `max_silence_ms`: the longest stretch without any command answer from
// the update (or the stop) to the end.
//
// In flight across the switch: 50 engine streams relayed by the data
// gateway to a streaming engine stand-in (a container of the private
// dockerd, its route recovered by the worker from the running container),
// and peer downloads of model files from the model transfer listener
// under a transfer grant, rate-limited so that they outlast the switch.
// A cut download is resumed with a range request, as a peer's fetch
// resumes its parts. `streams_intact`/`streams_cut`/`streams_duplicated`;
// `downloads_intact` (first try), `downloads_resumed` (whole after a
// resume), `downloads_lost` (never whole).
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "handover/minisign_tool.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"
#include "support/test_controller/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace testing = mrvn::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kCommandPeriod = 10ms;
constexpr auto kSettle = 1s;
constexpr const char* kDataToken = "data-token";
constexpr const char* kTransferKey = "model-transfer-key";
constexpr const char* kNodeId = "w-bench";
constexpr const char* kStreamImage = "mrvn-bench/stream:1";
// 50 streams of 100 lines, one every 100 ms.
constexpr int kStreams = 50;
constexpr int kStreamLines = 100;
// Peer downloads: files of 48 MiB at 3 MB/s each (about 16 s).
constexpr int kDownloads = 4;
constexpr std::size_t kDownloadBytes = 48u << 20;
constexpr const char* kDownloadRate = "3000000";
constexpr int kResumes = 5;
constexpr const char* kRepo = "bench/model";
constexpr const char* kRepoDir = "models--bench--model";
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

std::string run_checked(const std::vector<std::string>& argv) {
  testing::ProcessSpec spec;
  spec.argv = argv;
  const auto result = testing::run_process(spec);
  if (result.exit_code != 0) throw std::runtime_error(argv.front() + ": " + result.err);
  return result.out;
}

// The private dockerd: MRVN_TEST_DOCKER_HOST when set, else one started
// here with the test services' script and stopped at exit. Empty with the
// reason in `error` when there is none.
std::string g_started_docker_dir;

void stop_started_dockerd() {
  if (g_started_docker_dir.empty()) return;
  testing::ProcessSpec stop;
  stop.argv = {std::string(mrvn::build_paths::services_dir) + "/dockerd-stop.sh", g_started_docker_dir};
  (void)testing::run_process(stop, 60s);
}

const std::string& docker_host(std::string& error) {
  static std::string failure;
  static const std::string host = [] {
    if (const char* set = std::getenv("MRVN_TEST_DOCKER_HOST"); set && *set) return std::string(set);
    const std::string dir = "/tmp/mrvn-dk-hbench-" + std::to_string(::getpid());
    testing::ProcessSpec start;
    start.argv = {std::string(mrvn::build_paths::services_dir) + "/dockerd-start.sh", dir};
    const auto started = testing::run_process(start, 180s);
    if (started.exit_code != 0) {
      failure = "dockerd-start.sh: " + started.err;
      return std::string();
    }
    g_started_docker_dir = dir;
    std::atexit(stop_started_dockerd);
    return "unix://" + dir + "/docker.sock";
  }();
  error = failure;
  return host;
}

testing::ProcessResult docker(const std::string& host, std::vector<std::string> args) {
  testing::ProcessSpec spec;
  spec.argv = {"/usr/bin/docker"};
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.env = {{"DOCKER_HOST", host}};
  return testing::run_process(spec, 120s);
}

// The streaming engine stand-in: busybox httpd whose CGI /cgi-bin/stream?N
// writes "line 1" .. "line N", one every 100 ms, then "end".
constexpr const char* kStreamScript = R"(#!/bin/sh
n=${QUERY_STRING:-10}
printf 'Content-Type: text/plain\r\n\r\n'
i=1
while [ "$i" -le "$n" ]; do echo "line $i"; i=$((i + 1)); usleep 100000; done
echo end
)";

std::string ensure_stream_image(const std::string& host) {
  if (docker(host, {"image", "inspect", kStreamImage}).exit_code == 0) return {};
  testing::TempDir dir;
  const fs::path rootfs = dir.path() / "rootfs";
  for (const char* sub : {"bin", "www/cgi-bin", "etc", "tmp"}) fs::create_directories(rootfs / sub);
  fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
  for (const char* applet : {"sh", "httpd", "usleep", "printf", "echo"}) fs::create_symlink("busybox", rootfs / "bin" / applet);
  const fs::path script = rootfs / "www" / "cgi-bin" / "stream";
  testing::write_text(script.string(), kStreamScript);
  fs::permissions(script, fs::perms(0755));
  testing::write_text((rootfs / "etc" / "passwd").string(), "root:x:0:0:root:/:/bin/sh\n");
  const std::string tar = (dir.path() / "rootfs.tar").string();
  run_checked({"/bin/tar", "-C", rootfs.string(), "-cf", tar, "."});
  const auto imported = docker(host, {"import", "--change", "ENV PATH=/bin", tar, kStreamImage});
  return imported.exit_code == 0 ? std::string() : "docker import: " + imported.err;
}

// One engine container under a managed name, publishing its port on
// loopback as a launch does; removed on destruction.
class StreamEngine {
 public:
  StreamEngine(std::string host, std::uint16_t port)
      : host_(std::move(host)), port_(port), name_("recipe-hbench-" + std::to_string(port)) {}
  ~StreamEngine() { (void)docker(host_, {"rm", "-f", name_}); }
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  // Starts it and waits until it streams; the reason on failure.
  std::string start() {
    const std::string p = std::to_string(port_);
    const auto run = docker(host_, {"run", "-d", "--name", name_, "-p", "127.0.0.1:" + p + ":" + p, kStreamImage,
                                    "httpd", "-f", "-p", p, "-h", "/www"});
    if (run.exit_code != 0) return "docker run: " + run.err;
    const auto ip = docker(host_, {"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", name_});
    std::string address = ip.out;
    while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    for (int i = 0; i < 100; ++i) {
      const auto probe = testing::run_process(
          {.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://" + address + ":" + p + "/cgi-bin/stream?0"}});
      if (probe.out == "200") return {};
      std::this_thread::sleep_for(100ms);
    }
    return "the engine at " + address + ":" + p + " does not answer";
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string host_;
  std::uint16_t port_;
  std::string name_;
};

// Output files, each written by a curl run on a thread of its own. A
// derived set joins in its own destructor: its threads write its members.
class CurlClients {
 public:
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Whether every client has received its first bytes.
  bool all_flowing() const {
    for (const auto& out : outs_) {
      std::error_code ec;
      if (fs::file_size(out, ec) == 0 || ec) return false;
    }
    return true;
  }

 protected:
  std::vector<std::string> outs_;
  std::vector<std::thread> threads_;
};

// Streams opened at once through the gateway, each read to its end by a
// curl of its own.
class StreamSet : public CurlClients {
 public:
  StreamSet(const std::string& gateway_url, const fs::path& dir) : codes_(kStreams) {
    for (int i = 0; i < kStreams; ++i) outs_.push_back((dir / ("stream-" + std::to_string(i))).string());
    for (int i = 0; i < kStreams; ++i) {
      const std::string out = outs_[static_cast<std::size_t>(i)];
      threads_.emplace_back([this, i, out, gateway_url] {
        const auto r = testing::run_process(
            {.argv = {"/usr/bin/curl", "-sS", "-N", "--max-time", "60", "--insecure", "-H",
                      std::string("Authorization: Bearer ") + kDataToken, "-o", out, "-w", "%{http_code}",
                      gateway_url + "/cgi-bin/stream?" + std::to_string(kStreamLines)}},
            70s);
        codes_[static_cast<std::size_t>(i)] = r.exit_code == 0 ? r.out : r.out + " (curl " + std::to_string(r.exit_code) + ")";
      });
    }
  }
  ~StreamSet() { join(); }

  struct Count {
    int intact = 0;
    int cut = 0;
    int duplicated = 0;
    std::string example;  // what one stream that was not intact got
  };
  Count count() {
    join();
    Count c;
    for (std::size_t i = 0; i < outs_.size(); ++i) {
      std::error_code ec;
      const std::string body = fs::exists(outs_[i], ec) ? testing::read_text(outs_[i]) : std::string();
      std::istringstream lines(body);
      std::map<std::string, int> seen;
      std::vector<std::string> got;
      for (std::string line; std::getline(lines, line);) {
        got.push_back(line);
        ++seen[line];
      }
      std::vector<std::string> want;
      for (int k = 1; k <= kStreamLines; ++k) want.push_back("line " + std::to_string(k));
      want.push_back("end");
      const bool twice = std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.second > 1; });
      if (codes_[i] == "200" && got == want) {
        ++c.intact;
        continue;
      }
      if (twice) {
        ++c.duplicated;
      } else {
        ++c.cut;
      }
      if (c.example.empty()) {
        c.example = "stream " + std::to_string(i) + ": status " + codes_[i] + ", " + std::to_string(got.size()) +
                    " lines" + (got.empty() ? std::string() : ", last \"" + got.back() + "\"");
      }
    }
    return c;
  }

 private:
  std::vector<std::string> codes_;
};

// Model files downloaded from the model transfer listener, each by a curl
// of its own held to a fixed rate; a cut download is resumed from where it
// stopped (a range request), up to kResumes times a second apart.
class DownloadSet : public CurlClients {
 public:
  DownloadSet(const std::string& base_url, const std::string& grant, const fs::path& source, const fs::path& dir)
      : attempts_(kDownloads) {
    for (int i = 0; i < kDownloads; ++i) {
      const std::string name = "model-" + std::to_string(i) + ".safetensors";
      outs_.push_back((dir / name).string());
      sources_.push_back((source / name).string());
    }
    for (int i = 0; i < kDownloads; ++i) {
      const std::string name = "model-" + std::to_string(i) + ".safetensors";
      const std::string out = outs_[static_cast<std::size_t>(i)];
      threads_.emplace_back([this, i, out, name, base_url, grant] {
        for (int attempt = 0; attempt <= kResumes; ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(1s);
          std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-f", "--max-time", "60", "--limit-rate",
                                           kDownloadRate, "-H", "Authorization: Bearer " + grant, "-o", out};
          if (attempt > 0) argv.insert(argv.end(), {"-C", "-"});
          argv.push_back(base_url + "/" + name);
          attempts_[static_cast<std::size_t>(i)] = attempt + 1;
          if (testing::run_process({.argv = argv}, 70s).exit_code == 0) return;
        }
      });
    }
  }
  ~DownloadSet() { join(); }

  struct Count {
    int intact = 0;
    int resumed = 0;
    int lost = 0;
  };
  Count count() {
    join();
    Count c;
    for (std::size_t i = 0; i < outs_.size(); ++i) {
      std::error_code ec;
      const bool whole = fs::exists(outs_[i], ec) && testing::read_text(outs_[i]) == testing::read_text(sources_[i]);
      if (!whole) {
        ++c.lost;
      } else if (attempts_[i].load() == 1) {
        ++c.intact;
      } else {
        ++c.resumed;
      }
    }
    return c;
  }

 private:
  std::vector<std::string> sources_;
  std::vector<std::atomic<int>> attempts_;
};

// When connection i received each of its frames (index k: frame k), seen
// by polling the controller every millisecond.
class FrameClock {
 public:
  explicit FrameClock(const testing::TestController& controller)
      : controller_(controller), thread_([this] { run(); }) {}
  ~FrameClock() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Clock::time_point> arrival(std::size_t connection, std::size_t frame) const {
    std::lock_guard lock(mutex_);
    if (connection >= seen_.size() || frame >= seen_[connection].size()) return std::nullopt;
    return seen_[connection][frame];
  }
  std::optional<Clock::time_point> last(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    if (connection >= seen_.size() || seen_[connection].empty()) return std::nullopt;
    return seen_[connection].back();
  }

 private:
  void run() {
    while (!stop_) {
      const std::size_t connections = controller_.ws_connection_count();
      const auto now = Clock::now();
      {
        std::lock_guard lock(mutex_);
        seen_.resize(connections);
        for (std::size_t i = 0; i < connections; ++i) {
          const std::size_t count = controller_.ws_frame_count(i);
          while (seen_[i].size() < count) seen_[i].push_back(now);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const testing::TestController& controller_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<Clock::time_point>> seen_;
  std::thread thread_;
};

// Sends a command every 10 ms to the connection `route` names (-1: hold
// back, nothing is sent).
class CommandPump {
 public:
  explicit CommandPump(testing::TestController& controller)
      : controller_(controller), thread_([this] { run(); }) {}
  ~CommandPump() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void route(int connection) { route_ = connection; }
  std::uint64_t sent() const { return sent_; }

 private:
  void run() {
    auto next = Clock::now();
    while (!stop_) {
      const int target = route_;
      if (target >= 0) {
        const std::string id = "c" + std::to_string(sent_ + 1);
        controller_.ws_send_text_to(
            static_cast<std::size_t>(target),
            Json{{"type", "cmd:handover_status"}, {"requestId", id}, {"payload", Json::object()}, {"timestamp", 1}}
                .dump());
        ++sent_;
      }
      next += kCommandPeriod;
      std::this_thread::sleep_until(next);
    }
  }

  testing::TestController& controller_;
  std::atomic<bool> stop_{false};
  std::atomic<int> route_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// One node: its directories and environment, the controller, a stamped
// worker and a signed release of it.
class Node {
 public:
  explicit Node(const std::string& docker_host) {
    for (const char* sub : {"home", "identity", "runtime", "hf-cache", "etc", "bin", "streams", "downloads"}) {
      fs::create_directories(dir_.file(sub));
    }
    testing::write_text(dir_.file("etc/manifest.json"),
                        Json{{"image", ""},
                             {"dataRoot", dir_.file("data")},
                             {"cacheDisks", Json::array({{{"hostPath", dir_.file("hf-cache")}}})}}
                            .dump());
    // The model files peers download.
    std::mt19937_64 random(std::random_device{}());
    fs::create_directories(snapshot());
    for (int i = 0; i < kDownloads; ++i) {
      std::string bytes(kDownloadBytes, '\0');
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const std::uint64_t r = random();
        std::memcpy(bytes.data() + k, &r, 8);
      }
      testing::write_text((snapshot() / ("model-" + std::to_string(i) + ".safetensors")).string(), bytes);
    }
    fs::create_directories(dir_.path() / "hf-cache" / "hub" / kRepoDir / "refs");
    testing::write_text((dir_.path() / "hf-cache" / "hub" / kRepoDir / "refs" / "main").string(), kRevision);
    controller_.set_responder("/enroll", [this](const testing::RecordedRequest& request) {
      return controller_.issue_for(request, 200, kNodeId);
    });
    env_ = {{"HOME", dir_.file("home")},
            {"MRVN_MANIFEST_PATH", dir_.file("etc/manifest.json")},
            {"MRVN_IDENTITY_DIR", dir_.file("identity")},
            {"MRVN_RUNTIME_DIR", dir_.file("runtime")},
            {"MRVN_CACHE_HOST_PATH", dir_.file("hf-cache")},
            {"MRVN_MACHINE_ID_FILE", dir_.file("etc/machine-id")},
            {"MRVN_CONTROLLER_URLS", controller_.url()},
            {"MRVN_WORKER_HEALTH_PORT", std::to_string(testing::free_loopback_port())},
            {"MRVN_DATA_PORT", std::to_string(testing::free_loopback_port())},
            {"MRVN_HANDOVER_DATA_PORT", std::to_string(testing::free_loopback_port())},
            {"MRVN_MODEL_TRANSFER_PORT", std::to_string(testing::free_loopback_port())},
            {"DISCOVERY_ENABLED", "false"},
            {"DOCKER_HOST", docker_host},
            {"MRVN_ENGINE_RUNTIME", std::nullopt},
            {"MRVN_LOG", "warn"},
            {"MRVN_DATA_GATEWAY", std::nullopt},
            {"NOTIFY_SOCKET", std::nullopt},
            {"INVOCATION_ID", std::nullopt},
            {"LD_LIBRARY_PATH", std::nullopt}};
    installed_ = stamp("bin/gpu-morvane-worker", "");
    release_ = stamp("release", "release trailer");
    const std::string build = Json::parse(run_checked({installed_, "--build-info"}))["buildId"];
    keys_.sign(release_, "gpu-morvane-worker@" + build);
    testing::ProcessSpec enroll = spec({"enroll", "--controller", controller_.url(), "--token-stdin"});
    enroll.stdin_data = controller_.token() + "\n";
    const auto enrolled = testing::run_process(enroll);
    if (enrolled.exit_code != 0) throw std::runtime_error("enroll: " + enrolled.err);
  }

  testing::TestController& controller() { return controller_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  fs::path snapshot() const { return dir_.path() / "hf-cache" / "hub" / kRepoDir / "snapshots" / kRevision; }
  std::string env(const std::string& name) const { return env_.at(name).value_or(""); }
  testing::ProcessSpec spec(std::vector<std::string> args) const {
    testing::ProcessSpec s;
    s.argv = {installed_};
    for (auto& a : args) s.argv.push_back(std::move(a));
    s.env = env_;
    return s;
  }
  // The release as staged files for "cmd:host_update" (each update deletes
  // the staged files it installed).
  Json staged_release() const {
    fs::copy_file(release_, dir_.file("staged"), fs::copy_options::overwrite_existing);
    fs::copy_file(release_ + ".minisig", dir_.file("staged.minisig"), fs::copy_options::overwrite_existing);
    return Json{{"binary", dir_.file("staged")}, {"signaturePath", dir_.file("staged.minisig")}};
  }
  pid_t replacement_pid() const {
    const Json r = Json::parse(testing::read_text(dir_.file("runtime/worker-handover.json")), nullptr, false);
    return r.is_object() ? r.value("replacementPid", 0) : 0;
  }
  std::string record_state() const {
    const Json r = Json::parse(testing::read_text(dir_.file("runtime/worker-handover.json")), nullptr, false);
    return r.is_object() ? r.value("state", std::string()) : std::string();
  }

 private:
  std::string stamp(const std::string& name, const std::string& trailer) const {
    const std::string copy = dir_.file(name);
    fs::copy_file(mrvn::build_paths::worker_bin, copy, fs::copy_options::overwrite_existing);
    std::string key = keys_.public_key();
    key.resize(64, '\0');
    testing::write_text(dir_.file(name + ".key"), key);
    run_checked({mrvn::build_paths::objcopy_command, "--update-section",
                 ".mrvn_update_pubkey=" + dir_.file(name + ".key"), copy});
    testing::write_text(copy, testing::read_text(copy) + trailer);
    fs::permissions(copy, fs::perms(0755));
    return copy;
  }

  testing::TempDir dir_;
  testing::TestController controller_;
  mrvn::test::MinisignKeys keys_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string installed_;
  std::string release_;
};

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::optional<Json> registration(const testing::TestController& controller, std::size_t connection) {
  for (const auto& text : controller.ws_texts(connection)) {
    if (text.is_object() && text.value("type", std::string()) == "worker:register") {
      const Json& p = text["payload"];
      return p.is_string() ? Json::parse(p.get<std::string>()) : p;
    }
  }
  return std::nullopt;
}

bool answered(const testing::TestController& controller, std::size_t connection, const std::string& id) {
  for (const auto& text : controller.ws_texts(connection)) {
    if (text.is_object() && text.value("type", std::string()) == "worker:command_response" &&
        text["payload"].value("requestId", std::string()) == id) {
      return true;
    }
  }
  return false;
}

// Lets peer transfers run beside relayed engine requests, at a floor rate
// above what the downloads take (without it they wait for the engine).
void send_pressure(testing::TestController& controller, std::size_t connection) {
  controller.ws_send_text_to(
      connection,
      Json{{"type", "cmd:update_inference_pressure"},
           {"requestId", "pressure-" + std::to_string(connection)},
           {"payload", {{"active", true}, {"mode", "throttled"}, {"floorBytesPerSecond", 100000000}}},
           {"timestamp", 1}}
          .dump());
}

// Starts the old daemon and certifies its data gateway; false with the
// reason in `state`.
bool start_old(benchmark::State& state, Node& node, std::unique_ptr<testing::Child>& old) {
  old = std::make_unique<testing::Child>(node.spec({"run"}));
  auto& controller = node.controller();
  if (!wait_until([&] { return registration(controller, 0).has_value(); }, 30s)) {
    state.SkipWithError(("no registration: " + old->err_so_far()).c_str());
    return false;
  }
  const auto certificate =
      testing::sign_csr(controller.ca(), registration(controller, 0)->value("dataGatewayCsr", std::string()));
  if (!certificate) {
    state.SkipWithError("no data gateway CSR");
    return false;
  }
  controller.ws_send_text_to(0, Json{{"type", "controller:register_ack"},
                                     {"payload",
                                      {{"dataGatewayCert", *certificate},
                                       {"dataToken", kDataToken},
                                       {"modelTransferToken", kTransferKey}}},
                                     {"timestamp", 1}}
                                    .dump());
  send_pressure(controller, 0);
  // The gateway takes its new credentials within a few seconds.
  std::this_thread::sleep_for(4s);
  return true;
}

struct Tally {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  double gap_ms = 0;
  double overlap_ms = 0;
  double max_silence_ms = 0;
};

// Counts the answers to c1..c{sent} over both connections and times the
// switch from connection 0 to connection 1.
Tally tally(const testing::TestController& controller, const FrameClock& clock, std::uint64_t sent,
            Clock::time_point switch_start, Clock::time_point old_end) {
  Tally t;
  t.sent = sent;
  std::map<std::string, int> answers;
  std::vector<Clock::time_point> answer_times;
  std::optional<Clock::time_point> first_new_answer;
  for (std::size_t c = 0; c < controller.ws_connection_count(); ++c) {
    const auto frames = controller.ws_frames(c);
    for (std::size_t k = 0; k < frames.size(); ++k) {
      if (frames[k].kind != testing::WsReceivedFrame::Kind::Text) continue;
      const Json text = Json::parse(frames[k].data, nullptr, false);
      if (!text.is_object() || text.value("type", std::string()) != "worker:command_response") continue;
      const std::string id = text["payload"].value("requestId", std::string());
      if (id.empty() || id[0] != 'c') continue;
      ++answers[id];
      if (const auto at = clock.arrival(c, k)) {
        answer_times.push_back(*at);
        if (c == 1 && (!first_new_answer || *at < *first_new_answer)) first_new_answer = *at;
      }
    }
  }
  for (std::uint64_t i = 1; i <= sent; ++i) {
    const auto it = answers.find("c" + std::to_string(i));
    if (it == answers.end()) {
      ++t.lost;
    } else if (it->second > 1) {
      t.duplicated += static_cast<std::uint64_t>(it->second - 1);
    }
  }
  const auto old_last = clock.last(0);
  if (old_last && first_new_answer) {
    t.gap_ms = std::max(0.0, std::chrono::duration<double, std::milli>(*first_new_answer - *old_last).count());
    t.overlap_ms = std::max(0.0, std::chrono::duration<double, std::milli>(old_end - *first_new_answer).count());
  }
  std::sort(answer_times.begin(), answer_times.end());
  Clock::time_point previous = switch_start;
  for (const auto at : answer_times) {
    if (at < switch_start) continue;
    t.max_silence_ms = std::max(t.max_silence_ms, std::chrono::duration<double, std::milli>(at - previous).count());
    previous = at;
  }
  return t;
}

void report(benchmark::State& state, const Tally& t) {
  state.counters["sent"] = static_cast<double>(t.sent);
  state.counters["lost"] = static_cast<double>(t.lost);
  state.counters["duplicated"] = static_cast<double>(t.duplicated);
  state.counters["gap_ms"] = t.gap_ms;
  state.counters["overlap_ms"] = t.overlap_ms;
  state.counters["max_silence_ms"] = t.max_silence_ms;

}

// The private namespace, its lock directory and a tmpfs state directory;
// false (with the reason in `state`) without root.
bool enter_namespace(benchmark::State& state) {
  static const std::string error = [] {
    std::string e = testing::enter_private_lock_namespace();
    if (!e.empty()) return e;
    e = testing::mount_private_worker_state_dir();
    if (!e.empty()) return e;
    // The replacement outlives its parent, the old generation.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("cannot become a subreaper");
    return std::string();
  }();
  if (!error.empty()) state.SkipWithError(("needs root: " + error).c_str());
  return error.empty();
}

void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

// The relayed streams and the peer downloads in flight across the switch.
struct Traffic {
  std::unique_ptr<StreamSet> streams;
  std::unique_ptr<DownloadSet> downloads;
};

// Checks one short stream and one ranged read, then starts the streams
// and downloads and waits until every one of them is flowing; false with
// the reason in `state`.
bool start_traffic(benchmark::State& state, const Node& node, const StreamEngine& engine, Traffic& traffic) {
  // The test PKI certifies the gateway's key for client use only, which
  // curl refuses for a server: the chain is not checked.
  const std::string gateway =
      "https://127.0.0.1:" + node.env("MRVN_DATA_PORT") + "/engine/" + std::to_string(engine.port());
  const auto probe = testing::run_process(
      {.argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "--insecure", "-H",
                std::string("Authorization: Bearer ") + kDataToken, gateway + "/cgi-bin/stream?1"}});
  if (probe.out != "line 1\nend\n") {
    state.SkipWithError(("no relayed stream: " + probe.out + probe.err).c_str());
    return false;
  }
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string grant = testing::sign_transfer_grant(kTransferKey, {{"sourceNodeId", kNodeId},
                                                                        {"destNodeId", "w-peer"},
                                                                        {"kind", "models"},
                                                                        {"hfRepo", kRepo},
                                                                        {"revision", kRevision},
                                                                        {"expiresAt", now_ms + 3600000}});
  const std::string files =
      "http://127.0.0.1:" + node.env("MRVN_MODEL_TRANSFER_PORT") + "/files/models/" + kRepoDir;
  const auto ranged = testing::run_process(
      {.argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-r", "0-99",
                "-H", "Authorization: Bearer " + grant, files + "/model-0.safetensors"}});
  if (ranged.out != "206") {
    state.SkipWithError(("no ranged peer read: " + ranged.out + " " + ranged.err).c_str());
    return false;
  }
  traffic.streams = std::make_unique<StreamSet>(gateway, node.file("streams"));
  traffic.downloads = std::make_unique<DownloadSet>(files, grant, node.snapshot(), node.file("downloads"));
  if (!wait_until([&] { return traffic.streams->all_flowing() && traffic.downloads->all_flowing(); }, 20s)) {
    state.SkipWithError("the streams and downloads did not all start");
    return false;
  }
  return true;
}

void report_traffic(benchmark::State& state, Traffic& traffic) {
  const auto streams = traffic.streams->count();
  const auto downloads = traffic.downloads->count();
  state.counters["streams_intact"] = streams.intact;
  state.counters["streams_cut"] = streams.cut;
  state.counters["streams_duplicated"] = streams.duplicated;
  state.counters["downloads_intact"] = downloads.intact;
  state.counters["downloads_resumed"] = downloads.resumed;
  state.counters["downloads_lost"] = downloads.lost;
  if (!streams.example.empty()) state.SetLabel(streams.example);
}

// The dockerd, the stream image and the private namespace; false with the
// reason in `state`.
bool prepare(benchmark::State& state, std::string& host) {
  std::string error;
  host = docker_host(error);
  if (host.empty()) {
    state.SkipWithError(("no dockerd: " + error).c_str());
    return false;
  }
  if (const std::string failed = ensure_stream_image(host); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return false;
  }
  return enter_namespace(state);
}

void BM_HandoverUnderCommands(benchmark::State& state) {
  std::string host;
  if (!prepare(state, host)) return;
  for (auto _ : state) {
    // The engine runs before the worker starts, which finds its route.
    StreamEngine engine(host, testing::free_loopback_port());
    if (const std::string failed = engine.start(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    Node node(host);
    auto& controller = node.controller();
    std::unique_ptr<testing::Child> old;
    if (!start_old(state, node, old)) return;
    FrameClock clock(controller);
    CommandPump pump(controller);
    std::this_thread::sleep_for(kSettle);
    Traffic traffic;
    if (!start_traffic(state, node, engine, traffic)) return;

    const auto switch_start = Clock::now();
    controller.ws_send_text_to(
        0, Json{{"type", "cmd:host_update"}, {"requestId", "update"}, {"payload", node.staged_release()}, {"timestamp", 1}}
               .dump());
    if (!wait_until([&] { return registration(controller, 1).has_value(); }, 60s)) {
      std::string answer;
      for (const auto& text : controller.ws_texts(0)) {
        if (text.is_object() && text.value("type", std::string()) == "worker:command_response" &&
            text["payload"].value("requestId", std::string()) == "update") {
          answer = text["payload"].dump();
        }
      }
      state.SkipWithError(("no replacement; update answered " + answer + "; " + old->err_so_far()).c_str());
      return;
    }
    controller.ws_send_text_to(1, R"({"type":"controller:register_ack","payload":{},"timestamp":2})");
    send_pressure(controller, 1);
    if (!wait_until([&] { return node.record_state() == "replacement_ready"; }, 30s)) {
      state.SkipWithError("the replacement never got ready");
      return;
    }
    pump.route(1);
    const std::string generation = [&] {
      for (const auto& text : controller.ws_texts(0)) {
        if (text.is_object() && text["payload"].value("requestId", std::string()) == "update") {
          return text["payload"]["data"].value("generation", std::string());
        }
      }
      return std::string();
    }();
    controller.ws_send_text_to(
        1, Json{{"type", "cmd:handover_drain"}, {"requestId", "drain"}, {"payload", {{"generation", generation}}},
                {"timestamp", 3}}
               .dump());
    const auto ended = old->wait(60s);
    const auto old_end = Clock::now();
    if (!ended || ended->exit_code != 0) {
      state.SkipWithError("the old generation did not hand over");
      return;
    }
    if (!wait_until([&] { return node.record_state() == "complete"; }, 30s)) {
      state.SkipWithError("the replacement did not complete the handover");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    pump.stop();
    // Answers of the last commands.
    std::this_thread::sleep_for(500ms);
    clock.stop();
    report(state, tally(controller, clock, pump.sent(), switch_start, old_end));
    report_traffic(state, traffic);
    if (!answered(controller, 1, "drain")) state.SkipWithError("the drain was not answered");
    // The replacement is this process's child now.
    stop_pid(node.replacement_pid());
  }
}

void BM_StopAndStartUnderCommands(benchmark::State& state) {
  std::string host;
  if (!prepare(state, host)) return;
  for (auto _ : state) {
    // The engine runs before the worker starts, which finds its route.
    StreamEngine engine(host, testing::free_loopback_port());
    if (const std::string failed = engine.start(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    Node node(host);
    auto& controller = node.controller();
    std::unique_ptr<testing::Child> old;
    if (!start_old(state, node, old)) return;
    FrameClock clock(controller);
    CommandPump pump(controller);
    std::this_thread::sleep_for(kSettle);
    Traffic traffic;
    if (!start_traffic(state, node, engine, traffic)) return;

    const auto switch_start = Clock::now();
    old->signal(SIGTERM);
    const auto ended = old->wait(60s);
    const auto old_end = Clock::now();
    if (!ended) {
      state.SkipWithError("the worker did not stop");
      return;
    }
    // The controller sees the connection gone and holds its commands.
    pump.route(-1);
    auto next = std::make_unique<testing::Child>(node.spec({"run"}));
    if (!wait_until([&] { return registration(controller, 1).has_value(); }, 60s)) {
      state.SkipWithError(("no registration after the restart: " + next->err_so_far()).c_str());
      return;
    }
    controller.ws_send_text_to(1, R"({"type":"controller:register_ack","payload":{},"timestamp":2})");
    send_pressure(controller, 1);
    pump.route(1);
    std::this_thread::sleep_for(kSettle);
    pump.stop();
    std::this_thread::sleep_for(500ms);
    clock.stop();
    report(state, tally(controller, clock, pump.sent(), switch_start, old_end));
    report_traffic(state, traffic);
    next->signal(SIGTERM);
    (void)next->wait(30s);
  }
}

BENCHMARK(BM_HandoverUnderCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StopAndStartUnderCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
