// The stand-in controller: setup, certificates and the scripted and default
// HTTP answers. Its HTTPS and WebSocket sides are in their own units.
#include "support/test_controller/test_controller.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <span>

#include "support/test_controller/server.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::testing {
namespace {

// Builds one TLS server context from `chain`, whose first element must be the leaf with the
// private key. The minimum protocol is TLS 1.2, and client certificates are checked against
// `client_ca` only.
std::shared_ptr<asio::ssl::context> make_server_context(const std::vector<TestCert>& chain, const TestCert& client_ca,
                                                        bool require) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_use_certificate(native, chain.front().x509());
  // Certificates after the leaf are sent in the order given, so with an intermediate the handshake
  // carries leaf, intermediate, then CA.
  for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(native, chain[i].x509());
  SSL_CTX_use_PrivateKey(native, chain.front().key());
  // A client certificate is always asked for (the WebSocket side needs it)
  // and must then be issued by the CA; only `require` refuses a client
  // without one.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(native), client_ca.x509());
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | (require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  return ctx;
}

HttpAnswer json_answer(unsigned status, std::string body) {
  return HttpAnswer{.status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

// Yields an empty string for a body that is not a JSON object with a string "csr". `sign_csr` then
// fails and `issue_for` answers 400, while a pending request stored with it later answers its
// claim with 404.
std::string csr_of(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("csr") || !body["csr"].is_string()) return {};
  return body["csr"].get<std::string>();
}

}  // namespace

TestController::TestController() : TestController(Options{}) {}

namespace {

// The chain a controller with CA `ca` serves.
std::vector<TestCert> chain_of(const TestCert& ca, bool with_intermediate) {
  // Without an intermediate the leaf is issued directly by `ca`. With one, the leaf is issued by
  // the intermediate, which `ca` issues.
  if (!with_intermediate) return {make_server_cert(ca), ca};
  TestCert intermediate = make_intermediate(ca, "test controller intermediate");
  return {make_server_cert(intermediate), intermediate, ca};
}

}  // namespace

// The CA is made first because the served chain, the client CA and `pin()` all derive from
// `cas_.back()`. Binding to port 0 lets the system pick a free loopback port, which is read back
// into `port_` only after the bind.
TestController::TestController(Options options) : options_(options), server_(new Server) {
  cas_.push_back(make_ca("test controller CA"));
  server_->require_client_certificate = options.require_client_certificate;
  server_->keep_frame_data = options.keep_frame_data;
  server_->tls = make_server_context(chain_of(cas_.back(), options.with_intermediate), cas_.back(),
                                     options.require_client_certificate);
  server_->acceptor.open(tcp::v4());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (options.receive_buffer_bytes > 0) {
    server_->acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes));
  }
  server_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  server_->acceptor.listen();
  port_ = server_->acceptor.local_endpoint().port();
  // The accept loop is spawned before the thread starts; `io.run()` with no pending work would
  // return at once.
  asio::co_spawn(server_->io, server_->accept_loop(this), asio::detached);
  // The thread holds a raw Server pointer, which stays valid because the destructor joins the
  // thread before `server_` is destroyed.
  server_->thread = std::thread([s = server_.get()] { s->io.run(); });
}

TestController::~TestController() {
  // Stopping comes first because the pending accept keeps `io.run()` busy, so joining without it
  // would wait forever.
  server_->io.stop();
  server_->thread.join();
}

std::string TestController::url() const { return "wss://127.0.0.1:" + std::to_string(port_); }

// Derived from the current pin, so after `rotate_ca` the token changes and a token taken earlier
// no longer matches `/enroll`.
std::string TestController::token() const { return make_enrollment_token(pin()); }

void TestController::push_answer(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(server_->mutex);
  server_->queued[path].push_back(std::move(answer));
}

void TestController::set_responder(const std::string& path, Responder responder) {
  std::lock_guard lock(server_->mutex);
  server_->responders[path] = std::move(responder);
}

// Locked because `rotate_ca` appends under the same mutex. Appending to a deque keeps references
// to its existing elements valid, so a returned reference survives later rotations.
const TestCert& TestController::ca() const {
  std::lock_guard lock(server_->mutex);
  return cas_.back();
}

void TestController::present_chain(const std::vector<TestCert>& chain) {
  // The context is built before locking because `ca()` takes the mutex itself, and `std::mutex` is
  // not recursive.
  auto ctx = make_server_context(chain, ca(), server_->require_client_certificate);
  std::lock_guard lock(server_->mutex);
  server_->tls = std::move(ctx);
}

void TestController::rotate_ca() {
  // Named after the count, so the second CA is "test controller CA 2". Certificate and context
  // work happen outside the lock; only the swap is locked.
  TestCert next = make_ca("test controller CA " + std::to_string(cas_.size() + 1));
  auto ctx = make_server_context(chain_of(next, options_.with_intermediate), next,
                                 server_->require_client_certificate);
  std::lock_guard lock(server_->mutex);
  cas_.push_back(std::move(next));
  server_->tls = std::move(ctx);
}

std::vector<RecordedRequest> TestController::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->recorded;
}

