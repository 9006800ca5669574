/*
 * The bench module's commands, run on one shared registry of jobs. run_benchmark claims the
 * requested GPUs and spawns a job task that first waits on a one-slot start channel; the start
 * signal is sent only once the job is stored under its first run's resultId. cancel_benchmark
 * flags matching runs. cancel_benchmark_session cancels every job holding a run of that session
 * and waits for each one to end. A started job removes its own entry through JobEnd however it
 * exits, and shutdown takes every entry, cancels it and joins it until a single deadline passes.
 */
#include "modules/bench/bench_module.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lib/log.hpp"
#include "module/strict_payload.hpp"
#include "modules/bench/wire/payloads.hpp"
#include "runtime/channel.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::bench {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::modules::bench";
constexpr std::string_view kRegistryUnavailable = "benchmark run registry is unavailable";
constexpr std::string_view kBadPayloadPrefix = "bad payload: ";

/// A job's end, for those who wait for it.
struct BenchJobDone {
  // finished is stored with release before notify_all, and waiters read it with acquire, so a
  // waiter that arrives after the notification still sees the end.
  rt::WakeAll notifier;
  std::atomic<bool> finished{false};
};

// run_pairs holds (benchmarkId, resultId) for each run; cancel and done are shared with the job
// task, and task is kept so shutdown can join it.
struct BenchJobEntry {
  std::vector<std::pair<std::int64_t, std::int64_t>> run_pairs;
  BenchCancelStatePtr cancel;
  std::shared_ptr<BenchJobDone> done;
  rt::TaskHandle<void> task;
};

/// The session's jobs by the first run's resultId.
struct BenchRunRegistry {
  // Every caller treats a failed lock as the registry being unavailable and touches no job.
  rt::PoisonableMutex<std::map<std::int64_t, BenchJobEntry>> jobs;
};

using BenchRunRegistryPtr = std::shared_ptr<BenchRunRegistry>;

// Drops a leading "bad payload: " from a decoder's error before it is wrapped by
// ModuleError::bad_payload; other text passes unchanged, e.g. "bad payload: runs empty" becomes
// "runs empty".
std::string without_prefix(std::string text) {
  if (text.starts_with(kBadPayloadPrefix)) text.erase(0, kBadPayloadPrefix.size());
  return text;
}

// A refusal carries the reason "gpu_busy" and comes back as a result, not as an error.
ModuleResult started(bool value) {
  json::Value out = json::Value::object();
  out["started"] = value;
  if (!value) out["reason"] = "gpu_busy";
  return out;
}

ModuleResult cancelled(bool value) {
  json::Value out = json::Value::object();
  out["cancelled"] = value;
  return out;
}

/// Leaves the registry and tells the waiters, on every way out of a job
/// that was started.
struct JobEnd {
  BenchRunRegistryPtr registry;
  std::shared_ptr<BenchJobDone> done;
  std::int64_t key = 0;
  bool armed = false;
  // armed is set only after the job received its start, so a job refused before starting never
  // touches the registry or wakes waiters. The entry may already be gone when shutdown took it;
  // then only the waiters are told.
  ~JobEnd() {
    if (!armed) return;
    if (auto jobs = registry->jobs.lock()) {
      auto it = (*jobs)->find(key);
      if (it != (*jobs)->end()) {
        // The entry holds this very task: let it go without aborting it.
        // Owner: the task itself, which is ending.
        it->second.task.detach();
        (*jobs)->erase(it);
      }
    }
    done->finished.store(true, std::memory_order_release);
    done->notifier.notify_all();
  }
};

asio::awaitable<void> run_bench_job(BenchPipelineServicesPtr services, std::shared_ptr<BenchJob> job,
                                    BenchRunRegistryPtr registry, std::shared_ptr<BenchJobDone> done,
                                    std::int64_t key, std::shared_ptr<rt::Receiver<bool>> start) {
  // A value arrives only after run() has placed the entry; none comes when run() dropped its
  // sender without sending.
  std::optional<bool> go = co_await start->recv();
  if (!go) co_return;  // refused after the spawn: the GPUs go with the job
  JobEnd end;
  end.registry = registry;
  end.done = done;
  end.key = key;
  end.armed = true;
  // JobEnd already exists here, so the entry leaves and the waiters wake even when the pipeline
  // throws or the coroutine is destroyed while suspended.
  co_await run_benchmark_pipeline(services, job);
  // The GPUs are given back before JobEnd's destructor runs at scope exit, so on this path they
  // are free by the time the waiters wake.
  job->gpus.release();
}

class BenchModule final : public module::WorkerModule, public module::StrictPayloadModule {
 public:
  explicit BenchModule(BenchModuleSetup setup)
      : setup_(std::move(setup)), registry_(std::make_shared<BenchRunRegistry>()) {}

