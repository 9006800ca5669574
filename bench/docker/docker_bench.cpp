// Latency of Docker Engine API calls against a real daemon: ping, container
// listing and inspection. Each call opens its own connection, as in the
// worker.
//
//   tests/services/dockerd-start.sh /tmp/mrvn-dk-bench
//   MRVN_TEST_DOCKER_HOST=unix:///tmp/mrvn-dk-bench/docker.sock build/bench/docker/docker_bench
//
// Without MRVN_TEST_DOCKER_HOST the daemon of DOCKER_HOST (or the local
// socket) is measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "docker/docker_client.hpp"

namespace {

namespace asio = boost::asio;
namespace docker = mrvn::docker;

constexpr const char* kInspectName = "mrvn-bench-inspect";

std::optional<docker::DockerClient> bench_client(benchmark::State& state) {
  const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
  auto endpoint = host && *host ? docker::parse_docker_host(host) : docker::docker_endpoint_from_env();
  if (!endpoint) {
    state.SkipWithError(endpoint.error().to_string().c_str());
    return std::nullopt;
  }
  return docker::DockerClient(*endpoint);
}

/// Runs one call to completion on `ctx`; false (and the benchmark stopped)
/// when it failed.
template <class Call>
bool run_call(asio::io_context& ctx, benchmark::State& state, Call call) {
  std::optional<std::string> error;
  asio::co_spawn(ctx, call(error), asio::detached);
  ctx.restart();
  ctx.run();
  if (error) state.SkipWithError(error->c_str());
  return !error;
}

void BM_Ping(benchmark::State& state) {
  auto client = bench_client(state);
  if (!client) return;
  asio::io_context ctx;
  for (auto _ : state) {
    const bool ok = run_call(ctx, state, [&](std::optional<std::string>& error) -> asio::awaitable<void> {
      auto pong = co_await client->ping();
      if (!pong) error = pong.error().to_string();
    });
    if (!ok) break;
  }
}
BENCHMARK(BM_Ping)->UseRealTime();

void BM_ListContainers(benchmark::State& state) {
  auto client = bench_client(state);
  if (!client) return;
  asio::io_context ctx;
  for (auto _ : state) {
    const bool ok = run_call(ctx, state, [&](std::optional<std::string>& error) -> asio::awaitable<void> {
      docker::ListContainersOptions all;
      all.all = true;
      auto listed = co_await client->list_containers(std::move(all));
      if (!listed) error = listed.error().to_string();
    });
    if (!ok) break;
  }
}
BENCHMARK(BM_ListContainers)->UseRealTime();

void BM_InspectContainer(benchmark::State& state) {
  auto client = bench_client(state);
  if (!client) return;
  asio::io_context ctx;
  std::string id;
  const bool created = run_call(ctx, state, [&](std::optional<std::string>& error) -> asio::awaitable<void> {
    docker::RemoveContainerOptions force;
    force.force = true;
    (void)co_await client->remove_container(kInspectName, force);
    mrvn::json::Value config = mrvn::json::Value::object();
    config["Image"] = "mrvn-test/busybox:latest";
    config["Cmd"] = mrvn::json::Value::array({"true"});
    auto made = co_await client->create_container(kInspectName, std::move(config));
    if (!made) {
      error = "create_container: " + made.error().to_string();
    } else {
      id = made->id;
    }
  });
  if (!created) return;
  for (auto _ : state) {
    const bool ok = run_call(ctx, state, [&](std::optional<std::string>& error) -> asio::awaitable<void> {
      auto inspected = co_await client->inspect_container(id);
      if (!inspected) error = inspected.error().to_string();
    });
    if (!ok) break;
  }
  (void)run_call(ctx, state, [&](std::optional<std::string>&) -> asio::awaitable<void> {
    (void)co_await client->remove_container(id, {});
  });
}
BENCHMARK(BM_InspectContainer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
