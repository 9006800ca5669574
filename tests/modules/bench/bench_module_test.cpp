// The bench module end to end through its commands: a signed script
// program run against an engine whose launch and control are stand-ins.
#include "modules/bench/bench_module.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "handover/minisign_tool.hpp"
#include "json/parse.hpp"
#include "lib/build_info.hpp"
#include "lib/cpu_topology.hpp"
#include "lib/error_reports.hpp"
#include "lib/files.hpp"
#include "lib/panic.hpp"
#include "module/ws_message.hpp"
#include "modules/bench/corpus/corpus.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/wake_all.hpp"
#include "support/async_test.hpp"
#include "support/fake_gpu_backend.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleResult;
using Events = std::vector<std::pair<std::string, json::Value>>;

// Reads its behaviour from the run's profile in the job file.
constexpr std::string_view kProgram = R"sh(#!/bin/sh
job="$2"
dir=$(dirname "$job")
profile=$(sed -n 's/.*"profile":"\([^"]*\)".*/\1/p' "$job")
cp "$job" "$dir/seen-$profile.json"
echo '{"event":"phase","phase":"warmup"}'
case "$profile" in
  ok)
    echo 'not json'
    echo '{"event":"point","phase":"measure","concurrency":8}'
    echo '{"event":"result","columns":{"ttft_ms":12.5,"slo_version":3},"metrics":{"env_warnings":["w1",7]}}'
    ;;
  fail)
    echo 'boom on stderr' >&2
    exit 3
    ;;
  sleep)
    sleep 300 &
    echo $! > "$dir/child-$profile.pid"
    wait
    ;;
  aer|aerreset)
    # The run's PCIe errors: the counters change while it measures.
    if [ "$profile" = aer ]; then counts="5 5 1"; else counts="9 1 1"; fi
    set -- $counts
    echo "BadTLP $1" > "$MRVN_TEST_AER_DEVICE/aer_dev_correctable"
    echo "Undefined $2" > "$MRVN_TEST_AER_DEVICE/aer_dev_nonfatal"
    echo "DLP $3" > "$MRVN_TEST_AER_DEVICE/aer_dev_fatal"
    echo '{"event":"result","metrics":{"env_warnings":["w1"]}}'
    ;;
  closed)
    exec >&-
    sleep 300 &
    echo $! > "$dir/child-$profile.pid"
    wait
    ;;
esac
)sh";

/// The engine as the stand-in runtime sees it.
struct EngineState {
  /// False: every engine died.
  std::atomic<bool> alive{true};
  // Copied into the stop event that wait_stopped reports.
  std::atomic<bool> oom{false};
  // Counts stop_and_remove calls. Tests check that a session removes its engine once, or not at
  // all when the launch failed.
  std::atomic<int> removed{0};
  // Numbers the container ids handed out by the fixture's launch: c1 for the first launch, c2 for
  // the next.
  std::atomic<int> launched{0};
  // Guards removed_ids only; the atomics are read without it.
  std::mutex mutex;
  std::set<std::string> removed_ids;
  rt::WakeAll wake;
  // An id is gone once every engine has died or once that id was stopped and removed.
  bool gone(const std::string& id) {
    std::lock_guard lock(mutex);
    return !alive.load() || removed_ids.contains(id);
  }
};

// Engine control over the shared EngineState: wait_stopped blocks until gone() holds, is_alive is
// its negation, and every log excerpt is the same line.
class FakeEngine final : public BenchEngineControl {
 public:
  explicit FakeEngine(std::shared_ptr<EngineState> s) : s_(std::move(s)) {}
  asio::awaitable<std::optional<EngineStopEvent>> wait_stopped(std::string id) const override {
    // Raw pointers into the predicate: id lives in this coroutine's frame and s_ in the object, so
    // both must outlive the wait.
    EngineState* s = s_.get();
    const std::string* name = &id;
    co_await s->wake.wait_until([s, name] { return s->gone(*name); });
    EngineStopEvent stop;
    stop.oom_killed = s->oom.load();
    // Every stop this control reports carries exit code 137.
    stop.exit_code = 137;
    co_return stop;
  }
  asio::awaitable<bool> is_alive(std::string id) const override { co_return !s_->gone(id); }
  asio::awaitable<std::optional<std::string>> log_excerpt(std::string) const override {
    co_return std::string("engine log line\n");
  }
  // Recording the id before notify_all lets a waiter for that id see gone() true when it wakes.
  asio::awaitable<void> stop_and_remove(std::string id) const override {
    s_->removed.fetch_add(1);
    {
      std::lock_guard lock(s_->mutex);
      s_->removed_ids.insert(id);
    }
    s_->wake.notify_all();
    co_return;
  }

 private:
  std::shared_ptr<EngineState> s_;
};

