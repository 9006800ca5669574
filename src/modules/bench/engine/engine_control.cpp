/*
 * Implements BenchEngineControl for the two runtimes an engine can run under. DockerBenchEngine
 * asks the Docker daemon about a container through a client it obtains at each call.
 * ProcessBenchEngine reads the shared process workload table under its mutex and polls it once per
 * kProcessWatchPeriod. Neither keeps per-engine state beyond its connection or table and the
 * clock. The two factories at the end hand them out as shared const pointers.
 */
#include "modules/bench/engine/engine_control.hpp"

#include <utility>

#include "modules/bench/pipeline/engine_watch.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::bench {

namespace {

constexpr rt::Duration kProcessWatchPeriod = std::chrono::seconds(1);
constexpr std::size_t kLogLines = 200;

class DockerBenchEngine final : public BenchEngineControl {
 public:
  DockerBenchEngine(std::shared_ptr<const docker::DockerConnection> docker, rt::ClockPtr clock)
      : docker_(std::move(docker)), clock_(std::move(clock)) {}

  // The channel has room for one event, and the watcher returns only after sending it, so try_recv
  // finds it. While the container runs the watcher keeps polling, so this waits; without a client
  // it completes at once with none.
  boost::asio::awaitable<std::optional<EngineStopEvent>> wait_stopped(std::string id) const override {
    auto client = connect();
    if (!client) co_return std::nullopt;
    auto channel = rt::make_channel<EngineStopEvent>(1);
    co_await watch_engine_container(std::move(*client), clock_, std::move(id), channel.sender);
    co_return channel.receiver.try_recv();
  }

  boost::asio::awaitable<bool> is_alive(std::string id) const override {
    auto client = connect();
    // No client means the runtime cannot be asked, which counts as alive.
    if (!client) co_return true;
    auto inspected = co_await client->inspect_container(std::move(id));
    // An inspect error or an answer without a state counts as not alive.
    co_return inspected && inspected->state && inspected->state->running;
  }

  boost::asio::awaitable<std::optional<std::string>> log_excerpt(std::string id) const override {
    auto client = connect();
    if (!client) co_return std::nullopt;
    co_return co_await read_engine_log_excerpt(std::move(*client), std::move(id));
  }

  boost::asio::awaitable<void> stop_and_remove(std::string id) const override {
    auto client = connect();
    if (!client) co_return;
    // A copy for the stop call, because the remove call below consumes the original.
    std::string stop_id = id;
    (void)co_await client->stop_container(std::move(stop_id), std::nullopt);
    // A benchmark's engine leaves nothing behind: its anonymous volumes go
    // with it.
    docker::RemoveContainerOptions options;
    options.force = true;
    options.volumes = true;
    (void)co_await client->remove_container(std::move(id), options);
  }

 private:
  std::optional<docker::DockerClient> connect() const {
    // The shared connection's client is used when it exists and holds one; otherwise a new client
    // is connected with defaults, and a failure there gives none.
    if (docker_ && *docker_) return **docker_;
    auto made = docker::connect_docker();
    if (!made) return std::nullopt;
    return std::move(*made);
  }

  std::shared_ptr<const docker::DockerConnection> docker_;
  rt::ClockPtr clock_;
};

/// The last `lines` lines of `text`.
std::string last_lines(const std::string& text, std::size_t lines) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t pos = end;
  for (std::size_t seen = 0; pos > 0; --pos) {
    if (text[pos - 1] == '\n' && ++seen == lines) break;
  }
  return text.substr(pos);
}

class ProcessBenchEngine final : public BenchEngineControl {
 public:
  ProcessBenchEngine(staging::runtime::ProcessEnginesPtr engines, rt::ClockPtr clock)
      : engines_(std::move(engines)), clock_(std::move(clock)) {}

  // Polls the table until the workload is seen stopped; this never completes with none.
  boost::asio::awaitable<std::optional<EngineStopEvent>> wait_stopped(std::string id) const override {
    for (;;) {
      co_await rt::sleep_for(clock_, kProcessWatchPeriod);
      if (auto stop = co_await stopped(id)) co_return stop;
    }
  }

  boost::asio::awaitable<bool> is_alive(std::string id) const override {
    co_return !(co_await stopped(std::move(id)));
  }

  boost::asio::awaitable<std::optional<std::string>> log_excerpt(std::string id) const override {
    // Only the ring pointer is copied under the lock; the tail is read after the lock is released.
    staging::runtime::ProcessLogRingPtr ring;
    {
      auto guard = co_await engines_->table.mutex.lock();
      auto it = engines_->table.workloads.find(id);
      if (it != engines_->table.workloads.end()) ring = it->second.log_ring;
    }
    if (!ring) co_return std::nullopt;
    const std::string text = last_lines(ring->tail(), kLogLines);
    if (text.empty()) co_return std::nullopt;
    co_return std::string(utf8_tail(text, kLogExcerptBytes));
  }

  boost::asio::awaitable<void> stop_and_remove(std::string id) const override {
    co_await staging::runtime::stop_process_workload(engines_, std::move(id), false);
  }

 private:
  /// How the workload ended; none while it runs. A workload the table no
  /// longer has is gone without an exit code.
  boost::asio::awaitable<std::optional<EngineStopEvent>> stopped(std::string id) const {
    auto guard = co_await engines_->table.mutex.lock();
    auto it = engines_->table.workloads.find(id);
    // A workload the table no longer has is reported as stopped with no exit code.
    if (it == engines_->table.workloads.end()) co_return EngineStopEvent{};
    const auto& w = it->second;
    if (!w.exited) co_return std::nullopt;
    EngineStopEvent event;
    // The exit code is set only for a normal exit; a workload killed by a signal leaves it empty.
    if (w.exit_status.exited_normally) event.exit_code = w.exit_status.code;
    co_return event;
  }

  staging::runtime::ProcessEnginesPtr engines_;
  rt::ClockPtr clock_;
};

}  // namespace

BenchEngineControlPtr docker_bench_engine(std::shared_ptr<const docker::DockerConnection> docker, rt::ClockPtr clock) {
  return std::make_shared<DockerBenchEngine>(std::move(docker), std::move(clock));
}

BenchEngineControlPtr process_bench_engine(staging::runtime::ProcessEnginesPtr engines, rt::ClockPtr clock) {
  return std::make_shared<ProcessBenchEngine>(std::move(engines), std::move(clock));
}

}  // namespace mrvn::bench
