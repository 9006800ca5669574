// The process engine runtime with real host processes: a small engine
// stand-in script that serves its health path, exits at once, or never gets
// healthy.
#include "support/build_paths.hpp"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/steady_timer.hpp>

#include "json/parse.hpp"
#include "lib/files.hpp"
#include "module/ws_message.hpp"
#include "gpu/gpu_claims.hpp"
#include "modules/staging/runtime/process_engine_runtime.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kStandin = std::string(mrvn::build_paths::standin_dir) + "/engine_standin.py";

// Signal 0 only probes, so this is true for any existing process this one may signal, zombies
// included.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Alive and not a zombie (an orphan's parent may be slow to collect it).
bool process_running(pid_t pid) {
  // The state letter follows the last ") " in /proc/<pid>/stat, because the command name in
  // parentheses may itself hold spaces or parentheses. 'Z' marks a zombie, and an unreadable file
  // means the process is gone.
  auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(") ");
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Returns an empty value when the file is missing or is not JSON, so callers can index the result
// without checking.
json::Value read_json(const std::filesystem::path& p) {
  auto text = files::read_file(p);
  if (!text) return json::Value();
  auto v = json::parse(*text);
  return v ? *v : json::Value();
}

// Sleeps on the coroutine's own executor without blocking other work scheduled there.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (real time, bounded) until `f()` holds.
template <class F>
asio::awaitable<bool> wait_for(F f, std::chrono::milliseconds limit = 10s) {
  // Uses the real steady clock, not the runtime clock, so a scaled clock set by a test does not
  // shorten the wait. It polls every 20 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(20ms);
  }
  co_return true;
}

class ProcessRuntimeTest : public ::testing::Test {
 protected:
  ProcessRuntimeTest() {
    // The name includes the pid and the test name, so concurrent runs and separate tests do not
    // share files. Any directory left by an earlier run is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("mrvn-process-runtime-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    env_.set("MRVN_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
    // Records each id whose end callback fires, so a test can check the workload was forgotten.
    // Access is guarded by forgotten_mutex_, as in forgotten().
    engines_->engine_end = [this](const std::string& id) {
      std::lock_guard lock(forgotten_mutex_);
      forgotten_.insert(id);
    };
    engines_->engine_metrics = std::make_shared<engine_metrics::EngineMetricsRegistry>();
  }
  ~ProcessRuntimeTest() override {
    // Cleared before the members are destroyed, so a late end callback cannot reach forgotten_.
    engines_->engine_end = {};
    std::filesystem::remove_all(dir_);
  }

  // True only while a claim is stored and not released. A released claim that is still lingering
  // counts as not running.
  bool claim_running(const std::string& id) {
    auto guard = engines_->gpu_claims->lock();
    auto it = guard.claims().find(id);
    return it != guard.claims().end() && !it->second.released_at;
  }

  module::ModuleContextPtr context(asio::any_io_executor ex) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .runtime_dir = dir_ / "run", .outbound = events_.sender, .executor = ex,
        .clock = rt::process_clock()});
  }

  EngineLaunchRequest request(std::uint16_t port) {
    EngineLaunchRequest r(rt::process_clock());
    r.workload_name = "recipe-1-1700000000000";
    r.engine = "vllm";
    r.requested_image = "engine@sha256:abc";
    r.image = r.requested_image;
    r.gpu_ids = {2, 0};
    r.args = {"--port", std::to_string(port), "--env-out", (dir_ / "env.json").string()};
    r.env = {"HF_HUB_OFFLINE=1", "A=b=c", "NOEQUALS", "MRVN_SECRET=x", "CUDA_VISIBLE_DEVICES=9"};
    r.host_port = port;
    return r;
  }

  bool forgotten(const std::string& id) {
    std::lock_guard lock(forgotten_mutex_);
    return forgotten_.contains(id);
  }

  // State file the runtime keeps under the context's runtime dir.
  std::filesystem::path state_file() const { return dir_ / "run" / "process-workloads.json"; }

  std::filesystem::path dir_;
  test::ScopedEnv env_;
  // Each fixture gets its own claim registry and engine table on the real process clock. Tests
  // that need faster timing swap engines_->clock.
  ProcessEnginesPtr engines_ = new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock());
  rt::Channel<module::WsMessage> events_ = rt::make_channel<module::WsMessage>(64);
  std::mutex forgotten_mutex_;
  std::set<std::string> forgotten_;
};

