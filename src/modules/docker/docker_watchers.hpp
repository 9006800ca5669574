// The docker module's session tasks: the Docker events watcher (engine
// bookkeeping and "worker:container_event") and the daemon watchdog (the
// container snapshot and GPU claims every minute; a reconnect once a daemon
// that was down answers).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "gateway/engine_route_table.hpp"
#include "module/worker_module.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "gpu/gpu_claims.hpp"
#include "lib/required.hpp"
#include "runtime/clock.hpp"

namespace mrvn::docker {

inline constexpr rt::Duration kWatchdogPeriod = std::chrono::seconds(60);
inline constexpr rt::Duration kDaemonProbeLimit = std::chrono::seconds(2);
inline constexpr rt::Duration kEventsResubscribeDelay = std::chrono::seconds(5);

/// What the watchers keep in line.
struct DockerBookkeeping {
  gateway::EngineRouteTablePtr engine_routes;
  ContainerSnapshotStorePtr containers;
  /// The workloads' GPU claims (the composition root's).
  Required<gpu::GpuClaimRegistry> gpu_claims;
  /// The engines' metrics targets (the composition root's).
  Required<engine_metrics::EngineMetricsRegistry> engine_metrics;
  /// Drops the telemetry's latest sample of an engine (none: no telemetry).
  std::function<void(const std::string&)> forget_sample;
};

/// Forgets an engine that ended: its routes, its metrics entry and latest
/// sample, then its GPU claim (which lapses 60 s later).
void forget_engine(const DockerBookkeeping& books, const std::string& container_id);

/// One event of the stream: the bookkeeping of a managed container, then
/// the event to the controller (started, stopped, died, oom). Application
/// containers ("mrvn-app-…") only get the event.
[[nodiscard]] boost::asio::awaitable<void> apply_docker_event(docker::DockerClient client, DockerBookkeeping books,
                                                              module::ModuleContextPtr ctx, docker::DockerEvent event);

/// Follows the daemon's container events until aborted, resubscribing 5 s
/// after the stream ends.
[[nodiscard]] boost::asio::awaitable<void> watch_docker_events(docker::DockerClient client, DockerBookkeeping books,
                                                               module::ModuleContextPtr ctx);

/// Releases the claims of Docker workloads that no longer run and claims
/// the GPUs of running managed containers that have none (from their
/// device requests). A failed listing changes nothing.
[[nodiscard]] boost::asio::awaitable<void> reconcile_gpu_claims(docker::DockerClient client,
                                                                gpu::GpuClaimRegistryPtr gpu_claims);

/// The watchdog: with a client, reconciles at once, then every minute
/// publishes the snapshot and reconciles; without one, pings a new client
/// every minute and, once the daemon answers, asks the session to reconnect
/// and ends.
[[nodiscard]] boost::asio::awaitable<void> watch_docker_daemon(std::optional<docker::DockerClient> client,
                                                               DockerBookkeeping books, module::ModuleContextPtr ctx);

}  // namespace mrvn::docker
