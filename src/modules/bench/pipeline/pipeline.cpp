/*
 * Runs one benchmark job end to end. It starts a periodic progress reporter, reads the first GPU's
 * telemetry, the PCIe probe and the CPU core count into the job parameters, and stages each run's
 * corpus, reporting cancelled or unstaged runs at once. It then launches one engine that all
 * remaining runs share and executes those runs in order, with a settle pause between them. Each
 * outcome is classified, enriched with the engine log on failure, and reported. After a lost
 * controller connection or a dead engine, the runs still pending get a not-run event. Cleanup
 * stops the engine and aborts the reporter.
 */
#include "modules/bench/pipeline/pipeline.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "json/object_writer.hpp"
#include "lib/cpu_topology.hpp"
#include "module/command_dispatch.hpp"
#include "modules/bench/binary/binary.hpp"
#include "modules/bench/corpus/corpus.hpp"
#include "modules/bench/pipeline/measure.hpp"
#include "modules/bench/wire/messages.hpp"
#include "modules/pcie/aer.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/task.hpp"

namespace mrvn::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Reasons carried by the not-run events of runs still pending after the session ended.
constexpr std::string_view kConnectionLost = "the controller connection was lost";
constexpr std::string_view kEngineGone = "the engine container is gone";

std::chrono::nanoseconds since(const rt::ClockPtr& clock, rt::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rt::now(clock) - start);
}

