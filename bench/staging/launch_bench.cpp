// What "cmd:launch_recipe" adds to an engine's own start under the process
// runtime: the launch of the engine stand-in (tests/modules/staging/runtime)
// from the command to its answer, against starting the same stand-in by
// hand and polling its health path until it answers. The model staging step
// is a stub that answers at once.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "json/parse.hpp"
#include "modules/staging/launch/launch_recipe.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace mrvn;

const std::string kStandin = std::string(MRVN_STANDIN_DIR) + "/engine_standin.py";

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One GET of the health path; true on a 200 answer.
bool healthy(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[64] = {};
      const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
      ok = n > 12 && std::string_view(buffer, static_cast<std::size_t>(n)).substr(9, 3) == "200";
    }
  }
  ::close(fd);
  return ok;
}

// The anchor: posix_spawn of the stand-in, its health path polled every
// 10 ms until it answers, then the process ended.
void BM_StandinByHand(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint16_t port = free_port();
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

asio::awaitable<std::expected<launch::StagedModelRoots, std::string>> staged_at_once(launch::StagedModelRoots roots) {
  co_return roots;
}

// "cmd:launch_recipe" to its answer. Argument: how many times faster than
// real time the worker's clock runs (1: as deployed, where the health probe
// waits 5 s between attempts; 1000: the same launch with those waits
// shrunk, which leaves the launch's own work).
void BM_LaunchRecipeProcess(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("mrvn-launch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  test::ScopedEnv env;
  env.set("MRVN_ENGINE_RUNTIME", "process");
  env.set("MRVN_PROCESS_ENGINE_COMMAND", kStandin + " healthy");
  env.set("MRVN_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
  auto scope = rt::set_clock_for_test(std::make_shared<rt::ScaledClock>(1.0 / static_cast<double>(state.range(0))));
  launch::LaunchServices services;
  services.routes = std::make_shared<gateway::EngineRouteTable>();
  services.steps.stage_model = [dir](launch::ModelRef, std::optional<std::string>,
                                     std::optional<staging::ModelSourcePlan>, module::ModuleContextPtr) {
    return staged_at_once(launch::StagedModelRoots{dir.string(), "/models"});
  };
  services.steps.report_phase = [](const module::ModuleContext&, std::string_view, const launch::LaunchRecipePayload&) {};
  services.steps.report_cleared = [](const module::ModuleContext&) {};
  auto events = rt::make_channel<module::WsMessage>(1024);
  const json::Value payload = *json::parse(R"({
      "name": "recipe-bench", "gpuIds": [],
      "engine": {"name": "vllm", "dockerImage": "engine@sha256:abc",
                 "argsMap": "{\"port\": [\"--port\", \"runtime.port\"]}",
                 "healthCheck": "{\"path\": \"/health\", \"port_source\": \"runtime\"}"},
      "model": {"hfRepo": "org/m", "source": "hf", "downloadable": true}})");
  // One context for every launch: the engines' output readers and exit
  // watchers end with their engines.
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .runtime_dir = dir / "run", .outbound = events.sender, .executor = ex});
    for (auto _ : state) {
      services.first_port = free_port();
      json::Value body = payload;
      auto launching = launch::run_launch_recipe(std::move(body), ctx, services);
      auto reply = co_await std::move(launching);
      if (!reply) {
        state.SkipWithError(("launch failed: " + reply.error().to_string()).c_str());
        break;
      }
      state.PauseTiming();
      auto stopping = engine_runtime::stop_process_workload((*reply)["workloadId"].get<std::string>(), false);
      co_await std::move(stopping);
      while (events.receiver.try_recv()) {
      }
      state.ResumeTiming();
    }
  }, test::AsyncOptions{.deadline = std::chrono::minutes(10)});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LaunchRecipeProcess)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
