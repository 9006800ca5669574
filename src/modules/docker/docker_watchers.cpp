/*
 * Keeps the worker's bookkeeping in step with the Docker daemon. watch_docker_events subscribes to
 * container events and passes each one to apply_docker_event. For managed containers, that call
 * forgets engines that ended and republishes the managed listing; for managed and "mrvn-app-"
 * containers, it emits a container event to the controller. watch_docker_daemon wakes every
 * kWatchdogPeriod. Without a client it probes the daemon until it answers, then signals a
 * reconnect and returns. With a client it reconciles GPU claims, then on each later tick publishes
 * the listing and reconciles again.
 */
#include "modules/docker/docker_watchers.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "docker/docker_connect.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "module/worker_events.hpp"
#include "modules/staging/engine/managed_containers.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::docker";
constexpr std::string_view kAppPrefix = "mrvn-app-";

// Maps a Docker action to the word sent to the controller. Actions without a word, such as
// "destroy" or "create", emit nothing but may still change the bookkeeping.
std::optional<std::string_view> event_word(std::string_view action) {
  if (action == "start") return "started";
  if (action == "stop") return "stopped";
  if (action == "die") return "died";
  if (action == "oom") return "oom";
  return std::nullopt;
}

// "destroy" counts as an end as well, so a destroyed engine's routes, metrics and claim are
// dropped even though no event word is sent for it.
bool ends_engine(std::string_view action) {
  return action == "stop" || action == "die" || action == "destroy" || action == "oom";
}

// Actions after which the managed listing is fetched and republished: every ending action, plus
// "start" and "create".
bool changes_listing(std::string_view action) {
  return ends_engine(action) || action == "start" || action == "create";
}

// The GPU indices of a container's device requests that read as 32-bit
// decimal numbers.
std::vector<std::uint32_t> requested_gpus(const docker::ContainerInspect& container) {
  std::vector<std::uint32_t> indices;
  if (!container.host_config) return indices;
  for (const auto& request : container.host_config->device_requests) {
    for (const auto& id : request.device_ids) {
      // Only ids of 1 to 10 ASCII digits are parsed; any id with another character is skipped. Ten
      // digits can still exceed 32 bits, for example "4294967296", and the bound below drops
      // those.
      if (id.empty() || id.size() > 10 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const auto value = env::parse_decimal_u64(id);
      if (value && *value <= 0xffffffffULL) indices.push_back(static_cast<std::uint32_t>(*value));
    }
  }
  return indices;
}

}  // namespace

// Routes are dropped only when a route table exists and its lock is not poisoned; a poisoned table
// is left as it is. The metrics, sample and claim steps still run in either case.
void forget_engine(const DockerBookkeeping& books, const std::string& container_id) {
  if (books.engine_routes) {
    auto routes = books.engine_routes->lock();
    if (!routes.poisoned()) std::erase_if(routes.routes(), [&](const auto& entry) {
      return entry.second.workload_id == container_id;
    });
  }
  books.engine_metrics->remove(container_id);
  if (books.forget_sample) books.forget_sample(container_id);
  books.gpu_claims->release(container_id);
}

asio::awaitable<void> apply_docker_event(docker::DockerClient client, DockerBookkeeping books,
                                         module::ModuleContextPtr ctx, docker::DockerEvent event) {
  // Events without an action or without a "name" attribute are ignored. Every leading '/' of the
  // name is stripped, so "/mrvn-app-x" matches the prefix.
  if (event.action.empty()) co_return;
  const std::string id = event.actor.id;
  std::string name;
  if (auto found = event.actor.attributes.find("name"); found != event.actor.attributes.end()) {
    std::string_view n = found->second;
    while (n.starts_with('/')) n.remove_prefix(1);
    name = std::string(n);
  }
  if (name.empty()) co_return;
  // Managed names get the bookkeeping and the event, names with kAppPrefix get only the event, and
  // all other names get nothing.
  const bool managed = staging::engine::is_managed_container_name(name);
  const bool app = name.starts_with(kAppPrefix);
  if (!managed && !app) co_return;
  if (managed) {
    if (ends_engine(event.action)) forget_engine(books, id);
    // The listing is awaited and published before the event is emitted, so the snapshot is
    // refreshed first.
    if (changes_listing(event.action) && books.containers) {
      auto listing = list_managed_containers(client);
      std::vector<ManagedContainer> listed = co_await std::move(listing);
      books.containers->publish(std::move(listed));
    }
  }
  if (auto word = event_word(event.action)) {
    module::ContainerEvent sent;
    sent.nodeId = ctx->node_id;
    sent.event = std::string(*word);
    sent.containerId = id;
    sent.containerName = name;
    module::emit_container_event(ctx->outbound, sent);
  }
}

