// App launch latency: "cmd:app_launch" of the test daemon's engine stand-in
// image (busybox httpd serving /health) from the command to the container
// running and its /health answering on the published port, against
// `docker run -d` of the same image with the same options, its health path
// polled the same way (every 10 ms). Each iteration picks a free port; the
// container is removed untimed. Needs the private dockerd of the tests:
//   tests/services/dockerd-start.sh /tmp/mrvn-dk-bench
//   MRVN_TEST_DOCKER_HOST=unix:///tmp/mrvn-dk-bench/docker.sock build/bench/apps/apps_bench
//   tests/services/dockerd-stop.sh /tmp/mrvn-dk-bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_setup.hpp"
#include "json/parse.hpp"
#include "modules/apps/apps_module.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mrvn;
using namespace mrvn::bench_apps;

// `docker run -d` with the options the launch gives; the time from the
// command to /health answering, in ms.
double docker_run_by_hand(const std::string& host, const fs::path& data, std::uint16_t port, QuietChildren& quiet) {
  const std::string name = "mrvn-app-by-hand-" + std::to_string(port);
  std::vector<std::string> words = {"docker", "-H", host, "run", "-d", "--name", name,
                                    "-p", "0.0.0.0:" + std::to_string(port) + ":8000",
                                    "-v", data.string() + ":/data", "-e", "APP_MODE=bench",
                                    "--restart", "no", "--log-driver", "json-file",
                                    "--log-opt", "max-size=10m", "--log-opt", "max-file=3",
                                    std::string(mrvn::testing::kTestEngineImage), "--port", "8000"};
  const auto started = Clock::now();
  if (quiet.run(std::move(words)) != 0) return -1;
  wait_healthy(port);
  return ms_since(started);
}

// Each iteration launches one app through the module and runs one
// container by hand, in turns, so that both see the same load. The
// iteration's time is the app launch; `docker_run_ms` is the anchor's mean
// and `ratio` the anchor's total over the launches'.
void BM_AppLaunchAgainstDockerRun(benchmark::State& state) {
  auto docker = bench_docker(state);
  if (!docker) return;
  const std::string& host = docker->host;
  const docker::DockerClient* client = &docker->client;
  test::ScopedEnv env;
  env.set("DOCKER_HOST", host);
  mrvn::testing::TempDir dir;
  json::Value manifest = json::Value::object();
  manifest["image"] = "";
  manifest["dataRoot"] = (dir.path() / "data").string();
  const BenchContext bench(dir.path(), manifest.dump());
  const auto& ctx = bench.ctx;
  auto apps = apps::new_apps_module();
  QuietChildren quiet;
  double app_total = 0;
  double by_hand_total = 0;
  for (auto _ : state) {
    const std::uint16_t port = mrvn::testing::free_loopback_port();
    const std::string name = "mrvn-app-bench-" + std::to_string(port);
    json::Value payload = *json::parse(R"({"containerPort": 8000, "containerDataPath": "/data",
        "env": {"APP_MODE": "bench"}, "extraHosts": [], "restartPolicy": "no", "command": ["--port", "8000"]})");
    payload["name"] = name;
    payload["image"] = std::string(mrvn::testing::kTestEngineImage);
    payload["hostPort"] = port;
    payload["dataSubdir"] = "apps/" + name;
    const auto started = Clock::now();
    const auto launched = test::handle_command(*apps, "cmd:app_launch", payload, ctx);
    if (!launched) {
      state.SkipWithError(("app launch failed: " + launched.error().to_string()).c_str());
      break;
    }
    wait_healthy(port);
    const double app_ms = ms_since(started);
    state.SetIterationTime(app_ms / 1000);
    app_total += app_ms;
    remove_container(*client, name);

    const std::uint16_t hand_port = mrvn::testing::free_loopback_port();
    const fs::path data = dir.path() / ("by-hand-" + std::to_string(hand_port));
    fs::create_directories(data);
    const double hand_ms = docker_run_by_hand(host, data, hand_port, quiet);
    if (hand_ms < 0) {
      state.SkipWithError("docker run failed");
      break;
    }
    by_hand_total += hand_ms;
    remove_container(*client, "mrvn-app-by-hand-" + std::to_string(hand_port));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["docker_run_ms"] = by_hand_total / n;
  state.counters["ratio"] = app_total > 0 ? by_hand_total / app_total : 0;
}
BENCHMARK(BM_AppLaunchAgainstDockerRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
