// The docker module's "cmd:docker_" commands under the process runtime,
// with real host processes: the engine stand-in script of the process
// runtime tests.
#include "support/build_paths.hpp"
#include "modules/docker/process_workload_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>

#include "json/parse.hpp"
#include "lib/files.hpp"
#include "module/ws_message.hpp"
#include "modules/docker/docker_module.hpp"
#include "gpu/gpu_claims.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kStandin = std::string(mrvn::build_paths::standin_dir) + "/engine_standin.py";

// Yields a default json::Value when the file is missing or does not parse, so the caller gets an
// empty value instead of a failure.
json::Value read_json(const std::filesystem::path& p) {
  auto text = files::read_file(p);
  if (!text) return json::Value();
  auto v = json::parse(*text);
  return v ? *v : json::Value();
}

// Waits on a steady_timer, which suspends only this coroutine. The executor keeps serving the
// engines' output readers and exit watchers during the pause, which a thread sleep would block.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (real time, bounded) until `f()` holds.
template <class F>
asio::awaitable<bool> wait_for(F f, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed once and the condition is checked before any pause, so a condition
  // already true returns at once. With the 10 s default and 20 ms pauses, that is about 500
  // checks.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(20ms);
  }
  co_return true;
}

// The answer, or the error's text as a JSON string.
json::Value value_of(const module::ModuleResult& r) { return r ? *r : json::Value("error: " + r.error().to_string()); }

// Each test gets a fresh temporary directory and its own engines table and GPU claim registry. The
// docker module is built in process-runtime mode over those same engines, so the helpers below see
// what the commands changed.
class ProcessCommandsTest : public ::testing::Test {
 protected:
  ProcessCommandsTest() {
    // The pid and the test name keep parallel test processes and separate tests from sharing
    // files. The directory is wiped first to drop leftovers from an earlier crash.
    dir_ = std::filesystem::temp_directory_path() /
           ("mrvn-process-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Defaults for a launch to succeed: the digest that a payload's "image" must equal, and the
    // command line to spawn. Tests replace them with env_.set.
    env_.set("MRVN_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
    env_.set("MRVN_PROCESS_ENGINE_COMMAND", kStandin + " healthy");
    DockerModuleSetup setup;
    setup.process_runtime = true;
    // Both the workloads and the module are handed engines_ and its gpu_claims, so claim_running
    // and claimed_gpus read the same registry the commands write.
    setup.process_workloads = new_process_workloads(engines_);
    module_ = new_docker_module(std::move(setup), engines_->gpu_claims,
                                std::make_shared<engine_metrics::EngineMetricsRegistry>());
  }
  ~ProcessCommandsTest() override { std::filesystem::remove_all(dir_); }

  // runtime_dir dir_/run is where the state file lands (state_file). Outbound events go into
  // events_, so tests can read "died" events from events_.receiver.
  module::ModuleContextPtr context(asio::any_io_executor ex) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .runtime_dir = dir_ / "run", .outbound = events_.sender, .executor = ex,
        .clock = rt::process_clock()});
  }

  // One command through the module, on the test's executor (so that the
  // engines' output readers and exit watchers keep running).
  asio::awaitable<module::ModuleResult> call(asio::any_io_executor ex, std::string type, std::string payload) {
    json::Value body = json::Value::parse(payload);
    // handle returns an awaitable that runs on the caller's coroutine, on the executor passed in
    // the context.
    auto op = module_->handle(std::move(type), std::move(body), context(ex));
    co_return co_await std::move(op);
  }

  asio::awaitable<bool> running(asio::any_io_executor ex, const std::string& id) {
    auto answer = co_await call(ex, "cmd:docker_inspect", R"({"containerId":")" + id + R"("})");
    // A failed inspect counts as not running, the same as state.running being false.
    co_return answer && (*answer)["state"]["running"] == true;
  }

  asio::awaitable<std::string> logs(asio::any_io_executor ex, const std::string& id) {
    auto answer = co_await call(ex, "cmd:docker_logs", R"({"containerId":")" + id + R"("})");
    // "<failed>" keeps an error or non-string answer apart from empty logs, which the remove step
    // expects as "".
    co_return answer && answer->is_string() ? answer->get<std::string>() : std::string("<failed>");
  }

  bool claim_running(const std::string& id) {
    auto guard = engines_->gpu_claims->lock();
    auto it = guard.claims().find(id);
    // An absent claim and a claim whose released_at is set both count as not held.
    return it != guard.claims().end() && !it->second.released_at;
  }

  std::vector<std::uint32_t> claimed_gpus(const std::string& id) {
    auto guard = engines_->gpu_claims->lock();
    auto it = guard.claims().find(id);
    // An unknown id gives an empty list rather than an error.
    return it == guard.claims().end() ? std::vector<std::uint32_t>{} : it->second.gpu_indices;
  }

  std::filesystem::path env_out() const { return dir_ / "env.json"; }
  std::filesystem::path state_file() const { return dir_ / "run" / "process-workloads.json"; }

  std::filesystem::path dir_;
  test::ScopedEnv env_;
  // Initialised in the member list before the constructor body runs, which hands it to
  // new_process_workloads and new_docker_module. The engines and their claim registry share the
  // process clock.
  staging::runtime::ProcessEnginesPtr engines_ = staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock());
  rt::Channel<module::WsMessage> events_ = rt::make_channel<module::WsMessage>(64);
  module::WorkerModulePtr module_;
};

