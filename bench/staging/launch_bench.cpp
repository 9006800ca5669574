// What "cmd:launch_recipe" adds to an engine's own start: under the process
// runtime, the launch of the engine stand-in (tests/modules/staging/runtime)
// from the command to its answer, against starting the same stand-in by
// hand and polling its health path until it answers; under the Docker
// runtime, the launch of the stand-in engine image of the test daemon
// (tests/services) against `docker run -d` of that image and the same
// health polling. The model staging step is a stub that answers at once.
// The Docker rows need the daemon:
//   tests/services/dockerd-start.sh /tmp/mrvn-dk-bench
//   MRVN_TEST_DOCKER_HOST=unix:///tmp/mrvn-dk-bench/docker.sock build/bench/staging/launch_bench
//   tests/services/dockerd-stop.sh /tmp/mrvn-dk-bench
#include "support/build_paths.hpp"
#include "support/health_probe.hpp"
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "docker/docker_service.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "json/parse.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "modules/staging/engine/engine_bind_mount.hpp"
#include "modules/staging/image/stage_engine_image.hpp"
#include "modules/staging/launch/launch_recipe.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace mrvn;

const std::string kStandin = std::string(mrvn::build_paths::standin_dir) + "/engine_standin.py";

// One GET of the health path on 127.0.0.1; true on a 200 answer.
bool healthy(std::uint16_t port) { return mrvn::test::health_answers_ok(port); }

// The anchor: posix_spawn of the stand-in, its health path polled every
// 10 ms until it answers, then the process ended.
void BM_StandinByHand(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint16_t port = mrvn::testing::free_loopback_port();
    std::vector<std::string> words = {kStandin, "healthy", "--port", std::to_string(port)};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, kStandin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    while (!healthy(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.PauseTiming();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StandinByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

asio::awaitable<std::expected<staging::launch::StagedModelRoots, std::string>> staged_at_once(staging::launch::StagedModelRoots roots) {
  co_return roots;
}

// Times launches of `payload` through `services` (the model staging and
// report steps added here) on the clock of the state's argument; each
// engine is ended untimed by `end_engine` with its workload id.
void time_launches(benchmark::State& state, const std::string& dir_name, staging::launch::LaunchServices services,
                   const json::Value& payload, std::function<asio::awaitable<void>(std::string)> end_engine) {
  const auto dir = std::filesystem::temp_directory_path() / (dir_name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The health probes' pauses pass `range(0)` times faster.
  const rt::ClockPtr clock = std::make_shared<rt::ScaledClock>(1.0 / static_cast<double>(state.range(0)));
  services.routes = std::make_shared<gateway::EngineRouteTable>();
  services.steps.stage_model = [dir](staging::launch::ModelRef, std::optional<std::string>,
                                     std::optional<staging::ModelSourcePlan>, module::ModuleContextPtr) {
    return staged_at_once(staging::launch::StagedModelRoots{dir.string(), "/models"});
  };
  services.steps.check_bind_mount =
      staging::engine::engine_bind_mount_check(
          bind_policy::docker_bind_policy(docker::connect_docker(), rt::process_clock()));
  services.steps.report_phase = [](const module::ModuleContext&, std::string_view, const staging::launch::LaunchRecipePayload&) {};
  services.steps.report_cleared = [](const module::ModuleContext&) {};
  auto events = rt::make_channel<module::WsMessage>(1024);
  // One context for every launch: the engines' output readers and exit
  // watchers end with their engines.
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .runtime_dir = dir / "run", .outbound = events.sender, .executor = ex, .clock = clock});
    for (auto _ : state) {
      services.first_port = mrvn::testing::free_loopback_port();
      json::Value body = payload;
      auto launching = staging::launch::run_launch_recipe(std::move(body), ctx, services);
      auto reply = co_await std::move(launching);
      if (!reply) {
        state.SkipWithError(("launch failed: " + reply.error().to_string()).c_str());
        break;
      }
      state.PauseTiming();
      auto ending = end_engine((*reply)["workloadId"].get<std::string>());
      co_await std::move(ending);
      while (events.receiver.try_recv()) {
      }
      state.ResumeTiming();
    }
  }, test::AsyncOptions{.deadline = std::chrono::minutes(10)});
  std::filesystem::remove_all(dir);
}

asio::awaitable<void> stop_process_engine(staging::runtime::ProcessEnginesPtr engines, std::string workload_id) {
  auto stopping = staging::runtime::stop_process_workload(std::move(engines), std::move(workload_id), false);
  co_await std::move(stopping);
}

