// App container reconcile of an unchanged manifest against its running,
// healthy container: "cmd:host_apply" through the appcontainer module
// (the container replaced by a new one that must answer /health), against
// a shell script that runs the same `docker` CLI sequence (image inspect,
// rm -f of "-old" and "-failed", inspect, rename, create, start, inspect
// and curl of /health every 10 ms, rm -f "-old", inspect). Both use the
// engine stand-in image on the daemon's bridge network, each with its own
// container, in turns. `worker_cpu_ms` is the CPU time this process spent
// per reconcile outside its docker children. Needs the private dockerd of
// the tests (see apps_bench.cpp).
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_setup.hpp"
#include "modules/appcontainer/appcontainer_module.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mrvn;
using namespace mrvn::bench_apps;

constexpr std::string_view kDockerSock = "/var/run/docker.sock";

constexpr std::string_view kScript = R"(#!/bin/sh
# reconcile NAME IMAGE PORT RUN_DIR DATA_ROOT
name=$1 image=$2 port=$3 run=$4 data=$5
docker image inspect "$image" >/dev/null 2>&1 || docker pull "$image" >/dev/null || exit 1
docker rm -f "$name-old" >/dev/null 2>&1
docker rm -f "$name-failed" >/dev/null 2>&1
had_old=
if docker inspect "$name" >/dev/null 2>&1; then
  docker rename "$name" "$name-old" || exit 1
  had_old=1
fi
docker create --name "$name" --network bridge -v /var/run/docker.sock:/var/run/docker.sock -v "$run:$run" \
  -v "$data:$data" -e "ENGINE_PORT=$port" -e "MRVN_WORKER_HEALTH_PORT=$port" "$image" >/dev/null || exit 1
docker start "$name" >/dev/null || exit 1
while :; do
  set -- $(docker inspect -f '{{.State.Status}} {{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$name")
  [ "$1" = running ] && [ -n "$2" ] && curl -sf -o /dev/null "http://$2:$port/health" && break
  sleep 0.01
done
[ -n "$had_old" ] && docker rm -f "$name-old" >/dev/null
docker inspect "$name" >/dev/null
)";

// This process's CPU time, all threads, from the scheduler's own count
// (the children's time is theirs).
double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Every app container mounts the Docker socket; without one on this
// machine, the daemon's own stands in (dockerd would otherwise make a
// directory there).
class DockerSockLink {
 public:
  explicit DockerSockLink(const std::string& host) {
    struct stat st{};
    if (::lstat(std::string(kDockerSock).c_str(), &st) == 0) return;
    std::error_code ec;
    fs::create_symlink(host.substr(std::string_view("unix://").size()), kDockerSock, ec);
    made_ = !ec;
  }
  ~DockerSockLink() {
    if (made_) ::unlink(std::string(kDockerSock).c_str());
  }
  DockerSockLink(const DockerSockLink&) = delete;
  DockerSockLink& operator=(const DockerSockLink&) = delete;

 private:
  bool made_ = false;
};

void BM_ReconcileUnchangedAgainstDockerScript(benchmark::State& state) {
  auto docker = bench_docker(state);
  if (!docker) return;
  const std::string& host = docker->host;
  test::ScopedEnv env;
  env.set("DOCKER_HOST", host);
  env.set("MRVN_ENGINE_RUNTIME", std::nullopt);
  const DockerSockLink sock(host);
  mrvn::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string image(mrvn::testing::kTestEngineImage);
  const std::string name = "mrvn-ac-bench";
  const std::string script_name = "mrvn-ac-bench-sh";
  const std::string port = "8001";
  fs::create_directories(root / "run");
  const std::string data_root = (root / "data").string();
  json::Value manifest = json::Value::object();
  manifest["image"] = image;
  manifest["containerName"] = name;
  manifest["gpus"] = "none";
  manifest["restartPolicy"] = "no";
  manifest["networkMode"] = "bridge";
  manifest["dataRoot"] = data_root;
  manifest["env"] = json::Value{{"ENGINE_PORT", port}, {"MRVN_WORKER_HEALTH_PORT", port}};
  const BenchContext bench(root, manifest.dump());
  appcontainer::AppcontainerServices services = appcontainer::new_standalone_appcontainer_services(rt::process_clock());
  services.apply.health_timeout = std::chrono::seconds(30);
  services.apply.probe_interval = std::chrono::milliseconds(10);
  auto module = appcontainer::new_appcontainer_module(services);
  const fs::path script = root / "reconcile.sh";
  mrvn::testing::write_text(script.string(), std::string(kScript));
  fs::permissions(script, fs::perms::owner_all);
  QuietChildren quiet;
  const std::vector<std::string> script_words = {"/bin/sh", script.string(), script_name, image, port,
                                                 (root / "run").string(), data_root};

  // Both containers up and healthy before the first turn.
  const auto first = test::handle_command(*module, "cmd:host_apply", json::Value::object(), bench.ctx);
  if (!first || quiet.run(script_words) != 0) {
    state.SkipWithError(("first reconcile failed: " + (first ? std::string("script") : first.error().to_string())).c_str());
    remove_container(docker->client, name);
    remove_container(docker->client, script_name);
    return;
  }
  double worker_total = 0;
  double script_total = 0;
  double worker_cpu = 0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_ms();
    const auto start = Clock::now();
    const auto applied = test::handle_command(*module, "cmd:host_apply", json::Value::object(), bench.ctx);
    const double worker_ms = ms_since(start);
    worker_cpu += process_cpu_ms() - cpu_before;
    if (!applied) {
      state.SkipWithError(("reconcile failed: " + applied.error().to_string()).c_str());
      break;
    }
    state.SetIterationTime(worker_ms / 1000);
    worker_total += worker_ms;

    const auto script_start = Clock::now();
    if (quiet.run(script_words) != 0) {
      state.SkipWithError("the script's reconcile failed");
      break;
    }
    script_total += ms_since(script_start);
  }
  remove_container(docker->client, name);
  remove_container(docker->client, script_name);
  const double n = static_cast<double>(state.iterations());
  state.counters["script_ms"] = script_total / n;
  state.counters["ratio"] = script_total > 0 ? worker_total / script_total : 0;
  state.counters["worker_cpu_ms"] = worker_cpu / n;
}
BENCHMARK(BM_ReconcileUnchangedAgainstDockerScript)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
