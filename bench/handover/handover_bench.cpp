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
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

constexpr const char* kStateDir = "/var/lib/gpu-morvane";
constexpr auto kCommandPeriod = 10ms;
constexpr auto kSettle = 1s;

std::string run_checked(const std::vector<std::string>& argv) {
  testing::ProcessSpec spec;
  spec.argv = argv;
  const auto result = testing::run_process(spec);
  if (result.exit_code != 0) throw std::runtime_error(argv.front() + ": " + result.err);
  return result.out;
}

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
  Node() {
    for (const char* sub : {"home", "identity", "runtime", "hf-cache", "etc", "bin"}) {
      fs::create_directories(dir_.file(sub));
    }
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
            {"DOCKER_HOST", "unix://" + dir_.file("no-docker.sock")},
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
                                     {"payload", {{"dataGatewayCert", *certificate}, {"dataToken", "data-token"}}},
                                     {"timestamp", 1}}
                                    .dump());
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
    fs::create_directories(kStateDir);
    if (::mount("tmpfs", kStateDir, "tmpfs", 0, "mode=0755") != 0) return std::string("cannot mount a state tmpfs");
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

void BM_HandoverUnderCommands(benchmark::State& state) {
  if (!enter_namespace(state)) return;
  for (auto _ : state) {
    Node node;
    auto& controller = node.controller();
    std::unique_ptr<testing::Child> old;
    if (!start_old(state, node, old)) return;
    FrameClock clock(controller);
    CommandPump pump(controller);
    std::this_thread::sleep_for(kSettle);

    const auto switch_start = Clock::now();
    controller.ws_send_text_to(
        0, Json{{"type", "cmd:host_update"}, {"requestId", "update"}, {"payload", node.staged_release()}, {"timestamp", 1}}
               .dump());
    if (!wait_until([&] { return registration(controller, 1).has_value(); }, 60s)) {
      state.SkipWithError(("no replacement: " + old->err_so_far()).c_str());
      return;
    }
    controller.ws_send_text_to(1, R"({"type":"controller:register_ack","payload":{},"timestamp":2})");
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
    if (!answered(controller, 1, "drain")) state.SkipWithError("the drain was not answered");
    // The replacement is this process's child now.
    stop_pid(node.replacement_pid());
  }
}

void BM_StopAndStartUnderCommands(benchmark::State& state) {
  if (!enter_namespace(state)) return;
  for (auto _ : state) {
    Node node;
    auto& controller = node.controller();
    std::unique_ptr<testing::Child> old;
    if (!start_old(state, node, old)) return;
    FrameClock clock(controller);
    CommandPump pump(controller);
    std::this_thread::sleep_for(kSettle);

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
    pump.route(1);
    std::this_thread::sleep_for(kSettle);
    pump.stop();
    std::this_thread::sleep_for(500ms);
    clock.stop();
    report(state, tally(controller, clock, pump.sent(), switch_start, old_end));
    next->signal(SIGTERM);
    (void)next->wait(30s);
  }
}

BENCHMARK(BM_HandoverUnderCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StopAndStartUnderCommands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