const char* const kBenchPayload = R"({
    "name": "recipe-bench", "gpuIds": [],
    "engine": {"name": "vllm", "dockerImage": "engine@sha256:abc",
               "argsMap": "{\"port\": [\"--port\", \"runtime.port\"]}",
               "healthCheck": "{\"path\": \"/health\", \"port_source\": \"runtime\"}"},
    "model": {"hfRepo": "org/m", "source": "hf", "downloadable": true}})";

// "cmd:launch_recipe" to its answer. Argument: how many times faster than
// real time the worker's clock runs (1: as deployed, where the health probe
// waits 5 s between attempts; 1000: the same launch with those waits
// shrunk, which leaves the launch's own work).
void BM_LaunchRecipeProcess(benchmark::State& state) {
  test::ScopedEnv env;
  env.set("MRVN_ENGINE_RUNTIME", "process");
  env.set("MRVN_PROCESS_ENGINE_COMMAND", kStandin + " healthy");
  env.set("MRVN_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
  staging::launch::LaunchServices services(
      staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock()),
      std::make_shared<engine_metrics::EngineMetricsRegistry>());
  time_launches(state, "mrvn-launch-bench", services, *json::parse(kBenchPayload),
                [engines = services.engines](std::string id) { return stop_process_engine(engines, std::move(id)); });
}
BENCHMARK(BM_LaunchRecipeProcess)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

std::optional<docker::DockerClient> bench_docker_client(benchmark::State& state) {
  auto endpoint = mrvn::testing::test_docker_endpoint();
  if (!endpoint) {
    state.SkipWithError(("no test Docker daemon: " + endpoint.error()).c_str());
    return std::nullopt;
  }
  return docker::DockerClient(*endpoint);
}

asio::awaitable<void> remove_engine_container(docker::DockerClient client, std::string id) {
  docker::RemoveContainerOptions force;
  force.force = true;
  auto removing = client.remove_container(std::move(id), force);
  (void)co_await std::move(removing);
}

void remove_container(const docker::DockerClient& client, std::string name) {
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto removing = remove_engine_container(client, std::move(name));
    co_await std::move(removing);
  }, test::AsyncOptions{.deadline = std::chrono::minutes(2)});
}

// The anchor: `docker run -d` of the engine image publishing a free port on
// 127.0.0.1, its health path polled every 10 ms until it answers, then the
// container removed.
void BM_DockerRunByHand(benchmark::State& state) {
  auto client = bench_docker_client(state);
  if (!client) return;
  const std::string host = std::getenv("MRVN_TEST_DOCKER_HOST");
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const std::uint16_t port = mrvn::testing::free_loopback_port();
    const std::string name = "launch-bench-by-hand-" + std::to_string(port);
    const std::string ports = "127.0.0.1:" + std::to_string(port) + ":" + std::to_string(port);
    std::vector<std::string> words = {"docker", "-H", host, "run", "-d", "--name", name, "-p", ports,
                                      std::string(mrvn::testing::kTestEngineImage), "--port", std::to_string(port)};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "docker", &quiet, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("docker run failed");
      break;
    }
    while (!healthy(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.PauseTiming();
    remove_container(*client, name);
    state.ResumeTiming();
  }
  posix_spawn_file_actions_destroy(&quiet);
}
BENCHMARK(BM_DockerRunByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// "cmd:launch_recipe" of the engine image under the Docker runtime to its
// answer, the image staging step included (the image is present). Argument
// as for the process rows.
void BM_LaunchRecipeDocker(benchmark::State& state) {
  auto client = bench_docker_client(state);
  if (!client) return;
  test::ScopedEnv env;
  env.set("MRVN_ENGINE_RUNTIME", "docker");
  env.unset("BACKEND_DOCKER_NETWORK");
  env.unset("MRVN_ENGINE_BIND_IP");
  staging::launch::LaunchServices services(
      staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock()),
      std::make_shared<engine_metrics::EngineMetricsRegistry>());
  staging::EngineImageServices images;
  images.docker = std::make_shared<const docker::DockerConnection>(*client);
  services.steps.stage_engine_image = [images](std::string image, std::optional<staging::launch::LanRegistrySource> source,
                                               module::ModuleContextPtr ctx) {
    return staging::stage_engine_image(std::move(ctx), images, std::move(image), std::move(source), std::nullopt);
  };
  services.steps.select_runtime = [&client]() -> std::expected<staging::runtime::EngineRuntimePtr, std::string> {
    return std::make_unique<staging::engine::DockerEngineRuntime>(
        *client, staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock())->gpu_claims);
  };
  json::Value payload = *json::parse(kBenchPayload);
  payload["engine"]["dockerImage"] = std::string(mrvn::testing::kTestEngineImage);
  time_launches(state, "mrvn-launch-bench-docker", std::move(services), payload,
                [&client](std::string id) { return remove_engine_container(*client, std::move(id)); });
}
BENCHMARK(BM_LaunchRecipeDocker)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
