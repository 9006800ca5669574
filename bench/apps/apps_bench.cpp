// App launch latency: "cmd:app_launch" of the test daemon's engine stand-in
// image (busybox httpd serving /health) from the command to the container
// running and its /health answering on the published port, against
// `docker run -d` of the same image with the same options, its health path
// polled the same way (every 10 ms). Each iteration picks a free port; the
// container is removed untimed. Needs the private dockerd of the tests:
//   tests/services/dockerd-start.sh /tmp/mrvn-dk-bench
//   MRVN_TEST_DOCKER_HOST=unix:///tmp/mrvn-dk-bench/docker.sock build/bench/apps/apps_bench
//   tests/services/dockerd-stop.sh /tmp/mrvn-dk-bench
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "docker/docker_service.hpp"
#include "json/parse.hpp"
#include "modules/apps/apps_module.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mrvn;

// One GET of /health on 127.0.0.1; true on a 200 answer.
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

void wait_healthy(std::uint16_t port) {
  while (!healthy(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<docker::DockerClient> bench_docker_client(benchmark::State& state) {
  auto endpoint = mrvn::testing::test_docker_endpoint();
  if (!endpoint) {
    state.SkipWithError(("no test Docker daemon: " + endpoint.error()).c_str());
    return std::nullopt;
  }
  return docker::DockerClient(*endpoint);
}

void remove_container(const docker::DockerClient& client, const std::string& name) {
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    docker::RemoveContainerOptions force;
    force.force = true;
    std::string id = name;
    (void)co_await client.remove_container(std::move(id), force);
  }, test::AsyncOptions{.deadline = std::chrono::minutes(2)});
}

// `docker run -d` with the options the launch gives; the time from the
// command to /health answering, in ms.
double docker_run_by_hand(const std::string& host, const fs::path& data, std::uint16_t port,
                          posix_spawn_file_actions_t* quiet) {
  const std::string name = "mrvn-app-by-hand-" + std::to_string(port);
  std::vector<std::string> words = {"docker", "-H", host, "run", "-d", "--name", name,
                                    "-p", "0.0.0.0:" + std::to_string(port) + ":8000",
                                    "-v", data.string() + ":/data", "-e", "APP_MODE=bench",
                                    "--restart", "no", "--log-driver", "json-file",
                                    "--log-opt", "max-size=10m", "--log-opt", "max-file=3",
                                    std::string(mrvn::testing::kTestEngineImage), "--port", "8000"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, "docker", quiet, nullptr, argv.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  wait_healthy(port);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Each iteration launches one app through the module and runs one
// container by hand, in turns, so that both see the same load. The
// iteration's time is the app launch; `docker_run_ms` is the anchor's mean
// and `ratio` the anchor's total over the launches'.
void BM_AppLaunchAgainstDockerRun(benchmark::State& state) {
  auto client = bench_docker_client(state);
  if (!client) return;
  const std::string host = std::getenv("MRVN_TEST_DOCKER_HOST");
  test::ScopedEnv env;
  env.set("DOCKER_HOST", host);
  mrvn::testing::TempDir dir;
  json::Value manifest = json::Value::object();
  manifest["image"] = "";
  manifest["dataRoot"] = (dir.path() / "data").string();
  mrvn::testing::write_text((dir.path() / "manifest.json").string(), manifest.dump());
  auto events = rt::make_channel<connection::WsMessage>(64);
  auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
      .node_id = "bench", .manifest_path = dir.path() / "manifest.json", .runtime_dir = dir.path() / "run",
      .outbound = events.sender, .reconnect = std::make_shared<rt::Notify>()});
  auto apps = apps::new_apps_module();
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
    const auto started = std::chrono::steady_clock::now();
    const auto launched = test::handle_command(*apps, "cmd:app_launch", payload, ctx);
    if (!launched) {
      state.SkipWithError(("app launch failed: " + launched.error().to_string()).c_str());
      break;
    }
    wait_healthy(port);
    const double app_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(app_ms / 1000);
    app_total += app_ms;
    remove_container(*client, name);

    const std::uint16_t hand_port = mrvn::testing::free_loopback_port();
    const fs::path data = dir.path() / ("by-hand-" + std::to_string(hand_port));
    fs::create_directories(data);
    const double hand_ms = docker_run_by_hand(host, data, hand_port, &quiet);
    if (hand_ms < 0) {
      state.SkipWithError("docker run failed");
      break;
    }
    by_hand_total += hand_ms;
    remove_container(*client, "mrvn-app-by-hand-" + std::to_string(hand_port));
  }
  posix_spawn_file_actions_destroy(&quiet);
  const auto n = static_cast<double>(state.iterations());
  state.counters["docker_run_ms"] = by_hand_total / n;
  state.counters["ratio"] = app_total > 0 ? by_hand_total / app_total : 0;
}
BENCHMARK(BM_AppLaunchAgainstDockerRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
