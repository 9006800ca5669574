/*
 * Runs the worker's controller link until an error ends it. It first starts the data gateway and
 * model-transfer listener when the options ask for them, and a handover replacement waits up to 30
 * s for its gateway port to bind. Each pass reloads the identity, picks a URL and runs a session
 * through options.run_session. It then checks the handover flags before looking at the session
 * result. Otherwise apply_session_outcome updates ReconnectState, identity recovery may reset the
 * backoff, re-enroll or park the loop for good, and the loop advances the controller index, sleeps
 * and doubles the backoff with jitter.
 */
#include "connection/connection_loop.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "connection/certificate_renewal.hpp"
#include "connection/identity_recovery.hpp"
#include "discovery/discovery_client.hpp"
#include "gateway/data_gateway_setup.hpp"
#include "gateway/model_transfer_listener.hpp"
#include "gateway/serve.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/model_transfer/peer_serving_sources.hpp"
#include "modules/registry/registry_front.hpp"
#include "handover/gateway_port.hpp"
#include "handover/handover_env.hpp"
#include "handover/replacement.hpp"
#include "handover/systemd_notify.hpp"
#include "health/health_state.hpp"
#include "lib/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/unstranded.hpp"

namespace mrvn::connection {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection::connection_loop";

constexpr rt::Duration seconds_of(std::uint32_t seconds) { return std::chrono::seconds(seconds); }

}  // namespace

// Takes the sub-second part of the wall clock, 0 to 999 ms. For example, 12345 ms past the epoch
// gives 345 ms. Negative times return 0, because % on a negative count would give negative jitter.
std::chrono::milliseconds wall_clock_jitter(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  if (since_epoch.count() < 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(since_epoch.count() % 1000);
}

// For example, a 2 s backoff with 345 ms of jitter becomes 4.345 s, then is capped at kBackoffCap.
// The cap also stops repeated doubling from growing without bound.
rt::Duration next_backoff(rt::Duration backoff, std::chrono::milliseconds jitter) {
  const rt::Duration doubled = 2 * backoff + jitter;
  return std::min(doubled, kBackoffCap);
}

// A pending redirect is used once: it is moved out and reset, so the next call goes back to the
// configured URLs. The index is taken modulo the list size, so index 5 with two URLs picks
// urls[1].
std::optional<std::string> choose_known_url(ReconnectState& state, const config::WorkerConfig& config,
                                            const identity::WorkerIdentity& identity) {
  if (state.pending_redirect) {
    std::string url = std::move(*state.pending_redirect);
    state.pending_redirect.reset();
    return url;
  }
  if (!config.controller_urls.empty()) {
    const auto& urls = config.controller_urls;
    return placeholder_controller_url(urls[state.controller_index % urls.size()]);
  }
  if (!identity.meta.controller_url.empty()) return placeholder_controller_url(identity.meta.controller_url);
  return std::nullopt;
}

void advance_controller(ReconnectState& state, const config::WorkerConfig& config) {
  // Only lists of two or more URLs rotate. The index is left alone while a redirect is pending, so
  // the rotation resumes where it stopped.
  if (!state.pending_redirect && config.controller_urls.size() >= 2) ++state.controller_index;
}

AfterOutcome apply_session_outcome(ReconnectState& state, const SessionOutcome& outcome, std::string_view url,
                                   health::HealthState& health) {
  // Computed once for every outcome. LeaderRedirect ignores it and keeps the current backoff.
  const rt::Duration fixed_delay = seconds_of(map_session_outcome_delay(outcome));
  return std::visit(
      [&](const auto& kind) -> AfterOutcome {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Disconnected>) {
          state.backoff = fixed_delay;
        } else if constexpr (std::is_same_v<Kind, RegistrationRejected>) {
          log::warn(kTarget, "registration rejected — backing off 30s");
          state.backoff = fixed_delay;
        } else if constexpr (std::is_same_v<Kind, ConnectionRefused>) {
          log::warn(kTarget, "controller refused the connection", {{"reason", kind.reason}});
          state.backoff = fixed_delay;
          // Only ConnectionRefused asks the caller for identity recovery. The fixed delay still
          // applies if recovery leaves the backoff unchanged.
          return AfterOutcome::RecoverRefusedConnection;
        } else if constexpr (std::is_same_v<Kind, LeaderRedirect>) {
          log::info(kTarget, "following leader redirect", {{"url", kind.url}});
          state.pending_redirect = kind.url;
          // The pending URL is read by the next choose_known_url call, and the caller skips
          // recovery, the index advance and the backoff.
          return AfterOutcome::FollowRedirect;
        } else {
          // This branch handles the one variant left, the protocol mismatch. It marks the health
          // state, and the result of the status notification is ignored.
          health.set_protocol_mismatch(kind);
          const std::string status = "Protocol mismatch: controller " + kind.expected_revision + ", worker " +
                                     kind.received_revision + "; rebuild worker";
          (void)handover::notify_systemd_status(status);
          log::warn(kTarget,
                    "worker protocol mismatch — rebuild or update this worker before retrying; backing off 15 "
                    "minutes",
                    {{"controller", std::string(url)},
                     {"expected_revision", kind.expected_revision},
                     {"received_revision", kind.received_revision}});
          state.backoff = fixed_delay;
        }
        return AfterOutcome::Wait;
      },
      outcome);
}

