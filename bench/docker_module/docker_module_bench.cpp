// The docker module against a real daemon: 32 log streams at once against
// `docker logs -f` of the same containers, the events watcher's delay from
// the daemon's "die" to `worker:container_event` against a bare event
// stream, and the parsing of a 5 MB engine metrics page against a plain
// line scan.
//
//   tests/services/dockerd-start.sh /tmp/mrvn-dk-bench
//   MRVN_TEST_DOCKER_HOST=unix:///tmp/mrvn-dk-bench/docker.sock build/bench/docker_module/docker_module_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "docker/docker_client.hpp"
#include "engine_metrics/prometheus.hpp"
#include "module/ws_message.hpp"
#include "modules/docker/docker_watchers.hpp"
#include "modules/docker/log_streams.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace {

namespace asio = boost::asio;
namespace docker = mrvn::docker;
namespace rt = mrvn::rt;
namespace module = mrvn::module;
using namespace std::chrono_literals;

// One container and one concurrent log stream each; with 4 MiB of output apiece, an iteration
// moves 32 × 4 MiB = 128 MiB of log text.
constexpr std::size_t kStreams = 32;
constexpr std::size_t kBytesPerContainer = 4 * 1024 * 1024;
constexpr const char* kImage = "mrvn-test/busybox:latest";

// Precedence is MRVN_TEST_DOCKER_HOST, then DOCKER_HOST, then the default socket; the CLI anchor
// passes the same string to `docker -H`, so both sides talk to one daemon.
std::string docker_host() {
  const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
  if (host != nullptr && *host != '\0') return host;
  const char* fallback = std::getenv("DOCKER_HOST");
  return fallback != nullptr && *fallback != '\0' ? fallback : "unix:///var/run/docker.sock";
}

// Returns nullopt, with the benchmark already marked skipped, when the host string cannot be
// parsed.
std::optional<docker::DockerClient> bench_client(benchmark::State& state) {
  auto endpoint = docker::parse_docker_host(docker_host());
  if (!endpoint) {
    state.SkipWithError(endpoint.error().to_string().c_str());
    return std::nullopt;
  }
  return docker::DockerClient(*endpoint);
}

// Spawns the body and runs the context until its work is done; restart() lets the same context be
// run again after an earlier run returned.
template <class Body>
void run_on(asio::io_context& ctx, Body body) {
  asio::co_spawn(ctx, body(), asio::detached);
  ctx.restart();
  ctx.run();
}

// Outbound module messages go to `outbound`; apart from that sender, only the node id, a fresh
// Notify, the executor and the process clock are set.
module::ModuleContextPtr context_on(asio::any_io_executor ex, rt::Sender<module::WsMessage> outbound) {
  return std::make_shared<const module::ModuleContext>(module::ModuleContext{.node_id = "bench",
                                                                             .config = {},
                                                                             .manifest_path = {},
                                                                             .runtime_dir = {},
                                                                             .session_started = {},
                                                                             .outbound = std::move(outbound),
                                                                             .reconnect = std::make_shared<rt::Notify>(),
                                                                             .executor = ex,
                                                                             .clock = rt::process_clock()});
}

// Exited containers that each printed kBytesPerContainer bytes.
std::vector<std::string> chatty_containers(asio::io_context& ctx, const docker::DockerClient& client,
                                           std::string& error) {
  std::vector<std::string> ids;
  // Containers are created and started one by one, then all are waited on; on the first create
  // failure the ids made so far are still returned, so the caller can remove them.
  run_on(ctx, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kStreams; ++i) {
      mrvn::json::Value config = mrvn::json::Value::object();
      config["Image"] = kImage;
      config["Cmd"] = mrvn::json::Value::array(
          {"sh", "-c", "head -c " + std::to_string(kBytesPerContainer) + " /dev/zero | tr '\\0' a"});
      auto created = co_await client.create_container("mrvn-bench-logs-" + std::to_string(i), config);
      if (!created) {
        error = created.error().to_string();
        co_return;
      }
      ids.push_back(created->id);
      (void)co_await client.start_container(created->id);
    }
    // Waiting until each container is no longer running means its full output exists before the
    // timed loop starts; the wait results are ignored.
    for (const auto& id : ids) (void)co_await client.wait_container(id, docker::WaitCondition::NotRunning);
  });
  return ids;
}