// Walks one workload through its whole lifecycle with real processes: launch, stop, start,
// restart, remove.
TEST_F(ProcessCommandsTest, LaunchStopStartRestartRemove) {
  // Extra blanks around and inside the command show that it is split on whitespace: argv is
  // "healthy", "--fast", then the payload's command words.
  env_.set("MRVN_PROCESS_ENGINE_COMMAND", "  " + kStandin + "   healthy --fast ");
  // A MRVN_ variable in the worker's own environment, which the assertions below show is not
  // handed to the engine.
  env_.set("MRVN_SECRET", "kept-from-engines");
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The payload mixes env values: a string, a number, a MRVN_ key and a value holding "=".
    // gpuIds mixes numbers with a string. Only A and C reach the engine, and only GPUs 1 and 3 are
    // used: CUDA_VISIBLE_DEVICES is "1,3" and the claim is {1,3}.
    const std::string payload = R"({"image":"engine@sha256:abc","command":"--port 0  --env-out )" + env_out().string() +
                                R"(","env":{"A":"1","B":2,"MRVN_X":"y","C":"x=y"},"gpuIds":[1,"two",3],"port":8001})";
    auto launched = co_await call(ex, "cmd:docker_launch", payload);
    CO_ASSERT_TRUE(launched.has_value());
    CO_ASSERT_TRUE(launched->is_string());
    const std::string id = launched->get<std::string>();
    EXPECT_TRUE(id.starts_with("process-engine-")) << id;
    CO_ASSERT_TRUE(co_await wait_for([&] { return std::filesystem::exists(env_out()); }));
    const json::Value seen = read_json(env_out());
    // The id ends in the engine's pid, and pgid equal to pid shows the engine leads its own
    // process group.
    const pid_t pid = seen["pid"].get<pid_t>();
    EXPECT_EQ(id, "process-engine-" + std::to_string(pid));
    EXPECT_EQ(seen["argv"], json::Value::parse(R"(["healthy","--fast","--port","0","--env-out",")" +
                                               env_out().string() + R"("])"));
    EXPECT_EQ(seen["env"]["A"], "1");
    EXPECT_EQ(seen["env"]["C"], "x=y");
    EXPECT_FALSE(seen["env"].contains("B"));
    EXPECT_FALSE(seen["env"].contains("MRVN_X"));
    EXPECT_FALSE(seen["env"].contains("MRVN_SECRET"));
    EXPECT_EQ(seen["env"]["CUDA_VISIBLE_DEVICES"], "1,3");
    EXPECT_EQ(seen["pgid"], pid);
    EXPECT_TRUE(claim_running(id));
    EXPECT_EQ(claimed_gpus(id), (std::vector<std::uint32_t>{1, 3}));
    // The state file already lists the workload when launch answers, with its pgid, port and
    // image.
    const json::Value state = read_json(state_file());
    CO_ASSERT_EQ(state["workloads"].size(), 1u);
    EXPECT_EQ(state["workloads"][0]["workload_id"], id);
    EXPECT_EQ(state["workloads"][0]["pgid"], pid);
    EXPECT_EQ(state["workloads"][0]["port"], 8001);
    EXPECT_EQ(state["workloads"][0]["engine_image"], "engine@sha256:abc");

    EXPECT_TRUE(co_await running(ex, id));
    std::string out;
    // Output is read asynchronously, so logs are polled up to 500 times, 20 ms apart (about 10 s),
    // until the start line appears.
    for (int i = 0; i < 500 && out.find("engine stand-in starting: healthy") == std::string::npos; ++i) {
      out = co_await logs(ex, id);
      co_await pause(20ms);
    }
    EXPECT_NE(out.find("engine stand-in starting: healthy"), std::string::npos) << out;

    // Stop keeps the record: the logs stay and start runs the command again
    // under the same id.
    auto stopped = co_await call(ex, "cmd:docker_stop", R"({"containerId":")" + id + R"("})");
    // By the time stop answers null, the process is gone (kill(pid, 0) fails). The record stays
    // and still serves logs, but the state file no longer lists it.
    EXPECT_EQ(value_of(stopped), json::Value(nullptr));
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(co_await running(ex, id));
    EXPECT_FALSE(claim_running(id));
    EXPECT_NE((co_await logs(ex, id)).find("engine stand-in starting"), std::string::npos);
    EXPECT_TRUE(read_json(state_file())["workloads"].empty());

    // Removing env-out first makes the wait below see only the file written by the new process.
    std::filesystem::remove(env_out());
    auto started = co_await call(ex, "cmd:docker_start", R"({"containerId":")" + id + R"("})");
    EXPECT_EQ(value_of(started), json::Value(nullptr));
    CO_ASSERT_TRUE(co_await wait_for([&] { return std::filesystem::exists(env_out()); }));
    // The new process gets a new pid but keeps the original id; only the state file's pgid follows
    // it.
    const pid_t second = read_json(env_out())["pid"].get<pid_t>();
    EXPECT_NE(second, pid);
    EXPECT_TRUE(co_await running(ex, id));
    EXPECT_TRUE(claim_running(id));
    EXPECT_EQ(read_json(state_file())["workloads"][0]["pgid"], second);
    // Starting a running workload leaves it alone.
    EXPECT_TRUE((co_await call(ex, "cmd:docker_start", R"({"containerId":")" + id + R"("})")).has_value());
    // Signal 0 succeeding shows the second process survived the redundant start.
    EXPECT_EQ(::kill(second, 0), 0);

    // Restart: the old process ends, a new one runs with a fresh log ring.
    std::filesystem::remove(env_out());
    // Restart ends the running process before answering null, then spawns a third one.
    auto restarted = co_await call(ex, "cmd:docker_restart", R"({"containerId":")" + id + R"("})");
    EXPECT_EQ(value_of(restarted), json::Value(nullptr));
    EXPECT_NE(::kill(second, 0), 0);
    CO_ASSERT_TRUE(co_await wait_for([&] { return std::filesystem::exists(env_out()); }));
    const pid_t third = read_json(env_out())["pid"].get<pid_t>();
    EXPECT_TRUE(co_await running(ex, id));
    out.clear();
    for (int i = 0; i < 500 && out.find("starting") == std::string::npos; ++i) {
      out = co_await logs(ex, id);
      co_await pause(20ms);
    }
    // Exact equality shows the log ring was reset: only the third process's start line remains,
    // none of the earlier runs' output.
    EXPECT_EQ(out, "engine stand-in starting: healthy\n");

    // Remove forgets the record.
    auto removed = co_await call(ex, "cmd:docker_remove", R"({"containerId":")" + id + R"("})");
    EXPECT_EQ(value_of(removed), json::Value(nullptr));
    EXPECT_NE(::kill(third, 0), 0);
    // After remove, logs answer "" and the id behaves as unknown.
    EXPECT_EQ(co_await logs(ex, id), "");
    EXPECT_FALSE(co_await running(ex, id));
    auto again = co_await call(ex, "cmd:docker_start", R"({"containerId":")" + id + R"("})");
    // Start, unlike stop and remove, refuses an unknown id.
    EXPECT_EQ(test::error_text(again), "process workload not found");
    EXPECT_TRUE(read_json(state_file())["workloads"].empty());
    // Stopping or removing an id that is not there is no error.
    EXPECT_TRUE((co_await call(ex, "cmd:docker_remove", R"({"containerId":")" + id + R"("})")).has_value());
    // Stopped by command: no "died" event.
    EXPECT_FALSE(events_.receiver.try_recv().has_value());
  });
}