namespace {

// The recovery after an attempt at `url` ended.
RecoveryRequestPtr recovery_request(std::shared_ptr<const config::WorkerConfig> config, const std::string& url,
                                    enroll::EnrollmentCalls calls, Required<health::HealthState> health) {
  return std::make_shared<const RecoveryRequest>(RecoveryRequest{
      .config = std::move(config), .controller_url = url, .calls = std::move(calls), .health = std::move(health)});
}

// After identity recovery concluded that only an explicit token helps: the
// loop never reconnects and waits until it is dropped.
asio::awaitable<void> park_for_good() {
  // Nothing ever notifies this object, so the await never completes and the coroutine waits until
  // its frame is destroyed.
  rt::Notify never;
  co_await never.notified();
}

constexpr rt::Duration kReplacementGatewayLimit = std::chrono::seconds(30);

// A replacement serves peers on its own gateway before it connects.
asio::awaitable<bool> wait_replacement_gateway_bound(rt::ClockPtr clock,
                                                    std::shared_ptr<gateway::DataGatewayBoundPort> bound) {
  auto waiting = rt::with_timeout(std::move(clock), kReplacementGatewayLimit,
                                  bound->changed.wait_until([&bound] { return bound->port.load() != 0; }));
  auto waited = co_await std::move(waiting);
  co_return waited.has_value();
}

// The replacement of an aborted handover: once the old generation has
// finalised the abort it closes its gateway to new relayed streams, lets
// the open ones finish and ends the process. Returns only with the error
// that keeps it from finishing.
asio::awaitable<WorkerError> finish_replacement_abort(rt::ClockPtr clock, gateway::GatewayStreamCounterPtr streams) {
  const auto env = handover::read_handover_env();
  // Without handover environment variables, the generation is an empty string.
  const std::string generation = env ? env->generation : std::string();
  for (;;) {
    auto waiting = handover::wait_abort_finalized(clock, handover::resolve_runtime_dir(), generation);
    auto finalized = co_await std::move(waiting);
    if (finalized) break;
    // A timeout only logs, updates the status and waits again. Any other handover error ends the
    // loop with a config error.
    if (finalized.error().kind() != handover::HandoverError::Kind::Timeout) {
      co_return WorkerError::config("replacement cannot finish the handover abort: " + finalized.error().to_string());
    }
    log::error(kTarget, "replacement abort is not finalized; keeping its gateway active",
               {{"error", finalized.error().to_string()}});
    (void)handover::notify_systemd_status("Worker handover abort still awaits controller finalization: " +
                                          finalized.error().to_string());
  }
  // The drain begins before waiting on the counter, so new relayed streams are turned away while
  // the open ones wind down to zero.
  gateway::begin_gateway_drain(*streams);
  auto draining = streams->drain_waiters().wait_until([&streams] { return streams->active() == 0; });
  co_await std::move(draining);
  log::info(kTarget, "handover abort finalized; replacement exits");
  handover::exit_now(0);
  // Reached only if exit_now returns.
  co_return WorkerError::config("replacement did not exit");
}

}  // namespace