TEST(ProcessEngineEnvironment, FiltersTheWorkerEnvironment) {
  // The list ends with nullptr, in the same way as environ.
  const char* worker[] = {"PATH=/usr/bin:/bin", "HOME=/root", "CUDA_HOME=/usr/local/cuda", "NCCL_DEBUG=INFO",
                          "HF_HOME=/hf", "LANG=C.UTF-8", "MRVN_CLUSTER=c1", "LD_LIBRARY_PATH=/l",
                          "NVIDIA_VISIBLE_DEVICES=all", "TRANSFORMERS_CACHE=/t", "PATHX=no", nullptr};
  ProcessSpawnSpec spec;
  spec.env = {{"A", "b=c"}, {"MRVN_TOKEN", "secret"}, {"HF_HOME", "/engine-hf"}, {"CUDA_VISIBLE_DEVICES", "9"},
              {"A", "later"}};
  spec.gpu_list = "2,0";
  // Allowed worker variables keep their order, and the spec's HF_HOME replaces the worker's value
  // in place. MRVN_ names from either side are dropped, as are LANG and PATHX. The spec's later A
  // wins. CUDA_VISIBLE_DEVICES comes last and is taken from gpu_list, ignoring the spec's 9.
  const auto env = build_engine_environment(spec, worker);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", "/usr/bin:/bin"},     {"HOME", "/root"},     {"CUDA_HOME", "/usr/local/cuda"},
      {"NCCL_DEBUG", "INFO"},        {"HF_HOME", "/engine-hf"}, {"LD_LIBRARY_PATH", "/l"},
      {"NVIDIA_VISIBLE_DEVICES", "all"}, {"TRANSFORMERS_CACHE", "/t"}, {"A", "later"},
      {"CUDA_VISIBLE_DEVICES", "2,0"}};
  EXPECT_EQ(env, expected);

  ProcessSpawnSpec none;
  const auto empty = build_engine_environment(none, worker);
  // With no GPU list the variable is still set, but to an empty value.
  EXPECT_EQ(empty.back(), (std::pair<std::string, std::string>{"CUDA_VISIBLE_DEVICES", ""}));
}

TEST(ProcessEngineRuntime, RequireEngineImageDigest) {
  struct Case {
    std::string_view name;
    std::optional<std::string> digest;
    std::optional<std::string> error;
  };
  // The variable must equal the requested image exactly. Blanks alone count as unset, while blanks
  // around a value are not trimmed and are reported as a mismatch.
  const Case cases[] = {
      {"unset", std::nullopt, "capability unavailable: MRVN_ENGINE_IMAGE_DIGEST is required for process runtime"},
      {"blank", "   ", "capability unavailable: MRVN_ENGINE_IMAGE_DIGEST is required for process runtime"},
      {"equal", "img@sha256:1", std::nullopt},
      {"blanks around", " img@sha256:1 ",
       "capability unavailable: engine mismatch: baked= img@sha256:1 , requested=img@sha256:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("MRVN_ENGINE_IMAGE_DIGEST", c.digest);
    auto r = require_engine_image_digest("img@sha256:1");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(ProcessEngineRuntime, HealthUrlNeverChangesTheHost) {
  // The host is fixed at 127.0.0.1. A path that does not start with a single '/' is refused, since
  // a leading '@' or '//' would change the URL's host.
  EXPECT_EQ(process_health_url(8001, "/health"), "http://127.0.0.1:8001/health");
  EXPECT_EQ(process_health_url(8001, "@evil.example/x"), std::nullopt);
  EXPECT_EQ(process_health_url(8001, "//evil.example/x"), std::nullopt);
  EXPECT_EQ(process_health_url(8001, ""), std::nullopt);
}

TEST(ProcessWorkloads, ParseGpuIdList) {
  // Unparsable entries are skipped and blanks around numbers are allowed. A value past 32 bits
  // (4294967296 = 2^32) is dropped rather than wrapped to 0.
  EXPECT_EQ(parse_gpu_id_list("0, 1,x,2"), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(parse_gpu_id_list(""), std::vector<std::uint32_t>{});
  EXPECT_EQ(parse_gpu_id_list("4294967296,3"), std::vector<std::uint32_t>{3});
}

TEST(ProcessWorkloads, StateFileReading) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool readable;
  };
  // Unknown members and a missing gpu_ids are accepted. A missing workloads array, a wrong member
  // type, a repeated member or text that is not JSON makes the file unreadable.
  const Case cases[] = {
      {"full", R"({"supervisor_pid":1,"supervisor_instance_token":"1:2","workloads":[{"workload_id":"process-5",
        "pgid":5,"host":"127.0.0.1","port":8001,"engine":"vllm","engine_image":"i","gpu_ids":[0]}]})", true},
      {"no gpu ids, extra members", R"({"supervisor_pid":1,"x":1,"workloads":[{"workload_id":"p","pgid":5,
        "host":"h","port":1,"engine":"","engine_image":"","extra":true}]})", true},
      {"workloads missing", R"({"supervisor_pid":1})", false},
      {"pgid a string", R"({"supervisor_pid":1,"workloads":[{"workload_id":"p","pgid":"5","host":"h","port":1,
        "engine":"","engine_image":""}]})", false},
      {"duplicate member", R"({"supervisor_pid":1,"supervisor_pid":2,"workloads":[]})", false},
      {"not json", "garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_process_state(c.text).has_value(), c.readable);
  }
  PersistedProcessState state;
  state.supervisor_pid = 42;
  state.supervisor_instance_token = "42:7";
  // An empty GPU list and start ticks of 123 check that gpu_ids and leader_start_ticks are both
  // written.
  state.workloads.push_back(PersistedProcess{"process-9", 9, "127.0.0.1", 8001, "vllm", "img", {}, 123});
  auto text = serialize_process_state(state);
  ASSERT_TRUE(text);
  // Members are written in a fixed order, so the exact text is compared, then parsed back to an
  // equal state.
  EXPECT_EQ(*text, R"({"supervisor_pid":42,"supervisor_instance_token":"42:7","workloads":[{"workload_id":"process-9",)"
                   R"("pgid":9,"host":"127.0.0.1","port":8001,"engine":"vllm","engine_image":"img","gpu_ids":[],)"
                   R"("leader_start_ticks":123}]})");
  EXPECT_EQ(parse_process_state(*text), state);
}

