/*
 * Gets an unenrolled worker an identity before the daemon connects. ensure_enrolled returns at
 * once when an identity loads. Otherwise it flags the health state as enrolling and runs one of
 * two retry loops: a self-enroll loop that reads a token file and enrolls against the first
 * configured controller URL, or a LAN loop that finds a controller by directed query or broadcast
 * and enrolls without a token. Each loop shares a state object, fixed before it starts, through
 * shared_ptr. Each sleeps on the injected clock with a doubling wait capped at kMaxEnrollmentWait,
 * and clears the health flags on success.
 */
#include "main/enrollment.hpp"

#include <algorithm>
#include <memory>

#include "connection/host_facts.hpp"
#include "discovery/discovery_client.hpp"
#include "health/health_state.hpp"
#include "identity/identity_store.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "main/daemon.hpp"

namespace mrvn::daemon {
namespace {

namespace asio = boost::asio;
using discovery::DiscoveredController;
using discovery::EnrollmentMode;

constexpr std::string_view kTarget = "gpu_morvane_worker::enrollment";

// Doubles the wait up to kMaxEnrollmentWait. Once capped, the wait stays at the cap.
rt::Duration next_wait(rt::Duration wait) { return std::min(wait * 2, kMaxEnrollmentWait); }

// Clears the two health flags that ensure_enrolled set when it entered enrollment.
void mark_enrolled(health::HealthState& health) {
  health.set_enrollment_mode(false);
  health.set_ambiguous_controller_count(0);
}

struct SelfEnroll {
  explicit SelfEnroll(EnrollmentServices s) : services(std::move(s)) {}

  EnrollmentServices services;
  std::string path;
  std::string controller_url;
};

// Reads the self-enroll file and tries its token; true once enrolled.
asio::awaitable<bool> try_self_enroll(std::shared_ptr<const SelfEnroll> s) {
  // A missing file is the expected waiting state and is logged at info. Other read errors are
  // logged as warnings. Both cases retry instead of failing.
  auto token = enroll::read_enrollment_token_file(s->path);
  if (!token) {
    if (token.error().kind() == IoKind::NotFound) {
      log::info(kTarget, "waiting for the controller to publish local enrollment", {{"path", s->path}});
    } else {
      log::warn(kTarget, "cannot read local enrollment file", {{"path", s->path}, {"error", token.error()}});
    }
    co_return false;
  }
  if (token->empty()) {
    log::info(kTarget, "local enrollment file is empty; waiting", {{"path", s->path}});
    co_return false;
  }
  // A rejected token is not fatal. The loop keeps reading the file, so a new token written there
  // is tried on a later attempt.
  auto attempt = s->services.enroll_with_token(s->controller_url, std::move(*token));
  auto enrolled = co_await std::move(attempt);
  if (!enrolled) {
    log::warn(kTarget, "local enrollment attempt ended; waiting for token rotation", {{"error", enrolled.error()}});
    co_return false;
  }
  log::info(kTarget, "local enrollment accepted and persisted", {{"path", s->path}});
  mark_enrolled(*s->services.health);
  co_return true;
}

asio::awaitable<WorkerResult<EnrollmentEnd>> run_self_enroll_loop(std::shared_ptr<const SelfEnroll> s) {
  // The loop ends only when an attempt enrolls. There is no error exit.
  rt::Duration delay = kFirstEnrollmentWait;
  for (;;) {
    auto attempt = try_self_enroll(s);
    if (co_await std::move(attempt)) co_return EnrollmentEnd::Enrolled;
    co_await rt::sleep_for(s->services.clock, delay);
    delay = next_wait(delay);
  }
}

// directed is true when controller URLs are configured; discovery then queries those addresses
// instead of broadcasting.
struct LanEnroll {
  explicit LanEnroll(EnrollmentServices s) : services(std::move(s)) {}