// Checks the answers of docker_wait_exit. Each case launches one engine, waits for its end, checks
// the single "died" event, waits again, then removes the workload.
TEST_F(ProcessCommandsTest, WaitExitAnswersTheExitCode) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    struct Case {
      std::string mode;
      std::string name;
      json::Value status;
    };
    // exit3 and exit0 end by themselves with those codes. The healthy engine is killed with
    // SIGKILL and reports a null statusCode.
    const std::vector<Case> cases = {
        {"exit3", "three", json::Value(3)},
        {"exit0", "zero", json::Value(0)},
        {"healthy", "killed", json::Value(nullptr)},
    };
    for (const auto& c : cases) {
      // The payload's name becomes the id prefix, as in "process-three-<pid>".
      env_.set("MRVN_PROCESS_ENGINE_COMMAND", kStandin + " " + c.mode);
      auto launched =
          co_await call(ex, "cmd:docker_launch", R"({"image":"engine@sha256:abc","name":")" + c.name + R"("})");
      CO_ASSERT_TRUE(launched.has_value()) << test::error_text(launched);
      const std::string id = launched->get<std::string>();
      EXPECT_TRUE(id.starts_with("process-" + c.name + "-")) << id;
      // The healthy engine outlives a 300 ms wait. Its pid is then taken from the text after the
      // id's last '-' and the process is killed.
      if (c.mode == "healthy") {
        // Still running: the wait ends at its limit.
        auto waited = co_await call(ex, "cmd:docker_wait_exit", R"({"containerId":")" + id + R"(","timeoutMs":300})");
        EXPECT_EQ(test::error_text(waited), "process wait timed out");
        ::kill(std::stoi(id.substr(id.rfind('-') + 1)), SIGKILL);
      }
      auto waited = co_await call(ex, "cmd:docker_wait_exit", R"({"containerId":")" + id + R"("})");
      CO_ASSERT_TRUE(waited.has_value()) << c.mode << ": " << test::error_text(waited);
      json::Value expected = json::Value::object();
      expected["statusCode"] = c.status;
      EXPECT_EQ(*waited, expected) << c.mode;
      // The exit watcher still reports the end once, and releases the claim.
      auto event = co_await events_.receiver.recv();
      CO_ASSERT_TRUE(event.has_value());
      const auto body = module::payload_of(*event);
      EXPECT_EQ(body["event"], "died");
      EXPECT_EQ(body["containerId"], id);
      EXPECT_EQ(body["containerName"], c.name);
      EXPECT_FALSE(claim_running(id));
      // Asked again after the end: the recorded status.
      EXPECT_EQ(value_of(co_await call(ex, "cmd:docker_wait_exit", R"({"containerId":")" + id + R"("})")),
                expected);
      // The answer is unchecked; removing only clears the table before the next case.
      co_await call(ex, "cmd:docker_remove", R"({"containerId":")" + id + R"("})");
    }
    // The 400 ms pause leaves time for a stray event. An empty channel shows no engine was
    // reported twice and remove sent nothing.
    co_await pause(400ms);
    EXPECT_FALSE(events_.receiver.try_recv().has_value());
    // An id that is not in the table: null at once.
    EXPECT_EQ(value_of(co_await call(ex, "cmd:docker_wait_exit", R"({"containerId":"process-none-1"})")),
              json::Value::parse(R"({"statusCode":null})"));
    EXPECT_EQ(value_of(co_await call(ex, "cmd:docker_inspect", R"({"containerId":"process-none-1"})")),
              json::Value::parse(R"({"id":"process-none-1","state":{"running":false}})"));
  });
}