TEST_F(ProcessRuntimeTest, HealthyEngineRunsWithFilteredEnvironmentThenStops) {
  // LANG and MRVN_CLUSTER are set in the worker to show they are filtered out, and HF_TOKEN_PATH
  // to show it passes through.
  env_.set("LANG", "C.UTF-8");
  env_.set("MRVN_CLUSTER", "c1");
  env_.set("HF_TOKEN_PATH", "/tok");
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto port = mrvn::testing::free_loopback_port();
    // Blanks around and between the command's words are dropped when it is split, so the engine's
    // argv starts with healthy.
    ProcessEngineRuntime runtime(engines_, " " + kStandin + "  healthy ");
    auto launched = co_await runtime.launch(request(port), context(ex));
    CO_ASSERT_TRUE(launched.has_value());
    EXPECT_EQ(launched->engine_host, "127.0.0.1");
    const std::string id = launched->workload_id;
    // The workload id is "process-" followed by the pid of the group leader.
    const pid_t pid = std::stoi(id.substr(std::string("process-").size()));
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(claim_running(id));

    const auto seen = read_json(dir_ / "env.json");
    const auto& env = seen["env"];
    EXPECT_EQ(env.value("CUDA_VISIBLE_DEVICES", "?"), "2,0");
    EXPECT_EQ(env.value("A", "?"), "b=c");
    EXPECT_EQ(env.value("HF_HUB_OFFLINE", "?"), "1");
    EXPECT_EQ(env.value("HF_TOKEN_PATH", "?"), "/tok");
    EXPECT_FALSE(env.contains("LANG"));
    EXPECT_FALSE(env.contains("MRVN_CLUSTER"));
    // Request entries are filtered like the worker's: MRVN_ names and entries with no '=' never
    // reach the engine.
    EXPECT_FALSE(env.contains("MRVN_SECRET"));
    EXPECT_FALSE(env.contains("NOEQUALS"));
    EXPECT_FALSE(env.contains("MRVN_ENGINE_IMAGE_DIGEST"));
    EXPECT_EQ(seen["argv"], json::Value({"healthy", "--port", std::to_string(port), "--env-out",
                                         (dir_ / "env.json").string()}));
    // Leader of its own group, in the worker's session.
    EXPECT_EQ(seen["pgid"], pid);
    EXPECT_EQ(seen["sid"], ::getsid(0));

    // The launch records the workload in the state file under this worker's token, with the GPU
    // list as requested and the image.
    const auto state = read_json(state_file());
    EXPECT_EQ(state["supervisor_instance_token"], current_supervisor_token());
    CO_ASSERT_EQ(state["workloads"].size(), 1u);
    EXPECT_EQ(state["workloads"][0]["workload_id"], id);
    EXPECT_EQ(state["workloads"][0]["pgid"], pid);
    EXPECT_EQ(state["workloads"][0]["gpu_ids"], json::Value({2, 0}));
    EXPECT_EQ(state["workloads"][0]["engine_image"], "engine@sha256:abc");

    // The census line is the command and its args followed by the request env exactly as given,
    // unfiltered, so MRVN_SECRET and the CUDA value 9 appear.
    auto census = co_await describe_live_process_workloads(engines_);
    CO_ASSERT_EQ(census.size(), 1u);
    EXPECT_EQ(census[0], kStandin + " healthy --port " + std::to_string(port) + " --env-out " +
                             (dir_ / "env.json").string() +
                             " HF_HUB_OFFLINE=1 A=b=c MRVN_SECRET=x CUDA_VISIBLE_DEVICES=9");

    // Stopping kills the process, releases its GPU claim, fires the end callback and rewrites the
    // state file without the workload.
    co_await stop_process_workload(engines_, id, false);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(claim_running(id));
    EXPECT_TRUE(forgotten(id));
    EXPECT_TRUE(read_json(state_file())["workloads"].empty());
    EXPECT_TRUE((co_await describe_live_process_workloads(engines_)).empty());
    // Stopping an unknown id is not an error and writes nothing.
    std::filesystem::remove(state_file());
    co_await stop_process_workload(engines_, id, false);
    EXPECT_FALSE(std::filesystem::exists(state_file()));
  });
}