asio::awaitable<void> watch_docker_events(docker::DockerClient client, DockerBookkeeping books,
                                          module::ModuleContextPtr ctx) {
  // The loop never returns by itself. A failed subscription and an ended stream both lead to the
  // log line and the wait before a new subscription.
  for (;;) {
    docker::EventsOptions options;
    options.filters = docker::Filters{{"type", {"container"}}};
    auto subscribing = client.events(std::move(options));
    auto subscribed = co_await std::move(subscribing);
    if (subscribed) {
      docker::EventStream stream = std::move(*subscribed);
      for (;;) {
        auto reading = stream.next();
        auto item = co_await std::move(reading);
        if (!item) {
          // An unreadable item is skipped; a broken connection ends the stream.
          if (item.error().kind() == docker::DockerError::Kind::InvalidResponse) continue;
          break;
        }
        // An empty item means the stream has ended.
        if (!*item) break;
        // Events are applied one at a time: the next item is not read until this event's listing
        // and emit are done.
        auto applying = apply_docker_event(client, books, ctx, std::move(**item));
        co_await std::move(applying);
      }
    }
    log::info(kTarget, "docker events stream ended — resubscribing in 5s");
    co_await rt::sleep_for(ctx->clock, kEventsResubscribeDelay);
  }
}

asio::awaitable<void> reconcile_gpu_claims(docker::DockerClient client, gpu::GpuClaimRegistryPtr gpu_claims) {
  docker::ListContainersOptions running_only;
  running_only.filters = docker::Filters{{"status", {"running"}}};
  auto listing = client.list_containers(std::move(running_only));
  auto listed = co_await std::move(listing);
  // A failed listing returns before the registry is locked, so no claim changes.
  if (!listed) co_return;
  std::vector<std::string> ids;
  for (const auto& container : *listed) {
    const auto name = staging::engine::listed_container_name(container.names);
    // Only managed, named containers with an id count as running. A Docker claim keyed by any
    // other id is therefore marked released as well.
    if (!name || !staging::engine::is_managed_container_name(*name) || container.id.empty()) continue;
    ids.push_back(container.id);
  }
  {
    auto registry = gpu_claims->lock();
    if (registry.poisoned()) co_return;
    auto& claims = registry.claims();
    const std::set<std::string> running(ids.begin(), ids.end());
    // Any key already in claims, even one whose claim is already released, is removed from the ids
    // to claim. The remaining ids are running managed containers that hold no claim.
    std::erase_if(ids, [&](const std::string& id) { return claims.contains(id); });
    const rt::TimePoint now = gpu_claims->now();
    for (auto& [key, claim] : claims) {
      // Only Docker claims that are not yet released are stamped. An existing released_at is kept,
      // so its lapse time does not move.
      if (claim.kind != gpu::GpuClaimKind::Docker || running.contains(key) || claim.released_at) continue;
      claim.released_at = now;
    }
  }
  // The registry lock ends with the block above, before these awaits. A failed inspection skips
  // the container, and a container with no numeric GPU ids gets no claim.
  for (const std::string& id : ids) {
    auto inspecting = client.inspect_container(id);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) continue;
    std::vector<std::uint32_t> gpus = requested_gpus(*inspected);
    if (!gpus.empty()) gpu_claims->claim(id, gpu::GpuClaimKind::Docker, std::move(gpus));
  }
}

namespace {

// Uses a fresh connection, and the ping is bounded by kDaemonProbeLimit. The result is true only
// if the connection was made, the timeout did not expire (outer value) and the ping succeeded
// (inner value).
asio::awaitable<bool> daemon_answers(rt::ClockPtr clock) {
  auto connected = docker::connect_docker();
  if (!connected) co_return false;
  auto pinging = docker::ping_docker(*connected);
  auto pinged = co_await rt::with_timeout(std::move(clock), kDaemonProbeLimit, std::move(pinging));
  co_return pinged.has_value() && pinged->has_value();
}

}  // namespace

asio::awaitable<void> watch_docker_daemon(std::optional<docker::DockerClient> client, DockerBookkeeping books,
                                          module::ModuleContextPtr ctx) {
  rt::Interval ticks(ctx->clock, kWatchdogPeriod);
  // Without a client the watchdog only probes. The first answer notifies ctx->reconnect and ends
  // this task.
  if (!client) {
    for (;;) {
      co_await ticks.tick();
      auto probing = daemon_answers(ctx->clock);
      if (co_await std::move(probing)) {
        log::warn(kTarget, "docker recovered — reconnecting to refresh worker capabilities");
        ctx->reconnect->notify_one();
        co_return;
      }
    }
  }
  const docker::DockerClient docker = *client;
  co_await ticks.tick();
  {
    auto reconciling = reconcile_gpu_claims(docker, books.gpu_claims);
    co_await std::move(reconciling);
  }
  // Each later tick publishes the listing when a snapshot store exists, then reconciles GPU claims
  // again.
  for (;;) {
    co_await ticks.tick();
    auto listing = list_managed_containers(docker);
    std::vector<ManagedContainer> listed = co_await std::move(listing);
    if (books.containers) books.containers->publish(std::move(listed));
    auto reconciling = reconcile_gpu_claims(docker, books.gpu_claims);
    co_await std::move(reconciling);
  }
}

}  // namespace mrvn::docker
