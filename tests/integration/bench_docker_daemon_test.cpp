// Benchmark jobs through a real daemon's command dispatch: a copy of the
// worker stamped with a test key fetches a signed stand-in benchmark
// program from the release endpoint, launches the engine stand-in on the
// test run's private dockerd and reports progress and results to the test
// controller; cancellation of one run and of a whole session; a job on a
// GPU, which holds it until the job ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handover/minisign_tool.hpp"
#include "integration/worker_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Its own tag: no other test imports this stand-in.
constexpr std::string_view kEngineImage = "mrvn-test/bench-engine:1";
// The hub cache directory for the acme/bench model that run_payload names; SetUp creates it under
// hf-cache/hub, so the model is already on disk before any job asks for it.
constexpr const char* kRepoDir = "models--acme--bench";
// Forty 'b' characters: written into refs/main and used as the snapshot directory's name, so the
// ref resolves to the snapshot that SetUp fills.
const std::string kRevision(40, 'b');

// The engine stand-in: busybox httpd on --port serving /health and
// /v1/models; other arguments are ignored.
constexpr std::string_view kEngineScript = R"sh(#!/bin/sh
port=8000
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    *) shift ;;
  esac
done
echo "bench engine stand-in serving on port $port"
exec httpd -f -p "$port" -h /www
)sh";

// The benchmark program stand-in: asks the engine at the job's baseUrl for
// its models, then behaves as its load profile says. It leaves a copy of
// its job file and, for "sleep", the pid of a child in MRVN_TEST_BENCH_OUT.
constexpr std::string_view kProgram = R"sh(#!/bin/sh
job="$2"
out="$MRVN_TEST_BENCH_OUT"
base=$(sed -n 's/.*"baseUrl":"\([^"]*\)".*/\1/p' "$job")
profile=$(sed -n 's/.*"profile":"\([^"]*\)".*/\1/p' "$job")
cp "$job" "$out/job-$profile.json"
echo '{"event":"phase","phase":"warmup"}'
models=$(curl -sf --max-time 10 "$base/v1/models") || { echo "engine at $base did not answer" >&2; exit 4; }
case "$models" in *test-model*) ;; *) echo "unexpected models: $models" >&2; exit 5 ;; esac
case "$profile" in
  sleep*)
    sleep 300 &
    echo $! > "$out/child-$profile.pid"
    wait
    ;;
  *)
    echo '{"event":"point","phase":"measure","concurrency":8}'
    echo '{"event":"result","columns":{"tokens_per_sec_single":42.5},"metrics":{"env_warnings":[]}}'
    ;;
esac
)sh";

// Records a non-fatal failure with the command's stderr when the exit code is not zero, but still
// returns stdout, so a caller that parses the output sees whatever was printed.
std::string checked_run(const std::vector<std::string>& argv) {
  const auto result = run_process({.argv = argv});
  EXPECT_EQ(result.exit_code, 0) << argv.front() << ": " << result.err;
  return result.out;
}

void ensure_engine_image() {
  if (docker_cli({"image", "inspect", std::string(kEngineImage)}).exit_code == 0) return;
  TempDir dir;
  const fs::path rootfs = dir.path() / "rootfs";
  for (const auto* sub : {"bin", "www/v1", "tmp", "etc"}) fs::create_directories(rootfs / sub);
  fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
  // The links are relative, so they resolve inside the image's /bin; busybox picks the applet from
  // the name it was started under.
  for (const auto* applet : {"sh", "httpd"}) fs::create_symlink("busybox", rootfs / "bin" / applet);
  write_text((rootfs / "bin" / "engine").string(), std::string(kEngineScript));
  fs::permissions(rootfs / "bin" / "engine", fs::perms(0755));
  write_text((rootfs / "www" / "health").string(), "ok\n");
  // The model list names test-model, which kProgram requires; any other answer makes it exit with
  // status 5 and the run fail.
  write_text((rootfs / "www" / "v1" / "models").string(),
             R"({"object":"list","data":[{"id":"test-model","object":"model"}]})");
  write_text((rootfs / "etc" / "passwd").string(), "root:x:0:0:root:/:/bin/sh\n");
  const std::string tar = (dir.path() / "rootfs.tar").string();
  // -C with "." keeps archive paths relative, so they become paths from the image's root on
  // import.
  ASSERT_EQ(run_process({.argv = {"/bin/tar", "-C", rootfs.string(), "-cf", tar, "."}}).exit_code, 0);
  // An imported tarball carries no image config, so PATH and the entrypoint are set here; the
  // arguments the daemon passes then reach the engine script, which reads only --port.
  const auto imported = docker_cli({"import", "--change", "ENV PATH=/bin", "--change",
                                    "ENTRYPOINT [\"/bin/engine\"]", tar, std::string(kEngineImage)});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
}