  EnrollmentServices services;
  config::WorkerConfig config;
  bool directed = false;
  enroll::HostMetadata metadata;
};

// One discovery pass; an ambiguity comes back as its count.
struct PassResult {
  std::optional<DiscoveredController> controller;
  std::optional<std::size_t> ambiguous;
};

// Directed discovery yields at most one controller and never an ambiguity. A broadcast outcome is
// a variant whose monostate case leaves both fields empty.
asio::awaitable<PassResult> discovery_pass(std::shared_ptr<const LanEnroll> s) {
  const auto& c = s->config;
  PassResult result;
  if (s->directed) {
    auto pass = s->services.discover_directed(kDiscoveryWindow, c.cluster, c.controller_urls, c.discovery_port);
    result.controller = co_await std::move(pass);
    co_return result;
  }
  auto pass = s->services.discover_by_broadcast(c.cluster, c.discovery_port, kDiscoveryWindow);
  auto outcome = co_await std::move(pass);
  if (auto* found = std::get_if<DiscoveredController>(&outcome)) result.controller = std::move(*found);
  if (auto* ambiguous = std::get_if<AmbiguousControllers>(&outcome)) result.ambiguous = ambiguous->count;
  co_return result;
}

asio::awaitable<WorkerResult<EnrollmentEnd>> run_lan_loop(std::shared_ptr<const LanEnroll> s) {
  const auto& c = s->config;
  if (s->directed) {
    log::info(kTarget, "not enrolled; querying configured controller address(es)",
              {{"cluster", c.cluster}, {"controller_count", c.controller_urls.size()}, {"broadcast", false}});
  } else {
    log::info(kTarget, "not enrolled; searching for a controller on the LAN",
              {{"cluster", c.cluster}, {"broadcast", true}});
  }
  rt::Duration backoff = kFirstEnrollmentWait;
  for (;;) {
    auto next_pass = discovery_pass(s);
    auto pass = co_await std::move(next_pass);
    // The ambiguity count is published on the health state, and it is reset to 0 once a single
    // controller answers.
    if (pass.ambiguous) {
      s->services.health->set_ambiguous_controller_count(*pass.ambiguous);
      log::warn(kTarget, "automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                {{"cluster", c.cluster},
                 {"controller_count", *pass.ambiguous},
                 {"discovery_backoff", text::format_duration(backoff)}});
    } else if (!pass.controller) {
      log::info(kTarget, "awaiting LAN enrollment",
                {{"cluster", c.cluster}, {"directed", s->directed}, {"discovery_backoff", text::format_duration(backoff)}});
    } else {
      s->services.health->set_ambiguous_controller_count(0);
      const DiscoveredController& controller = *pass.controller;
      // A controller with enrollment closed is logged, and the loop retries without resetting the
      // backoff.
      if (controller.enrollment_mode == EnrollmentMode::Disabled) {
        log::info(kTarget, "controller found; LAN enrollment is closed", {{"host", controller.host}});
      } else {
        // The backoff resets only when an enrollment attempt is actually made.
        backoff = kFirstEnrollmentWait;
        auto attempt = s->services.enroll_via_lan(s->metadata, controller, c.cluster);
        auto enrolled = co_await std::move(attempt);
        if (enrolled) {
          log::info(kTarget, "LAN enrollment accepted and persisted", {{"host", controller.host}});
          mark_enrolled(*s->services.health);
          co_return EnrollmentEnd::Enrolled;
        }
        // A tokenless refusal stops discovery for good. The health state is told an explicit token
        // is required, and the loop waits for the shutdown hook. It then returns
        // ShutdownRequested, which the daemon ends as a success.
        if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
          s->services.health->set_explicit_token_required();
          log::warn(kTarget, "tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                    {{"host", controller.host}, {"reason", enrolled.error().text()}});
          auto shutdown = s->services.wait_for_shutdown();
          co_await std::move(shutdown);
          co_return EnrollmentEnd::ShutdownRequested;
        }
        log::warn(kTarget, "LAN enrollment attempt ended; retrying discovery",
                  {{"host", controller.host}, {"error", enrolled.error()}});
      }
    }
    // Every path that does not return sleeps for the current backoff and then doubles it: an
    // ambiguity, no answer, closed enrollment, or a failed attempt.
    co_await rt::sleep_for(s->services.clock, backoff);
    backoff = next_wait(backoff);
  }
}

}  // namespace