  std::string_view name() const override { return "bench"; }
  std::span<const std::string_view> commands() const override { return kBenchCommands; }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    // The module is reported available only when a signing key was embedded.
    const bool key = setup_.signing_key.has_value();
    return module::ModuleCapability{"bench", key, std::string(key ? kBenchAvailableDetail : kBenchNoKeyDetail)};
  }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    const json::Node node(payload);
    co_return co_await dispatch(std::move(command_type), node, std::move(ctx));
  }

  asio::awaitable<ModuleResult> handle_text(std::string command_type, std::shared_ptr<const module::CommandText> text,
                                            module::ModuleContextPtr ctx) override {
    // Both entry points build a json::Node and go through dispatch.
    const json::Node root(text->document());
    const json::Node payload = root.member("payload", text->payload());
    co_return co_await dispatch(std::move(command_type), payload, std::move(ctx));
  }

  asio::awaitable<void> on_shutdown() override {
    // Entries are moved out and cleared under the lock, so ending tasks find nothing to erase, and
    // the joins below wait without holding the lock.
    std::vector<BenchJobEntry> taken;
    if (auto jobs = registry_->jobs.lock()) {
      for (auto& [key, entry] : **jobs) taken.push_back(std::move(entry));
      (*jobs)->clear();
    } else {
      co_return;
    }
    if (taken.empty()) co_return;
    for (auto& entry : taken) cancel_bench_job(*entry.cancel);
    const rt::ClockPtr clock = setup_.clock;
    // One deadline covers every join: with a 35 s limit, if the first join takes 30 s the second
    // gets at most 5 s.
    const rt::TimePoint deadline = rt::now(clock) + setup_.shutdown_limit;
    for (auto& entry : taken) {
      const rt::TimePoint now = rt::now(clock);
      if (now >= deadline) break;
      auto joined = co_await rt::with_timeout(clock, deadline - now, entry.task.join());
      // A timeout stops the loop, so the jobs left after it are not joined.
      if (!joined) break;
    }
    // Whatever still runs goes on detached, owned by the runtime; it has
    // been told to cancel.
    for (auto& entry : taken) entry.task.detach();
  }

 private:
  asio::awaitable<ModuleResult> dispatch(std::string command_type, const json::Node& payload,
                                         module::ModuleContextPtr ctx) {
    // Only run_benchmark is decoded by read_run_benchmark; the cancellations use json::read and
    // range checks of their own.
    if (command_type == "cmd:run_benchmark") {
      auto decoded = read_run_benchmark(payload);
      if (!decoded) co_return std::unexpected(ModuleError::bad_payload(without_prefix(decoded.error())));
      co_return co_await run(std::move(*decoded), std::move(ctx));
    }
    if (command_type == "cmd:cancel_benchmark") co_return cancel_run(payload);
    if (command_type == "cmd:cancel_benchmark_session") co_return co_await cancel_session(payload);
    co_return std::unexpected(ModuleError::failed("unknown command " + command_type));
  }

  asio::awaitable<ModuleResult> run(RunBenchmarkPayload payload, module::ModuleContextPtr ctx) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const BenchRun& r : payload.runs) pairs.emplace_back(r.benchmarkId, r.resultId);
    // The job is filed under its first run's resultId, e.g. runs (7, 41) and (7, 42) are filed
    // under 41.
    const std::int64_t key = pairs.front().second;
    // The GPUs are claimed before anything is spawned; a failed claim returns started false.
    std::optional<BenchGpuGuard> guard = claim_bench_gpus(setup_.busy_gpus, job_gpu_ids(payload));
    if (!guard) co_return started(false);

    auto job = std::make_shared<BenchJob>();
    job->payload = std::move(payload);
    job->gpus = std::move(*guard);
    job->signing_key = setup_.signing_key;
    job->ctx = module::share_module_context(*ctx);
    job->cancel = std::make_shared<BenchCancelState>();
    auto done = std::make_shared<BenchJobDone>();
    // The task is spawned before the lock is taken, but it waits on this channel, so it cannot run
    // or reach the registry until its entry is in place.
    auto signal = rt::make_channel<bool>(1);
    auto start = std::make_shared<rt::Receiver<bool>>(std::move(signal.receiver));
    std::optional<rt::Sender<bool>> fire(std::move(signal.sender));
    asio::any_io_executor ex = ctx->executor;
    if (!ex) ex = co_await asio::this_coro::executor;
    BenchCancelStatePtr cancel = job->cancel;
    rt::TaskHandle<void> task = rt::spawn(
        ex, run_bench_job(setup_.pipeline, std::move(job), registry_, done, key, std::move(start)), "bench job");

    // The lock is held from the duplicate check through the insertion and the start signal, so two
    // runs sharing a resultId cannot both pass.
    auto jobs = registry_->jobs.lock();
    if (!jobs) {
      // Never started: its start signal is dropped, so it ends by itself.
      task.detach();
      co_return std::unexpected(ModuleError::failed(std::string(kRegistryUnavailable)));
    }
    // Duplicates are checked against every resultId of every registered job, not only against the
    // keys.
    std::set<std::int64_t> running;
    for (const auto& [k, entry] : **jobs) {
      for (const auto& p : entry.run_pairs) running.insert(p.second);
    }
    for (const auto& p : pairs) {
      if (running.contains(p.second)) {
        // Never started: its start signal is dropped, so it ends by itself.
        task.detach();
        co_return std::unexpected(ModuleError::failed("result " + std::to_string(p.second) + " is already running"));
      }
    }
    BenchJobEntry entry;
    entry.run_pairs = std::move(pairs);
    entry.cancel = cancel;
    entry.done = done;
    entry.task = std::move(task);
    auto& placed = (**jobs)[key] = std::move(entry);
    // The one slot is empty, so a send is queued unless the receiver is already gone.
    if (fire->try_send(true) != rt::TrySendResult::Queued) {
      // It stopped before its start: nothing left to own.
      placed.task.detach();
      (*jobs)->erase(key);
      co_return std::unexpected(ModuleError::failed("result " + std::to_string(key) + " task stopped before launch"));
    }
    co_return started(true);
  }

  ModuleResult cancel_run(const json::Node& payload) {
    auto decoded = json::read<CancelBenchmarkPayload>(payload);
    if (!decoded) {
      const std::string error = decoded.error().message();
      log::warn(kLogTarget, "rejected benchmark cancellation",
                {{"command", "cmd:cancel_benchmark"}, {"error", error}});
      return std::unexpected(ModuleError::bad_payload(error));
    }
    // benchmarkId 0 is accepted here, while a session cancel requires at least 1.
    if (decoded->benchmarkId < 0 || decoded->resultId < 1) {
      log::warn(kLogTarget, "rejected benchmark cancellation",
                {{"command", "cmd:cancel_benchmark"},
                 {"benchmark_id", decoded->benchmarkId},
                 {"result_id", decoded->resultId}});
      return std::unexpected(
          ModuleError::bad_payload("benchmarkId must be non-negative and resultId must be positive"));
    }
    auto jobs = registry_->jobs.lock();
    if (!jobs) return std::unexpected(ModuleError::failed(std::string(kRegistryUnavailable)));
    bool matched = false;
    // Every matching run in every job is flagged; the reply reports whether any matched.
    for (auto& [key, entry] : **jobs) {
      for (const auto& [benchmark, result] : entry.run_pairs) {
        if (benchmark == decoded->benchmarkId && result == decoded->resultId) {
          cancel_bench_run(*entry.cancel, result);
          matched = true;
        }
      }
    }
    return cancelled(matched);
  }

  asio::awaitable<ModuleResult> cancel_session(const json::Node& payload) {
    auto decoded = json::read<CancelBenchmarkSessionPayload>(payload);
    if (!decoded) {
      const std::string error = decoded.error().message();
      log::warn(kLogTarget, "rejected benchmark session cancellation",
                {{"command", "cmd:cancel_benchmark_session"}, {"error", error}});
      co_return std::unexpected(ModuleError::bad_payload(error));
    }
    if (decoded->benchmarkId < 1) {
      log::warn(kLogTarget, "rejected benchmark session cancellation",
                {{"command", "cmd:cancel_benchmark_session"}, {"benchmark_id", decoded->benchmarkId}});
      co_return std::unexpected(ModuleError::bad_payload("benchmarkId must identify a managed benchmark session"));
    }
    // Jobs are gathered under the lock, but cancelled and waited for outside it, because each
    // job's JobEnd needs this lock to erase its entry.
    std::vector<std::pair<BenchCancelStatePtr, std::shared_ptr<BenchJobDone>>> collected;
    {
      auto jobs = registry_->jobs.lock();
      if (!jobs) co_return std::unexpected(ModuleError::failed(std::string(kRegistryUnavailable)));
      for (auto& [key, entry] : **jobs) {
        for (const auto& p : entry.run_pairs) {
          if (p.first == decoded->benchmarkId) {
            // break keeps a job from being collected twice when several of its runs belong to the
            // session.
            collected.emplace_back(entry.cancel, entry.done);
            break;
          }
        }
      }
    }
    if (collected.empty()) co_return cancelled(false);
    // Every job is told to cancel before any wait starts, so they all wind down together instead
    // of one after another.
    for (auto& [cancel, done] : collected) cancel_bench_job(*cancel);
    for (auto& [cancel, done] : collected) {
      BenchJobDone* d = done.get();
      co_await d->notifier.wait_until([d] { return d->finished.load(std::memory_order_acquire); });
    }
    co_return cancelled(true);
  }

  BenchModuleSetup setup_;
  BenchRunRegistryPtr registry_;
};

}  // namespace

// Each module owns its own registry, so jobs of one session are never seen by another.
module::WorkerModulePtr new_bench_module(BenchModuleSetup setup) {
  return std::make_shared<BenchModule>(std::move(setup));
}

}  // namespace mrvn::bench