TEST_F(ProcessRuntimeTest, EngineThatExitsAtOnceLeavesNothingBehind) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProcessEngineRuntime runtime(engines_, kStandin + " exit1");
    auto launched = co_await runtime.launch(request(mrvn::testing::free_loopback_port()), context(ex));
    CO_ASSERT_FALSE(launched.has_value());
    // An engine that started and then failed gives Kind::Other, unlike the Kind::Failed refusals
    // that happen before spawn.
    EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Other);
    EXPECT_TRUE(launched.error().message.starts_with("engine process exited (exit status: 1); logs (tail): "))
        << launched.error().message;
    EXPECT_NE(launched.error().message.find("CUDA out of memory"), std::string::npos);
    const pid_t pid = read_json(dir_ / "env.json")["pid"].get<pid_t>();
    const std::string id = "process-" + std::to_string(pid);
    EXPECT_FALSE(claim_running(id));
    EXPECT_TRUE(read_json(state_file())["workloads"].empty());
    auto& table = engines_->table;
    auto guard = co_await table.mutex.lock();
    EXPECT_FALSE(table.workloads.contains(id));
  });
}

TEST_F(ProcessRuntimeTest, LaunchFailuresBeforeSpawn) {
  struct Case {
    std::string_view name;
    std::string command;
    std::optional<std::string> digest;
    std::string health_path;
    std::string message;
  };
  // Every case fails before an engine runs, so the table stays empty. The last case fails at spawn
  // itself and is matched by prefix only, because the system's error text follows the prefix.
  const Case cases[] = {
      {"empty command", "  ", "engine@sha256:abc", "/health", "process engine command is empty"},
      {"digest mismatch", kStandin, "other", "/health",
       "capability unavailable: engine mismatch: baked=other, requested=engine@sha256:abc"},
      {"health path without slash", kStandin, "engine@sha256:abc", "@127.0.0.2/",
       "health check path must start with \"/\": @127.0.0.2/"},
      {"no such program", "/nonexistent/engine", "engine@sha256:abc", "/health", "spawn engine process: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("MRVN_ENGINE_IMAGE_DIGEST", c.digest);
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ProcessEngineRuntime runtime(engines_, c.command);
      auto r = request(mrvn::testing::free_loopback_port());
      r.health_path = c.health_path;
      auto launched = co_await runtime.launch(r, context(ex));
      CO_ASSERT_FALSE(launched.has_value());
      EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Failed);
      EXPECT_EQ(launched.error().kind_code, module::FailureKind::EngineRuntime);
      EXPECT_TRUE(launched.error().message.starts_with(c.message)) << launched.error().message;
      auto& table = engines_->table;
      auto guard = co_await table.mutex.lock();
      EXPECT_TRUE(table.workloads.empty());
    });
  }
}