// The table's order reveals the order of checks: image field, digest variable, image match,
// command variable, port range, then spawn. Each case fails at the first check it breaks.
TEST_F(ProcessCommandsTest, LaunchRefusals) {
  struct Case {
    std::optional<std::string> digest;
    std::optional<std::string> command;
    std::string payload;
    std::string error;
  };
  const std::string ok_command = kStandin + " healthy";
  // The blank cases include a tab and U+3000, so a command made only of any whitespace counts as
  // missing. 65536 is one above the largest port.
  const std::vector<Case> cases = {
      // The image is checked before any variable is read.
      {std::nullopt, std::nullopt, R"({"name":"x"})", "bad payload: image is required"},
      {"engine@sha256:abc", ok_command, R"({"image":7})", "bad payload: image is required"},
      {std::nullopt, ok_command, R"({"image":"engine@sha256:abc"})",
       "capability unavailable: MRVN_ENGINE_IMAGE_DIGEST is required for process runtime"},
      {"engine@sha256:abc", ok_command, R"({"image":"other"})",
       "capability unavailable: engine mismatch: baked=engine@sha256:abc, requested=other"},
      {"engine@sha256:abc", std::nullopt, R"({"image":"engine@sha256:abc"})",
       "capability unavailable: MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"},
      {"engine@sha256:abc", " \t ", R"({"image":"engine@sha256:abc"})",
       "capability unavailable: MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"},
      {"engine@sha256:abc", "\u3000", R"({"image":"engine@sha256:abc"})",
       "capability unavailable: MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"},
      {"engine@sha256:abc", ok_command, R"({"image":"engine@sha256:abc","port":65536})",
       "bad payload: port: 65536 is not a port"},
      {"engine@sha256:abc", "/nonexistent/engine --x", R"({"image":"engine@sha256:abc"})",
       "spawn engine process: No such file or directory (os error 2)"},
  };
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      env_.set("MRVN_ENGINE_IMAGE_DIGEST", c.digest);
      env_.set("MRVN_PROCESS_ENGINE_COMMAND", c.command);
      auto r = co_await call(ex, "cmd:docker_launch", c.payload);
      EXPECT_EQ(test::error_text(r), c.error) << c.payload;
    }
    // The variables still hold the last case's values, so this launch fails at spawn again; that
    // failure carries code 6.
    auto spawn_failure = co_await call(ex, "cmd:docker_launch", R"({"image":"engine@sha256:abc"})");
    CO_ASSERT_FALSE(spawn_failure.has_value());
    EXPECT_EQ(spawn_failure.error().code(), 6);
    // Nothing was recorded by the refused launches.
    auto& table = engines_->table;
    // The table is read under its own mutex to see that no refused launch left a record.
    auto guard = co_await table.mutex.lock();
    EXPECT_TRUE(table.workloads.empty());
  });
}