// Patterns keep their order and are written as id, class name and pattern text.
json::Value failure_patterns_json(const std::vector<FailurePattern>& patterns) {
  json::Value out = json::Value::array();
  for (const auto& p : patterns) {
    json::Value entry = json::Value::object();
    entry["id"] = p.id;
    entry["failure_class"] = std::string(failure_classifier::failure_class_name(p.failure_class));
    entry["pattern"] = p.pattern;
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value engine_actions_json(const std::vector<staging::launch::EnginePolicyAction>& actions) {
  json::Value out = json::Value::array();
  for (const auto& a : actions) {
    json::Value families = json::Value::array();
    for (const auto& f : a.cuda_device_order.engine_families) families.push_back(f);
    json::Value runtimes = json::Value::array();
    for (const auto r : a.cuda_device_order.runtimes) {
      // Any runtime other than Process is written as "docker".
      runtimes.push_back(r == staging::launch::EngineRuntimeName::Process ? "process" : "docker");
    }
    json::Value entry = json::Value::object();
    entry["type"] = "cuda_device_order";
    entry["value"] = a.cuda_device_order.value;
    entry["engine_families"] = std::move(families);
    entry["runtimes"] = std::move(runtimes);
    out.push_back(std::move(entry));
  }
  return out;
}

// An absent text becomes JSON null, so the key is always present in the launch payload.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

/// The engine of a launch reply; none without a container id or a port.
std::optional<EngineSession> session_of(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto id = reply.find("dockerContainerId");
  const auto port = reply.find("apiPort");
  // A container id that is not a string, or a missing apiPort, means no session.
  if (id == reply.end() || !id->is_string() || port == reply.end()) return std::nullopt;
  const auto value = json::as_u32(*port);
  // The port must be an unsigned 32-bit number that also fits 16 bits: 8000 is kept, 70000 gives
  // no session.
  if (!value || *value > 0xFFFF) return std::nullopt;
  EngineSession session;
  session.container_id = id->get<std::string>();
  session.api_port = static_cast<std::uint16_t>(*value);
  const auto host = reply.find("engineHost");
  if (host != reply.end() && host->is_string()) session.engine_host = host->get<std::string>();
  // A missing, non-string or empty host falls back to the loopback address.
  if (session.engine_host.empty()) session.engine_host = "127.0.0.1";
  return session;
}

// Reads the CPU topology, which blocks, so it is called only through rt::offload.
std::uint32_t physical_cores() { return cpu::read_cpu_topology(cpu::count_logical_cpus()).physical_cores; }

std::optional<pcie::AerTotals> read_aer_counters(gpu::GpuBackendPtr gpu, fs::path root,
                                                 const std::vector<std::uint32_t>& indices) {
  // With no backend or no GPU indices there are no counters to read, and the result is none.
  if (!gpu || indices.empty()) return std::nullopt;
  return pcie::sum_pcie_aer_counters(*gpu, indices, root);
}

/// Stages the corpus, then marks it done and wakes the job's waiters, so
/// that the wait for it and for a cancellation is one.
asio::awaitable<std::expected<fs::path, std::string>> stage_corpus_and_wake(
    module::ModuleContextPtr ctx, std::string profile, CorpusSpec spec, BenchCancelStatePtr cancel,
    std::shared_ptr<std::atomic<bool>> done) {
  // Runs on every exit from the coroutine body, a throw included. It stores `done` before
  // notifying, with release ordering that pairs with the acquire load in prepare_runs' predicate,
  // so a woken waiter sees it. The raw pointers stay valid because the coroutine's own copies of
  // `cancel` and `done` outlive the body's locals.
  struct Wake {
    BenchCancelState* state;
    std::atomic<bool>* done;
    ~Wake() {
      done->store(true, std::memory_order_release);
      state->notifier.notify_all();
    }
  } wake{cancel.get(), done.get()};
  co_return co_await stage_prompt_corpus(std::move(ctx), std::move(profile), std::move(spec));
}

/// Everything the steps of one job share.
struct JobRun {
  // Shared services of the pipeline, such as the GPU backend, launch, engine control and settle
  // time.
  BenchPipelineServicesPtr services;
  std::shared_ptr<BenchJob> job;
  /// The session's clock (the job's context's).
  rt::ClockPtr clock;
  std::vector<std::int64_t> gpu_ids;
  BenchProgressPtr progress;
  // The first GPU's profile, read once per job and attached to each run's report.
  std::optional<BenchGpuTelemetry> telemetry;
  std::vector<FailurePattern> patterns;
};

asio::awaitable<void> report(const JobRun& j, const BenchRun& run, std::chrono::nanoseconds duration,
                             RunOutcome outcome) {
  BenchRun r = run;
  // Copied because send_benchmark_complete takes the run and the telemetry by value and `j` is
  // shared by every report.
  std::optional<BenchGpuTelemetry> telemetry = j.telemetry;
  co_await send_benchmark_complete(j.job->ctx, std::move(r), std::move(telemetry), duration, std::move(outcome),
                                   std::nullopt);
}

/// The corpus of every run, or its report when it is cancelled or its
/// corpus cannot be staged.
asio::awaitable<std::vector<std::shared_ptr<const PreparedRun>>> prepare_runs(const JobRun& j) {
  // Cancelled runs and runs whose corpus fails are reported here and left out. The rest keep
  // payload order, and each timing starts at its own run.
  std::vector<std::shared_ptr<const PreparedRun>> prepared;
  BenchCancelStatePtr cancel = j.job->cancel;
  const auto ex = co_await asio::this_coro::executor;
  for (const BenchRun& run : j.job->payload.runs) {
    const rt::TimePoint start = rt::now(j.clock);
    if (is_run_cancelled(*cancel, run.resultId)) {
      co_await report(j, run, since(j.clock, start), cancelled_outcome());
      continue;
    }
    auto ready = std::make_shared<PreparedRun>();
    ready->run = run;
    if (run.corpus) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      // Staging runs as its own task, so the wait below can end early on cancellation instead of
      // waiting for staging to finish.
      auto staging = rt::spawn(
          ex, stage_corpus_and_wake(j.job->ctx, run.loadProfile, *run.corpus, cancel, done), "bench corpus");
      const std::int64_t result_id = run.resultId;
      const std::function<bool()> settled = [done, cancel, result_id] {
        return done->load(std::memory_order_acquire) || is_run_cancelled(*cancel, result_id);
      };
      co_await cancel->notifier.wait_until(settled);
      // Checked again after waking: a cancellation that arrives together with the end of staging
      // still wins, and the staged corpus is discarded.
      if (is_run_cancelled(*cancel, result_id)) {
        staging.abort();
        co_await report(j, run, since(j.clock, start), cancelled_outcome());
        continue;
      }
      auto staged = co_await std::move(staging).join();
      // Covers both a staging task that failed as a task and a staging that returned an error
      // text; both are reported as model.transfer with the prefix "corpus staging: ".
      if (!staged || !*staged) {
        std::string error = staged ? staged->error() : staged.error().to_string();
        co_await report(j, run, since(j.clock, start),
                        bench_failure(error_reports::Tag::ModelTransfer, "BenchCorpusError",
                                      "corpus staging: " + error));
        continue;
      }
      ready->corpus_dir = **staged;
    }
    prepared.push_back(std::move(ready));
  }
  co_return prepared;
}

}  // namespace

