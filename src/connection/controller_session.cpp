#include "connection/controller_session.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "connection/controller_writer.hpp"
#include "connection/message_handler.hpp"
#include "connection/module_registry.hpp"
#include "connection/registration.hpp"
#include "connection/session_preparation.hpp"
#include "config/controller_address.hpp"
#include "handover/handover_env.hpp"
#include "identity/identity_tls.hpp"
#include "lib/build_info.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/registry/image_store_probe.hpp"
#include "modules/staging/engine/engine_metrics_recovery.hpp"
#include "modules/staging/engine/engine_route_recovery.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/traffic/traffic_gate.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/run_on.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::connection {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection::controller_session";
// How long a session that is dropped (aborted, or ended by an exception)
// waits for its connection to close.
constexpr rt::Duration kDroppedCloseLimit = std::chrono::seconds(2);

std::string own_protocol_revision() {
  auto build = get_build_info();
  return build ? build->protocolRevision : std::string("unknown");
}

// Wakes the read loop once the reconnect signal fires; the loop finds the
// permit taken in `requested`. Aborted at the end of the session (a permit
// not yet taken then stays with the signal).
asio::awaitable<void> wake_on_reconnect(std::shared_ptr<rt::Notify> reconnect,
                                        std::shared_ptr<std::atomic<bool>> requested, ControllerWebSocket socket) {
  co_await reconnect->notified();
  requested->store(true, std::memory_order_release);
  socket.wake_reader();
}

// Wakes the read loop once the writer has ended (its handle then says so).
asio::awaitable<void> wake_on_writer_end(std::shared_ptr<rt::TaskHandle<void>> writer, ControllerWebSocket socket) {
  (void)co_await writer->join();
  socket.wake_reader();
}

// The outcome of one read result, or none when the loop goes on.
std::optional<SessionOutcome> handle_frame(WsFrame frame, const module::ModuleContextPtr& ctx,
                                           const module::ModuleRegistryPtr& registry, CommandTaskList& tasks,
                                           ControllerLinkTables& link, health::HealthState& health,
                                           const module::HostStatusSourcesPtr& host_status,
                                           handover::HandoverFlags& handover, const asio::any_io_executor& ex) {
  switch (frame.kind) {
    case WsFrame::Kind::Failed:
      return Disconnected{};
    case WsFrame::Kind::Text:
      return handle_controller_message(frame.data, ctx, registry, tasks, link, health, host_status, handover, ex);
    case WsFrame::Kind::Close:
      return outcome_of_close(frame.close_code, std::move(frame.data));
    case WsFrame::Kind::Binary:
    case WsFrame::Kind::Control:
    case WsFrame::Kind::TimedOut:
    case WsFrame::Kind::Woken:
      return std::nullopt;
  }
  return std::nullopt;
}

// What the read loop works with; the session's frame owns `tasks`.
struct ReadLoop {
  std::shared_ptr<const SessionSettings> settings;
  ControllerWebSocket socket;
  // Set once the reconnect signal's permit was taken.
  std::shared_ptr<std::atomic<bool>> reconnect_requested;
  std::shared_ptr<rt::TaskHandle<void>> writer;
  module::ModuleContextPtr ctx;
  module::ModuleRegistryPtr registry;
  /// What "cmd:host_status" reports of the process.
  module::HostStatusSourcesPtr host_status;
  CommandTaskList* tasks = nullptr;
};

// A read of at most `limit` that a wake-up does not cut short.
asio::awaitable<WsFrame> read_unwoken(ControllerWebSocket socket, rt::Duration limit) {
  const rt::ClockPtr clock = socket.clock();
  const rt::TimePoint deadline = rt::now(clock) + limit;
  for (;;) {
    const rt::TimePoint now = rt::now(clock);
    auto reading = socket.read_frame(deadline > now ? deadline - now : rt::Duration::zero());
    WsFrame frame = co_await std::move(reading);
    if (frame.kind != WsFrame::Kind::Woken) co_return frame;
  }
}

