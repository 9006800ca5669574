/*
 * Enrolls a worker without a token with a controller found by LAN discovery. The installation id
 * and a fresh key and CSR come from the blocking pool. The request then goes through an HTTP
 * client pinned to the discovered CA pin. A 202 answer switches to polling the pending request's
 * claim path, with growing delays on the given clock. Whatever answer carries the certificate is
 * checked against the same pin before the identity is persisted off the event loop. The
 * decode_json overloads and parse helpers turn the pending and claim answers into structs for that
 * flow.
 */
#include "enroll/lan_enrollment.hpp"

#include "enroll/enrollment_exchange.hpp"
#include "identity/identity_store.hpp"
#include "identity/installation_id.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "tls/csr.hpp"

namespace mrvn::enroll {

// All five fields are required, so if any one is missing the reader fails and the whole decode
// returns its error.
json::Result<PendingEnrollResponse> decode_json(const json::Node& node, json::Tag<PendingEnrollResponse>) {
  PendingEnrollResponse p;
  json::ObjectReader reader("struct PendingEnrollResponse");
  reader.required("request_id", p.request_id)
      .required("claim_secret", p.claim_secret)
      .required("status", p.status)
      .required("expires_at", p.expires_at)
      .required("spki_pin", p.spki_pin);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<ClaimStatusResponse> decode_json(const json::Node& node, json::Tag<ClaimStatusResponse>) {
  ClaimStatusResponse c;
  json::ObjectReader reader("struct ClaimStatusResponse");
  // The reason is optional; when it is absent, the claim loop falls back to "rejected" or
  // "expired".
  reader.required("status", c.status).optional("reason", c.reason);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "gpu_morvane_worker::enroll";

// Reduces the JSON decoder's error to its message text, so callers can embed it in a WorkerError
// together with the response body.
template <class T>
std::expected<T, std::string> decode_message(std::string_view text) {
  auto decoded = json::decode_text<T>(text);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

WorkerResult<std::string> discovery_request_body(const std::string& csr, const std::string& cluster,
                                                 const std::string& installation_id, const HostMetadata& metadata) {
  json::Value meta = json::Value::object();
  meta["hostname"] = metadata.hostname;
  meta["display_name"] = metadata.display_name;
  meta["gpu_summary"] = metadata.gpu_summary;
  json::Value body = json::Value::object();
  body["csr"] = csr;
  body["cluster"] = cluster;
  body["installation_id"] = installation_id;
  body["metadata"] = std::move(meta);
  auto text = json::write_compact(body);
  if (!text) return std::unexpected(WorkerError::json(text.error().message()));
  return std::move(*text);
}

// Returns true only when the body parses as JSON and "/error/code" equals "discovery_ip_blocked".
// A non-JSON body counts as not blocked, so the caller falls through to a plain EnrollHttp error
// with the status.
bool ip_blocked(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return false;
  const auto pointer = json::Value::json_pointer("/error/code");
  return doc->contains(pointer) && (*doc)[pointer] == "discovery_ip_blocked";
}

WorkerResult<void> persist(std::string host, std::uint16_t port, std::string key_pem,
                           identity::EnrollResponse response) {
  return identity::persist_worker_identity(host, port, key_pem, response);
}

// These argument-free wrappers give rt::offload a function to run as blocking work.
WorkerResult<tls::KeyAndCsr> new_key_and_csr() { return tls::generate_key_and_csr(); }
WorkerResult<std::string> installation_id() { return identity::load_or_create_installation_id(); }

}  // namespace

std::expected<PendingEnrollResponse, std::string> parse_pending_enroll_response(std::string_view text) {
  return decode_message<PendingEnrollResponse>(text);
}

std::expected<ClaimStatusResponse, std::string> parse_claim_status_response(std::string_view text) {
  return decode_message<ClaimStatusResponse>(text);
}

asio::awaitable<WorkerResult<void>> enroll_via_lan_discovery(rt::ClockPtr clock, HostMetadata metadata,
                                                             discovery::DiscoveredController controller,
                                                             std::string cluster) {
  // A disabled controller is refused before any installation id is loaded or any key is generated.
  if (controller.enrollment_mode == discovery::EnrollmentMode::Disabled) {
    co_return std::unexpected(WorkerError::enroll_http(403, "controller discovery enrollment is disabled"));
  }
  auto id = co_await rt::offload(&installation_id);
  if (!id) co_return std::unexpected(id.error());
  auto key_and_csr = co_await rt::offload(&new_key_and_csr);
  if (!key_and_csr) co_return std::unexpected(key_and_csr.error());
  // The pin from the discovery answer is the only trust anchor. Every request sent through this
  // client is checked against it.
  auto config = tls::build_pinned_tls_client_config(controller.spki_pin);
  if (!config) co_return std::unexpected(config.error());
  auto client = build_enrollment_http_client(**config, kEnrollmentRequestTimeout);
  if (!client) co_return std::unexpected(client.error());
  auto body = discovery_request_body(key_and_csr->csr_pem, cluster, *id, metadata);
  if (!body) co_return std::unexpected(body.error());

  const std::string& host = controller.host;
  const std::uint16_t port = controller.mtls_port;
  auto first = co_await client->post_json(host, port, "/enroll/discovery", std::move(*body));
  if (!first) co_return std::unexpected(first.error());

  // Filled either by a 200/201 first answer or by a 200 claim answer. Every other path returns
  // before the pin check below.
  std::string issued;  // the body of the answer that carries the certificate
  if (first->status == 200 || first->status == 201) {
    issued = std::move(first->body);
  } else if (first->status == 202) {
    auto pending = parse_pending_enroll_response(first->body);
    if (!pending) {
      co_return std::unexpected(
          WorkerError::identity_store("pending enrollment response: " + pending.error() + " — body=" + first->body));
    }
    // A pending answer must both say "pending" and repeat the discovered pin. Any other status or
    // a different pin ends enrollment as a pin verification error before any claim is sent.
    if (pending->status != "pending" || pending->spki_pin != controller.spki_pin) {
      co_return std::unexpected(
          WorkerError::pin_verification("pending enrollment response changed the discovery CA pin"));
    }
    log::info(kTarget, "LAN enrollment is awaiting administrator approval",
              {{"request_id", pending->request_id}, {"expires_at", pending->expires_at}});

    // The claim body is written once and resent unchanged on every poll.
    json::Value claim = json::Value::object();
    claim["claim_secret"] = pending->claim_secret;
    auto claim_body = json::write_compact(claim);
    if (!claim_body) co_return std::unexpected(WorkerError::json(claim_body.error().message()));
    const std::string claim_path = "/enroll/requests/" + pending->request_id + "/claim";
    // Traced delays: 1 s, then 2, 4 and 8, then 10 for every later attempt, because doubling is
    // capped by kMaxClaimDelay.
    rt::Duration delay = kFirstClaimDelay;
    for (;;) {
      // The sleep comes before each claim, including the first, so the first claim goes out one
      // second after the 202.
      co_await rt::sleep_for(clock, delay);
      auto answer = co_await client->post_json(host, port, claim_path, *claim_body);
      if (!answer) co_return std::unexpected(answer.error());
      if (answer->status == 200) {
        issued = std::move(answer->body);
        break;
      }
      // Any status other than 200 or 202 ends the loop with EnrollHttp carrying that status and
      // body.
      if (answer->status != 202) co_return std::unexpected(WorkerError::enroll_http(answer->status, answer->body));
      auto state = parse_claim_status_response(answer->body);
      if (!state) {
        co_return std::unexpected(
            WorkerError::identity_store("claim response: " + state.error() + " — body=" + answer->body));
      }
      // "approved" without a certificate yet keeps polling, the same as "pending".
      if (state->status == "pending" || state->status == "approved") {
        delay = std::min(delay * 2, kMaxClaimDelay);
      } else if (state->status == "rejected") {
        co_return std::unexpected(WorkerError::tokenless_refused(state->reason.value_or("rejected")));
      } else if (state->status == "expired") {
        co_return std::unexpected(WorkerError::enroll_http(403, state->reason.value_or("expired")));
      } else {
        co_return std::unexpected(WorkerError::identity_store("unknown enrollment claim status: " + state->status));
      }
    }
  } else if (ip_blocked(first->body)) {
    co_return std::unexpected(WorkerError::tokenless_refused("this source IP was rejected by the controller"));
  } else {
    co_return std::unexpected(WorkerError::enroll_http(first->status, first->body));
  }

  // The issued body is verified against the discovery pin on both the direct and the claimed
  // paths, before anything is written.
  auto response = verify_ca_against_discovery_pin(issued, controller.spki_pin);
  if (!response) co_return std::unexpected(response.error());
  auto stored = co_await rt::offload(&persist, host, port, key_and_csr->key_pem, std::move(*response));
  // The store's error is returned unchanged.
  if (!stored) co_return stored;
  log::info(kTarget, "worker enrolled on the LAN", {{"host", host}, {"port", port}});
  co_return WorkerResult<void>{};
}

}  // namespace mrvn::enroll
