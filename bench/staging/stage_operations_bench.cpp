// The bookkeeping of stage operations: one activity snapshot of an
// operation with 50,000 files (and the `worker:activity` event it becomes,
// written to JSON as the worker sends it), and the stage operation
// registry's register / lookup / remove with 1,000 operations running.
//
//   build/bench/staging/stage_operations_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "module/worker_events.hpp"
#include "modules/arrival/activity.hpp"
#include "modules/staging/operation_registry.hpp"
#include "runtime/channel.hpp"

namespace {

using namespace mrvn;
using namespace mrvn::staging;

constexpr int kFiles = 50000;
constexpr int kRunning = 1000;

/// An operation of `kFiles` files part way through: a fifth done, from a
/// peer and the upstream; the rest transferring, a few verifying.
arrival::TransferActivity& big_activity() {
  static const std::unique_ptr<arrival::TransferActivity> activity = [] {
    auto owned = std::make_unique<arrival::TransferActivity>(rt::process_clock());
    arrival::TransferActivity& a = *owned;
    a.name = "acme/big";
    a.total_bytes = std::uint64_t{kFiles} * (64u << 20);
    a.total_files = kFiles;
    auto state = a.state.lock_ignoring_poison();
    for (int i = 0; i < kFiles; ++i) {
      arrival::FileActivity f;
      f.size = 64u << 20;
      const std::string path = "snapshots/model-" + std::to_string(i / 1000) + "/shard-" + std::to_string(i) + ".safetensors";
      if (i % 5 == 0) {
        f.source = f.completed_from = "peer:node-" + std::to_string(i % 7);
        f.per_source["peer:node-" + std::to_string(i % 7)] = 48u << 20;
        f.per_source["upstream"] = 16u << 20;
        f.received = 64u << 20;
        f.finish_order = ++state->finish_counter;
      } else {
        f.source = "upstream";
        f.per_source["upstream"] = static_cast<std::uint64_t>(i) * 4096;
        f.received = static_cast<std::uint64_t>(i) * 4096;
        if (i % 97 == 0) f.verifying = true;
      }
      state->files.emplace(path, std::move(f));
    }
    return owned;
  }();
  return *activity;
}

void BM_ActivitySnapshot(benchmark::State& state) {
  arrival::TransferActivity& activity = big_activity();
  for (auto _ : state) {
    auto guard = activity.state.lock_ignoring_poison();
    auto snapshot = arrival::build_transfer_activity(activity, *guard, true);
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_ActivitySnapshot)->Unit(benchmark::kMillisecond);

// The snapshot sent as the worker sends it: the event's payload written to
// JSON by the producer, into the outbound channel (drained untimed).
void BM_ActivitySnapshotEvent(benchmark::State& state) {
  arrival::TransferActivity& activity = big_activity();
  auto channel = rt::make_channel<module::WsMessage>(4);
  const std::optional<std::string> operation_id = "op-bench";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<json::Value> snapshot;
    {
      auto guard = activity.state.lock_ignoring_poison();
      snapshot = arrival::build_transfer_activity(activity, *guard, true);
    }
    module::emit_operation_activity(channel.sender, "node-1", operation_id, std::move(snapshot));
    state.PauseTiming();
    while (auto event = channel.receiver.try_recv()) bytes = event->payload_json ? event->payload_json->size() : 0;
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ActivitySnapshotEvent)->Unit(benchmark::kMillisecond);

// The cost of one file's progress under the snapshot's lock, for scale: what
// each fetch pays per received piece.
void BM_ActivityProgressUpdate(benchmark::State& state) {
  arrival::TransferActivity& activity = big_activity();
  const std::string path = "snapshots/model-25/shard-25001.safetensors";
  for (auto _ : state) {
    auto guard = activity.state.lock_ignoring_poison();
    arrival::FileActivity& f = guard->files[path];
    f.per_source["upstream"] += 1;
    f.received += 1;
    guard->window_bytes += 1;
    auto snapshot = arrival::build_transfer_activity(activity, *guard, false);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_ActivityProgressUpdate);

traffic::TrafficGatePtr open_gate() {
  return std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                                std::make_shared<gateway::EngineRelayCounter>(), rt::process_clock());
}

/// The registry with `kRunning` operations registered for the whole run.
struct LoadedRegistry {
  StageOperationRegistryPtr registry = std::make_shared<StageOperationRegistry>(open_gate());
  std::vector<RegisteredStage> running;
  LoadedRegistry() {
    running.reserve(kRunning);
    for (int i = 0; i < kRunning; ++i) {
      auto r = registry->register_stage_operation("op-running-" + std::to_string(i),
                                                  {"acme/running-" + std::to_string(i), StageTargetStorage::Primary},
                                                  std::nullopt, std::nullopt, {});
      running.push_back(std::move(*r));
    }
  }
  ~LoadedRegistry() {
    for (auto& r : running) r.guard.complete();
  }
};

LoadedRegistry& loaded() {
  static LoadedRegistry l;
  return l;
}

// One stage command's use of the registry: register, look up (its own and
// one of the running ones, as cancel and limit updates do), remove.
void BM_RegistryRegisterLookupRemove(benchmark::State& state) {
  LoadedRegistry& l = loaded();
  const std::string prefix = "op-t" + std::to_string(state.thread_index()) + "-";
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string id = prefix + std::to_string(i);
    auto r = l.registry->register_stage_operation(id, {"acme/new-" + id, StageTargetStorage::Primary}, std::nullopt,
                                                  std::nullopt, {});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(l.registry->find_stage_operation(id));
    benchmark::DoNotOptimize(l.registry->find_stage_operation("op-running-" + std::to_string(i % kRunning)));
    r->guard.complete();
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4);
  state.counters["running"] = kRunning;
}
BENCHMARK(BM_RegistryRegisterLookupRemove)->Threads(1)->Threads(8)->UseRealTime();

// Lookups alone (cancel, limit updates, added sources).
void BM_RegistryLookup(benchmark::State& state) {
  LoadedRegistry& l = loaded();
  std::vector<std::string> ids;
  for (int i = 0; i < kRunning; ++i) ids.push_back("op-running-" + std::to_string(i));
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.registry->find_stage_operation(ids[i % ids.size()]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RegistryLookup)->Threads(1)->Threads(8)->UseRealTime();

// Whether a target is written by a running operation (a scan of all of them).
void BM_RegistryTargetInUse(benchmark::State& state) {
  LoadedRegistry& l = loaded();
  const StageTarget absent{"acme/absent", StageTargetStorage::Primary};
  for (auto _ : state) benchmark::DoNotOptimize(l.registry->stage_target_in_use(absent));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RegistryTargetInUse);

// The listing of `cmd:list_stage_operations`.
void BM_RegistryList(benchmark::State& state) {
  LoadedRegistry& l = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(l.registry->list_registered_operations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RegistryList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