/// A module over a signed program, a stand-in launch and engine, and the
/// context's event channel.
struct BenchFixture {
  testing::TempDir root;
  test::ScopedEnv env;
  test::MinisignKeys keys;
  // The module writes job files here, and the script writes its seen- and child- files beside the
  // job file. Tests read them from this path.
  fs::path runtime_dir = root.path() / "run";
  // Staged copies of the verified program go here; tests expect it empty once the work has ended.
  fs::path exec_dir = root.path() / "exec";
  fs::path program = root.path() / "gpu-morvane-bench";
  std::shared_ptr<EngineState> engine = std::make_shared<EngineState>();
  // Shared pointers so that the launch callback, captured by value into the services, and the test
  // see the same records.
  std::shared_ptr<std::mutex> launches_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<json::Value>> launches = std::make_shared<std::vector<json::Value>>();
  // When set, every launch fails with this error instead of replying.
  std::shared_ptr<std::optional<module::ModuleError>> launch_error =
      std::make_shared<std::optional<module::ModuleError>>();
  rt::Channel<module::WsMessage> events = rt::make_channel<module::WsMessage>(4096);
  /// The session's clock: the settle pauses, progress period and shutdown
  /// limit pass only when the test advances it.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  module::WorkerModulePtr module;

  explicit BenchFixture(bool with_key = true,
                        const std::function<void(BenchPipelineServices&)>& adjust = {}) {
    fs::create_directories(runtime_dir);
    // The script is written, made executable by its owner (0700), then signed under a label that
    // includes the build id.
    std::ofstream(program) << kProgram;
    ::chmod(program.c_str(), 0700);
    keys.sign(program.string(), "gpu-morvane-bench@" + std::string(build_id()));
    env.set("MRVN_BENCH_BIN", program.string());
    // Unset so that nothing in the surrounding environment redirects the signature lookup. One
    // case sets it on purpose.
    env.unset("MRVN_BENCH_SIG");
    env.set("MRVN_BENCH_EXEC_DIR", exec_dir.string());
    auto services = std::make_shared<BenchPipelineServices>();
    // Records each launch payload, then either fails with launch_error or replies with port 8123
    // and the next container id.
    services->launch = [launches = launches, m = launches_mutex, error = launch_error, s = engine](
                           json::Value payload, module::ModuleContextPtr) -> asio::awaitable<ModuleResult> {
      {
        std::lock_guard lock(*m);
        launches->push_back(payload);
      }
      if (*error) co_return std::unexpected(**error);
      json::Value reply = json::parse(R"({"workloadId":"w","apiPort":8123,"servedModelName":"m"})").value();
      reply["dockerContainerId"] = "c" + std::to_string(s->launched.fetch_add(1) + 1);
      co_return reply;
    };
    services->engine = [s = engine] { return std::make_shared<FakeEngine>(s); };
    // Runs before the module is built, so a test can replace any service the module is given.
    if (adjust) adjust(*services);
    // Without a key the setup carries no signing key, which the capability test expects to make
    // the module unavailable.
    BenchModuleSetup setup{.signing_key = with_key ? std::optional(keys.public_key()) : std::nullopt,
                           .busy_gpus = std::make_shared<BenchBusyGpus>(),
                           .pipeline = services,
                           .shutdown_limit = std::chrono::seconds(5),
                           .clock = clock};
    module = new_bench_module(std::move(setup));
  }

  // Positional aggregate initialisation: runtime_dir is read on every call, so a test may change
  // it after construction. Every context shares the fixture's event channel and clock.
  module::ModuleContextPtr context(asio::any_io_executor ex) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        "node-1", {}, {}, runtime_dir, {}, events.sender, std::make_shared<rt::Notify>(), ex, clock});
  }

  /// Passes the settle pause between two runs: it holds the job (beside
  /// its progress reporter, the clock's other sleeper) until the whole
  /// pause has passed on the clock, and the next run's program has not
  /// seen its job file (`next_seen`) by then.
  asio::awaitable<void> pass_settle_pause(fs::path next_seen) {
    // Named: GCC 12 mishandles lambdas written inside a co_await.
    auto settling = [this] { return clock->sleeper_count() == 2; };
    co_await test::eventually(settling);
    // Advances to 1 ms short of kSettlePause and checks that the job is still paused and the next
    // run's program has not started. Only the final millisecond may end the pause.
    clock->advance(kSettlePause - std::chrono::milliseconds(1));
    co_await test::settle();
    EXPECT_EQ(clock->sleeper_count(), 2U) << "the pause ended early";
    EXPECT_FALSE(fs::exists(next_seen));
    clock->advance(std::chrono::milliseconds(1));
  }

  asio::awaitable<ModuleResult> command(std::string type, std::string payload, module::ModuleContextPtr ctx) {
    json::Value body = json::parse(payload).value();
    co_return co_await module->handle(std::move(type), std::move(body), std::move(ctx));
  }

  /// The events until `count` complete events have arrived.
  asio::awaitable<std::vector<std::pair<std::string, json::Value>>> until_complete(std::size_t count) {
    std::vector<std::pair<std::string, json::Value>> seen;
    std::size_t complete = 0;
    // Keeps every event in arrival order, progress included, and counts only complete events
    // toward `count`.
    while (complete < count) {
      // A guard against a hang in real time: the programs run for real.
      auto next = co_await rt::with_timeout(rt::process_clock(), std::chrono::seconds(30), events.receiver.recv());
      // Ends on a timeout (empty outer value) or a closed channel (empty inner one). The caller's
      // count checks then fail instead of hanging.
      if (!next || !*next) break;
      const module::WsMessage& message = **next;
      if (message.type == kBenchmarkCompleteEvent) ++complete;
      seen.emplace_back(message.type, module::payload_of(message));
    }
    co_return seen;
  }
};