HttpAnswer TestController::issue_for(const RecordedRequest& request, unsigned status,
                                     const std::string& worker_id) const {
  const TestCert& issuer = ca();
  auto cert = sign_csr(issuer, csr_of(request));
  if (!cert) return json_answer(400, R"({"error":{"code":"bad_csr"}})");
  return json_answer(status, enroll_response_json(*cert, issuer.cert_pem(), issuer.pin(), worker_id));
}

HttpAnswer TestController::pending_for(const RecordedRequest& request, const std::string& request_id,
                                       const std::string& claim_secret) {
  {
    std::lock_guard lock(server_->mutex);
    // A repeated `request_id` replaces the CSR kept for it.
    server_->pending_csrs[request_id] = csr_of(request);
  }
  nlohmann::ordered_json body = {{"request_id", request_id},
                                 {"claim_secret", claim_secret},
                                 {"status", "pending"},
                                 {"expires_at", "2099-01-01T00:00:00Z"},
                                 {"spki_pin", pin()}};
  return json_answer(202, body.dump());
}

HttpAnswer TestController::answer(const RecordedRequest& request) {
  // Responders and queued answers are keyed without the query, so "/enroll?x=1" looks up
  // "/enroll".
  const std::string path = request.target.substr(0, request.target.find('?'));
  Responder responder;
  {
    std::lock_guard lock(server_->mutex);
    // One-shot answers for the path go first, oldest first, and win over any responder.
    if (auto it = server_->queued.find(path); it != server_->queued.end() && !it->second.empty()) {
      HttpAnswer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    // The map is ordered by key, and every matching key is a prefix of `path`. The last match is
    // therefore the longest, so an exact path beats "/enroll/requests/".
    for (const auto& [key, r] : server_->responders) {
      if (key == path || (key.ends_with('/') && path.starts_with(key))) responder = r;
    }
  }
  // Called outside the lock so a responder may itself call `push_answer`, `issue_for` or
  // `pending_for`, which lock.
  if (responder) return responder(request);
  return default_answer(request);
}

HttpAnswer TestController::default_answer(const RecordedRequest& request) {
  // Matched against the full target including any query, so "/enroll?x=1" falls through to 404
  // here.
  const std::string path = request.target;
  if (request.method != "POST") return json_answer(405, R"({"error":{"code":"method_not_allowed"}})");
  if (path == "/enroll") {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    // A missing "token" compares as an empty string and gets 401.
    if (body.is_discarded() || !body.is_object() || body.value("token", "") != token()) {
      return json_answer(401, R"({"error":{"code":"invalid_token"}})");
    }
    return issue_for(request);
  }
  if (path == "/enroll/discovery") return issue_for(request, 201);
  if (path.starts_with("/enroll/requests/") && path.ends_with("/claim")) {
    // 17 and 6 are the lengths of "/enroll/requests/" and "/claim". For example,
    // "/enroll/requests/r1/claim" (25 chars) gives `substr(17, 2)` = "r1".
    const std::string id = path.substr(17, path.size() - 17 - 6);
    std::string csr;
    {
      std::lock_guard lock(server_->mutex);
      if (auto it = server_->pending_csrs.find(id); it != server_->pending_csrs.end()) csr = it->second;
    }
    if (csr.empty()) return json_answer(404, R"({"error":{"code":"unknown_request"}})");
    // Rebuilds a discovery-shaped body around the stored CSR so `issue_for` parses it as it would
    // the original; the claim then answers 200.
    RecordedRequest original{"POST", "/enroll/discovery", nlohmann::json{{"csr", csr}}.dump(), {}, false};
    return issue_for(original);
  }
  if (path == "/renew") {
    // Renewal signs with the current CA. Its answer carries neither the CA nor a pin, unlike an
    // enrollment answer.
    auto cert = sign_csr(ca(), csr_of(request));
    if (!cert) return json_answer(400, R"({"error":{"code":"bad_csr"}})");
    nlohmann::ordered_json body = {{"certificate", *cert}, {"not_after", "2099-01-01T00:00:00Z"}};
    return json_answer(200, body.dump());
  }
  return json_answer(404, R"({"error":{"code":"not_found"}})");
}

std::string sign_transfer_grant(const std::string& key, const nlohmann::json& payload) {
  const auto b64 = [](std::string_view bytes) {
    return tls::base64url_no_pad(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  // The MAC covers the base64url text of the compact JSON, not the raw JSON bytes.
  const std::string body = b64(payload.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &mac_len);
  return body + "." + b64(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::string enroll_response_json(const std::string& certificate, const std::string& ca, const std::string& pin,
                                 const std::string& worker_id) {
  // `ordered_json` keeps insertion order, so the keys are written in this order.
  nlohmann::ordered_json body = {{"worker_id", worker_id},
                                 {"org_id", "org-test"},
                                 {"role", "worker"},
                                 {"certificate", certificate},
                                 {"ca", ca},
                                 {"spki_pin", pin},
                                 {"not_after", "2099-01-01T00:00:00Z"}};
  return body.dump();
}

}  // namespace mrvn::testing