// Force-removes each container and ignores every failure.
void remove_all(asio::io_context& ctx, const docker::DockerClient& client, const std::vector<std::string>& ids) {
  run_on(ctx, [&]() -> asio::awaitable<void> {
    for (const auto& id : ids) {
      docker::RemoveContainerOptions force;
      force.force = true;
      (void)co_await client.remove_container(id, std::move(force));
    }
  });
}

// The exited containers of the log benchmarks, removed again at the end;
// not ready (and the benchmark skipped) when they cannot be made.
struct ChattyContainers {
  // On a setup error the benchmark is skipped, the partial containers are removed, and the client
  // is reset; an empty client then tells callers the containers are not ready and keeps the
  // destructor from removing them again.
  explicit ChattyContainers(benchmark::State& state) : client(bench_client(state)) {
    if (!client) return;
    std::string error;
    ids = chatty_containers(ctx, *client, error);
    if (error.empty()) return;
    state.SkipWithError(error.c_str());
    remove_all(ctx, *client, ids);
    client.reset();
  }
  // Removes the containers only while the client is still held.
  ~ChattyContainers() {
    if (client) remove_all(ctx, *client, ids);
  }
  // Copies are deleted because each copy's destructor would remove the same containers.
  ChattyContainers(const ChattyContainers&) = delete;
  ChattyContainers& operator=(const ChattyContainers&) = delete;

  std::optional<docker::DockerClient> client;
  asio::io_context ctx;
  std::vector<std::string> ids;
};

