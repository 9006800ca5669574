/*
 * Decides how the worker regains an identity that the controller accepts after a session ended in
 * refusal or in a dead trust anchor. Both entry points first try run_local_reenrollment with the
 * token in the configured local enrollment file. The dead-anchor path then falls back to directed
 * LAN discovery and tokenless LAN enrollment against the controller URL of the failed attempt.
 * Each step logs why it gave up, and the result is a RecoveryVerdict for the connection loop. A
 * step switches the health record into enrollment mode and switches it back only on success.
 */
#include "connection/identity_recovery.hpp"

#include <utility>
#include <vector>

#include "connection/host_facts.hpp"
#include "discovery/discovery_messages.hpp"
#include "enroll/enrollment_token.hpp"
#include "health/health_state.hpp"
#include "lib/log.hpp"
#include "tls/pinned_tls.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::connection {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection::identity_recovery";

}  // namespace

// Requires both the TLS error kind and the pin-not-found text; any other TLS failure is not
// treated as a dead anchor.
bool is_dead_trust_anchor(const WorkerError& error) {
  return error.kind() == WorkerError::Kind::Tls && error.text().find(tls::kPinNotFoundText) != std::string::npos;
}

// Prefers the pin computed from the stored CA PEM; the stored metadata pin is used only when the
// PEM yields none.
std::string dead_pin_of(const identity::WorkerIdentity& identity) {
  if (auto pin = tls::spki_pin_of_pem(identity.ca_pem)) return std::move(*pin);
  return identity.meta.spki_pin;
}

asio::awaitable<bool> run_local_reenrollment(RecoveryRequestPtr request, std::optional<std::string> dead_pin) {
  // Without a configured file the health mode is left untouched.
  if (!request->config->self_enroll_file) co_return false;
  const std::string path = *request->config->self_enroll_file;
  // Set before the file is read, so health shows awaiting enrollment even when the file turns out
  // unusable; every false return below leaves it set.
  request->health->set_enrollment_mode(true);

  auto token = enroll::read_enrollment_token_file(path);
  if (!token) {
    log::warn(kTarget, "cannot read local enrollment file", {{"path", path}, {"error", token.error()}});
    co_return false;
  }
  if (token->empty()) {
    log::warn(kTarget, "local enrollment file is empty", {{"path", path}});
    co_return false;
  }
  // With no dead pin, as on the refused-connection path, the token is not parsed here.
  if (dead_pin) {
    // A token that does not parse is left to the enrollment to report.
    auto parsed = enroll::parse_enrollment_token(*token);
    // A token whose pin equals the dead pin names the CA the controller no longer presents, so
    // enrollment is not tried until the controller publishes a different token.
    if (parsed && parsed->pin == *dead_pin) {
      log::info(kTarget,
                "the published local token still carries the dead CA pin — waiting for the controller to "
                "republish it",
                {{"path", path}});
      co_return false;
    }
  }

  log::info(kTarget, "trying controller-managed local re-enrollment", {{"path", path}});
  auto enrolling = request->calls.enroll_with_token(request->controller_url, std::move(*token));
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) {
    log::warn(kTarget, "local re-enrollment is not ready; retrying after backoff", {{"error", enrolled.error()}});
    co_return false;
  }
  request->health->set_enrollment_mode(false);
  log::info(kTarget, "local worker re-enrolled; reconnecting with the replacement certificate");
  co_return true;
}

asio::awaitable<RecoveryVerdict> recover_refused_connection(RecoveryRequestPtr request) {
  auto local = run_local_reenrollment(request, std::nullopt);
  // No dead pin is passed, so any published token is tried.
  if (co_await std::move(local)) co_return RecoveryVerdict::ReEnrolled;
  // A configured file means the controller can still publish a token, so only a warning; without
  // one the operator is told to enroll again.
  if (request->config->self_enroll_file) {
    log::warn(kTarget, "waiting for the controller-managed local enrollment token; backing off 30s");
  } else {
    log::error(kTarget,
               "this node was removed or its certificate revoked — re-enroll with a fresh token (on the "
               "controller: './dev.sh enroll-token'; on this host: wipe the identity dir then 'sudo ./dev.sh join "
               "<url> <token>'). Backing off 30s.");
  }
  co_return RecoveryVerdict::StillDead;
}

