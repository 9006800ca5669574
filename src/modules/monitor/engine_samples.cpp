/*
 * Keeps the latest metrics sample of each workload and runs probe rounds. An async lock lets only
 * one round run at a time. A round snapshots the registry's targets into a shared ProbeRound and
 * starts up to kMaxConcurrentProbes coroutines, which pull target slots from an atomic counter. It
 * joins them all, then replaces the latest map with the successful samples. Readers copy the map
 * under a poisonable mutex, ignoring poison.
 */
#include "modules/monitor/engine_samples.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "engine_metrics/engine_probe.hpp"
#include "lib/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/task.hpp"

namespace mrvn::monitor {
namespace {

namespace asio = boost::asio;
using engine_metrics::EngineMetricsEntry;
using engine_metrics::EngineSample;

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::monitor";

// The targets of one round and what each probe gave, slot by slot; the
// client is the samples' own (the round ends before they do).
struct ProbeRound {
  // Not owned. It points at `client_`, which outlives the round because `probe` joins every worker
  // before returning.
  const std::expected<http::HttpClient, std::string>* client = nullptr;
  std::vector<EngineMetricsEntry> targets;
  // One slot per target, so workers write disjoint elements without a lock. A slot left empty
  // means the probe failed or gave no sample.
  std::vector<std::optional<EngineSample>> samples;
  std::atomic<std::size_t> next{0};
  std::int64_t tick_ms = 0;
};

// Takes targets off the round until none is left.
asio::awaitable<void> probe_worker(std::shared_ptr<ProbeRound> round) {
  for (;;) {
    // Each index goes to exactly one worker. With 3 targets and 3 workers, each worker takes one
    // index, then draws 3, 4 or 5 and returns.
    const std::size_t i = round->next.fetch_add(1);
    if (i >= round->targets.size()) co_return;
    const std::string workload_id = round->targets[i].workload_id;
    std::expected<std::optional<EngineSample>, std::string> probed = std::unexpected(std::string());
    // When the client could not be built, every target logs the client's error and keeps an empty
    // slot.
    if (*round->client) {
      auto probing = engine_metrics::probe_engine_metrics(**round->client, round->targets[i], round->tick_ms);
      probed = co_await std::move(probing);
    } else {
      probed = std::unexpected(round->client->error());
    }
    if (!probed) {
      // A failed probe is only logged. Its slot stays empty, so the workload drops out of the
      // latest map when the round ends.
      log::warn(kTarget, "engine metrics probe omitted", {{"workload_id", workload_id}, {"error", probed.error()}});
      continue;
    }
    round->samples[i] = std::move(*probed);
  }
}

}  // namespace

EngineSamples::EngineSamples(engine_metrics::EngineMetricsRegistryPtr registry)
    : registry_(std::move(registry)), client_(engine_metrics::new_engine_metrics_http_client()) {}

std::vector<EngineSample> EngineSamples::copy_latest() const {
  auto guard = latest_.lock_ignoring_poison();
  std::vector<EngineSample> out;
  out.reserve(guard->size());
  for (const auto& [key, sample] : *guard) out.push_back(sample);
  return out;
}

void EngineSamples::replace_latest(const std::vector<EngineSample>& samples) {
  std::map<std::string, EngineSample> fresh;
  // Built before locking, so the lock covers only the swap; on duplicate workload ids the last
  // sample wins. `fresh` is destroyed after the guard, so the old map is freed outside the lock.
  for (const auto& s : samples) fresh.insert_or_assign(s.workloadId, s);
  auto guard = latest_.lock_ignoring_poison();
  guard->swap(fresh);
}

void EngineSamples::forget(const std::string& workload_id) {
  auto guard = latest_.lock_ignoring_poison();
  guard->erase(workload_id);
}

asio::awaitable<std::vector<EngineSample>> EngineSamples::probe(std::int64_t tick_ms) {
  // A second caller waits here and then runs its own full round.
  rt::AsyncMutex::Guard held = co_await probe_lock_.lock();
  auto round = std::make_shared<ProbeRound>();
  round->client = &client_;
  round->targets = registry_->targets();
  round->samples.resize(round->targets.size());
  round->tick_ms = tick_ms;

  auto ex = co_await asio::this_coro::executor;
  // With no targets no worker starts, the round yields nothing and the latest map is cleared.
  const std::size_t workers = std::min(round->targets.size(), kMaxConcurrentProbes);
  std::vector<rt::TaskHandle<void>> running;
  running.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) running.push_back(rt::spawn(ex, probe_worker(round), "engine-probe"));
  for (auto& task : running) (void)co_await task.join();

  std::vector<EngineSample> samples;
  // Empty slots are dropped, so the result keeps target order minus the failures.
  for (auto& s : round->samples) {
    if (s) samples.push_back(std::move(*s));
  }
  replace_latest(samples);
  held.unlock();
  co_return samples;
}

}  // namespace mrvn::monitor