std::vector<json::Value> of_type(const std::vector<std::pair<std::string, json::Value>>& events,
                                 std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& [t, p] : events) {
    if (t == type) out.push_back(p);
  }
  return out;
}

/// Sends `payload` as `cmd:run_benchmark` and collects events until one run
/// has completed.
struct OneRun {
  ModuleResult reply;
  Events events;
};
// Issues the command, then collects events until the first run has completed.
OneRun run_one(BenchFixture& f, const std::string& payload) {
  OneRun out;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    out.reply = co_await f.command("cmd:run_benchmark", payload, ctx);
    out.events = co_await f.until_complete(1);
  });
  return out;
}

// run_payload({{11, "ok"}}) gives
// {"runs":[{"benchmarkId":7,"resultId":11,"loadProfile":"ok"}],"recipeId":3,...,"gpuIds":[]}. The
// load profile picks the branch the script takes.
std::string run_payload(const std::vector<std::pair<std::int64_t, std::string>>& runs, std::string gpus = "[]",
                        std::int64_t benchmark = 7) {
  std::string list;
  for (const auto& [result, profile] : runs) {
    if (!list.empty()) list += ",";
    list += R"({"benchmarkId":)" + std::to_string(benchmark) + R"(,"resultId":)" + std::to_string(result) +
            R"(,"loadProfile":")" + profile + "\"}";
  }
  return R"({"runs":[)" + list + R"(],"recipeId":3,"engine":{"dockerImage":"img"},"model":{"hfRepo":"o/m","revision":"r"},"gpuIds":)" +
         gpus + "}";
}

// Polls /proc/<pid>/stat up to 100 times, 20 ms apart. A missing file or a zombie state counts as
// gone; a process still running after that gives false.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z") != std::string::npos) return true;
    ::usleep(20'000);
  }
  return false;
}

// Polls up to 500 times, 20 ms apart, for the pid the script writes, and gives -1 if it never
// appears. It is blocking, so callers run it through rt::offload.
pid_t wait_pid_file(fs::path file) {
  for (int i = 0; i < 500; ++i) {
    auto text = files::read_file(file);
    if (text && !text->empty()) return static_cast<pid_t>(std::stol(*text));
    ::usleep(20'000);
  }
  return -1;
}

// The detail text is checked word for word in both the available and the unavailable case.
TEST(BenchModule, CapabilityTellsWhetherTheBuildCanVerifyTheProgram) {
  BenchFixture with;
  BenchFixture without(false);
  const module::ModuleContext& ctx = *with.context({});
  EXPECT_TRUE(with.module->capability(ctx).available);
  EXPECT_EQ(with.module->capability(ctx).detail, "signing key present; bench binary verified before every exec");
  EXPECT_FALSE(without.module->capability(ctx).available);
  EXPECT_EQ(without.module->capability(ctx).detail,
            "unavailable: no MRVN_UPDATE_PUBKEY embedded — cannot verify the bench binary");
}

// Two runs of one job share one launched engine: the ok run succeeds, the fail run fails, and the
// engine is removed once at the end.
TEST(BenchModule, RunsEveryRunAgainstTheLaunchedEngineAndCleansUp) {
  const std::string payload_0 = run_payload({{11, "ok"}, {12, "fail"}});
  BenchFixture f;
  // A staged copy that a worker which died left behind.
  fs::create_directories(f.exec_dir);
  // A leftover staged copy in the execution directory, which must be gone by the end of the test.
  std::ofstream(f.exec_dir / "gpu-morvane-bench.verified.1700000000000") << kProgram;
  ModuleResult reply;
  Events events;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    reply = co_await f.command("cmd:run_benchmark", payload_0, ctx);
    // The fail run's program must not have seen its job file before the settle pause between the
    // two runs has passed.
    const fs::path next_seen = f.runtime_dir / "seen-fail.json";
    auto pauses = rt::spawn(ex, f.pass_settle_pause(next_seen), "settle pause");
    events = co_await f.until_complete(2);
    (void)co_await pauses.join();
    // Lets the job's remaining cleanup run before the directory checks.
    co_await test::settle();
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["started"], true);
  auto complete = of_type(events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 2U);
  EXPECT_EQ(complete[0]["resultId"], 11);
  EXPECT_EQ(complete[0]["status"], "success");
  // ttft_ms becomes ttftMs, while slo_version is not carried and reads null.
  EXPECT_EQ(complete[0]["ttftMs"], 12.5);
  EXPECT_TRUE(complete[0]["sloVersion"].is_null());
  // The non-string 7 is dropped from env_warnings, and the non-JSON output line raised no error.
  EXPECT_EQ(complete[0]["envWarnings"], json::parse(R"(["w1"])").value());
  EXPECT_EQ(complete[1]["resultId"], 12);
  EXPECT_EQ(complete[1]["status"], "failed");
  EXPECT_EQ(complete[1]["failureKind"], "infrastructure");
  // The script's exit 3 gives the harness error with its stderr appended. errorLogs comes from the
  // engine's log excerpt.
  EXPECT_EQ(complete[1]["error"], "bench harness failed\n--- bench stderr ---\nboom on stderr\n");
  EXPECT_EQ(complete[1]["errorLogs"], "engine log line\n");
  auto progress = of_type(events, kBenchmarkProgressEvent);
  bool saw_point = false;
  for (const auto& p : progress) {
    if (p["phase"] == "measure") {
      saw_point = true;
      EXPECT_EQ(p["concurrency"], 8);
      EXPECT_EQ(p["engine"]["dockerContainerId"], "c1");
      EXPECT_EQ(p["engine"]["apiPort"], 8123);
    }
  }
  EXPECT_TRUE(saw_point);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["phase"], "launching");
  EXPECT_EQ(f.engine->removed.load(), 1);
  ASSERT_EQ(f.launches->size(), 1U);
  const json::Value& launch = f.launches->front();
  // The payload carries recipeId 3 and benchmarkId 7.
  EXPECT_EQ(launch["name"], "bench-infer-3-7");
  EXPECT_EQ(launch["model"], json::parse(R"({"hfRepo":"o/m","revision":"r"})").value());
  EXPECT_TRUE(launch["fixedArgs"].is_null());
  // The job file as the program saw it; nothing of it or the program left.
  auto seen = json::parse(files::read_file(f.runtime_dir / "seen-ok.json").value()).value();
  EXPECT_EQ(seen["baseUrl"], "http://127.0.0.1:8123");
  EXPECT_EQ(seen["model"], "o/m");
  EXPECT_EQ(seen["maxParallel"], 4);
  EXPECT_EQ(seen["cpuPhysicalCores"], cpu::read_cpu_topology(cpu::count_logical_cpus()).physical_cores);
  // This payload has no corpus, so the job file carries no corpus directory.
  EXPECT_FALSE(seen.contains("pcieMinGen"));
  EXPECT_FALSE(seen.contains("corpusDir"));
  // Job files are removed once their runs end.
  for (const auto& entry : fs::directory_iterator(f.runtime_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("bench-job-")) << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(f.exec_dir));
}

