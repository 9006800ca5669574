// App preflight cost: "cmd:app_preflight" through the apps module's
// handle, and each of its checks on its own, against the tools an operator
// would run for the same answers: `curl --unix-socket … /_ping` (docker),
// `df` (disk), `ss -ltn` (port), `free -b` (memory), `uname -r` (kernel)
// and `nc -z` (proxy, a listener on loopback). The whole preflight is
// measured with a proxy URL the check cannot parse, so that the proxy
// connection is left aside; it is timed on its own. Each iteration runs
// the worker's side and the tools in turns. Needs the private dockerd of
// the tests (see apps_bench.cpp).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_setup.hpp"
#include "lib/files.hpp"
#include "lib/unique_fd.hpp"
#include "modules/apps/app_preflight.hpp"
#include "modules/apps/apps_module.hpp"
#include "modules/cache/reservation.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mrvn;
using namespace mrvn::bench_apps;

// A listener on 127.0.0.1 that never accepts: the kernel completes the
// handshakes of its backlog.
UniqueFd loopback_listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    return UniqueFd();
  }
  return fd;
}

template <class Work>
double timed_us(Work&& work) {
  const auto start = Clock::now();
  work();
  return ms_since(start) * 1000;
}

// Sums of one side's times, µs.
struct Sums {
  double docker = 0, disk = 0, port = 0, memory = 0, kernel = 0, proxy = 0, whole = 0;
};

void BM_PreflightAgainstOperatorTools(benchmark::State& state) {
  auto docker = bench_docker(state);
  if (!docker) return;
  const std::string& host = docker->host;
  const std::string socket_path = host.substr(std::string_view("unix://").size());
  test::ScopedEnv env;
  env.set("DOCKER_HOST", host);
  mrvn::testing::TempDir dir;
  const std::string data_root = (dir.path() / "data").string();
  fs::create_directories(data_root);
  json::Value manifest = json::Value::object();
  manifest["image"] = "";
  manifest["dataRoot"] = data_root;
  const BenchContext bench(dir.path(), manifest.dump());
  auto apps = apps::new_apps_module();
  QuietChildren tools;

  const std::uint16_t host_port = mrvn::testing::free_loopback_port();
  const std::uint16_t proxy_port = mrvn::testing::free_loopback_port();
  const UniqueFd proxy = loopback_listener(proxy_port);
  if (!proxy) {
    state.SkipWithError("cannot listen for the proxy stand-in");
    return;
  }
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  json::Value payload = json::Value::object();
  payload["dataSubdir"] = "apps/mrvn-app-bench";
  payload["hostPort"] = host_port;
  payload["minFreeBytes"] = 1;
  payload["minMemoryBytes"] = 1;
  payload["proxyBaseUrl"] = "unparsed";  // the proxy connection is timed on its own
  payload["kernelIncompatibleFrom"] = "99.0";
  payload["kernelIncompatibleReason"] = "it is not out yet";

  Sums worker;
  Sums tool;
  bool all_pass = true;
  const auto pass = [&](const apps::PreflightCheck& c) { all_pass = all_pass && c.verdict == "pass"; };
  for (auto _ : state) {
    // The whole command.
    const auto start = Clock::now();
    const auto reply = test::handle_command(*apps, "cmd:app_preflight", payload, bench.ctx);
    const double whole_us = ms_since(start) * 1000;
    if (!reply) {
      state.SkipWithError(("preflight failed: " + reply.error().to_string()).c_str());
      break;
    }
    state.SetIterationTime(whole_us / 1e6);
    worker.whole += whole_us;

    // Check by check, each followed by its tool.
    worker.docker += timed_us([&] {
      pass(test::run_async([](asio::any_io_executor) -> asio::awaitable<apps::PreflightCheck> {
        auto client = apps::connect_apps_docker(std::nullopt);
        co_return co_await apps::docker_check(std::move(client));
      }));
    });
    tool.docker += timed_us([&] {
      all_pass = tools.run({"curl", "-sf", "--unix-socket", socket_path, "http://docker/_ping"}) == 0 && all_pass;
    });
    worker.disk += timed_us([&] { pass(apps::disk_check(data_root, cache::query_available_disk_bytes(data_root), 1)); });
    tool.disk += timed_us([&] { all_pass = tools.run({"df", "-B1", data_root}) == 0 && all_pass; });
    worker.port += timed_us([&] { pass(apps::port_check(host_port, apps::try_listen(host_port))); });
    tool.port += timed_us([&] { all_pass = tools.run({"ss", "-ltn"}) == 0 && all_pass; });
    worker.memory += timed_us([&] { pass(apps::memory_check(files::read_file("/proc/meminfo"), 1)); });
    tool.memory += timed_us([&] { all_pass = tools.run({"free", "-b"}) == 0 && all_pass; });
    worker.kernel += timed_us([&] {
      pass(apps::kernel_check(files::read_file("/proc/sys/kernel/osrelease"), "99.0", "it is not out yet"));
    });
    tool.kernel += timed_us([&] { all_pass = tools.run({"uname", "-r"}) == 0 && all_pass; });
    worker.proxy += timed_us([&] {
      pass(test::run_async([&](asio::any_io_executor) -> asio::awaitable<apps::PreflightCheck> {
        std::string url = proxy_url;
        apps::AppsDocker none = std::unexpected(std::string("not needed"));
        co_return co_await apps::proxy_check(mrvn::rt::process_clock(), std::move(url), std::move(none),
                                             std::chrono::seconds(2));
      }));
    });
    tool.proxy += timed_us(
        [&] { all_pass = tools.run({"nc", "-z", "127.0.0.1", std::to_string(proxy_port)}) == 0 && all_pass; });
  }
  if (!all_pass) state.SkipWithError("a check or a tool did not pass");
  const double n = static_cast<double>(state.iterations());
  const double tools_whole = tool.docker + tool.disk + tool.port + tool.memory + tool.kernel;
  state.counters["tools_us"] = tools_whole / n;
  state.counters["ratio"] = worker.whole > 0 ? tools_whole / worker.whole : 0;
  const auto row = [&](const std::string& id, double mine, double theirs) {
    state.counters[id + "_us"] = mine / n;
    state.counters[id + "_tool_us"] = theirs / n;
  };
  row("docker", worker.docker, tool.docker);
  row("disk", worker.disk, tool.disk);
  row("port", worker.port, tool.port);
  row("memory", worker.memory, tool.memory);
  row("kernel", worker.kernel, tool.kernel);
  row("proxy", worker.proxy, tool.proxy);
}
BENCHMARK(BM_PreflightAgainstOperatorTools)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

}  // namespace