json::Value bench_launch_payload(const RunBenchmarkPayload& p, const std::vector<std::int64_t>& gpu_ids) {
  json::Value gpus = json::Value::array();
  // Requires at least one run, as `p.runs.front()` is read below.
  for (const std::int64_t id : gpu_ids) gpus.push_back(id);
  json::Value engine = json::Value::object();
  engine["name"] = text_or_null(p.engine.name);
  engine["dockerImage"] = p.engine.dockerImage;
  engine["argsMap"] = text_or_null(p.engine.argsMap);
  engine["processCommand"] = text_or_null(p.engine.processCommand);
  engine["healthCheck"] = text_or_null(p.engine.healthCheck);
  engine["failurePatterns"] = failure_patterns_json(p.engine.failurePatterns);
  engine["source"] = p.engine.source.value_or(json::Value());
  json::Value model = json::Value::object();
  model["hfRepo"] = p.model.hfRepo;
  if (p.model.members.is_object()) {
    for (const auto& [key, value] : p.model.members.items()) {
      // hfRepo always comes from the typed field; every other member of the model is copied as it
      // is.
      if (key != "hfRepo") model[key] = value;
    }
  }
  json::Value out = json::Value::object();
  // Example: recipe 7 and first benchmark 42 give "bench-infer-7-42".
  out["name"] = "bench-infer-" + std::to_string(p.recipeId) + "-" + std::to_string(p.runs.front().benchmarkId);
  out["gpuIds"] = std::move(gpus);
  out["engine"] = std::move(engine);
  out["model"] = std::move(model);
  out["recipeParams"] = p.recipeParams;
  out["fixedArgs"] = text_or_null(p.fixedArgs);
  out["engineActions"] = engine_actions_json(p.engineActions);
  out["vram"] = p.vram.value_or(json::Value());
  out["hfToken"] = text_or_null(p.hfToken);
  return out;
}