TEST(BenchModule, CancellingARunKillsTheProgramsWholeGroup) {
  const std::string payload_0 = run_payload({{21, "sleep"}, {22, "ok"}});
  BenchFixture f;
  pid_t child = -1;
  ModuleResult reply, cancel;
  Events events;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    reply = co_await f.command("cmd:run_benchmark", payload_0, ctx);
    // Waits until the sleep branch has started its background child, so the cancel hits a running
    // program.
    child = co_await rt::offload(wait_pid_file, f.runtime_dir / "child-sleep.pid");
    // Cancels result 21 only; result 22 still runs after the settle pause.
    cancel = co_await f.command("cmd:cancel_benchmark", R"({"benchmarkId":7,"resultId":21})", ctx);
    const fs::path next_seen = f.runtime_dir / "seen-ok.json";
    auto pauses = rt::spawn(ex, f.pass_settle_pause(next_seen), "settle pause");
    events = co_await f.until_complete(2);
    (void)co_await pauses.join();
  });
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ((*cancel)["cancelled"], true);
  auto complete = of_type(events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 2U);
  EXPECT_EQ(complete[0]["error"], "Benchmark cancelled");
  EXPECT_EQ(complete[0]["failureKind"], "cancelled");
  EXPECT_EQ(complete[1]["status"], "success");
  ASSERT_GT(child, 0);
  // The backgrounded sleep shares the script's process group, so its end shows that the whole
  // group was killed.
  EXPECT_TRUE(process_gone(child));
}

TEST(BenchModule, SessionCancelAnswersAfterTheJobEndedEvenWhenOutputClosedEarly) {
  // The closed profile shuts its output and then keeps running. The end of output therefore does
  // not mean the program ended.
  const std::string payload_0 = run_payload({{31, "closed"}, {32, "ok"}});
  BenchFixture f;
  pid_t child = -1;
  ModuleResult reply, cancel, again;
  std::vector<json::Value> complete;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    reply = co_await f.command("cmd:run_benchmark", payload_0, ctx);
    child = co_await rt::offload(wait_pid_file, f.runtime_dir / "child-closed.pid");
    // Cancels every run of benchmark 7. The answer only comes once the job has ended.
    cancel = co_await f.command("cmd:cancel_benchmark_session", R"({"benchmarkId":7})", ctx);
    // Every report is queued by the time the answer comes.
    while (auto queued = f.events.receiver.try_recv()) {
      if (queued->type == kBenchmarkCompleteEvent) complete.push_back(module::payload_of(*queued));
    }
    again = co_await f.command("cmd:cancel_benchmark_session", R"({"benchmarkId":7})", ctx);
  });
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ((*cancel)["cancelled"], true);
  ASSERT_EQ(complete.size(), 2U);
  EXPECT_EQ(complete[0]["error"], "Benchmark cancelled");
  EXPECT_EQ(complete[1]["notRun"], true);
  EXPECT_EQ(complete[1]["error"], "engine session ended before this profile ran: the controller connection was lost");
  // The session is already gone, so a second cancel finds nothing to cancel and is not an error.
  EXPECT_EQ((*again)["cancelled"], false);
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(f.engine->removed.load(), 1);
}