TEST_F(ProcessRuntimeTest, NeverHealthyTimesOutOnTheRequestClock) {
  EngineLaunchRequest fast = request(mrvn::testing::free_loopback_port());
  // The health timeout runs on the request's clock, scaled here so the never-healthy engine times
  // out in little real time. The engines clock gets the same scaled clock for the stop that
  // follows.
  fast.clock = std::make_shared<rt::ScaledClock>(0.005);
  engines_->clock = fast.clock;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProcessEngineRuntime runtime(engines_, kStandin + " unhealthy");
    auto launched = co_await runtime.launch(fast, context(ex));
    CO_ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Other);
    EXPECT_TRUE(launched.error().message.starts_with("engine health check timed out; logs (tail): "));
    EXPECT_NE(launched.error().message.find("engine stand-in starting: unhealthy"), std::string::npos);
    const pid_t pid = read_json(dir_ / "env.json")["pid"].get<pid_t>();
    // A timed-out engine is killed, its claim released and its record removed.
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(claim_running("process-" + std::to_string(pid)));
    EXPECT_TRUE(read_json(state_file())["workloads"].empty());
  });
}

TEST_F(ProcessRuntimeTest, DroppedLaunchStopsItsEngine) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = context(ex);
    auto runtime = std::make_shared<ProcessEngineRuntime>(engines_, kStandin + " unhealthy");
    // The launch runs as a separate task, so the test can drop it partway through.
    auto task = rt::spawn(ex, runtime->launch(request(mrvn::testing::free_loopback_port()), ctx), "launch");
    const auto env_file = dir_ / "env.json";
    CO_ASSERT_TRUE(co_await wait_for([&] { return std::filesystem::exists(env_file); }));
    const pid_t pid = read_json(env_file)["pid"].get<pid_t>();
    // Lets the launch run on for a while after the engine has written its pid.
    co_await pause(100ms);
    task = {};  // dropped: the launch is aborted
    // Cleanup after the drop is polled with a bound rather than checked only once.
    EXPECT_TRUE(co_await wait_for([&] { return !process_alive(pid); }));
    EXPECT_TRUE(co_await wait_for([&] { return !claim_running("process-" + std::to_string(pid)); }));
    EXPECT_TRUE(co_await wait_for([&] { return read_json(state_file())["workloads"].empty(); }));
  });
}