// Each iteration builds a new channel, module context and stream table, starts one log stream per
// container, and drains messages until every stream has reported its end.
void BM_LogStreams32(benchmark::State& state) {
  ChattyContainers chatty(state);
  if (!chatty.client) return;
  auto& ctx = chatty.ctx;
  auto& client = chatty.client;
  const auto& ids = chatty.ids;
  std::size_t bytes = 0;
  for (auto _ : state) {
    run_on(ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Room for 65536 queued messages, so the 32 streams are not blocked by a slow reader.
      auto channel = rt::make_channel<module::WsMessage>(1 << 16);
      auto ctx_ptr = context_on(ex, channel.sender);
      auto table = std::make_shared<mrvn::docker::LogStreamTable>();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        (void)mrvn::docker::start_log_stream(table, *client, ctx_ptr, ids[i], "s" + std::to_string(i),
                                                     100000000);
      }
      std::size_t ended = 0;
      while (ended < ids.size()) {
        auto message = co_await channel.receiver.recv();
        // An empty result means the channel closed, which ends the iteration even if some streams
        // never reported their end.
        if (!message) break;
        // Read as the controller's transport would carry it, without parsing:
        // the payloads hold only the letter a besides their members.
        const std::string& text = message->payload_json.value_or(std::string());
        // Counts the whole JSON payload, members included, so the byte rate is somewhat higher
        // than the bare log bytes.
        bytes += text.size();
        // A stream counts as ended once a payload of it contains "eof":true.
        if (text.find("\"eof\":true") != std::string::npos) ++ended;
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// A fixed 5 iterations, since each one reads 128 MiB through 32 streams.
BENCHMARK(BM_LogStreams32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// `docker logs -f` of each container at once, output thrown away.
void BM_DockerCliLogsFollowAnchor(benchmark::State& state) {
  ChattyContainers chatty(state);
  if (!chatty.client) return;
  const auto& ids = chatty.ids;
  const std::string host = docker_host();
  for (auto _ : state) {
    std::vector<pid_t> children;
    for (const auto& id : ids) {
      // One child per container; the child sends stdout and stderr to /dev/null and executes
      // docker, or exits with 127 if the exec fails.
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("docker", "docker", "-H", host.c_str(), "logs", "-f", id.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      children.push_back(pid);
    }
    // The iteration lasts until the slowest of the concurrent `docker logs -f` children has
    // exited.
    for (const pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  // Bytes are counted as the known output size, 32 × 4 MiB per iteration, not as measured bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreams * kBytesPerContainer));
}
BENCHMARK(BM_DockerCliLogsFollowAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Wall-clock nanoseconds since the epoch, the same scale as the daemon's time_nano stamp it is
// subtracted from.
std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Per container that exits: the delay from the daemon's stamp of "die" to
// its arrival on a bare event stream (the anchor) and to the watcher's
// `worker:container_event` "died".
void BM_EventsWatcherExitLatency(benchmark::State& state) {
  auto client = bench_client(state);
  if (!client) return;
  asio::io_context ctx;
  double watcher_total_us = 0;
  double raw_total_us = 0;
  std::size_t measured = 0;
  std::vector<std::string> ids;
  // The whole measurement, timed loop included, runs inside this one coroutine, so the event tasks
  // and the loop share its local maps.
  run_on(ctx, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = rt::make_channel<module::WsMessage>(4096);
    auto ctx_ptr = context_on(ex, channel.sender);
    std::map<std::string, std::int64_t> stamped;  // id → daemon's time of "die"
    // Local wall time at which the raw stream delivered each "die", keyed like `stamped`.
    std::map<std::string, std::int64_t> raw_seen;
    docker::EventsOptions options;
    options.filters = docker::Filters{{"type", {"container"}}};
    auto opened = co_await client->events(std::move(options));
    // If the event stream cannot be opened, nothing is measured and no counters are set.
    if (!opened) co_return;
    auto raw = std::make_shared<docker::EventStream>(std::move(*opened));
    // Records the arrival time and the daemon's stamp of every "die" until the stream ends or
    // fails; the maps belong to the enclosing coroutine.
    rt::TaskHandle<void> raw_reader = rt::spawn(
        ex,
        [](std::shared_ptr<docker::EventStream> stream, std::map<std::string, std::int64_t>* stamped,
           std::map<std::string, std::int64_t>* seen) -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await stream->next();
            if (!item || !*item) co_return;
            if ((*item)->action != "die") continue;
            (*seen)[(*item)->actor.id] = wall_ns();
            (*stamped)[(*item)->actor.id] = (*item)->time_nano;
          }
        }(raw, &stamped, &raw_seen),
        "raw events");
    // Fresh, empty registries, so the watcher starts with no earlier state.
    const mrvn::docker::DockerBookkeeping books{
        {}, {}, std::make_shared<mrvn::gpu::GpuClaimRegistry>(mrvn::rt::process_clock()),
        std::make_shared<mrvn::engine_metrics::EngineMetricsRegistry>()};
    rt::TaskHandle<void> watcher =
        rt::spawn(ex, mrvn::docker::watch_docker_events(*client, books, ctx_ptr), "watcher");
    // Gives the watcher and the raw reader time to start before the first container exits.
    co_await rt::sleep_for(300ms);
    std::size_t n = 0;
    for (auto _ : state) {
      mrvn::json::Value config = mrvn::json::Value::object();
      config["Image"] = kImage;
      config["Cmd"] = mrvn::json::Value::array({"true"});
      // The counter n makes each container name unique; all ids are removed after the run.
      auto created = co_await client->create_container("recipe-bench-exit-" + std::to_string(n++), config);
      if (!created) break;
      ids.push_back(created->id);
      (void)co_await client->start_container(created->id);
      for (;;) {
        // Waits at most 30 s per message; a timeout or a closed channel ends the whole measurement
        // early.
        auto message = co_await rt::with_timeout(30s, channel.receiver.recv());
        if (!message || !*message) co_return;
        const auto payload = module::payload_of(**message);
        // Only the "died" event of the container just started ends the wait; other messages are
        // skipped.
        if (payload["event"] != "died" || payload["containerId"] != created->id) continue;
        const std::int64_t arrived = wall_ns();
        // The raw reader may lag the watcher, so this polls up to 100 times at 1 ms; if the stamp
        // is still missing after about 100 ms, the iteration goes unmeasured.
        for (int i = 0; i < 100 && !stamped.contains(created->id); ++i) co_await rt::sleep_for(1ms);
        if (!stamped.contains(created->id)) break;
        // Delay in µs from the daemon's stamp, e.g. a stamp of 1000000000 ns and arrival at
        // 1002500000 ns give 2500 µs.
        watcher_total_us += static_cast<double>(arrived - stamped[created->id]) / 1000.0;
        raw_total_us += static_cast<double>(raw_seen[created->id] - stamped[created->id]) / 1000.0;
        ++measured;
        break;
      }
    }
    // Stops both background tasks before the coroutine's locals go away.
    watcher.abort();
    raw_reader.abort();
  });
  // Average delays over the measured exits only; with none measured, no counters are reported.
  if (measured > 0) {
    state.counters["watcher_us"] = watcher_total_us / static_cast<double>(measured);
    state.counters["raw_stream_us"] = raw_total_us / static_cast<double>(measured);
  }
  remove_all(ctx, *client, ids);
}
BENCHMARK(BM_EventsWatcherExitLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// A vLLM-like page of about 5 MB: many labelled series of the names read.
const std::string& metrics_page() {
  // Built once on first use by an immediately invoked lambda, so the timed loops only read it.
  static const std::string page = [] {
    std::string text;
    std::size_t i = 0;
    // Appends blocks until the text reaches 5 MiB; model_name cycles through 97 values while
    // engine is unique per block, so the series differ.
    while (text.size() < 5 * 1024 * 1024) {
      text += "# HELP vllm:num_requests_running Number of requests running.\n";
      text += "# TYPE vllm:num_requests_running gauge\n";
      const std::string labels = "{model_name=\"m" + std::to_string(i % 97) + "\",engine=\"" + std::to_string(i) + "\"}";
      text += "vllm:num_requests_running" + labels + " " + std::to_string(i % 13) + "\n";
      text += "vllm:num_requests_waiting" + labels + " " + std::to_string(i % 7) + "\n";
      text += "vllm:gpu_cache_usage_perc" + labels + " 0." + std::to_string(i % 100) + "\n";
      text += "vllm:generation_tokens_total" + labels + " " + std::to_string(i * 31) + ".0\n";
      // request_success_total is not among the names read, so these lines are ones the parser must
      // skip.
      text += "vllm:request_success_total{finished_reason=\"stop\"" + labels.substr(0, labels.size() - 1).substr(1) +
              "} 1.5e+03\n";
      ++i;
    }
    return text;
  }();
  return page;
}

void BM_ParseMetricsPage5MB(benchmark::State& state) {
  const std::string& page = metrics_page();
  const std::vector<std::string_view> names = {"vllm:num_requests_running", "vllm:num_requests_waiting",
                                               "vllm:gpu_cache_usage_perc", "vllm:generation_tokens_total"};
  for (auto _ : state) {
    // DoNotOptimize keeps the parse from being removed as unused.
    auto values = mrvn::engine_metrics::max_prometheus_metrics(page, names);
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseMetricsPage5MB)->Unit(benchmark::kMillisecond);

// Anchor: finding every line of the page and its first blank.
void BM_ScanMetricsLinesAnchor(benchmark::State& state) {
  const std::string& page = metrics_page();
  for (auto _ : state) {
    std::size_t blanks = 0;
    const char* p = page.data();
    const char* end = p + page.size();
    while (p < end) {
      // A final line without a newline ends at `end`, and the step past it then ends the loop.
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) nl = end;
      // Counts lines holding a space, which every sample and comment line on this page does.
      if (std::memchr(p, ' ', static_cast<std::size_t>(nl - p)) != nullptr) ++blanks;
      p = nl + 1;
    }
    benchmark::DoNotOptimize(blanks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ScanMetricsLinesAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
