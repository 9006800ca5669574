// Model-folder import through a real worker daemon, as a controller sees
// it: the worker is enrolled with the test controller and runs with its
// primary cache on a fresh ext4 on a loop device (direct I/O to its image
// in MRVN_BENCH_DIR, default /var/tmp, on disk), its hub watcher running.
// Each timed run is a `cmd:import_model_folder` of a 2,000-file hub
// repository, from the command's send to its answer's arrival, against the
// anchors of the in-process rows, run in turns (ours first in even rounds,
// the anchor first in odd ones) and reported as ratios of summed times
// (anchor ÷ ours: above 1 is faster):
//   BM_DaemonLinkMove/0: link, against `cp -al` + `sync -f`;
//   BM_DaemonLinkMove/1: move, against `mv` + one `find | wc -l` + `sync -f`.
// Between timed runs (untimed): a fresh source, the previous results
// removed, the filesystem flushed, the probe the import names, and a wait
// for the announcement the watcher makes of a removal from the hub (made
// 2.5 s after the import, past the worker's grace for its own writes).
// Root: the process takes a private mount namespace with its own /run/lock
// and worker state directory.
// MRVN_BENCH_WORKER_BIN runs another build of the worker.
//   build/bench/model_import/model_import_daemon_bench
#include <signal.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "import_bench.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace mrvn;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using import_bench::RoundSums;
using import_bench::sh;
using import_bench::timed;

constexpr int kRounds = 10;

// One enrolled worker daemon connected to its own test controller, with
// its state under `state` and its primary cache at `primary`.
class Daemon {
 public:
  Daemon(const fs::path& state, const fs::path& primary) {
    for (const char* sub : {"home", "identity", "runtime", "etc", "data"}) fs::create_directories(state / sub);
    fs::create_directories(primary / "hub");
    mrvn::testing::write_text((state / "etc/manifest.json").string(),
                        Json{{"image", "i"},
                             {"dataRoot", (state / "data").string()},
                             {"cacheDisks", Json::array({{{"hostPath", primary.string()}}})}}
                            .dump());
    env_ = {{"HOME", (state / "home").string()},
            {"MRVN_MANIFEST_PATH", (state / "etc/manifest.json").string()},
            {"MRVN_IDENTITY_DIR", (state / "identity").string()},
            {"MRVN_RUNTIME_DIR", (state / "runtime").string()},
            {"MRVN_CACHE_HOST_PATH", primary.string()},
            {"MRVN_MACHINE_ID_FILE", (state / "etc/machine-id").string()},
            {"MRVN_CONTROLLER_URLS", controller_.url()},
            {"MRVN_WORKER_HEALTH_PORT", std::to_string(mrvn::testing::free_loopback_port())},
            {"MRVN_DATA_PORT", std::to_string(mrvn::testing::free_loopback_port())},
            {"MRVN_HANDOVER_DATA_PORT", std::to_string(mrvn::testing::free_loopback_port())},
            {"MRVN_MODEL_TRANSFER_PORT", std::to_string(mrvn::testing::free_loopback_port())},
            {"DISCOVERY_ENABLED", "false"},
            {"DOCKER_HOST", "unix://" + (state / "no-docker.sock").string()},
            {"MRVN_ENGINE_RUNTIME", std::nullopt},
            {"MRVN_LOG", "warn"},
            {"MRVN_LOG_FORMAT", std::nullopt},
            {"HF_HOME", std::nullopt},
            {"NODE_ID", std::nullopt},
            {"MRVN_HANDOVER_GENERATION", std::nullopt},
            {"MRVN_HANDOVER_TOKEN", std::nullopt},
            {"MRVN_HANDOVER_GATEWAY_PORT", std::nullopt},
            {"MRVN_HANDOVER_OLD_PID", std::nullopt},
            {"NOTIFY_SOCKET", std::nullopt},
            {"INVOCATION_ID", std::nullopt},
            {"LD_LIBRARY_PATH", std::nullopt}};
    controller_.set_responder("/enroll", [this](const mrvn::testing::RecordedRequest& request) {
      return controller_.issue_for(request, 200, "w-bench");
    });
    mrvn::testing::ProcessSpec enroll = spec({"enroll", "--controller", controller_.url(), "--token-stdin"});
    enroll.stdin_data = controller_.token() + "\n";
    const auto enrolled = mrvn::testing::run_process(enroll);
    if (enrolled.exit_code != 0) throw std::runtime_error("enroll: " + enrolled.err);
    worker_ = std::make_unique<mrvn::testing::Child>(spec({"run"}));
    if (!controller_.wait_for_ws_connections(1, 30s)) throw std::runtime_error("no connection: " + worker_->err_so_far());
    // Registered, and its session's inventory scan over before the first command.
    while (!registered_) {
      if (!controller_.wait_for_ws_frames(seen_ + 1, 30s)) throw std::runtime_error("no registration");
      read_frames();
    }
  }

  ~Daemon() {
    worker_->signal(SIGTERM);
    (void)worker_->wait(30s);
  }

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Sends a command and waits for its answer: its data, and the seconds
  // from the send to the answer's arrival.
  std::pair<Json, double> command(const std::string& type, const Json& payload) {
    const std::string id = "bench-" + std::to_string(++requests_);
    read_frames();
    const Json message = {{"type", type}, {"requestId", id}, {"payload", payload}, {"timestamp", 1}};
    const auto sent = Clock::now();
    controller_.ws_send_text_to(0, message.dump());
    for (;;) {
      if (!controller_.wait_for_ws_frames(seen_ + 1, 300s)) {
        throw std::runtime_error(type + ": no answer: " + worker_->err_so_far());
      }
      const auto arrived = Clock::now();
      if (auto answer = read_frames(id)) {
        if (!answer->value("success", false)) throw std::runtime_error(type + " failed: " + answer->dump());
        (void)worker_->err_so_far();  // keeps its standard error pipe drained
        return {(*answer)["data"], std::chrono::duration<double>(arrived - sent).count()};
      }
    }
  }