TEST_F(ProcessRuntimeTest, ExitWatcherReportsDiedAndRestartRunsTheSpecAgain) {
  // The image names a known engine version, so the metrics entry below gets the VllmV0_8_5
  // profile.
  env_.set("MRVN_ENGINE_IMAGE_DIGEST", "vllm/vllm-openai:v0.8.5");
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto port = mrvn::testing::free_loopback_port();
    ProcessEngineRuntime runtime(engines_, kStandin + " child");
    auto r = request(port);
    r.requested_image = "vllm/vllm-openai:v0.8.5";
    r.image = r.requested_image;
    auto launched = co_await runtime.launch(r, context(ex));
    CO_ASSERT_TRUE(launched.has_value());
    const std::string id = launched->workload_id;
    // 8 is the length of "process-".
    const pid_t pid = std::stoi(id.substr(8));
    ::kill(pid, SIGKILL);
    // The exit watcher reports the death as a worker:container_event with event died, keyed by
    // workload id and named by the workload name.
    auto event = co_await events_.receiver.recv();
    CO_ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->type, "worker:container_event");
    const auto payload = module::payload_of(*event);
    EXPECT_EQ(payload["event"], "died");
    EXPECT_EQ(payload["containerId"], id);
    EXPECT_EQ(payload["containerName"], "recipe-1-1700000000000");
    EXPECT_EQ(payload["nodeId"], "node-1");
    EXPECT_TRUE(forgotten(id));
    EXPECT_FALSE(claim_running(id));
    // The group's other member (the sleeping child) was killed with it.
    EXPECT_TRUE(co_await wait_for([&] { return ::kill(-pid, 0) != 0; }));
    {
      // The record stays in the table, marked exited and with no child, so it can be restarted.
      // Only its state-file entry is removed.
      auto& table = engines_->table;
      auto guard = co_await table.mutex.lock();
      auto it = table.workloads.find(id);
      CO_ASSERT_TRUE(it != table.workloads.end());
      EXPECT_TRUE(it->second.exited);
      EXPECT_FALSE(it->second.exit_status.exited_normally);
      EXPECT_FALSE(it->second.child.has_value());
    }
    EXPECT_TRUE(read_json(state_file())["workloads"].empty());

    // Removed so that a new env.json shows the restarted engine really ran.
    std::filesystem::remove(dir_ / "env.json");
    // Restart runs the recorded spec again under the same id, and gets a new leader pid.
    auto restarted = co_await restart_process_workload(engines_, id, ex);
    CO_ASSERT_TRUE(restarted.has_value());
    // Its metrics target is entered again (the end removed it).
    {
      auto registry = engines_->engine_metrics->lock();
      auto it = registry->find(id);
      CO_ASSERT_TRUE(it != registry->end());
      EXPECT_EQ(it->second, (engine_metrics::EngineMetricsEntry{id, "127.0.0.1", {2, 0}, port,
                                                                 engine_metrics::EngineMetricsProfile::VllmV0_8_5}));
    }
    CO_ASSERT_TRUE(co_await wait_for([&] { return std::filesystem::exists(dir_ / "env.json"); }));
    const pid_t again = read_json(dir_ / "env.json")["pid"].get<pid_t>();
    EXPECT_NE(again, pid);
    EXPECT_TRUE(claim_running(id));
    EXPECT_EQ(read_json(state_file())["workloads"][0]["pgid"], again);
    // Restarting a running workload changes nothing.
    CO_ASSERT_TRUE((co_await restart_process_workload(engines_, id, ex)).has_value());
    EXPECT_EQ(read_json(state_file())["workloads"][0]["pgid"], again);

    // Stopping with true keeps the record in the table marked exited. The false call below removes
    // it, after which a restart finds nothing.
    co_await stop_process_workload(engines_, id, true);
    EXPECT_FALSE(process_alive(again));
    {
      auto& table = engines_->table;
      auto guard = co_await table.mutex.lock();
      auto it = table.workloads.find(id);
      CO_ASSERT_TRUE(it != table.workloads.end());
      EXPECT_TRUE(it->second.exited);
    }
    // The old watcher ends without a second event once the record is gone.
    co_await stop_process_workload(engines_, id, false);
    // Gives the old exit watcher time to notice the end. No second died event may arrive in that
    // time.
    co_await pause(400ms);
    EXPECT_FALSE(events_.receiver.try_recv().has_value());
    auto missing = co_await restart_process_workload(engines_, id, ex);
    CO_ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "process workload not found");
  });
}

TEST_F(ProcessRuntimeTest, StopKillsAnEngineThatIgnoresSigterm) {
  // The scaled clock shortens how long stop waits on an engine before it kills it outright.
  engines_->clock = std::make_shared<rt::ScaledClock>(0.01);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProcessEngineRuntime runtime(engines_, kStandin + " ignore-term");
    auto launched = co_await runtime.launch(request(mrvn::testing::free_loopback_port()), context(ex));
    CO_ASSERT_TRUE(launched.has_value());
    const pid_t pid = std::stoi(launched->workload_id.substr(8));
    co_await stop_process_workload(engines_, launched->workload_id, false);
    // Once stop returns, the process is gone even though it ignored SIGTERM.
    EXPECT_FALSE(process_alive(pid));
  });
}