// Reads and handles frames until one ends the session (a close, a failed
// or silent connection, the reconnect signal, a registration answer). The
// reconnect signal and the writer's end wake a pending read (see
// wake_on_reconnect, wake_on_writer_end); the read stays pending for the
// next wait. Runs on the connection's strand.
asio::awaitable<SessionOutcome> read_until_outcome(std::shared_ptr<ReadLoop> loop) {
  const SessionSettings& settings = *loop->settings;
  const asio::any_io_executor connection = loop->socket.executor();
  const rt::Duration silence_limit = 3 * settings.keepalive;
  std::optional<SessionOutcome> outcome;
  while (!outcome) {
    if (loop->writer->is_finished()) {
      auto last = read_unwoken(loop->socket, settings.keepalive);
      WsFrame frame = co_await std::move(last);
      if (frame.kind != WsFrame::Kind::TimedOut) {
        outcome = handle_frame(std::move(frame), loop->ctx, loop->registry, *loop->tasks, *settings.services.link,
                               *settings.services.health, loop->host_status, *settings.services.modules.handover.flags,
                               connection);
      }
      if (!outcome) outcome = Disconnected{};
      break;
    }
    auto reading = loop->socket.read_frame(silence_limit);
    WsFrame frame = co_await std::move(reading);
    // A frame that came with the signal is handled first: a close code or a
    // command is not dropped for the reconnect.
    if (frame.kind == WsFrame::Kind::TimedOut) {
      log::warn(kTarget, kSilentText);
      outcome = Disconnected{};
    } else {
      outcome = handle_frame(std::move(frame), loop->ctx, loop->registry, *loop->tasks, *settings.services.link,
                             *settings.services.health, loop->host_status, *settings.services.modules.handover.flags,
                             connection);
    }
    if (!outcome && loop->reconnect_requested->load(std::memory_order_acquire)) outcome = Disconnected{};
    // A writer that ended: the next turn gives the connection one last
    // keepalive period.
  }
  co_return std::move(*outcome);
}

// Rebuilds the process-wide record of the last models inventory from a
// fresh scan of the caches of the manifest (under the inventory lock).
asio::awaitable<void> seed_models_inventory_record(std::filesystem::path manifest_path, cache::CacheTablesPtr tables) {
  auto input = cache::inventory_input_from_disks(staging::cache_disks_from_manifest_file(manifest_path));
  auto scanning = staging::refresh_model_inventory(std::move(input), std::move(tables));
  co_await std::move(scanning);
}

// Docker-side tables brought up to date before registering.
asio::awaitable<void> refresh_container_tables(const DockerProbe& probe, const docker::DockerConnection& docker,
                                               gateway::EngineRouteTablePtr engine_routes,
                                               engine_metrics::EngineMetricsRegistryPtr engine_metrics,
                                               docker::ContainerSnapshotStorePtr snapshot,
                                               std::filesystem::path manifest_path, cache::CacheTablesPtr tables) {
  std::vector<docker::ManagedContainer> containers;
  if (probe.client) {
    auto listed = docker::list_managed_containers(*probe.client);
    containers = co_await std::move(listed);
  }
  if (docker) {
    const docker::DockerClient* engine_client = &*docker;
    // One listing of the running containers serves both tables.
    auto listing = staging::engine::list_running_containers(*engine_client);
    auto running = co_await std::move(listing);
    if (running) {
      auto recovered = staging::engine::recover_engine_routes(engine_routes, *engine_client, *running);
      co_await std::move(recovered);
      if (!probe.process_runtime) {
        auto metrics = staging::engine::recover_engine_metrics_targets(engine_metrics, *engine_client, std::move(*running));
        co_await std::move(metrics);
      }
    }
  }
  snapshot->publish(std::move(containers));
  auto seeding = seed_models_inventory_record(std::move(manifest_path), std::move(tables));
  co_await std::move(seeding);
}

// What the registration needs of the node itself: Docker, the containerd
// image store, and the container tables and models inventory brought up to
// date.
struct LocalFacts {
  DockerProbe probe;
  bool containerd_image_store = false;
};

asio::awaitable<LocalFacts> gather_local_facts(std::shared_ptr<const SessionSettings> settings,
                                               std::filesystem::path manifest_path) {
  const SessionServices& services = settings->services;
  LocalFacts facts;
  auto probing = probe_docker(*services.docker);
  facts.probe = co_await std::move(probing);
  auto store_probe = registry::probe_containerd_image_store(*services.docker, {.clock = services.clock});
  facts.containerd_image_store = (co_await std::move(store_probe)).has_value();
  auto refreshing = refresh_container_tables(facts.probe, *services.docker, services.engine_routes,
                                             services.modules.staging->engine_metrics, services.modules.containers,
                                             std::move(manifest_path), services.modules.staging->cache);
  co_await std::move(refreshing);
  co_return facts;
}

}  // namespace

