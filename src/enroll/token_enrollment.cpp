/*
 * Performs token enrollment synchronously. prepare checks the token and the controller address,
 * loads the installation id, makes the key, CSR and pinned TLS config, and writes the request
 * body, all before any network traffic. enroll_with_token then runs the single POST on its own
 * io_context until it completes. The answer goes through check_answer, and the identity is
 * persisted only after every check passes.
 */
#include "enroll/token_enrollment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "config/controller_address.hpp"
#include "enroll/enrollment_exchange.hpp"
#include "enroll/enrollment_token.hpp"
#include "identity/identity_store.hpp"
#include "identity/installation_id.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "lib/log.hpp"
#include "tls/csr.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::enroll {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "gpu_morvane_worker::enroll";

// Steps 1 to 5 and the request body; nothing is sent yet.
struct Prepared {
  // Kept after the exchange so its pin can be compared with the controller's answer.
  EnrollmentToken token;
  config::ControllerAddress address;
  tls::KeyAndCsr key_and_csr;
  tls::PinnedTlsClientConfigPtr config;
  std::string body;
};

// The token and address are checked first, so malformed input fails before an installation id is
// created or a key is generated.
WorkerResult<Prepared> prepare(const std::string& controller_url, const std::string& token_text) {
  auto token = parse_enrollment_token(token_text);
  if (!token) return std::unexpected(token.error());
  auto address = config::parse_controller_host_port(controller_url);
  if (!address) return std::unexpected(address.error());
  auto installation_id = identity::load_or_create_installation_id();
  if (!installation_id) return std::unexpected(installation_id.error());
  auto key_and_csr = tls::generate_key_and_csr();
  if (!key_and_csr) return std::unexpected(key_and_csr.error());
  auto config = tls::build_pinned_tls_client_config(token->pin);
  if (!config) return std::unexpected(config.error());

  json::Value request = json::Value::object();
  request["csr"] = key_and_csr->csr_pem;
  // The whole token text, secret included, is sent exactly as given rather than rebuilt from the
  // parsed parts.
  request["token"] = token_text;
  request["installation_id"] = *installation_id;
  auto body = json::write_compact(request);
  if (!body) return std::unexpected(WorkerError::json(body.error().message()));
  return Prepared{std::move(*token), std::move(*address), std::move(*key_and_csr), std::move(*config),
                  std::move(*body)};
}

// Steps 7 to 10: the answer must be a success naming the token's CA.
WorkerResult<identity::EnrollResponse> check_answer(const EnrollmentHttpResponse& answer, const std::string& pin) {
  // Only 200 and 201 count as success. A 202, for example, becomes an EnrollHttp error, since this
  // path has no claim polling.
  if (answer.status != 200 && answer.status != 201) {
    return std::unexpected(WorkerError::enroll_http(answer.status, answer.body));
  }
  auto response = identity::parse_enroll_response(answer.body);
  if (!response) {
    return std::unexpected(
        WorkerError::identity_store("enroll response: " + response.error() + " — body=" + answer.body));
  }
  // Two checks are made: the pin the answer states, and the hash of the CA PEM it actually
  // carries. The second catches a PEM that does not match its own pin field.
  if (response->spki_pin != pin) {
    return std::unexpected(WorkerError::pin_verification("controller returned a different CA than the enrollment pin"));
  }
  if (tls::spki_pin_of_pem(response->ca) != pin) {
    return std::unexpected(WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin"));
  }
  return std::move(*response);
}

}  // namespace

WorkerResult<void> enroll_with_token(const std::string& controller_url, const std::string& token) {
  auto prepared = prepare(controller_url, token);
  if (!prepared) return std::unexpected(prepared.error());
  log::info(kTarget, "sending token enrollment request",
            {{"host", prepared->address.host}, {"port", prepared->address.port}});

  // This io_context is private, and run() returns once the spawned exchange has finished, which is
  // what makes this function blocking.
  asio::io_context io;
  std::optional<WorkerResult<EnrollmentHttpResponse>> answer;
  std::exception_ptr failure;
  asio::co_spawn(io,
                 post_enrollment_json(prepared->config, prepared->address.host, prepared->address.port, "/enroll",
                                      std::move(prepared->body)),
                 [&answer, &failure](std::exception_ptr e, WorkerResult<EnrollmentHttpResponse> r) {
                   if (e) {
                     failure = e;
                   } else {
                     answer.emplace(std::move(r));
                   }
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // With no captured exception the handler emplaced a result, so answer holds a value here. An
  // error inside it is a transport failure of the exchange.
  if (!*answer) return std::unexpected(answer->error());

  auto response = check_answer(**answer, prepared->token.pin);
  if (!response) return std::unexpected(response.error());
  // Persisting happens only after the status, the body and both pin checks have passed.
  if (auto stored = identity::persist_worker_identity(prepared->address.host, prepared->address.port,
                                                      prepared->key_and_csr.key_pem, *response);
      !stored) {
    return stored;
  }
  log::info(kTarget, "worker enrolled", {{"worker_id", response->worker_id}, {"role", response->role}});
  return {};
}

}  // namespace mrvn::enroll