TEST(BenchModule, HeldGpusAndRunningResultsRefuseASecondJob) {
  // Benchmark 7 holds GPU 0 with a run that sleeps.
  const std::string payload_0 = run_payload({{41, "sleep"}}, "[0]");
  // Same GPU: the reply is a refusal with reason gpu_busy, not an error.
  const std::string payload_1 = run_payload({{41, "sleep"}}, "[0]");
  // GPU 1 is free but result 41 is already running, so the whole job is refused with an error.
  const std::string payload_2 = run_payload({{42, "ok"}, {41, "ok"}}, "[1]");
  // Benchmark 8 names no GPU, so it starts despite the held one.
  const std::string payload_3 = run_payload({{43, "ok"}}, "[]", 8);
  // Needs both GPU 0 and GPU 1, so it only starts once the cancelled session has released GPU 0.
  const std::string payload_4 = run_payload({{44, "ok"}}, "[0,1]", 9);
  BenchFixture f;
  ModuleResult first, busy, duplicate, none, cancel, after;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    first = co_await f.command("cmd:run_benchmark", payload_0, ctx);
    busy = co_await f.command("cmd:run_benchmark", payload_1, ctx);
    duplicate = co_await f.command("cmd:run_benchmark", payload_2, ctx);
    // No GPU: never busy.
    none = co_await f.command("cmd:run_benchmark", payload_3, ctx);
    (void)co_await f.until_complete(1);
    cancel = co_await f.command("cmd:cancel_benchmark_session", R"({"benchmarkId":7})", ctx);
    // GPU 1 came free once the refused job's task ended; GPU 0 once the job ended.
    after = co_await f.command("cmd:run_benchmark", payload_4, ctx);
    (void)co_await f.until_complete(2);
  });
  EXPECT_EQ((*first)["started"], true);
  EXPECT_EQ(*busy, json::parse(R"({"started":false,"reason":"gpu_busy"})").value());
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().to_string(), "result 41 is already running");
  EXPECT_EQ((*none)["started"], true);
  EXPECT_EQ((*cancel)["cancelled"], true);
  EXPECT_EQ((*after)["started"], true);
}

TEST(BenchModule, AnEngineThatDiesEndsTheSession) {
  const std::string payload_0 = run_payload({{51, "sleep"}, {52, "ok"}, {53, "ok"}});
  BenchFixture f;
  ModuleResult reply;
  Events events;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    reply = co_await f.command("cmd:run_benchmark", payload_0, ctx);
    (void)co_await rt::offload(wait_pid_file, f.runtime_dir / "child-sleep.pid");
    // Both flags are set before the wake, so wait_stopped sees the OOM when gone() turns true.
    f.engine->oom = true;
    f.engine->alive = false;
    f.engine->wake.notify_all();
    events = co_await f.until_complete(3);
  });
  ASSERT_TRUE(reply.has_value());
  auto complete = of_type(events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 3U);
  EXPECT_EQ(complete[0]["status"], "oom");
  EXPECT_EQ(complete[0]["error"], "Inference container killed by OOM during benchmark");
  EXPECT_EQ(complete[0]["errorLogs"], "engine log line\n");
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(complete[i]["notRun"], true);
    EXPECT_EQ(complete[i]["error"], "engine session ended before this profile ran: the engine container is gone");
  }
}

TEST(BenchModule, ALaunchFailureFailsEveryPreparedRun) {
  const std::string payload_0 = run_payload({{61, "ok"}, {62, "ok"}});
  BenchFixture f;
  *f.launch_error = module::ModuleError::failed("torch.OutOfMemoryError: CUDA out of memory. Tried to allocate");
  ModuleResult reply;
  Events events;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    reply = co_await f.command("cmd:run_benchmark", payload_0, ctx);
    events = co_await f.until_complete(2);
  });
  ASSERT_TRUE(reply.has_value());
  auto complete = of_type(events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 2U);
  for (const auto& c : complete) {
    EXPECT_EQ(c["status"], "oom");
    EXPECT_EQ(c["failureKind"], "recipe");
  }
  EXPECT_EQ(f.engine->removed.load(), 0);
}