asio::awaitable<void> run_benchmark_pipeline(BenchPipelineServicesPtr services, std::shared_ptr<BenchJob> job) {
  const auto ex = co_await asio::this_coro::executor;
  const module::ModuleContextPtr ctx = job->ctx;
  JobRun j;
  j.services = services;
  j.job = job;
  j.clock = ctx->clock;
  j.gpu_ids = job_gpu_ids(job->payload);
  j.patterns = job->payload.engine.failurePatterns;
  // An empty job returns before any progress is emitted or anything is measured.
  if (job->payload.runs.empty()) co_return;

  // Start: progress, telemetry, probe, job parameters.
  BenchProgressState first;
  first.benchmark_id = job->payload.runs.front().benchmarkId;
  first.result_id = job->payload.runs.front().resultId;
  first.phase = "launching";
  j.progress = std::make_shared<BenchProgress>(std::move(first));
  // The reporter runs for the whole job; emit_stored_progress sends the first "launching" state at
  // once instead of waiting for the reporter's first period.
  auto reporter = rt::spawn(ex, report_bench_progress(ctx, j.progress, services->progress_period), "bench progress");
  emit_stored_progress(*ctx, *j.progress);
  if (services->gpu) j.telemetry = first_gpu_telemetry(*services->gpu, j.gpu_ids);
  BenchJobParams params;
  // The probe runs before any engine is launched, while the listed GPUs are still idle.
  co_await probe_pcie(params, services->gpu, j.gpu_ids, services->bandwidth_test, j.clock);
  params.cpuPhysicalCores = co_await rt::offload(&physical_cores);
  if (j.telemetry) params.lockedClockMhz = j.telemetry->smClockLockedMhz;

  // Preparation.
  std::vector<std::shared_ptr<const PreparedRun>> prepared = co_await prepare_runs(j);
  // When every run was cancelled or failed to stage, no engine is launched.
  if (prepared.empty()) co_return;

  // Engine launch.
  const rt::TimePoint session_start = rt::now(j.clock);
  json::Value launch_payload = bench_launch_payload(job->payload, j.gpu_ids);
  // Defaults to an unavailable error, so a missing launch service is reported through
  // launch_error_outcome like any refused launch.
  module::ModuleResult launched =
      std::unexpected(module::ModuleError::unavailable("engine launch is not available"));
  if (services->launch) launched = co_await services->launch(std::move(launch_payload), ctx);
  if (!launched) {
    // Each prepared run gets the same launch outcome, timed from the start of the session.
    for (const auto& p : prepared) {
      co_await report(j, p->run, since(j.clock, session_start), launch_error_outcome(launched.error(), j.patterns));
    }
    co_return;
  }
  const std::optional<EngineSession> session = session_of(*launched);
  if (!session) {
    for (const auto& p : prepared) {
      co_await report(j, p->run, since(j.clock, session_start), missing_engine_endpoint_outcome());
    }
    co_return;
  }
  // Without an injected factory, engine control falls back to the Docker implementation on the
  // job's clock.
  BenchEngineControlPtr engine = services->engine ? services->engine() : docker_bench_engine(nullptr, j.clock);
  // The endpoint goes into the shared progress, so every later progress report carries the
  // container and port.
  if (auto held = j.progress->lock()) {
    EngineEndpoint endpoint;
    endpoint.container_id = session->container_id;
    endpoint.api_port = session->api_port;
    (*held)->engine = std::move(endpoint);
  }
  emit_stored_progress(*ctx, *j.progress);

  auto setup = std::make_shared<BenchRunSetup>();
  setup->ctx = ctx;
  // An aliasing pointer: it points at the payload but shares ownership of the job, which keeps the
  // job alive while the setup exists.
  setup->payload = std::shared_ptr<const RunBenchmarkPayload>(job, &job->payload);
  setup->gpu_ids = j.gpu_ids;
  setup->params = params;
  setup->signing_key = job->signing_key;
  setup->cancel = job->cancel;
  setup->engine = engine;
  setup->session = *session;
  setup->progress = j.progress;
  setup->prepare_executable = services->prepare_executable ? services->prepare_executable : PrepareExecutableFn(prepare_bench_executable);
  // Captures the backend and the PCI devices root by value, so the reader does not depend on
  // `services` later.
  setup->read_aer = [gpu = services->gpu, root = services->pci_devices_root](const std::vector<std::uint32_t>& indices) {
    return read_aer_counters(gpu, root, indices);
  };

  // The runs.
  std::optional<std::string> ended;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const BenchRun& run = prepared[i]->run;
    // Once the session has ended, each remaining run gets a terminal not-run event with the
    // reason, instead of a completion report.
    if (ended) {
      json::Value payload = benchmark_not_run_payload(ctx->node_id, run, *ended);
      std::string type(kBenchmarkCompleteEvent);
      co_await module::send_terminal_event(ctx, std::move(type), std::move(payload));
      continue;
    }
    // A run cancelled before it starts is reported with zero duration.
    if (is_run_cancelled(*job->cancel, run.resultId)) {
      co_await report(j, run, std::chrono::nanoseconds(0), cancelled_outcome());
      continue;
    }
    // The settle pause comes only between runs, never before the first.
    if (i > 0) {
      set_bench_progress(*ctx, *j.progress, "settling", std::nullopt);
      co_await rt::sleep_for(j.clock, services->settle);
    }
    // Resets the shared progress to the new run before executing it, so the reporter never shows
    // the previous run's phase or concurrency.
    if (auto held = j.progress->lock()) {
      (*held)->benchmark_id = run.benchmarkId;
      (*held)->result_id = run.resultId;
      (*held)->phase = "launching";
      (*held)->concurrency = std::nullopt;
    }
    // The first run's duration counts from the session start, so it includes the engine launch.
    const rt::TimePoint run_start = i == 0 ? session_start : rt::now(j.clock);
    auto executed = co_await execute_bench_run(setup, prepared[i]);
    // A run that got as far as the program yields RunFacts to classify; an earlier stop yields a
    // ready outcome.
    RunOutcome outcome = std::holds_alternative<RunFacts>(executed)
                             ? classify_run_end(std::get<RunFacts>(std::move(executed)))
                             : std::get<RunOutcome>(std::move(executed));
    if (std::holds_alternative<RunFailed>(outcome) || std::holds_alternative<RunOom>(outcome)) {
      // The engine log is fetched only for failed and OOM outcomes, and it may reclassify a recipe
      // failure as OOM.
      std::optional<std::string> excerpt = co_await engine->log_excerpt(session->container_id);
      attach_log_excerpt(outcome, std::move(excerpt), j.patterns);
    }
    co_await report(j, run, since(j.clock, run_start), std::move(outcome));
    // Checked after reporting the current run, so that run's result is still sent before the
    // remaining runs are marked not run.
    if (job->cancel->cancel_all.load()) {
      ended = std::string(kConnectionLost);
      continue;
    }
    // The engine's liveness is checked after every run, including the last; a dead engine ends the
    // session for the runs after it.
    const bool alive = co_await engine->is_alive(session->container_id);
    if (!alive) ended = std::string(kEngineGone);
  }

  // Cleanup.
  set_bench_progress(*ctx, *j.progress, "cleanup", std::nullopt);
  // The engine is stopped and removed before the reporter is aborted, so the "cleanup" phase stays
  // visible while the engine is being removed.
  co_await engine->stop_and_remove(session->container_id);
  reporter.abort();
}

}  // namespace mrvn::bench