// An earlier worker (another token) left engine groups behind.
TEST_F(ProcessRuntimeTest, ReapKillsAnEarlierWorkersGroupsOnly) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Two /bin/sleep engines are spawned directly, outside the runtime's table.
    ProcessSpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"1000"};
    auto victim = spawn_process_engine(spec, ex);
    auto bystander = spawn_process_engine(spec, ex);
    CO_ASSERT_TRUE(victim.has_value());
    CO_ASSERT_TRUE(bystander.has_value());
    const pid_t v = victim->child.pid();
    const pid_t b = bystander->child.pid();
    // Start ticks of the victim's leader. The bystander's record below gets different ticks and is
    // left alive, so a recorded pid alone does not get a group killed.
    const auto ticks = read_process_start_ticks(v);
    CO_ASSERT_TRUE(ticks.has_value());

    PersistedProcessState earlier;
    // A different supervisor pid and token mark this file as an earlier worker's.
    earlier.supervisor_pid = 1;
    earlier.supervisor_instance_token = "1:1";
    earlier.workloads = {
        PersistedProcess{"process-" + std::to_string(v), v, "127.0.0.1", 8001, "vllm", "i", {0}, *ticks},
        // The leader's id now belongs to a process that started at another time.
        PersistedProcess{"process-" + std::to_string(b), b, "127.0.0.1", 8002, "vllm", "i", {1}, *ticks + 999999},
        // Never signalled: every process, init, this worker's own group.
        PersistedProcess{"process-a", -1, "127.0.0.1", 8003, "", "", {}, std::nullopt},
        PersistedProcess{"process-b", 0, "127.0.0.1", 8003, "", "", {}, std::nullopt},
        PersistedProcess{"process-c", 1, "127.0.0.1", 8003, "", "", {}, std::nullopt},
        PersistedProcess{"process-d", ::getpgrp(), "127.0.0.1", 8003, "", "", {}, std::nullopt},
    };
    std::filesystem::create_directories(state_file().parent_path());
    auto text = serialize_process_state(earlier);
    CO_ASSERT_TRUE(text.has_value());
    CO_ASSERT_TRUE(files::write_private_file_atomically(state_file(), *text).has_value());

    auto reaped = co_await reap_previous_process_workloads(engines_, state_file());
    CO_ASSERT_TRUE(reaped.has_value());
    // Polls the victim's exit for up to 200 × 10 ms = 2 s. try_wait gives a status that is present
    // only once the child has ended.
    auto vs = co_await [](ProcessChild c) -> asio::awaitable<std::optional<int>> {
      for (int i = 0; i < 200; ++i) {
        auto r = c.try_wait();
        if (r && *r) co_return **r;
        co_await pause(10ms);
      }
      co_return std::nullopt;
    }(victim->child);
    CO_ASSERT_TRUE(vs.has_value());
    // The victim ended by a signal, while the bystander with mismatched ticks is still alive.
    EXPECT_TRUE(WIFSIGNALED(*vs));
    EXPECT_TRUE(process_alive(b));
    // The earlier workload's GPUs count for the linger time, released.
    {
      auto guard = engines_->gpu_claims->lock();
      auto it = guard.claims().find("process-" + std::to_string(v));
      CO_ASSERT_TRUE(it != guard.claims().end());
      EXPECT_TRUE(it->second.released_at.has_value());
    }
    // The reap rewrites the file under this worker's token with no workloads.
    const auto cleared = read_json(state_file());
    EXPECT_EQ(cleared["supervisor_instance_token"], current_supervisor_token());
    EXPECT_TRUE(cleared["workloads"].empty());

    // A file of this process is never reaped.
    ::kill(b, SIGKILL);
    (void)bystander->child.wait_blocking();
  });
}

// A corrupt state file fails the launch with a Storage error, and the file is left exactly as it
// was found.
TEST_F(ProcessRuntimeTest, UnreadableStateFileFailsTheLaunchAndStaysUnchanged) {
  std::filesystem::create_directories(state_file().parent_path());
  { std::ofstream(state_file()) << "not json"; }
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProcessEngineRuntime runtime(engines_, kStandin + " healthy");
    auto launched = co_await runtime.launch(request(mrvn::testing::free_loopback_port()), context(ex));
    CO_ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().kind_code, module::FailureKind::Storage);
    EXPECT_TRUE(launched.error().message.starts_with("parse process state: ")) << launched.error().message;
  });
  EXPECT_EQ(*files::read_file(state_file()), "not json");
  // The missing env.json shows the engine never started.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "env.json"));
}

TEST_F(ProcessRuntimeTest, OwnStateFileIsNotReapedAndKeepsOwnRecords) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProcessEngineRuntime runtime(engines_, kStandin + " healthy");
    auto launched = co_await runtime.launch(request(mrvn::testing::free_loopback_port()), context(ex));
    CO_ASSERT_TRUE(launched.has_value());
    const pid_t pid = std::stoi(launched->workload_id.substr(8));
    // A second launch reaps first: this process's own file stays as it is.
    auto reaped = co_await reap_previous_process_workloads(engines_, state_file());
    EXPECT_TRUE(reaped.has_value());
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(read_json(state_file())["workloads"].size(), 1u);
    co_await stop_process_workload(engines_, launched->workload_id, false);
  });
}