TEST(BenchModule, AProgramThatCannotBeVerifiedOrStartedRunsNothingAndIsReported) {
  struct Case {
    std::string name;
    std::function<void(BenchFixture&)> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another key's signature",
       [](BenchFixture& f) {
         // A copy signed with a key the module does not hold, with MRVN_BENCH_SIG pointed at that
         // copy's signature.
         test::MinisignKeys other;
         const fs::path copy = f.root.path() / "other";
         fs::copy_file(f.program, copy);
         other.sign(copy.string(), "gpu-morvane-bench@" + std::string(build_id()));
         f.env.set("MRVN_BENCH_SIG", copy.string() + ".minisig");
       },
       "bench signature verification failed: "},
      {"signed, but not a program",
       [](BenchFixture& f) {
         // A validly signed text file passes verification but cannot be executed.
         std::ofstream(f.program, std::ios::trunc) << "plain text\n";
         f.keys.sign(f.program.string(), "gpu-morvane-bench@" + std::string(build_id()));
       },
       "cannot spawn bench: Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case so the drain below sees only this case's report.
    error_reports::reset_for_test();
    const std::string payload = run_payload({{71, "ok"}});
    BenchFixture f;
    c.prepare(f);
    const OneRun run = run_one(f, payload);
    ASSERT_TRUE(run.reply.has_value());
    auto complete = of_type(run.events, kBenchmarkCompleteEvent);
    ASSERT_EQ(complete.size(), 1U);
    EXPECT_EQ(complete[0]["failureKind"], "infrastructure");
    const std::string error = complete[0]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The program never ran: no seen file, and no staged copy left behind.
    EXPECT_FALSE(fs::exists(f.runtime_dir / "seen-ok.json"));
    EXPECT_TRUE(!fs::exists(f.exec_dir) || fs::is_empty(f.exec_dir));
    // The report carries the whole text.
    auto drained = error_reports::try_drain();
    ASSERT_TRUE(drained.has_value());
    ASSERT_EQ(drained->reports.size(), 1U);
    const error_reports::ErrorReport& report = drained->reports.front();
    EXPECT_EQ(report.tag, error_reports::Tag::BenchArtifact);
    EXPECT_EQ(report.name, "BenchArtifactError");
    EXPECT_EQ(report.message, error);
  }
  error_reports::reset_for_test();
}

/// The module's own preparation, after which another program takes the
/// staged copy's name.
asio::awaitable<std::expected<StagedProgram, std::string>> prepare_then_take_over(fs::path impostor,
                                                                                  std::optional<std::string> key,
                                                                                  module::ModuleContextPtr ctx) {
  // The module's real preparation, followed by a rename that puts another executable at the staged
  // copy's path.
  auto staged = co_await prepare_bench_executable(std::move(key), std::move(ctx));
  // The rename happens only when staging succeeded.
  if (staged) fs::rename(impostor, staged->path());
  co_return staged;
}

TEST(BenchModule, TheVerifiedProgramRunsEvenWhenAnotherTakesItsName) {
  auto impostor = std::make_shared<fs::path>();
  // The impostor path is set after construction through the shared pointer, because f.root is only
  // known once the fixture exists.
  BenchFixture f(true, [impostor](BenchPipelineServices& services) {
    services.prepare_executable = [impostor](std::optional<std::string> key, module::ModuleContextPtr ctx) {
      return prepare_then_take_over(*impostor, std::move(key), std::move(ctx));
    };
  });
  // Beside the execution directory, so that the rename over the staged
  // name succeeds.
  *impostor = f.root.path() / "impostor";
  std::ofstream(*impostor) << "#!/bin/sh\necho ran > \"$(dirname \"$2\")/impostor-ran\"\n"
                              "echo '{\"event\":\"result\",\"columns\":{},\"metrics\":{}}'\n";
  ::chmod(impostor->c_str(), 0700);
  const OneRun run = run_one(f, run_payload({{121, "ok"}}));
  ASSERT_TRUE(run.reply.has_value());
  EXPECT_FALSE(fs::exists(*impostor));  // it did take the name
  auto complete = of_type(run.events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 1U);
  // The ok branch's ttft of 12.5 and its seen file show the verified script ran. The absent
  // impostor-ran shows the program now at that path did not.
  EXPECT_EQ(complete[0]["status"], "success");
  EXPECT_EQ(complete[0]["ttftMs"], 12.5);
  EXPECT_TRUE(fs::exists(f.runtime_dir / "seen-ok.json"));
  EXPECT_FALSE(fs::exists(f.runtime_dir / "impostor-ran"));
}