asio::awaitable<WorkerError> run_controller_connection_loop(std::shared_ptr<const config::WorkerConfig> config,
                                                            SessionServices services,
                                                            ConnectionLoopOptions options) {
  ReconnectState state;
  const handover::HandoverFlagsPtr handover_flags = services.modules.handover.flags;

  // The gateway is spawned unstranded and detached, so it keeps serving through every reconnect
  // and handover in this loop.
  if (options.start_data_gateway) {
    gateway::DataGatewayDeps deps;
    deps.clock = services.clock;
    deps.identity_dir = options.identity_dir;
    deps.port = handover::resolve_data_gateway_port();
    deps.routes = services.engine_routes;
    deps.streams = services.gateway_streams;
    deps.relay = services.engine_relay;
    deps.limit = std::make_shared<gateway::ListenerConnectionLimit>(
        "data_gateway", gateway::parse_listener_connection_limit("MRVN_DATA_GATEWAY_MAX_CONNS"));
    deps.bound_port = services.data_gateway_port;
    deps.reload_signal = &services.link->data_gateway_reload;
    registry::RegistryFrontDeps front;
    front.enabled = services.modules.registry.enabled;
    front.budget_mibps = registry::manifest_registry_budget(manifest::resolve_manifest_path().string());
    front.gate = model_transfer::traffic_gate_wait(services.traffic_gate);
    front.clock = services.clock;
    deps.registry = registry::make_registry_front(std::move(front));
    // Beside the controller link on the runtime's threads, not nested in its
    // strand. Owned by the process's runtime: it serves for the life of the
    // process and ends with the runtime.
    auto executor = rt::unstranded(co_await asio::this_coro::executor);
    rt::spawn(executor, gateway::run_data_gateway(std::move(deps)), "data-gateway").detach();
  }
  rt::TaskHandle<void> model_transfer_listener;
  // Kept as a lambda so the listener can be restarted after a resumed handover. The connection
  // limit is created only once and stored in the module state, so a restart reuses it.
  const auto start_model_transfer = [&services, &options](const asio::any_io_executor& executor) {
    auto& mt = services.modules.model_transfer;
    if (!mt.limit) {
      mt.limit = std::make_shared<gateway::ListenerConnectionLimit>(
          "model_transfer", gateway::parse_listener_connection_limit("MRVN_MODEL_TRANSFER_MAX_CONNS", 64, 1024));
    }
    gateway::ModelTransferDeps deps;
    deps.clock = services.clock;
    deps.identity_dir = options.identity_dir;
    deps.port = gateway::read_model_transfer_port();
    deps.limit = mt.limit;
    deps.status = mt.status;
    deps.reload_signal = &services.link->model_transfer_reload;
    deps.settings =
        model_transfer::manifest_peer_serve_settings(manifest::resolve_manifest_path(), services.modules.manifest);
    deps.gate = model_transfer::traffic_gate_wait(services.traffic_gate);
    return rt::spawn(rt::unstranded(executor), gateway::run_model_transfer_listener(std::move(deps)),
                     "model-transfer-listener");
  };
  // Captured once before any spawn, so a restarted listener runs on the same executor as the first
  // one.
  const asio::any_io_executor loop_executor = co_await asio::this_coro::executor;
  if (options.start_model_transfer) model_transfer_listener = start_model_transfer(loop_executor);
  // A handover replacement serves on its data gateway before it connects;
  // its record moves to replacement_ready once the connection registered.
  if (handover::read_handover_env() && !handover::replacement_handover_completed() && options.start_data_gateway) {
    // Without a bound gateway within the limit, the replacement gives up before ever connecting.
    auto binding = wait_replacement_gateway_bound(services.clock, services.data_gateway_port);
    if (!co_await std::move(binding)) {
      co_return WorkerError::config("replacement data gateway did not bind before the readiness deadline");
    }
  }

  // first is true only on the first pass, since continue still runs the increment, so the watchdog
  // is spawned at most once.
  for (bool first = true;; first = false) {
    // Attempt; the first one also starts the renewal watchdog once the
    // identity has loaded.
    auto identity = identity::load_worker_identity(options.identity_dir);
    // An identity that cannot be loaded ends the whole loop rather than being retried.
    if (!identity) co_return identity.error();
    if (first && options.start_renewal) {
      auto executor = co_await asio::this_coro::executor;
      CertificateRenewalOptions renewal;
      renewal.clock = services.clock;
      // Owned by the process's runtime: it runs for the life of the process
      // (started once) and ends with the runtime.
      rt::spawn(executor, run_certificate_renewal_watchdog(options.identity_dir, std::move(renewal)),
                "certificate-renewal")
          .detach();
    }
    std::optional<std::string> known = choose_known_url(state, *config, *identity);
    std::string url;
    if (known) {
      url = std::move(*known);
    } else if (config->discovery_enabled) {
      auto probing = discovery::find_controller_by_broadcast(services.clock, config->cluster, config->discovery_port, kLanProbeWindow);
      auto found = co_await std::move(probing);
      // A failed probe falls back to the placeholder URL built from an empty text, and the session
      // then runs against that.
      url = found ? format_controller_ws_url(found->host, found->mtls_port) : placeholder_controller_url("");
    } else {
      url = std::string(kPlaceholderControllerUrl);
    }
    log::info(kTarget, "connecting", {{"url", url}});

    // Built with the process's services, so that no default is made.
    SessionSettings fresh{.connect_limit = options.connect_limit,
                          .keepalive = options.keepalive,
                          .url = url,
                          .identity = *identity,
                          .config = config,
                          .services = services,
                          .make_modules = {}};
    auto settings = std::make_shared<SessionSettings>(std::move(fresh));
    auto session = options.run_session(std::move(settings));
    SessionResult result = co_await std::move(session);

    // A replacement whose handover was aborted finishes it instead of
    // reconnecting.
    if (handover_flags->replacement_aborted()) {
      auto finishing = finish_replacement_abort(services.clock, services.gateway_streams);
      co_return co_await std::move(finishing);
    }
    // The old generation of a handover leaves the link to its replacement;
    // it goes on only when the handover was aborted and it resumed.
    if (handover_flags->handover_in_progress()) {
      // The listener is aborted and joined before the wait and restarted after it, and the reset
      // backoff lets the resumed generation reconnect quickly.
      handover_flags->set_health_yield_requested(true);
      if (model_transfer_listener.valid()) {
        model_transfer_listener.abort();
        auto joining = model_transfer_listener.join();
        (void)co_await std::move(joining);
      }
      auto waiting = handover_flags->wait_handover_flag_cleared();
      co_await std::move(waiting);
      if (options.start_model_transfer) model_transfer_listener = start_model_transfer(loop_executor);
      state.backoff = kInitialBackoff;
      continue;
    }

    // Built for every result that gets here, though only the two recovery paths below use it.
    auto recovery = recovery_request(
        config, url, options.recovery_calls ? *options.recovery_calls : enroll::default_enrollment_calls(services.clock),
        services.health);
    std::optional<RecoveryVerdict> verdict;
    if (result) {
      switch (apply_session_outcome(state, *result, url, *services.health)) {
        case AfterOutcome::Wait:
          break;
        case AfterOutcome::FollowRedirect:
          // A redirect skips recovery, the index advance and backoff growth, pausing only
          // kRedirectPause before the next attempt.
          co_await rt::sleep_for(services.clock, kRedirectPause);
          continue;
        case AfterOutcome::RecoverRefusedConnection: {
          auto recovering = recover_refused_connection(std::move(recovery));
          verdict = co_await std::move(recovering);
          break;
        }
      }
    } else if (is_dead_trust_anchor(result.error())) {
      auto recovering = recover_dead_trust_anchor(std::move(recovery), std::move(result.error()),
                                                  std::move(*identity), services.gpu);
      verdict = co_await std::move(recovering);
    } else {
      // Other session errors keep the current backoff and fall through to the wait.
      log::warn(kTarget, "connection error", {{"error", result.error().to_string()}});
    }
    // A successful re-enrollment reconnects at once with the initial backoff and no sleep.
    if (verdict == RecoveryVerdict::ReEnrolled) {
      state.backoff = kInitialBackoff;
      continue;
    }
    // StillDead replaces the backoff with kRecoveryBackoff, which is then slept and doubled like
    // any other.
    if (verdict == RecoveryVerdict::StillDead) state.backoff = kRecoveryBackoff;
    if (verdict == RecoveryVerdict::ExplicitTokenRequired) {
      co_await park_for_good();
    }

    // Wait and backoff.
    advance_controller(state, *config);
    // The jitter is read before the sleep, and the doubled backoff applies only to the next
    // failure.
    const std::chrono::milliseconds jitter = options.jitter();
    co_await rt::sleep_for(services.clock, state.backoff);
    state.backoff = next_backoff(state.backoff, jitter);
  }
}

}  // namespace mrvn::connection