SessionOutcome outcome_of_close(std::optional<std::uint16_t> code, std::string reason) {
  if (code == kCloseCertificateRefused) {
    if (reason.empty()) reason = std::string(kCertificateRefusedText);
    return ConnectionRefused{std::move(reason)};
  }
  if (code == kCloseProtocolMismatch) {
    return ProtocolMismatchOutcome{.expected_revision = "unknown", .received_revision = own_protocol_revision()};
  }
  return Disconnected{};
}

asio::awaitable<SessionResult> run_controller_session(std::shared_ptr<const SessionSettings> settings) {
  // Connection.
  auto address = config::parse_controller_host_port(settings->url);
  if (!address) co_return std::unexpected(address.error());
  const identity::WorkerIdentity& identity = settings->identity;
  auto tls_config = identity::identity_tls_config(identity);
  if (!tls_config) co_return std::unexpected(tls_config.error());
  auto ex = co_await asio::this_coro::executor;
  // The node's own facts are gathered while the connection opens.
  const std::filesystem::path manifest_path = manifest::resolve_manifest_path();
  auto gathering = rt::spawn(ex, gather_local_facts(settings, manifest_path), "registration facts");
  // Until the facts are in, a failed connection or the session's
  // cancellation cuts the gathering off and waits for its end. The set-up
  // starts once both the connection and the facts are in.
  std::exception_ptr cut_off;
  std::optional<WorkerResult<ControllerWebSocket>> connected;
  std::optional<rt::TaskHandle<LocalFacts>::Result> joined;
  try {
    auto connecting = connect_controller_websocket(settings->services.clock, settings->url, address->host, address->port, *tls_config,
                                                   settings->connect_limit);
    connected.emplace(co_await std::move(connecting));
    if (*connected) {
      log::info(kTarget, "connected (mTLS)", {{"worker_id", identity.worker_id()}});
      auto joining = gathering.join();
      joined.emplace(co_await std::move(joining));
    }
  } catch (...) {
    cut_off = std::current_exception();
  }
  if (!joined) {
    // A cancelled coroutine throws at its next co_await of anything, so the
    // join runs with cancellation disabled. A session that was cancelled
    // still ends cancelled, also when its connection ended with an error
    // just as the cancellation came.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    gathering.abort();
    auto ending = std::move(gathering).join();
    (void)co_await std::move(ending);
    if (connected && *connected) {
      auto closing = rt::with_timeout(settings->services.clock, kDroppedCloseLimit, (**connected).close());
      (void)co_await std::move(closing);
    }
    if (cut_off) std::rethrow_exception(cut_off);
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::unexpected(std::move(connected->error()));
  }
  std::optional<ControllerWebSocket> socket(std::move(**connected));
  connected.reset();
  // An exception that escaped the gathering is raised here, as if it had
  // run in the session itself.
  if (!*joined) throw std::runtime_error("gathering the node's facts for registration: " + joined->error().to_string());
  LocalFacts facts = std::move(**joined);
  joined.reset();

  // Set-up.
  auto channel = rt::make_channel<module::WsMessage>(kOutboundCapacity);
  auto reconnect = std::make_shared<rt::Notify>();
  auto ctx = std::make_shared<module::ModuleContext>(module::ModuleContext{
      .node_id = identity.worker_id(),
      .config = *settings->config,
      .manifest_path = manifest_path,
      .runtime_dir = handover::resolve_runtime_dir(),
      .session_started = rt::now(settings->services.clock),
      .outbound = std::move(channel.sender),
      .reconnect = reconnect,
      .executor = ex,
      .clock = settings->services.clock,
  });
  module::ModuleContextPtr shared_ctx = ctx;

  DockerProbe& probe = facts.probe;

  auto registration = prepare_controller_session(identity.worker_id(), *settings->config, *settings->services.gpu,
                                                 settings->url,
                                                 SessionProbes{.docker_available = probe.docker_available(),
                                                               .containerd_image_store = facts.containerd_image_store});
  if (!registration) co_return std::unexpected(registration.error());

  // The writer and the commands run over the connection's strand. The
  // writer starts before anything is queued, so the registration leaves as
  // soon as it is queued while the rest of the set-up goes on.
  const asio::any_io_executor connection = socket->executor();
  auto writer = std::make_shared<rt::TaskHandle<void>>(
      rt::spawn(connection, run_controller_writer(*socket, std::move(channel.receiver), settings->keepalive),
                "controller writer"));
  module::ModuleRegistryPtr registry;
  std::vector<rt::TaskHandle<void>> background;
  CommandTaskList tasks;
  rt::TaskHandle<void> reconnect_waker;
  rt::TaskHandle<void> writer_waker;
  std::optional<SessionOutcome> outcome;
  // A session dropped from here on (its task aborted, or an exception)
  // still closes its connection before it ends: see below.
  std::exception_ptr dropped;
  try {
    // Registration: the first three messages of the connection.
    auto queuing = queue_registration_messages(ctx->outbound, std::move(*registration), identity.worker_id(),
                                               settings->services.gpu, *settings->services.docker);
    co_await std::move(queuing);

    // Modules and tasks.
    docker::DockerModuleSetup docker_setup;
    docker_setup.docker = probe.client;
    docker_setup.detail = probe.detail;
    docker_setup.process_runtime = probe.process_runtime;
    docker_setup.http_forward_allowed_hosts = docker::parse_allowed_forward_hosts(
        env::read_env_nonempty("MRVN_HTTP_FORWARD_ALLOWED_HOSTS").value_or(""));
    docker_setup.engine_routes = settings->services.engine_routes;
    registry = settings->make_modules ? settings->make_modules()
                                      : new_module_registry(settings->services.modules, settings->services.gpu,
                                                            std::move(docker_setup));
    for (const auto& module : *registry) {
      for (auto& handle : module->start(shared_ctx)) background.push_back(std::move(handle));
    }
    auto host_status = std::make_shared<const module::HostStatusSources>(module::HostStatusSources{
        .gpu = settings->services.gpu, .manifest_summary = settings->services.manifest_summary});

    // Read loop, on the connection's strand like the writer and the
    // commands: a command goes from the socket to its answer without waking
    // another thread.
    auto reconnect_requested = std::make_shared<std::atomic<bool>>(false);
    reconnect_waker =
        rt::spawn(connection, wake_on_reconnect(reconnect, reconnect_requested, *socket), "reconnect waker");
    writer_waker = rt::spawn(connection, wake_on_writer_end(writer, *socket), "writer waker");
    auto reader = std::make_shared<ReadLoop>(ReadLoop{.settings = settings,
                                                      .socket = *socket,
                                                      .reconnect_requested = reconnect_requested,
                                                      .writer = writer,
                                                      .ctx = shared_ctx,
                                                      .registry = registry,
                                                      .host_status = host_status,
                                                      .tasks = &tasks});
    auto reading = rt::run_on(connection, read_until_outcome(std::move(reader)));
    outcome = co_await std::move(reading);
  } catch (...) {
    dropped = std::current_exception();
  }
  if (dropped) {
    // Dropped: none of the end steps run, but the tasks holding the
    // connection are ended and the connection is closed (bounded) before
    // the session ends, with the session's cancellation disabled.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    writer->abort();
    reconnect_waker.abort();
    writer_waker.abort();
    auto writer_end = writer->join();
    (void)co_await std::move(writer_end);
    if (reconnect_waker.valid()) {
      auto waker_end = std::move(reconnect_waker).join();
      (void)co_await std::move(waker_end);
    }
    if (writer_waker.valid()) {
      auto waker_end = std::move(writer_waker).join();
      (void)co_await std::move(waker_end);
    }
    auto closing = rt::with_timeout(socket->clock(), kDroppedCloseLimit, socket->close());
    (void)co_await std::move(closing);
    socket.reset();
    std::rethrow_exception(dropped);
  }

  // End.
  writer->abort();
  auto writer_join = writer->join();
  (void)co_await std::move(writer_join);
  // The wakers hold connection handles too.
  reconnect_waker.abort();
  auto reconnect_waker_end = std::move(reconnect_waker).join();
  (void)co_await std::move(reconnect_waker_end);
  auto writer_waker_end = std::move(writer_waker).join();
  (void)co_await std::move(writer_waker_end);
  // Closed, and its read ended, before the session ends: nothing of the
  // connection outlives it.
  auto closing = socket->close();
  co_await std::move(closing);
  socket.reset();  // the last handle: frees the connection

  std::vector<rt::TaskHandle<void>> commands;
  if (auto guard = tasks.lock()) commands = std::exchange(**guard, {});
  for (auto& command : commands) command.abort();
  for (auto& command : commands) {
    auto joined = command.join();
    (void)co_await std::move(joined);
  }
  for (const auto& module : *registry) {
    auto stopping = module->on_shutdown();
    co_await std::move(stopping);
  }
  for (auto& task : background) task.abort();
  settings->services.traffic_gate->clear_inference_pressure_from_controller();
  co_return std::move(*outcome);
}

}  // namespace mrvn::connection