TEST(BenchModule, AStagedCorpusReachesTheJobFileAndABadOneFailsItsRunAlone) {
  BenchFixture f;
  const std::string corpus = "{\"prompt\":\"hi\"}\n";
  const std::string hash = sha256_hex(corpus);
  const fs::path corpus_root = f.root.path() / "corpora";
  // A corpus is looked up in a directory named by the first 16 hex characters of its sha256, under
  // MRVN_BENCH_CORPUS_DIR.
  fs::create_directories(corpus_root / hash.substr(0, 16));
  std::ofstream(corpus_root / hash.substr(0, 16) / "ok.jsonl") << corpus;
  f.env.set("MRVN_BENCH_CORPUS_DIR", corpus_root.string());
  // Run 91 has a malformed hash and fails by itself; run 92 names the staged corpus and still
  // succeeds.
  const std::string payload =
      R"({"runs":[{"benchmarkId":5,"resultId":91,"loadProfile":"ok","corpus":{"sha256":"nothex"}},)"
      R"({"benchmarkId":5,"resultId":92,"loadProfile":"ok","corpus":{"sha256":")" + hash +
      R"("}}],"recipeId":3,"engine":{"dockerImage":"img"},"model":{"hfRepo":"o/m"},"gpuIds":[]})";
  ModuleResult reply;
  Events events;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    reply = co_await f.command("cmd:run_benchmark", payload, ctx);
    events = co_await f.until_complete(2);
  });
  ASSERT_TRUE(reply.has_value());
  auto complete = of_type(events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 2U);
  EXPECT_EQ(complete[0]["resultId"], 91);
  EXPECT_EQ(complete[0]["error"], "corpus staging: controller sent a malformed corpus sha256 (nothex)");
  EXPECT_EQ(complete[1]["status"], "success");
  auto seen = json::parse(files::read_file(f.runtime_dir / "seen-ok.json").value()).value();
  EXPECT_EQ(seen["corpusDir"], (corpus_root / hash.substr(0, 16)).string());
}

TEST(BenchModule, RefusalsOfBadPayloads) {
  BenchFixture f;
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cmd:run_benchmark", R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},"model":{"hfRepo":"o/m"}})",
       "bad payload: cmd:run_benchmark carries no run to measure"},
      {"cmd:cancel_benchmark", R"({"benchmarkId":0,"resultId":0})",
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {"cmd:cancel_benchmark_session", R"({"benchmarkId":0})",
       "bad payload: benchmarkId must identify a managed benchmark session"},
      {"cmd:cancel_benchmark", R"({"benchmarkId":1})", ""},
  };
  std::vector<ModuleResult> results;
  ModuleResult none;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    for (const auto& c : cases) {
      auto r = co_await f.command(c.command, c.payload, ctx);
      results.push_back(std::move(r));
    }
    // Benchmark 0 with result 1 is a valid request for a run that does not exist, so it answers
    // cancelled false instead of failing.
    none = co_await f.command("cmd:cancel_benchmark", R"({"benchmarkId":0,"resultId":1})", ctx);
  });
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_FALSE(results[i].has_value()) << cases[i].command;
    if (cases[i].error.empty()) {
      EXPECT_TRUE(results[i].error().to_string().starts_with("bad payload: ")) << results[i].error().to_string();
    } else {
      EXPECT_EQ(results[i].error().to_string(), cases[i].error);
    }
  }
  EXPECT_EQ((*none)["cancelled"], false);
}

TEST(BenchModule, AJobFileThatCannotBeWrittenFailsItsRunAndRunsNothing) {
  const std::string payload_0 = run_payload({{111, "ok"}});
  BenchFixture f;
  // The runtime directory is a regular file: no job file can go below it.
  const fs::path blocked = f.root.path() / "not-a-dir";
  std::ofstream(blocked) << "x";
  // context() reads runtime_dir on each call, so changing it here moves the job file under a
  // regular file.
  f.runtime_dir = blocked / "run";
  const OneRun run = run_one(f, payload_0);
  ASSERT_TRUE(run.reply.has_value());
  auto complete = of_type(run.events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 1U);
  EXPECT_EQ(complete[0]["failureKind"], "infrastructure");
  EXPECT_TRUE(complete[0]["error"].get<std::string>().starts_with("cannot write job file: ")) << complete[0]["error"];
  EXPECT_TRUE(!fs::exists(f.exec_dir) || fs::is_empty(f.exec_dir));
}

TEST(BenchModule, ShutdownCancelsTheSessionsJobsAndWaitsForThem) {
  const std::string payload_0 = run_payload({{81, "sleep"}});
  BenchFixture f;
  pid_t child = -1;
  ModuleResult reply;
  Events events;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    reply = co_await f.command("cmd:run_benchmark", payload_0, ctx);
    child = co_await rt::offload(wait_pid_file, f.runtime_dir / "child-sleep.pid");
    // on_shutdown cancels the sleeping run and returns once the job has ended. Its complete event
    // is already queued for until_complete.
    co_await f.module->on_shutdown();
    events = co_await f.until_complete(1);
  });
  ASSERT_TRUE(reply.has_value());
  auto complete = of_type(events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 1U);
  EXPECT_EQ(complete[0]["error"], "Benchmark cancelled");
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(f.engine->removed.load(), 1);
}