// Launch spawns the engine before writing the state file. When the write fails, the command
// answers coded error 10 and the engine, its record and its GPU 4 claim are undone.
TEST_F(ProcessCommandsTest, UnwritableStateFileStopsTheNewEngine) {
  // The runtime directory is a file: the state file cannot be written.
  ASSERT_TRUE(files::write_private_file_atomically(dir_ / "run", "not a directory"));
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    env_.set("MRVN_PROCESS_ENGINE_COMMAND", kStandin + " healthy --env-out " + env_out().string());
    auto r = co_await call(ex, "cmd:docker_launch", R"({"image":"engine@sha256:abc","gpuIds":[4]})");
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), module::ModuleError::Kind::Coded);
    EXPECT_EQ(r.error().code(), 10) << r.error().to_string();
    // The engine had started; it is gone again, and so are its record and claim.
    if (std::filesystem::exists(env_out())) {
      const pid_t pid = read_json(env_out())["pid"].get<pid_t>();
      EXPECT_NE(::kill(pid, 0), 0);
    }
    {
      auto claims = engines_->gpu_claims->lock();
      // The failed launch returns no id, so every claim with the engine prefix is checked.
      for (const auto& [key, claim] : claims.claims()) {
        if (key.starts_with("process-engine-")) {
          EXPECT_TRUE(claim.released_at.has_value()) << key;
        }
      }
    }
    auto& table = engines_->table;
    auto guard = co_await table.mutex.lock();
    EXPECT_TRUE(table.workloads.empty());
  });
}

}  // namespace
}  // namespace mrvn::docker
