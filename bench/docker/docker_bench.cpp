// Latency of Docker Engine API calls against a real daemon: ping, container
// listing and inspection, each call on its own connection as in the worker;
// and the throughput of the event stream, as events replayed by the daemon
// and decoded by the client.
//
//   tests/services/dockerd-start.sh /tmp/mrvn-dk-bench
//   MRVN_TEST_DOCKER_HOST=unix:///tmp/mrvn-dk-bench/docker.sock build/bench/docker/docker_bench
//
// Without MRVN_TEST_DOCKER_HOST the daemon of DOCKER_HOST (or the local
// socket) is measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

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

/// Makes `pairs` tag and untag image events; the Unix seconds they span.
std::optional<std::pair<std::int64_t, std::int64_t>> make_image_events(asio::io_context& ctx, benchmark::State& state,
                                                                       const docker::DockerClient& client, int pairs) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t since = now();
  const bool made = run_call(ctx, state, [&](std::optional<std::string>& error) -> asio::awaitable<void> {
    for (int i = 0; i < pairs; ++i) {
      auto tagged = co_await client.tag_image("mrvn-test/busybox:latest", "mrvn-bench/events", std::to_string(i));
      if (!tagged) {
        error = "tag_image: " + tagged.error().to_string();
        co_return;
      }
      auto removed = co_await client.remove_image("mrvn-bench/events:" + std::to_string(i), {});
      if (!removed) {
        error = "remove_image: " + removed.error().to_string();
        co_return;
      }
    }
  });
  if (!made) return std::nullopt;
  // A stream whose `until` lies ahead lasts until then: let it pass.
  const std::int64_t until = now() + 1;
  while (now() <= until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return std::pair(since, until);
}

// The daemon keeps its last 256 events; each iteration opens a stream that
// replays them (tag and untag of an image, between `since` and `until`) and
// reads it to its end.
void BM_EventStreamReplay(benchmark::State& state) {
  auto client = bench_client(state);
  if (!client) return;
  asio::io_context ctx;
  const auto span = make_image_events(ctx, state, *client, 128);
  if (!span) return;
  std::int64_t events = 0;
  for (auto _ : state) {
    const bool ok = run_call(ctx, state, [&](std::optional<std::string>& error) -> asio::awaitable<void> {
      docker::EventsOptions options;
      options.since = std::to_string(span->first);
      options.until = std::to_string(span->second);
      options.filters.emplace_back("type", std::vector<std::string>{"image"});
      auto stream = co_await client->events(std::move(options));
      if (!stream) {
        error = stream.error().to_string();
        co_return;
      }
      std::int64_t seen = 0;
      for (;;) {
        auto event = co_await stream->next();
        if (!event) {
          error = event.error().to_string();
          co_return;
        }
        if (!*event) break;
        ++seen;
      }
      if (seen == 0) error = "the daemon replayed no event";
      events += seen;
    });
    if (!ok) break;
  }
  state.SetItemsProcessed(events);
  state.counters["events_per_stream"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EventStreamReplay)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