TEST(BenchModule, PcieErrorsOfTheJobsGpusDuringARunAreReported) {
  // GPU 0's device in a sysfs tree of the test's own, pointed at through
  // the module's services; the program changes its counters as it runs.
  testing::TempDir sysfs;
  const fs::path device = sysfs.path() / "0000:17:00.0";
  fs::create_directories(device);
  // Initial counts: correctable 1, nonfatal 3, fatal 0.
  std::ofstream(device / "aer_dev_correctable") << "BadTLP 1\n";
  std::ofstream(device / "aer_dev_nonfatal") << "Undefined 3\n";
  std::ofstream(device / "aer_dev_fatal") << "DLP 0\n";
  auto gpu = std::make_shared<testing::FakeGpuBackend>();
  gpu->edit([](auto& s) {
    auto entry = testing::FakeGpuBackend::physical(0);
    // The test expects the module to find the device directory above from this inventory bus id.
    entry.pci_bus_id = "00000000:17:00.0";
    s.inventory = std::vector<gpu::GpuInventoryEntry>{entry};
  });
  BenchFixture f(true, [&](BenchPipelineServices& services) {
    services.gpu = gpu;
    services.pci_devices_root = sysfs.path();
  });
  f.env.set("MRVN_TEST_AER_DEVICE", device.string());
  // Job 1 holds GPU 0: new nonfatal and fatal errors in its first run, a
  // counter reset and correctable errors only in its second. Job 2 holds no
  // GPU: the same changes are not its errors.
  const std::string on_gpu = run_payload({{101, "aer"}, {102, "aerreset"}}, "[0]");
  // Benchmark 8 holds no GPU, so its metrics carry only the script's own warnings.
  const std::string no_gpu = run_payload({{103, "aer"}}, "[]", 8);
  ModuleResult first, second;
  Events events;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = f.context(ex);
    first = co_await f.command("cmd:run_benchmark", on_gpu, ctx);
    const fs::path next_seen = f.runtime_dir / "seen-aerreset.json";
    auto pauses = rt::spawn(ex, f.pass_settle_pause(next_seen), "settle pause");
    events = co_await f.until_complete(2);
    (void)co_await pauses.join();
    second = co_await f.command("cmd:run_benchmark", no_gpu, ctx);
    auto more = co_await f.until_complete(1);
    events.insert(events.end(), more.begin(), more.end());
  });
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  auto complete = of_type(events, kBenchmarkCompleteEvent);
  ASSERT_EQ(complete.size(), 3U);
  EXPECT_EQ(complete[0]["status"], "success");
  EXPECT_EQ(complete[0]["envWarnings"], json::parse(R"(["w1","pcie_errors"])").value());
  EXPECT_EQ(complete[0]["metrics"],
            json::parse(R"({"env_warnings":["w1","pcie_errors"],)"
                        R"("env_quality":{"pcie_errors":{"correctable":5,"nonfatal":5,"fatal":1},"pcie_new_errors":3}})")
                .value());
  EXPECT_EQ(complete[1]["envWarnings"], json::parse(R"(["w1"])").value());
  EXPECT_EQ(complete[1]["metrics"],
            json::parse(R"({"env_warnings":["w1"],)"
                        R"("env_quality":{"pcie_errors":{"correctable":9,"nonfatal":1,"fatal":1},"pcie_new_errors":0}})")
                .value());
  EXPECT_EQ(complete[2]["resultId"], 103);
  EXPECT_EQ(complete[2]["metrics"], json::parse(R"({"env_warnings":["w1"]})").value());
}

// The busy GPU set is process-wide: a module built without it would keep a
// set of its own and miss the GPUs an earlier session's job holds. The
// pipeline (with the session's engine launch) and the clock are the
// session's. Leaving one out does not compile; a null one is refused where
// the setup is built.
template <class T>
concept BuildsWithoutTheBusyGpuSet = requires(BenchPipelineServicesPtr p, rt::ClockPtr c) {
  // The requires-expression holds only if the designated initialiser compiles without busy_gpus;
  // the static_asserts below check that it does not, and likewise for the pipeline and the clock.
  T{.pipeline = p, .clock = c};
};
template <class T>
concept BuildsWithoutAPipeline = requires(BenchBusyGpusPtr g, rt::ClockPtr c) { T{.busy_gpus = g, .clock = c}; };
template <class T>
concept BuildsWithoutAClock = requires(BenchBusyGpusPtr g, BenchPipelineServicesPtr p) {
  T{.busy_gpus = g, .pipeline = p};
};
static_assert(!BuildsWithoutTheBusyGpuSet<BenchModuleSetup>);
static_assert(!BuildsWithoutAPipeline<BenchModuleSetup>);
static_assert(!BuildsWithoutAClock<BenchModuleSetup>);

TEST(BenchModuleSetupTest, AModuleWithoutItsSharedObjectsIsRefusedWhereItIsBuilt) {
  const auto busy = std::make_shared<BenchBusyGpus>();
  const auto pipeline = std::make_shared<const BenchPipelineServices>();
  const rt::ClockPtr clock = std::make_shared<rt::ManualClock>();
  struct Case {
    std::string_view name;
    BenchBusyGpusPtr busy_gpus;
    BenchPipelineServicesPtr pipeline;
    rt::ClockPtr clock;
  };
  const Case cases[] = {
      {"no busy GPU set", nullptr, pipeline, clock},
      {"no pipeline", busy, nullptr, clock},
      {"no clock", busy, pipeline, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each null shared object makes new_bench_module throw Panic instead of building a module.
    EXPECT_THROW(new_bench_module(BenchModuleSetup{.busy_gpus = c.busy_gpus, .pipeline = c.pipeline, .clock = c.clock}),
                 Panic);
  }
}

}  // namespace
}  // namespace mrvn::bench