namespace {

// LAN re-enrollment with the controller of the failed attempt; none when
// this step found nothing to act on (already logged).
asio::awaitable<std::optional<RecoveryVerdict>> try_lan_reenrollment(RecoveryRequestPtr request,
                                                                     std::string dead_pin, gpu::GpuBackendPtr gpu) {
  const config::WorkerConfig& config = *request->config;
  request->health->set_enrollment_mode(true);
  // Discovery is directed only at the controller URL of the failed attempt and listens for
  // kRecoveryDiscoveryWindow.
  std::vector<std::string> targets{request->controller_url};
  auto discovering =
      request->calls.discover_directed(kRecoveryDiscoveryWindow, config.cluster, std::move(targets),
                                       config.discovery_port);
  std::optional<discovery::DiscoveredController> found = co_await std::move(discovering);
  if (!found) {
    log::info(kTarget, "no directed LAN discovery response from the controller; keeping the existing identity");
    co_return std::nullopt;
  }
  // An answer that still carries the dead pin points at the same CA, so enrolling with it would
  // not change the trust anchor.
  if (found->spki_pin == dead_pin) {
    log::info(kTarget, "the discovery response still names the dead CA pin; keeping the existing identity",
              {{"host", found->host}});
    co_return std::nullopt;
  }
  if (found->enrollment_mode == discovery::EnrollmentMode::Disabled) {
    log::info(kTarget, "controller found, but LAN re-enrollment is disabled", {{"host", found->host}});
    co_return std::nullopt;
  }

  // A backend whose GPU count cannot be read counts as zero GPUs, which leaves the vendor out of
  // the metadata.
  const std::uint32_t gpu_count = gpu ? gpu->gpu_count().value_or(0) : 0;
  enroll::HostMetadata metadata = enrollment_host_metadata(config, gpu_count, gpu);
  log::info(kTarget, "trying LAN re-enrollment after controller CA replacement",
            {{"host", found->host}, {"mode", discovery::to_string(found->enrollment_mode)}});
  auto enrolling = request->calls.enroll_via_lan(std::move(metadata), *found, config.cluster);
  auto enrolled = co_await std::move(enrolling);
  // Enrollment mode is cleared only here; every other return from this step leaves it set.
  if (enrolled) {
    request->health->set_enrollment_mode(false);
    log::info(kTarget, "LAN re-enrollment persisted; reconnecting with the replacement CA");
    co_return RecoveryVerdict::ReEnrolled;
  }
  // Only a tokenless refusal ends recovery for good; any other failure returns none, so the caller
  // reports StillDead.
  if (enrolled.error().kind() == WorkerError::Kind::TokenlessRefused) {
    request->health->set_explicit_token_required();
    log::warn(kTarget, "LAN re-enrollment requires an explicit token", {{"reason", enrolled.error().text()}});
    log::error(kTarget, "LAN re-enrollment was rejected — a fresh explicit enrollment token is required");
    co_return RecoveryVerdict::ExplicitTokenRequired;
  }
  log::warn(kTarget, "LAN re-enrollment is not ready; keeping the existing identity", {{"error", enrolled.error()}});
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<RecoveryVerdict> recover_dead_trust_anchor(RecoveryRequestPtr request, WorkerError error,
                                                           identity::WorkerIdentity identity,
                                                           gpu::GpuBackendPtr gpu) {
  log::warn(kTarget, "the controller does not present the pinned CA — this identity's trust anchor is dead",
            {{"error", error}});
  // Derived once and used both to skip a stale local token and to reject a stale discovery answer.
  const std::string dead_pin = dead_pin_of(identity);
  auto local = run_local_reenrollment(request, dead_pin);
  if (co_await std::move(local)) co_return RecoveryVerdict::ReEnrolled;

  auto lan = try_lan_reenrollment(request, dead_pin, gpu);
  std::optional<RecoveryVerdict> verdict = co_await std::move(lan);
  // A LAN verdict, re-enrolled or explicit token required, is passed on unchanged.
  if (verdict) co_return *verdict;
  // The operator error is logged only when no local enrollment file is configured.
  if (!request->config->self_enroll_file) {
    log::error(kTarget,
               "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable — "
               "generate a fresh token and run 'sudo ./dev.sh join <url> <token>'");
  }
  co_return RecoveryVerdict::StillDead;
}

}  // namespace mrvn::connection