// A worker killed by SIGKILL while it writes the state file of a launch:
// before the rename (no record yet) or after it (record, engine not yet
// let run). The engine never runs, and the next worker finds neither an
// engine nor the temporary file.
TEST_F(ProcessRuntimeTest, WorkerKilledWhileRecordingLeavesNoEngine) {
  // Each stage starts from an empty run dir, so files from one pass do not affect the next.
  for (const std::string stage : {"created", "renamed"}) {
    SCOPED_TRACE(stage);
    std::filesystem::remove_all(dir_ / "run");
    std::filesystem::create_directories(dir_ / "run");
    const auto port = mrvn::testing::free_loopback_port();
    mrvn::testing::ProcessSpec spec;
    spec.argv = {mrvn::build_paths::launch_child, (dir_ / "run").string(), stage, kStandin + " healthy",
                 std::to_string(port)};
    // The worker must end by SIGKILL from its write hook. Its stderr lists the engine pids it had.
    mrvn::testing::Child worker(spec);
    auto ended = worker.wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->term_signal, SIGKILL) << ended->err;
    std::vector<pid_t> engines;
    std::istringstream lines(ended->err);
    for (std::string line; std::getline(lines, line);) {
      // 11 is the length of "engine pid ".
      if (line.starts_with("engine pid ")) engines.push_back(std::stoi(line.substr(11)));
    }
    ASSERT_FALSE(engines.empty()) << ended->err;

    // The next worker's first launch reaps.
    auto next = new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock());
    test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      auto reaped = co_await reap_previous_process_workloads(next, dir_ / "run" / "process-workloads.json");
      EXPECT_TRUE(reaped.has_value());
      for (const pid_t pid : engines) {
        // Uses process_running, not process_alive, because an orphaned engine may linger as a
        // zombie until its new parent collects it.
        EXPECT_TRUE(co_await wait_for([&] { return !process_running(pid); })) << pid;
      }
      // Waits long enough that an engine which had been let run would have written env.json by
      // now.
      co_await pause(1500ms);
    });
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "env.json")) << "the engine ran";
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "run")) {
      // No temporary file from the interrupted write is left behind.
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

// A spawned engine that is never let run (its launch dropped before the
// record was made) ends having run nothing, and is collected.
TEST_F(ProcessRuntimeTest, HeldEngineDroppedUnreleasedNeverRuns) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProcessSpawnSpec spec;
    spec.program = kStandin;
    spec.args = {"healthy", "--port", std::to_string(mrvn::testing::free_loopback_port()), "--env-out",
                 (dir_ / "env.json").string()};
    pid_t pid = 0;
    {
      // Inside this scope the spawned process exists and leads its own group. Leaving the scope
      // destroys the spawn result without releasing it.
      auto spawned = spawn_process_engine(spec, ex);
      CO_ASSERT_TRUE(spawned.has_value());
      pid = spawned->child.pid();
      co_await pause(300ms);
      EXPECT_TRUE(process_running(pid));
      EXPECT_EQ(::getpgid(pid), pid);
    }
    EXPECT_FALSE(process_alive(pid));  // killed and collected
    co_await pause(500ms);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "env.json"));
  });
}

TEST_F(ProcessRuntimeTest, GpuIdsBeyond32BitsAreRefusedBeforeSpawn) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProcessEngineRuntime runtime(engines_, kStandin + " healthy");
    auto r = request(mrvn::testing::free_loopback_port());
    // 4294967296 is 2^32, one past the largest 32-bit id.
    r.gpu_ids = {1, 4294967296ull};
    auto launched = co_await runtime.launch(r, context(ex));
    CO_ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Failed);
    EXPECT_EQ(launched.error().kind_code, module::FailureKind::EngineRuntime);
    EXPECT_EQ(launched.error().message, "GPU id 4294967296 is out of range");
    auto& table = engines_->table;
    auto guard = co_await table.mutex.lock();
    EXPECT_TRUE(table.workloads.empty());
  });
  // The refusal took no GPU claim and started no engine.
  EXPECT_TRUE(engines_->gpu_claims->collect_claimed_indices().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "env.json"));
}

}  // namespace
}  // namespace mrvn::staging::runtime
