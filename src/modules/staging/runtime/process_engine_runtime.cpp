/*
 * Launches inference engines as host processes. It checks the baked image digest, then turns the
 * operator command plus the request into a spawn spec. The engine is started held at a gate,
 * recorded in the workload table, given its GPU claim and written to the state file before the
 * gate is opened. After that the health URL is polled until it answers 2xx, the process ends, or
 * the boot deadline passes. Every failure after the table insert disarms the stop guard and stops
 * the workload itself. A dropped launch leaves that stop to the guard's destructor.
 */
#include "modules/staging/runtime/process_engine_runtime.hpp"

#include <csignal>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "args_map/arg_mapping.hpp"
#include "http/http_client.hpp"
#include "lib/env.hpp"
#include "lib/text.hpp"
#include "gpu/gpu_claims.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace mrvn::staging::runtime {

namespace {

// A single probe fails after 5 s, and the next probe comes 5 s later. One loop pass can therefore
// take about 10 s.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kProbePause = std::chrono::seconds(5);

// Holds the raw wait status and the process group, if one was recorded, so the caller can kill the
// group's survivors.
struct EndSeen {
  int wait_status = 0;
  std::optional<pid_t> pgid;
};

// Whether the engine ended (its status then); a missing entry or an
// unreadable state counts as running.
boost::asio::awaitable<std::optional<EndSeen>> check_ended(ProcessWorkloadTable& table, const std::string& id) {
  auto guard = co_await table.mutex.lock();
  auto it = table.workloads.find(id);
  if (it == table.workloads.end()) co_return std::nullopt;
  ProcessWorkload& w = it->second;
  if (w.child) {
    auto r = w.child->try_wait();
    // Both a failed `try_wait` and a still-running child count as "not ended".
    if (!r || !*r) co_return std::nullopt;
    // Collecting the status here clears `child`. A later `try_wait` in the exit watcher then finds
    // no child and reads `exit_status` instead.
    w.exit_status = exit_status_of(**r);
    w.child.reset();
    co_return EndSeen{**r, w.pgid};
  }
  if (w.exited) co_return std::nullopt;
  // Collected by someone else: the status is in the record.
  co_return EndSeen{w.exit_status.wait_status, w.pgid};
}

}  // namespace

std::expected<void, module::ModuleError> require_engine_image_digest(std::string_view requested_image) {
  const auto value = env::read_env_nonempty("MRVN_ENGINE_IMAGE_DIGEST");
  // Blankness is judged after trimming, but the comparison below uses the raw value. A value of "
  // abc" passes this check and then mismatches "abc".
  if (!value || text::trim_unicode(*value).empty()) {
    return std::unexpected(module::ModuleError::unavailable("MRVN_ENGINE_IMAGE_DIGEST is required for process runtime"));
  }
  if (*value != requested_image) {
    return std::unexpected(module::ModuleError::unavailable("engine mismatch: baked=" + *value +
                                                            ", requested=" + std::string(requested_image)));
  }
  return {};
}

