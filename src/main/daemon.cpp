#include "main/daemon.hpp"

#include <csignal>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/worker_config.hpp"
#include "connection/connection_loop.hpp"
#include "gpu/write_blocker.hpp"
#include "health/health_endpoint.hpp"
#include "identity/identity_store.hpp"
#include "lib/build_info.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "main/cli_args.hpp"
#include "main/enrollment.hpp"
#include "main/worker_services.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/docker/hub_binds.hpp"
#include "modules/led/led_startup.hpp"
#include "modules/manifest/manifest.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/worker_state.hpp"
#include "modules/model_import/engine/import_engine.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/signals.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::daemon {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = log::kRootTarget;
// How long the shutdown waits for the connection loop to wind down.
constexpr rt::Duration kLoopStopLimit = std::chrono::seconds(5);

struct LocalStateOutcome {
  // Why the manifest cannot be started from as written (its validation).
  std::optional<std::string> manifest_refusal;
  std::optional<std::string> save_error;
  std::expected<std::vector<gpu::GpuInventoryEntry>, std::string> inventory;
};

// Records the local models folder and takes the GPU inventory for the LED
// start-up. Blocking.
LocalStateOutcome prepare_local_state(const std::filesystem::path& manifest_path, manifest::ManifestLocks& locks,
                                      const gpu::GpuBackend& backend) {
  // What writes of an earlier run that died left behind.
  manifest::remove_stale_manifest_temporaries(manifest_path);
  manifest::remove_stale_worker_state_temporaries(manifest::resolve_worker_state_path(manifest_path));
  identity::remove_stale_identity_temporaries();
  std::optional<manifest::Manifest> node_manifest;
  if (auto m = manifest::read_manifest_file(manifest_path)) node_manifest = std::move(*m);
  if (node_manifest) {
    if (auto valid = manifest::validate_manifest(*node_manifest); !valid) {
      return LocalStateOutcome{valid.error(), std::nullopt, std::unexpected(std::string())};
    }
  }
  std::optional<std::string> saved_path;
  if (auto state = manifest::load_worker_state_locked(locks, manifest::resolve_worker_state_path(manifest_path))) {
    saved_path = state->localModelsPath;
  }
  const auto disks = cache::resolve_cache_disks(node_manifest, saved_path, /*create_default_dir=*/true);
  LocalStateOutcome out{std::nullopt, std::nullopt, std::unexpected(std::string())};
  if (auto saved = manifest::save_local_models_path(locks, manifest_path, disks.primary_disk.host_path); !saved) {
    out.save_error = saved.error().to_string();
  }
  out.inventory = backend.inventory();
  return out;
}

// The node id the enrolled identity names (`fallback` without one).
// Blocking.
std::string enrolled_node_id(std::string fallback) {
  auto identity = identity::load_worker_identity(identity::resolve_identity_dir());
  return identity ? identity->worker_id() : fallback;
}

// The error that ended the connection loop (cancelling this wait leaves the
// loop running).
asio::awaitable<std::optional<WorkerError>> await_connection_loop(
    std::shared_ptr<const rt::TaskHandle<WorkerError>> loop) {
  auto joining = loop->join();
  auto ended = co_await std::move(joining);
  if (ended) co_return std::move(*ended);
  co_return WorkerError::config("controller connection loop stopped: " + ended.error().to_string());
}

// Completes once the shutdown signal's watch has ended (cancelling this
// wait leaves the watch running).
asio::awaitable<void> await_shutdown_signal(std::shared_ptr<const rt::TaskHandle<void>> watch) {
  auto joining = watch->join();
  (void)co_await std::move(joining);
}

}  // namespace

asio::awaitable<void> wait_for_shutdown_signal() { (void)co_await rt::wait_for_signals(SIGTERM, SIGINT); }