/// The names of every container of the daemon.
std::vector<std::string> container_names() {
  // -a also lists stopped containers, so an exited engine that was left behind still counts.
  const auto listed = docker_cli({"ps", "-a", "--format", "{{.Names}}"});
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  // Splits on whitespace, which is safe because container names hold none.
  for (std::string name; lines >> name;) names.push_back(name);
  return names;
}

// Polls up to 250 times, 20ms apart (about 5s). A failing kill(pid, 0) or an unreadable stat file
// means the process is gone; a zombie also counts, since it no longer runs but stays until its
// parent reaps it.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the parenthesised command name in /proc/<pid>/stat, so ") Z" marks
    // a zombie.
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Each test gets the private dockerd named by MRVN_TEST_DOCKER_HOST, a worker copy stamped with a
// fresh public key, a release endpoint serving the program signed with that key, and a controller
// the worker reaches over WebSocket. SetUp must run before start_daemon, which needs the stamped
// worker and the release URL.
class BenchDockerDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
    ASSERT_NE(host, nullptr) << "run through ctest (fixture \"dockerd\")";
    ::setenv("DOCKER_HOST", host, 1);
    // Clears containers left by an earlier test, so container_names counts only this test's
    // engines.
    remove_all_containers();
    ensure_engine_image();
    // A path without symlinks, so the paths handed to the worker and compared with its messages
    // are spelled the same way.
    root_ = fs::canonical(dir_.path());
    for (const char* sub : {"out", "exec", "bench-dir", "corpus"}) {
      fs::create_directories(root_ / sub);
      // World-writable, so whichever user the worker and the benchmark program run as can write
      // here.
      fs::permissions(root_ / sub, fs::perms(0777));
    }
    env_["DOCKER_HOST"] = host;
    env_["PATH"] = std::string("/usr/bin:/bin:") + std::getenv("PATH");
    // std::nullopt removes the variable from the worker's environment, as the "(unset)" case in
    // cli_test also relies on.
    env_["MRVN_ENGINE_RUNTIME"] = std::nullopt;
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    // With no release URL set, the program's base comes from the releaseBase that start_daemon
    // sends in register_ack.
    env_["MRVN_CONTROLLER_RELEASE_URL"] = std::nullopt;
    env_["DISCOVERY_ENABLED"] = "false";
    env_["MRVN_DATA_GATEWAY"] = "off";
    // A free loopback port, so concurrent test runs do not collide.
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    // With no local program or signature given, each run must fetch both from the release
    // endpoint, which the first test counts.
    env_["MRVN_BENCH_BIN"] = std::nullopt;
    env_["MRVN_BENCH_SIG"] = std::nullopt;
    env_["MRVN_BENCH_DIR"] = (root_ / "bench-dir").string();
    env_["MRVN_BENCH_EXEC_DIR"] = (root_ / "exec").string();
    env_["MRVN_BENCH_CORPUS_DIR"] = (root_ / "corpus").string();
    // The first test checks that the job file then has no pcieMinGen.
    env_["MRVN_BENCH_PCIE_PROBE"] = "0";
    // kProgram reads this from its environment and leaves its job copies and child pids here.
    env_["MRVN_TEST_BENCH_OUT"] = (root_ / "out").string();
    // Proxies are removed, so the requests to the loopback engine and the release fixture go
    // direct.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_[proxy] = std::nullopt;
    }
    // The cache disk points at hf-cache, where the model's ref and snapshot are written next.
    const Json manifest = {{"image", "i"},
                           {"dataRoot", (root_ / "data").string()},
                           {"cacheDisks", Json::array({{{"hostPath", (root_ / "hf-cache").string()}}})}};
    write_text((root_ / "etc" / "manifest.json").string(), manifest.dump());
    // The model is already in the cache: refs/main and its snapshot.
    const fs::path repo = root_ / "hf-cache" / "hub" / kRepoDir;
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "snapshots" / kRevision);
    write_text((repo / "refs" / "main").string(), kRevision);
    write_text((repo / "snapshots" / kRevision / "config.json").string(), R"({"model_type":"bench"})");

    worker_ = stamped_worker();
    // Taken from the stamped copy; the signature below names this build id, so the program is
    // bound to this exact worker build.
    build_id_ = Json::parse(checked_run({worker_, "--build-info"}))["buildId"];
    program_ = (root_ / "gpu-morvane-bench").string();
    write_text(program_, std::string(kProgram));
    keys_.sign(program_, "gpu-morvane-bench@" + build_id_);
    // The program and signature are read once, here, and served from the captured strings; any
    // other path gets 404.
    release_.emplace([program = read_text(program_), signature = read_text(program_ + ".minisig")](
                         const FixtureRequest& request) {
      if (request.target == "/releases/gpu-morvane-bench") return FixtureReply{.body = program};
      if (request.target == "/releases/gpu-morvane-bench.minisig") return FixtureReply{.body = signature};
      return FixtureReply::status_only(404);
    });
  }

  // The daemon is stopped first, so it cannot start engines while its containers are removed.
  void TearDown() override {
    if (daemon_) (void)stop(*daemon_);
    daemon_.reset();
    remove_all_containers();
  }

  // A copy of the worker carrying the test key.
  std::string stamped_worker() const {
    // The copy sits in the test's root, so the installed worker binary is never changed.
    const std::string copy = (root_ / "gpu-morvane-worker").string();
    fs::copy_file(worker_binary(), copy);
    std::string key = keys_.public_key();
    // Padded with NUL bytes to 64, so the section always receives a blob of the same size whatever
    // the key's length.
    key.resize(64, '\0');
    write_text(copy + ".key", key);
    // Replaces the contents of the .mrvn_update_pubkey section with the key file, so this copy
    // checks signatures made with keys_.
    checked_run({build_paths::objcopy_command, "--update-section", ".mrvn_update_pubkey=" + copy + ".key", copy});
    fs::permissions(copy, fs::perms(0755));
    return copy;
  }

  // Keeps the fixture's environment and working setup from spec() and runs the stamped copy
  // instead of the default binary.
  ProcessSpec worker_spec(std::vector<std::string> args) const {
    auto s = spec(std::move(args));
    s.argv.front() = worker_;
    return s;
  }

  // Enrolls with the token on stdin, then starts "run" and waits for two frames from it. Only then
  // does it send register_ack, whose releaseBase points at the release fixture, so benchmark
  // commands must follow this call.
  void start_daemon() {
    auto enroll = worker_spec({"enroll", "--controller", controller_.url(), "--token-stdin"});
    enroll.stdin_data = controller_.token() + "\n";
    const auto enrolled = run_process(enroll);
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    daemon_.emplace(worker_spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon_->err_so_far();
    const Json ack = {{"type", "controller:register_ack"},
                      {"payload", {{"releaseBase", release_->url("/releases/")}}},
                      {"timestamp", 1}};
    controller_.ws_send_text(ack.dump());
  }

  // Every text frame of controller connection 0, parsed as JSON, read fresh on each call.
  std::vector<Json> texts() const { return controller_.ws_texts(0); }

  // Wraps the payload in the command envelope with a fixed timestamp of 1.
  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text(message.dump());
  }

  /// Index among the frames of the first one `match` accepts; none after
  /// `limit`.
  template <class Match>
  std::optional<std::size_t> wait_for_frame(Match match, std::chrono::seconds limit) const {
    // Rescans all frames every 50ms and returns the earliest match, so a frame that arrived before
    // the call is still found; frames that are not JSON objects are skipped.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto all = texts();
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].is_object() && match(all[i])) return i;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::optional<std::size_t> response_index(const std::string& request_id, std::chrono::seconds limit = 60s) const {
    const auto found = wait_for_command_response(controller_, 0, request_id, limit);
    if (!found) return std::nullopt;
    return found->index;
  }

  // Matches a benchmark_complete frame by resultId; a payload without resultId compares as 0,
  // which no test uses.
  std::optional<std::size_t> complete_index(std::int64_t result_id, std::chrono::seconds limit = 120s) const {
    return wait_for_frame(
        [&](const Json& j) {
          return j.value("type", std::string()) == "worker:benchmark_complete" &&
                 j["payload"].value("resultId", std::int64_t(0)) == result_id;
        },
        limit);
  }

  // A snapshot taken at the moment of the call, so callers first wait for the frame that makes the
  // set complete.
  std::vector<Json> payloads_of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& j : texts()) {
      if (j.is_object() && j.value("type", std::string()) == type) out.push_back(j["payload"]);
    }
    return out;
  }

  // One runs entry per (resultId, profile) pair, all under the same benchmarkId. argsMap feeds the
  // runtime port to --port, the health check polls /health on that port, and downloadable false
  // leaves the cache as the model's only source. gpu_ids defaults to an empty list.
  static Json run_payload(std::int64_t benchmark, const std::vector<std::pair<std::int64_t, std::string>>& runs,
                          const Json& gpu_ids = Json::array()) {
    Json list = Json::array();
    for (const auto& [result, profile] : runs) {
      list.push_back({{"benchmarkId", benchmark}, {"resultId", result}, {"loadProfile", profile}});
    }
    return {{"runs", list},
            {"recipeId", 3},
            {"engine",
             {{"name", "vllm"},
              {"dockerImage", std::string(kEngineImage)},
              {"argsMap", R"({"port": ["--port", "runtime.port"]})"},
              {"healthCheck", R"({"path": "/health", "port_source": "runtime"})"}}},
            {"model", {{"hfRepo", "acme/bench"}, {"source", "hf"}, {"downloadable", false}}},
            {"gpuIds", gpu_ids}};
  }

  // Polls up to 1500 times, 20ms apart (about 30s). The file counts only once it ends in a
  // newline, so a pid that echo has only partly written is never parsed; -1 means it never
  // appeared.
  pid_t wait_child(const std::string& profile) const {
    const std::string file = (root_ / "out" / ("child-" + profile + ".pid")).string();
    for (int i = 0; i < 1500; ++i) {
      const std::string text = read_text(file);
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Returns JSON null when no answer comes within the 60s default, so the comparisons that follow
  // fail instead of passing.
  Json response_payload(const std::string& request_id) const {
    const auto index = response_index(request_id);
    if (!index) return nullptr;
    return texts()[*index]["payload"];
  }

  /// Waits until no container of the daemon is left.
  bool engine_removed() const {
    for (int i = 0; i < 300; ++i) {
      if (container_names().empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // True when exec holds nothing and runtime holds no bench-job- entry, that is, when no staged
  // program or job file is left behind.
  bool nothing_staged() const {
    if (!fs::is_empty(root_ / "exec")) return false;
    for (const auto& entry : fs::directory_iterator(root_ / "runtime")) {
      if (entry.path().filename().string().starts_with("bench-job-")) return false;
    }
    return true;
  }

  // A fresh key pair per test; both stamped_worker and the signing in SetUp use it.
  const test::MinisignKeys keys_;
  TestController controller_;
  fs::path root_;
  std::string worker_;
  std::string build_id_;
  std::string program_;
  // Optional, because it can only be built after the program is signed in SetUp.
  std::optional<HttpFixture> release_;
  // Optional, so TearDown stops a daemon only when start_daemon got as far as launching one.
  std::optional<Child> daemon_;
};

// Two runs in one job share one engine. Each fetches, verifies and runs the program, reports a
// result, and waits out a settling pause between runs; afterwards the engine and the staged files
// are gone.
TEST_F(BenchDockerDaemonTest, RunsTheFetchedProgramAgainstTheLaunchedEngineAndRemovesIt) {
  // A staged copy left by a worker that died goes with the next staging.
  write_text((root_ / "exec" / "gpu-morvane-bench.verified.1700000000000").string(), std::string(kProgram));
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // Results 11 ("short") and 12 ("long") both take the non-sleep branch of kProgram, so each
  // reports 42.5 tokens per second.
  send("cmd:run_benchmark", "run-1", run_payload(7, {{11, "short"}, {12, "long"}}));
  const auto answered = response_index("run-1");
  ASSERT_TRUE(answered.has_value()) << daemon_->err_so_far();
  EXPECT_EQ(texts()[*answered]["payload"]["data"], (Json{{"started", true}})) << texts()[*answered].dump();

  // Waits for the last run, so both completions are present before they are read.
  const auto second = complete_index(12);
  ASSERT_TRUE(second.has_value()) << daemon_->err_so_far();
  const auto completes = payloads_of("worker:benchmark_complete");
  ASSERT_EQ(completes.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(completes[i]["status"], "success") << completes[i].dump();
    EXPECT_EQ(completes[i]["benchmarkId"], 7);
    // The completions arrive in run order: 11, then 12.
    EXPECT_EQ(completes[i]["resultId"], 11 + static_cast<int>(i));
    EXPECT_EQ(completes[i]["tokensPerSecSingle"], 42.5);
    EXPECT_EQ(completes[i]["envWarnings"], Json::array());
    EXPECT_FALSE(completes[i]["nodeId"].get<std::string>().empty());
  }
  // The second run waited out the settling pause.
  const auto first = complete_index(11, 1s);
  ASSERT_TRUE(first.has_value());
  // The frames' timestamp fields lie at least 5000 apart.
  EXPECT_GE(texts()[*second]["timestamp"].get<std::int64_t>() - texts()[*first]["timestamp"].get<std::int64_t>(), 5000);

  // Progress: launching, the engine once it is up, the program's own
  // phases with its point, settling between the runs.
  // "cleanup" is reported after the last run's result, as the engine goes.
  ASSERT_TRUE(wait_for_frame(
      [](const Json& j) {
        // cleanup is the last phase, so the progress snapshot below is taken only after it.
        return j.value("type", std::string()) == "worker:benchmark_progress" && j["payload"]["phase"] == "cleanup";
      },
      60s).has_value());
  const auto progress = payloads_of("worker:benchmark_progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["phase"], "launching");
  // The engine details appear only once it is up, so the first "launching" frame has none.
  EXPECT_FALSE(progress.front().contains("engine"));
  std::vector<std::string> phases;
  std::optional<Json> engine;
  for (const auto& p : progress) {
    phases.push_back(p["phase"]);
    // measure comes from the program's own point line (concurrency 8); the worker adds the
    // engine's details to it.
    if (p["phase"] == "measure") {
      EXPECT_EQ(p["concurrency"], 8);
      engine = p["engine"];
    }
  }
  for (const char* phase : {"warmup", "measure", "settling", "cleanup"}) {
    EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase;
  }
  ASSERT_TRUE(engine.has_value());
  EXPECT_TRUE((*engine)["dockerContainerId"].is_string());
  EXPECT_GT((*engine)["apiPort"].get<int>(), 0);

  // The job file as the program saw it: the engine's address, the model.
  const Json job = Json::parse(read_text((root_ / "out" / "job-short.json").string()));
  // The baseUrl ends in the engine's published API port, so the program reached the engine that
  // the worker launched.
  EXPECT_TRUE(job["baseUrl"].get<std::string>().ends_with(":" + std::to_string((*engine)["apiPort"].get<int>())));
  EXPECT_EQ(job["model"], "acme/bench");
  EXPECT_EQ(job["gpuIds"], Json::array());
  EXPECT_FALSE(job.contains("pcieMinGen"));

  // Each run fetched and checked the program anew.
  int fetched = 0;
  int signatures = 0;
  // Each run counts one program request and one signature request, so two runs mean two of each.
  for (const auto& request : release_->requests()) {
    fetched += request.target == "/releases/gpu-morvane-bench";
    signatures += request.target == "/releases/gpu-morvane-bench.minisig";
  }
  EXPECT_EQ(fetched, 2);
  EXPECT_EQ(signatures, 2);
  EXPECT_TRUE(engine_removed()) << container_names().front();
  EXPECT_TRUE(nothing_staged());
}

// The engine is handed its model cache by path: a cache beneath a directory
// that another user owns (and could swap for a link to Docker's data) is
// not bound, and no engine is made.
TEST_F(BenchDockerDaemonTest, AnEngineIsNotGivenACacheBeneathAUsersDirectory) {
  // The cache is copied below a directory given to uid 65534, so the path to the cache passes
  // through a directory not owned by root. The chown needs privileges, hence the ASSERT.
  const fs::path alice = root_ / "alice";
  const fs::path cache = alice / "hf-cache";
  fs::create_directories(cache);
  fs::copy(root_ / "hf-cache" / "hub", cache / "hub", fs::copy_options::recursive);
  ASSERT_EQ(::chown(alice.c_str(), 65534, 65534), 0);
  const Json manifest = {{"image", "i"},
                         {"dataRoot", (root_ / "data").string()},
                         {"cacheDisks", Json::array({{{"hostPath", cache.string()}}})}};
  write_text((root_ / "etc" / "manifest.json").string(), manifest.dump());
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  send("cmd:run_benchmark", "run-1", run_payload(8, {{41, "short"}}));
  const Json answered = response_payload("run-1");
  // The job is still accepted; the refusal shows up only as the run's failed result.
  EXPECT_EQ(answered["data"], (Json{{"started", true}})) << answered.dump();
  const auto end = complete_index(41);
  ASSERT_TRUE(end.has_value()) << daemon_->err_so_far();
  const Json result = texts()[*end]["payload"];
  EXPECT_EQ(result["status"], "failed") << result.dump();
  // The error must name the offending directory and its owner.
  const std::string refusal = "lies under " + alice.string() + ", which is owned by uid 65534, not root";
  EXPECT_NE(result.value("error", std::string()).find(refusal), std::string::npos) << result.dump();
  EXPECT_TRUE(container_names().empty());
}

TEST_F(BenchDockerDaemonTest, CancelsOneRunThenTheWholeSession) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // sleep_a and sleep_b block in wait on a sleeping child; "short" would finish at once, if it
  // ever ran.
  send("cmd:run_benchmark", "run-1", run_payload(9, {{21, "sleep_a"}, {22, "sleep_b"}, {23, "short"}}));
  const auto answered = response_index("run-1");
  ASSERT_TRUE(answered.has_value()) << daemon_->err_so_far();
  EXPECT_EQ(texts()[*answered]["payload"]["data"], (Json{{"started", true}}));

  // One run: its program and the program's child die; the next run starts.
  const pid_t first_child = wait_child("sleep_a");
  ASSERT_GT(first_child, 0) << daemon_->err_so_far();
  // Cancels only result 21; the job's other runs go on.
  send("cmd:cancel_benchmark", "cancel-1", Json{{"benchmarkId", 9}, {"resultId", 21}});
  const auto cancelled = response_index("cancel-1");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(texts()[*cancelled]["payload"]["data"], (Json{{"cancelled", true}}));
  const auto first_end = complete_index(21);
  ASSERT_TRUE(first_end.has_value());
  const Json first = texts()[*first_end]["payload"];
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["failureKind"], "cancelled");
  EXPECT_EQ(first["error"], "Benchmark cancelled");
  // The program's child is also gone, so the cancel reached more than the program's own pid.
  EXPECT_TRUE(process_gone(first_child));

  // The session: the answer comes once every run of the job is reported.
  const pid_t second_child = wait_child("sleep_b");
  ASSERT_GT(second_child, 0) << daemon_->err_so_far();
  send("cmd:cancel_benchmark_session", "cancel-2", Json{{"benchmarkId", 9}});
  const auto session = response_index("cancel-2");
  ASSERT_TRUE(session.has_value()) << daemon_->err_so_far();
  EXPECT_EQ(texts()[*session]["payload"]["data"], (Json{{"cancelled", true}}));
  // Short limits are enough, since the session answer comes only after both completions (checked
  // just below).
  const auto second_end = complete_index(22, 1s);
  const auto third_end = complete_index(23, 1s);
  ASSERT_TRUE(second_end.has_value());
  ASSERT_TRUE(third_end.has_value());
  EXPECT_LT(*second_end, *session);
  EXPECT_LT(*third_end, *session);
  EXPECT_EQ(texts()[*second_end]["payload"]["error"], "Benchmark cancelled");
  const Json third = texts()[*third_end]["payload"];
  EXPECT_EQ(third["notRun"], true);
  // Result 23 is reported as never run, with its own error text.
  EXPECT_EQ(third["error"], "engine session ended before this profile ran: the controller connection was lost");
  EXPECT_TRUE(process_gone(second_child));
  // The short profile's program never started, since it would have copied its job file.
  EXPECT_FALSE(fs::exists(root_ / "out" / "job-short.json"));
  EXPECT_TRUE(engine_removed());
  EXPECT_TRUE(nothing_staged());

  // Nothing of that session is left to cancel.
  send("cmd:cancel_benchmark_session", "cancel-3", Json{{"benchmarkId", 9}});
  const auto again = response_index("cancel-3");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(texts()[*again]["payload"]["data"], (Json{{"cancelled", false}}));
}

// The test daemon's GPU hook grants GPU 0 (and refuses every other GPU).
TEST_F(BenchDockerDaemonTest, AJobOnAGpuHoldsItUntilItEnds) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // The job asks for GPU 0, the only one the test daemon grants.
  send("cmd:run_benchmark", "run-1", run_payload(5, {{31, "sleep_gpu"}}, Json::array({0})));
  const Json answered = response_payload("run-1");
  EXPECT_EQ(answered["data"], (Json{{"started", true}})) << answered.dump() << daemon_->err_so_far();
  const pid_t child = wait_child("sleep_gpu");
  ASSERT_GT(child, 0) << daemon_->err_so_far();

  // The engine asked the daemon for GPU 0; the program was told so.
  const auto names = container_names();
  ASSERT_EQ(names.size(), 1U);
  // The single engine container's device requests show exactly GPU 0 with the gpu capability.
  const auto inspected = docker_cli({"inspect", "--format", "{{json .HostConfig.DeviceRequests}}", names.front()});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
  const Json requests = Json::parse(inspected.out);
  ASSERT_EQ(requests.size(), 1U) << requests.dump();
  EXPECT_EQ(requests[0]["DeviceIDs"], Json::array({"0"}));
  EXPECT_EQ(requests[0]["Capabilities"], Json::parse(R"([["gpu"]])"));
  // The program's job file carries the same GPU list.
  EXPECT_EQ(Json::parse(read_text((root_ / "out" / "job-sleep_gpu.json").string()))["gpuIds"], Json::array({0}));

  // While it runs: another job on GPU 0 is turned away, and so is its
  // result on a free GPU.
  send("cmd:run_benchmark", "run-2", run_payload(5, {{32, "short"}}, Json::array({0})));
  const Json busy = response_payload("run-2");
  EXPECT_EQ(busy["success"], true) << busy.dump();
  EXPECT_EQ(busy["data"], (Json{{"started", false}, {"reason", "gpu_busy"}})) << busy.dump();
  // Result 31 is already running, so the whole command is refused with an error; result 33 does
  // not start either, despite GPU 1.
  send("cmd:run_benchmark", "run-3", run_payload(5, {{33, "short"}, {31, "short"}}, Json::array({1})));
  const Json repeated = response_payload("run-3");
  EXPECT_EQ(repeated["success"], false) << repeated.dump();
  EXPECT_EQ(repeated["error"], "result 31 is already running") << repeated.dump();
  // Neither refused job created a container.
  EXPECT_EQ(container_names().size(), 1U);

  send("cmd:cancel_benchmark_session", "cancel-1", Json{{"benchmarkId", 5}});
  EXPECT_EQ(response_payload("cancel-1")["data"], (Json{{"cancelled", true}}));
  const auto ended = complete_index(31, 1s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(texts()[*ended]["payload"]["error"], "Benchmark cancelled");
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(engine_removed());
  // The refused jobs never ran.
  for (const auto& complete : payloads_of("worker:benchmark_complete")) {
    EXPECT_EQ(complete["resultId"], 31) << complete.dump();
  }

  // GPU 0 is free again once the job has ended.
  send("cmd:run_benchmark", "run-4", run_payload(6, {{34, "short"}}, Json::array({0})));
  EXPECT_EQ(response_payload("run-4")["data"], (Json{{"started", true}}));
  const auto done = complete_index(34);
  ASSERT_TRUE(done.has_value()) << daemon_->err_so_far();
  EXPECT_EQ(texts()[*done]["payload"]["status"], "success") << texts()[*done].dump();
  EXPECT_TRUE(engine_removed());
  EXPECT_TRUE(nothing_staged());
}

}  // namespace
}  // namespace mrvn::testing