// Picks the first answer whose mode is not Disabled; with no such answer the result is monostate.
// If there are two or more answers and that pick is Automatic, the result is an ambiguity counting
// all answers, including disabled ones. For example, {Disabled, Automatic} gives
// AmbiguousControllers{2}, while a single Automatic answer is returned as is.
BroadcastOutcome choose_broadcast_answer(const std::vector<DiscoveredController>& answers) {
  const auto open = std::find_if(answers.begin(), answers.end(), [](const DiscoveredController& c) {
    return c.enrollment_mode != EnrollmentMode::Disabled;
  });
  if (open == answers.end()) return std::monostate{};
  if (answers.size() >= 2 && open->enrollment_mode == EnrollmentMode::Automatic) {
    return AmbiguousControllers{answers.size()};
  }
  return *open;
}

asio::awaitable<BroadcastOutcome> discover_controllers_by_broadcast(rt::ClockPtr clock, std::string cluster,
                                                                    std::uint16_t discovery_port, rt::Duration window) {
  auto pass = discovery::discover_controllers_on_lan(std::move(clock), std::move(cluster), discovery_port, window);
  auto answers = co_await std::move(pass);
  co_return choose_broadcast_answer(answers);
}

EnrollmentServices default_enrollment_services(rt::ClockPtr clock, Required<health::HealthState> health) {
  EnrollmentServices s(std::move(health));
  // The default enrollment calls are assigned through the base-class reference, leaving the health
  // member set by the constructor in place.
  static_cast<enroll::EnrollmentCalls&>(s) = enroll::default_enrollment_calls(clock);
  // s.clock takes a copy before the lambda's init-capture moves clock, so both end up holding it.
  s.clock = clock;
  s.discover_by_broadcast = [clock = std::move(clock)](std::string cluster, std::uint16_t port, rt::Duration window) {
    return discover_controllers_by_broadcast(clock, std::move(cluster), port, window);
  };
  // Enrollment's shutdown hook is the daemon's own SIGTERM/SIGINT wait.
  s.wait_for_shutdown = &wait_for_shutdown_signal;
  return s;
}

asio::awaitable<WorkerResult<EnrollmentEnd>> ensure_enrolled(config::WorkerConfig config, std::uint32_t gpu_count,
                                                             gpu::GpuBackendPtr backend, EnrollmentServices services) {
  auto identity = identity::load_worker_identity(identity::resolve_identity_dir());
  if (identity) co_return EnrollmentEnd::Enrolled;
  // Only NotEnrolled leads into enrollment. Any other identity load error fails the start.
  if (identity.error().kind() != WorkerError::Kind::NotEnrolled) co_return std::unexpected(identity.error());
  services.health->set_enrollment_mode(true);
  services.health->set_ambiguous_controller_count(0);

  // A self-enroll file takes precedence over LAN discovery and requires a controller URL. Only the
  // first configured URL is used.
  if (config.self_enroll_file) {
    if (config.controller_urls.empty()) {
      co_return std::unexpected(
          WorkerError::config("MRVN_SELF_ENROLL_FILE requires a controller URL in MRVN_CONTROLLER_URLS"));
    }
    auto state = std::make_shared<SelfEnroll>(std::move(services));
    state->path = *config.self_enroll_file;
    state->controller_url = config.controller_urls.front();
    auto loop = run_self_enroll_loop(std::move(state));
    co_return co_await std::move(loop);
  }
  // With neither URLs nor discovery there is no way to reach a controller, so this is a config
  // error instead of an endless loop.
  if (config.controller_urls.empty() && !config.discovery_enabled) {
    co_return std::unexpected(WorkerError::config("worker is not enrolled and LAN discovery is disabled"));
  }
  auto state = std::make_shared<LanEnroll>(std::move(services));
  state->directed = !config.controller_urls.empty();
  // The host metadata is built from config before config is moved into the state.
  state->metadata = connection::enrollment_host_metadata(config, gpu_count, backend);
  state->config = std::move(config);
  auto loop = run_lan_loop(std::move(state));
  co_return co_await std::move(loop);
}

}  // namespace mrvn::daemon