asio::awaitable<WorkerResult<void>> run_worker_daemon(rt::ClockPtr clock) {
  // Loading and initialising NVML logs nothing: it runs while the hash of
  // the executable is still being taken.
  gpu::GpuBackendPtr gpu_backend = open_gpu_backend();

  // 1. Build identity.
  auto build = get_build_info();
  if (!build) co_return std::unexpected(build.error());
  log::info(kTarget, "worker starting",
            {{"version", build->buildId},
             {"build_profile", build->buildProfile},
             {"built_at", build->builtAt},
             {"commit", build->commit},
             {"dirty", build->dirty},
             {"artifact_sha256", build->artifactSha256},
             {"protocol_revision", build->protocolRevision}});

  // 2. Panic reporting.
  install_panic_reporting();

  // 3, 4. Environment configuration and controller URLs.
  auto config = config::read_worker_config();
  if (!config) co_return std::unexpected(config.error());
  for (const auto& url : config->controller_urls) {
    if (auto valid = cli::validate_controller_authority(url); !valid) co_return std::unexpected(valid.error());
  }

  // 5. The process's services, the GPU probe among them.
  const WorkerServices services = build_worker_services(std::move(clock), std::move(gpu_backend));
  const gpu::GpuBackendPtr& backend = services.gpu;
  const auto count = backend->gpu_count();
  std::optional<std::string> gpu_error;
  if (!count) gpu_error = count.error();
  log::info(kTarget, "gpu probe",
            {{"node_id", config->node_id}, {"gpu_count", count.value_or(0)}, {"gpu_error", gpu_error}});

  // 6. Root check.
  if (!gpu::read_proc_status_uid()) {
    log::warn(kTarget,
              "not running as root (euid != 0) — GPU clock/power control (NVML writes) and native LED locate are "
              "DISABLED. Run the worker as root to pin NVIDIA clock frequency; monitoring and model serving still "
              "work.");
  }

  // 7. Local models folder and GPU inventory, on the blocking pool.
  const auto manifest_path = manifest::resolve_manifest_path();
  std::vector<gpu::GpuInventoryEntry> led_gpus;
  std::optional<std::string> manifest_refusal;
  try {
    auto outcome = co_await rt::offload(
        [](std::filesystem::path path, manifest::ManifestLocksPtr locks, gpu::GpuBackendPtr gpus) {
          return prepare_local_state(path, *locks, *gpus);
        },
        manifest_path, services.manifest_locks, backend);
    manifest_refusal = std::move(outcome.manifest_refusal);
    if (outcome.save_error) {
      log::warn(kTarget, "could not save local models folder; continuing with resolved configuration",
                {{"error", *outcome.save_error}});
    }
    if (outcome.inventory) {
      led_gpus = std::move(*outcome.inventory);
    } else {
      log::warn(kTarget, "could not inventory GPUs for durable LED replay", {{"error", outcome.inventory.error()}});
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "worker local-state startup task failed; continuing without LED replay", {{"error", e.what()}});
  }
  if (manifest_refusal) {
    co_return std::unexpected(WorkerError::config("manifest at " + manifest_path.string() + " refused: " +
                                                  *manifest_refusal));
  }

  // 8. Durable LED effects; the default preset runs on without being awaited.
  auto led_startup = led::run_led_startup(services.led, std::move(led_gpus), manifest_path);
  co_await std::move(led_startup);

  // 9. Xid journal.
  const std::jthread xid_listener = xid_journal::start_xid_journal(services.xid_journal, manifest_path);

  // 10. Health endpoint, for the life of the process.
  auto executor = co_await asio::this_coro::executor;
  rt::spawn(executor,
            health::run_health_endpoint(services.clock, services.health, services.handover, config->health_bind, config->health_port),
            "health-endpoint")
      .detach();

  // Running containers that can change the model cache's hub are named in
  // the log; the start does not wait for it.
  if (services.docker && *services.docker) {
    docker::DockerClient docker_client = **services.docker;
    std::filesystem::path checked_manifest = manifest_path;
    auto checking = docker::warn_of_writable_hub_binds(std::move(docker_client), std::move(checked_manifest));
    rt::spawn(executor, std::move(checking), "container hub bind check").detach();
  }

  // 11. Identity: enroll first when the node has none.
  EnrollmentServices enrollment_services = default_enrollment_services(services.clock, services.health);
  auto enrollment = ensure_enrolled(*config, count.value_or(0), backend, std::move(enrollment_services));
  auto enrolled = co_await std::move(enrollment);
  if (!enrolled) co_return std::unexpected(enrolled.error());
  if (*enrolled == EnrollmentEnd::ShutdownRequested) co_return WorkerResult<void>{};

  // From here on SIGTERM and SIGINT are caught: one that arrives while the
  // interrupted moves are settled ends the daemon in order once they are.
  auto shutdown_signal =
      std::make_shared<rt::TaskHandle<void>>(rt::spawn(executor, wait_for_shutdown_signal(), "shutdown-signal"));

  // 12. Moves a kill interrupted are published or put back before any
  // import can run.
  {
    model_import::ImportEngineServices imports;
    imports.target_locks = services.staging->target_locks;
    imports.cache = services.staging->cache;
    imports.manifest = services.manifest;
    std::string node_id = co_await rt::offload(&enrolled_node_id, config->node_id);
    auto recovering = model_import::recover_interrupted_moves(std::move(imports), std::move(node_id), manifest_path);
    co_await std::move(recovering);
  }

  // 13. Run the controller connection loop until SIGTERM or SIGINT; the
  // loop itself ends only with an error.
  auto shared_config = std::make_shared<const config::WorkerConfig>(*config);
  connection::SessionServices session_services = services.session_services();
  connection::ConnectionLoopOptions loop_options;
  loop_options.start_data_gateway = true;
  loop_options.start_model_transfer = true;
  loop_options.recovery_calls = enroll::default_enrollment_calls(services.clock);
  auto loop = std::make_shared<rt::TaskHandle<WorkerError>>(
      rt::spawn(executor,
                connection::run_controller_connection_loop(shared_config, session_services, std::move(loop_options)),
                "controller-connection-loop"));
  auto loop_ended = await_connection_loop(loop);
  auto signalled = await_shutdown_signal(shutdown_signal);
  auto raced = co_await asio::experimental::make_parallel_group(
                   asio::co_spawn(executor, std::move(loop_ended), asio::deferred),
                   asio::co_spawn(executor, std::move(signalled), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(raced)[0] == 0) {
    if (auto& failure = std::get<1>(raced)) std::rethrow_exception(failure);
    auto update_tasks_stopping = services.update_tasks->stop();
    co_await std::move(update_tasks_stopping);
    co_return std::unexpected(std::move(*std::get<2>(raced)));
  }
  // The loop is dropped where it waits, and its end awaited: its session
  // closes its connection (bounded) while the runtime still runs, rather
  // than leaving it to be dropped with the runtime.
  loop->abort();
  auto stopping = rt::with_timeout(services.clock, kLoopStopLimit, loop->join());
  (void)co_await std::move(stopping);
  // A handover this generation drives (or an abort it finalises) ends here,
  // while the runtime still runs.
  auto update_tasks_stopping = services.update_tasks->stop();
  co_await std::move(update_tasks_stopping);
  log::info(kTarget, "shutting down");
  co_return WorkerResult<void>{};
}

}  // namespace mrvn::daemon