std::optional<std::string> process_health_url(std::uint16_t port, std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

boost::asio::awaitable<LaunchResult> ProcessEngineRuntime::launch(EngineLaunchRequest request,
                                                                  module::ModuleContextPtr ctx) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Without a context, the state file path is built from an empty directory.
  const std::filesystem::path state_file = process_workloads_file(ctx ? ctx->runtime_dir : std::filesystem::path());
  // Reaping comes first, so engines left by an earlier worker are gone, and their GPUs released,
  // before this launch spawns anything.
  if (auto reaped = co_await reap_previous_process_workloads(engines_, state_file); !reaped) {
    co_return std::unexpected(EngineLaunchError::failed(reaped.error().message, reaped.error().kind_code()));
  }
  if (auto ok = require_engine_image_digest(request.image); !ok) {
    co_return std::unexpected(EngineLaunchError::failed(ok.error().to_string(), module::FailureKind::EngineRuntime));
  }
  auto words = args_map::split_words(command_);
  if (words.empty()) co_return std::unexpected(EngineLaunchError::failed("process engine command is empty", module::FailureKind::EngineRuntime));
  const auto health_url = process_health_url(request.host_port, request.health_path);
  if (!health_url) {
    co_return std::unexpected(EngineLaunchError::failed("health check path must start with \"/\": " + request.health_path, module::FailureKind::EngineRuntime));
  }

  ProcessSpawnSpec spec;
  spec.program = words.front();
  spec.args.assign(words.begin() + 1, words.end());
  for (auto& a : request.args) spec.args.push_back(a);
  // Entries without '=' are dropped. The split is at the first '=', so "A=b=c" sets A to "b=c".
  for (const auto& entry : request.env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    spec.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // For ids {0, 2}, this builds "0,2", which later becomes the engine's `CUDA_VISIBLE_DEVICES`.
  for (std::size_t i = 0; i < request.gpu_ids.size(); ++i) {
    if (i > 0) spec.gpu_list += ",";
    spec.gpu_list += std::to_string(request.gpu_ids[i]);
  }
  auto gpus = gpu_claim_indices(request.gpu_ids);
  // Ids that fail conversion are refused here, before any process exists.
  if (!gpus) co_return std::unexpected(std::move(gpus.error()));

  // The engine waits at its gate until its record is in the state file: a
  // worker killed before that leaves no engine that nothing records. A
  // launch dropped before the record is in the table ends it with `spawned`.
  auto spawned = spawn_process_engine(spec, ex);
  if (!spawned) co_return std::unexpected(EngineLaunchError::failed(spawned.error().message, module::FailureKind::EngineRuntime));
  const pid_t pid = spawned->child.pid();
  // The pid makes the workload key, e.g. "process-4242". The same key names the table entry and
  // the GPU claim.
  const std::string id = "process-" + std::to_string(pid);
  const auto ring = spawned->log_ring;
  {
    ProcessWorkload w;
    w.child = spawned->child;
    w.spec = spec;
    w.workload_name = request.workload_name;
    w.engine = request.engine;
    w.engine_image = request.requested_image;
    w.state_file = state_file;
    // A group id is recorded only for a positive pid, so no signal is ever aimed at group 0 or
    // lower.
    if (pid > 0) w.pgid = pid;
    w.leader_start_ticks = spawned->start_ticks;
    w.log_ring = ring;
    w.context = ctx;
    w.port = request.host_port;
    auto& table = engines_->table;
    auto guard = co_await table.mutex.lock();
    table.workloads.insert_or_assign(id, std::move(w));
  }
  // The claim comes after the table insert, so any stop that finds the entry also releases this
  // claim.
  engines_->gpu_claims->claim(id, gpu::GpuClaimKind::Process, std::move(*gpus));
  // If the coroutine is dropped from here on, the guard's destructor starts a stop of this id on
  // the executor.
  ProcessStopGuard stop_if_dropped(ex, engines_, id);

  // Persisting before the gate opens means a worker killed now leaves a record that the next reap
  // can act on.
  if (auto ok = co_await persist_process_workloads(engines_, state_file); !ok) {
    stop_if_dropped.disarm();
    co_await stop_process_workload(engines_, id, false);
    co_return std::unexpected(EngineLaunchError::failed(ok.error().message, ok.error().kind_code()));
  }
  // Opens the gate, and only now does the engine program actually run. An exec failure reported
  // back counts as a launch failure.
  if (auto run = release_process_engine(spawned->child); !run) {
    stop_if_dropped.disarm();
    co_await stop_process_workload(engines_, id, false);
    co_return std::unexpected(EngineLaunchError::failed(run.error().message, module::FailureKind::EngineRuntime));
  }
  http::HttpClientOptions options;
  options.timeout = kProbeTimeout;
  auto client = http::HttpClient::create(options);
  if (!client) {
    stop_if_dropped.disarm();
    co_await stop_process_workload(engines_, id, false);
    co_return std::unexpected(EngineLaunchError::failed("http client: " + client.error(), module::FailureKind::EngineRuntime));
  }
  // The deadline uses the request's clock, so a test clock controls both the timeout and the
  // pauses.
  const auto deadline = rt::now(request.clock) + request.boot_timeout;
  for (;;) {
    // An early exit is cleaned up inline rather than through `stop_process_workload`, since the
    // entry is erased here.
    if (auto end = co_await check_ended(engines_->table, id)) {
      stop_if_dropped.disarm();
      // The leader has ended, but members of its group may still run.
      if (end->pgid) signal_process_group(*end->pgid, SIGKILL);
      const std::string tail = ring->tail();
      engines_->gpu_claims->release(id);
      {
        auto& table = engines_->table;
        auto guard = co_await table.mutex.lock();
        table.workloads.erase(id);
      }
      (void)co_await persist_process_workloads(engines_, state_file);
      co_return std::unexpected(EngineLaunchError::other("engine process exited (" + describe_wait_status(end->wait_status) +
                                                         "); logs (tail): " + tail));
    }
    http::HttpRequest probe;
    probe.url = *health_url;
    // Caps each probe's body at 64 KiB.
    probe.max_body = 64 * 1024;
    auto answer = co_await client->get(std::move(probe));
    // Only a 2xx status ends the wait. Transport errors and every other status retry until the
    // deadline.
    if (answer && answer->status >= 200 && answer->status <= 299) break;
    // The deadline is checked after a probe, so a probe already under way still counts. Boot can
    // therefore overrun `boot_timeout` by up to one pause plus one probe.
    if (rt::now(request.clock) >= deadline) {
      const std::string tail = ring->tail();
      stop_if_dropped.disarm();
      co_await stop_process_workload(engines_, id, false);
      co_return std::unexpected(EngineLaunchError::other("engine health check timed out; logs (tail): " + tail));
    }
    co_await rt::sleep_for(request.clock, kProbePause);
  }
  stop_if_dropped.disarm();
  // From here on, the exit watcher owns the engine's end: it releases the claim, updates the state
  // file and emits the "died" event.
  spawn_process_exit_watcher(ex, engines_, id, ctx);
  co_return LaunchedEngine{id, std::string(kProcessEngineHost)};
}

}  // namespace mrvn::staging::runtime