  // Models events of changes from outside the worker received so far.
  std::size_t outside_announcements() {
    read_frames();
    return outside_announcements_;
  }

  // Waits until more than `count` such events arrived.
  void await_outside_announcement(std::size_t count) {
    while (outside_announcements() <= count) {
      if (!controller_.wait_for_ws_frames(seen_ + 1, 30s)) throw std::runtime_error("no models event");
    }
  }

 private:
  mrvn::testing::ProcessSpec spec(std::vector<std::string> args) const {
    mrvn::testing::ProcessSpec s;
    const char* other = std::getenv("MRVN_BENCH_WORKER_BIN");
    s.argv = {other != nullptr && *other != '\0' ? std::string(other) : std::string(mrvn::build_paths::worker_bin)};
    for (auto& a : args) s.argv.push_back(std::move(a));
    s.env = env_;
    return s;
  }

  // Reads the frames that arrived since the last call; the answer to
  // `request_id` when one of them is.
  std::optional<Json> read_frames(const std::string& request_id = {}) {
    std::optional<Json> answer;
    const auto frames = controller_.ws_frames(0);
    for (; seen_ < frames.size(); ++seen_) {
      if (frames[seen_].kind != mrvn::testing::WsReceivedFrame::Kind::Text) continue;
      const Json text = Json::parse(frames[seen_].data, nullptr, false);
      if (!text.is_object()) continue;
      const std::string type = text.value("type", std::string());
      const Json payload = text.value("payload", Json());
      if (type == "worker:register") registered_ = true;
      if (type == "worker:models_event" && payload.is_object() && payload.value("reason", "") != "imported") {
        ++outside_announcements_;
      }
      if (type == "worker:command_response" && payload.is_object() && !request_id.empty() &&
          payload.value("requestId", "") == request_id) {
        answer = payload;
      }
    }
    return answer;
  }

  mrvn::testing::TestController controller_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<mrvn::testing::Child> worker_;
  std::size_t seen_ = 0;
  bool registered_ = false;
  std::size_t outside_announcements_ = 0;
  int requests_ = 0;
};

// Link (arg 0) and move (arg 1) through the daemon.
void BM_DaemonLinkMove(benchmark::State& state) {
  const bool move = state.range(0) == 1;
  import_bench::ScratchDir dir("mrvn-import-daemon-bench");
  const import_bench::LinkMoveDisk disk(dir.path);
  Daemon daemon(dir.path / "node", disk.primary);
  const fs::path& source = disk.source;
  const fs::path& dest = disk.dest;
  Clock::time_point last_import;
  // A fresh source and nothing of an earlier run, flushed. A removal from
  // the hub is announced by the watcher, which is waited for; it is made
  // once the import's own grace is over (changes to a repository in the 2 s
  // after the worker wrote it are taken for its own).
  const auto ready = [&] {
    disk.fresh_source(move);
    fs::remove_all(disk.anchor_dest);
    const std::size_t announced = daemon.outside_announcements();
    const bool in_hub = fs::exists(dest);
    if (in_hub) std::this_thread::sleep_until(last_import + 2500ms);
    fs::remove_all(dest);
    for (const char* marker : {".mrvn.lock", ".mrvn.manifest.ok"}) fs::remove(dest.string() + marker);
    import_bench::sync_filesystem(disk.disk.mount);
    if (in_hub) daemon.await_outside_announcement(announced);
  };
  const auto ours = [&] {
    ready();
    const Json expected = daemon.command("cmd:probe_model_folder", Json{{"path", source.string()}}).first;
    Json ids = Json::array();
    for (const auto& unit : expected["units"]) ids.push_back(unit["id"]);
    static int operations = 0;
    const Json payload = {{"operationId", "bench-" + std::to_string(++operations)},
                          {"path", source.string()},
                          {"mode", move ? "move" : "link"},
                          {"expected", expected},
                          {"selectedUnitIds", ids}};
    auto [reply, seconds] = daemon.command("cmd:import_model_folder", payload);
    last_import = Clock::now();
    if (reply.value("status", "") != "completed" || reply["published"].empty() ||
        reply["published"][0].value("outcome", "") != "published") {
      throw std::runtime_error("import did not publish: " + reply.dump());
    }
    return import_bench::Timed{seconds, 0};
  };
  const std::string anchor = disk.anchor(move);
  RoundSums sums({"ours", move ? "mv_find_sync" : "cp_al_sync"});
  const double load_before = import_bench::load_average();
  for (auto _ : state) {
    (void)ours();  // the first import of the process is not counted
    for (int round = 0; round < kRounds; ++round) {
      const auto anchor_run = [&] {
        ready();
        sums.add(1, timed([&] { sh(anchor); }, true));
      };
      if (round % 2 == 1) anchor_run();
      sums.add(0, ours());
      if (round % 2 == 0) anchor_run();
    }
  }
  ready();
  sums.report(state, kRounds);
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = import_bench::load_average();
}
BENCHMARK(BM_DaemonLinkMove)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const std::string failed = mrvn::testing::enter_private_lock_namespace(); !failed.empty()) {
    std::fprintf(stderr, "private mount namespace: %s\n", failed.c_str());
    return 1;
  }
  if (const std::string failed = mrvn::testing::mount_private_worker_state_dir(); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
