/*
 * Runs the TLS data gateway listener and its connections. run_data_gateway waits for credentials
 * on disk, has start_gateway build the TLS context and bind the acceptor, then feeds
 * accept_admitted, which passes each socket that gets a ListenerConnectionLimit permit to
 * serve_data_gateway_connection on its own strand. A connection gets a timed handshake, a peer
 * node id taken from the client certificate's subject alternative names, a socket priority, and
 * then a loop of request heads routed until one ends it. A detached reload task shares the context
 * and TLS state with the serve callback and swaps tokens, identity and TLS contexts in place. New
 * connections therefore pick up whatever the last reload produced.
 */
#include "gateway/serve.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "gateway/data_gateway_setup.hpp"
#include "gateway/gateway_io.hpp"
#include "gateway/phase_limit.hpp"
#include "gateway/relay.hpp"
#include "identity/identity_store.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/hex.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "net/socket.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/timeout.hpp"
#include "runtime/unstranded.hpp"
#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/pem.hpp"

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
// The cap on one request head; bodies are left unbounded here.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// For token files: surrounding whitespace is dropped, and a file that is missing or holds only
// whitespace counts as absent.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto content = files::read_file(path);
  if (!content) return std::nullopt;
  const auto trimmed = text::trim_unicode(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// For PEM files: the content is kept byte for byte, but a whitespace-only file still counts as
// absent.
std::optional<std::string> read_untrimmed(const std::filesystem::path& path) {
  auto content = files::read_file(path);
  if (!content || text::trim_unicode(*content).empty()) return std::nullopt;
  return std::move(*content);
}

// n & (n - 1) clears the lowest set bit, so only powers of two leave zero. Rejections are logged
// at counts 1, 2, 4, 8 and so on, which keeps log volume logarithmic under a flood.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

// Only a '%' followed by two valid hex digits is decoded; anything else stays literal. For
// example, "a%2Fb" becomes "a/b", while "%zz" and a trailing "%4" come through unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = text::hex_digit_value(s[i + 1]);
      const int lo = text::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Each socket is made on the plain io_context executor, so the per-connection strand made in serve
// does not nest inside the listener's strand. An aborted accept or a closed acceptor ends the
// loop. Other accept failures pause 50 ms and retry. A socket refused a permit is closed at once,
// without a word to the client.
asio::awaitable<void> accept_admitted(rt::ClockPtr clock, tcp::acceptor& acceptor, ListenerConnectionLimit& limit,
                                      const std::function<void(GatewaySocket, ListenerConnectionLimit::Permit)>& serve) {
  // Strands made over the listener's own strand (and whatever strand it is
  // nested in) would take turns with it and with each other.
  const auto threads = rt::unstranded(acceptor.get_executor());
  const auto* plain = threads.target<GatewayExecutor>();
  if (plain == nullptr) {
    log::error(kServeTarget, "listener not on an io_context; not accepting");
    co_return;
  }
  for (;;) {
    auto accepted = co_await net::async_accept_cloexec(acceptor);
    GatewaySocket socket(*plain);
    beast::error_code ec;
    net::adopt(socket, accepted, ec);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: let the process breathe.
      co_await rt::sleep_for(clock, std::chrono::milliseconds(50));
      continue;
    }
    auto permit = limit.try_admit();
    if (!permit) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    serve(std::move(socket), std::move(*permit));
  }
}

// The key, certificate and data token are all required; any one missing gives nullopt. The
// metrics-scrape token is optional and stays nullopt when absent.
std::optional<DataGatewayCredentials> load_data_gateway_credentials(const std::filesystem::path& identity_dir) {
  DataGatewayCredentials c;
  auto key = read_untrimmed(identity_dir / "data_gateway_key.pem");
  if (!key) return std::nullopt;
  c.key_pem = std::move(*key);
  auto cert = read_untrimmed(identity_dir / "data_gateway_cert.pem");
  if (!cert) return std::nullopt;
  c.cert_pem = std::move(*cert);
  auto token = read_trimmed(identity_dir / "data_token");
  if (!token) return std::nullopt;
  c.data_token = std::move(*token);
  c.metrics_scrape_token = read_trimmed(identity_dir / "metrics_scrape_token");
  return c;
}

// compare_exchange_weak reloads active on failure, so the loop rechecks against max_ until it wins
// a slot or finds the limit full. shared_from_this requires the limit to be owned by a shared_ptr,
// and each Permit keeps it alive.
std::optional<ListenerConnectionLimit::Permit> ListenerConnectionLimit::try_admit() {
  std::uint32_t active = active_.load(std::memory_order_acquire);
  while (active < max_) {
    if (active_.compare_exchange_weak(active, active + 1, std::memory_order_acq_rel)) return Permit(shared_from_this());
  }
  const std::uint64_t rejected = rejected_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (is_power_of_two(rejected)) {
    log::warn(kServeTarget, "listener saturated; connection rejected",
              {{"listener", listener_}, {"rejected_connections", rejected}, {"max_connections", max_}});
  }
  return std::nullopt;
}

// An unset or empty variable gives the fallback silently. A value that is not decimal, is zero, or
// is above the ceiling also gives the fallback, but with a warning; with ceiling 1000, "5000"
// falls back.
std::uint32_t parse_listener_connection_limit(std::string_view variable, std::uint32_t fallback,
                                              std::uint32_t ceiling) {
  const std::string name(variable);
  const auto value = env::read_env_nonempty(name.c_str());
  if (!value) return fallback;
  const auto n = env::parse_decimal_u64(*value);
  if (n && *n >= 1 && *n <= ceiling) return static_cast<std::uint32_t>(*n);
  log::warn(kServeTarget, "invalid listener connection limit; using default",
            {{"variable", variable}, {"default", fallback}, {"ceiling", ceiling}});
  return fallback;
}

// Yields an id only when the certificate has exactly one subjectAltName extension. The URIs in it
// of the form prefix, id, '?' must all name the same id. Non-URI names and URIs without the prefix
// or the '?' are skipped. With no matching URI at all, the result is nullopt.
std::optional<std::string> extract_peer_node_id(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  const int first = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
  if (first < 0) return std::nullopt;
  // Searching again after the first match finds a second subjectAltName extension, and that is
  // refused outright.
  if (X509_get_ext_by_NID(cert, NID_subject_alt_name, first) >= 0) return std::nullopt;
  int critical = 0;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr));
  if (names == nullptr) return std::nullopt;
  std::optional<std::string> result;
  bool refused = false;
  constexpr std::string_view kPrefix = "mrvn://worker/";
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !refused; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<std::size_t>(ASN1_STRING_length(uri)));
    if (!text.starts_with(kPrefix)) continue;
    const std::string_view rest = text.substr(kPrefix.size());
    const std::size_t q = rest.find('?');
    if (q == std::string_view::npos) continue;
    // Decoding happens before the separator check, so an encoded "%2F" is caught as a '/' too.
    const std::string candidate = percent_decode(rest.substr(0, q));
    if (!text::is_valid_utf8(candidate) || candidate.empty() ||
        candidate.find_first_of("/\\") != std::string::npos) {
      refused = true;
      break;
    }
    if (result && *result != candidate) {
      refused = true;
      break;
    }
    result = candidate;
  }
  // Freed on every path after the d2i call, including refusal.
  GENERAL_NAMES_free(names);
  if (refused) return std::nullopt;
  return result;
}

// Connections from an identified worker (bulk) get the lower SO_PRIORITY and a different TOS. An
// error is reported only when both options fail. a_errno is saved because the second setsockopt
// may overwrite errno.
std::optional<std::string> apply_gateway_socket_priority(int fd, bool bulk) {
  const int priority = bulk ? 1 : 6;
  const int tos = bulk ? 0x20 : 0x88;
  const int a = ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
  const int a_errno = errno;
  const int b = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  if (a != 0 && b != 0) return std::string(std::strerror(errno != 0 ? errno : a_errno));
  return std::nullopt;
}

// The PEM inputs are parsed to DER before any context exists. The first certificate becomes the
// leaf and the rest its chain. The key must be PKCS#8. Every worker CA goes into a fresh
// verification store.
WorkerResult<std::shared_ptr<ssl::context>> build_gateway_tls_context(std::string_view cert_pem,
                                                                       std::string_view key_pem,
                                                                       std::string_view ca_pem) {
  const auto chain = tls::read_pem_certificate_chain(cert_pem);
  if (chain.empty()) return std::unexpected(WorkerError::tls("no server cert in PEM"));
  const auto key = tls::read_pem_private_key(key_pem);
  if (!key) return std::unexpected(WorkerError::tls("server key not PKCS#8"));
  const auto cas = tls::read_pem_certificate_chain(ca_pem);
  if (cas.empty()) return std::unexpected(WorkerError::tls("no worker CA cert in PEM"));

  // Cleared first so that take_openssl_errors reports only errors from this build.
  tls::clear_openssl_errors();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_sess_set_cache_size(ctx, 256);

  for (std::size_t i = 0; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[i].size()));
    if (cert == nullptr) return std::unexpected(WorkerError::tls("server certificate: " + tls::take_openssl_errors()));
    const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
    // SSL_CTX_use_certificate and SSL_CTX_add1_chain_cert each take their own reference, so the
    // parsed copy is freed on both outcomes.
    X509_free(cert);
    if (ok != 1) return std::unexpected(WorkerError::tls("server certificate: " + tls::take_openssl_errors()));
  }
  {
    const unsigned char* p = key->der.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size()));
    if (pkey == nullptr) return std::unexpected(WorkerError::tls("server key: " + tls::take_openssl_errors()));
    const int ok = SSL_CTX_use_PrivateKey(ctx, pkey);
    EVP_PKEY_free(pkey);
    if (ok != 1) return std::unexpected(WorkerError::tls("server key: " + tls::take_openssl_errors()));
  }
  // Confirms the private key matches the leaf certificate.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(WorkerError::tls("server key: " + tls::take_openssl_errors()));
  }

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected(WorkerError::tls("client verifier: " + tls::take_openssl_errors()));
  for (const auto& der : cas) {
    const unsigned char* p = der.data();
    X509* ca = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool ok = ca != nullptr && X509_STORE_add_cert(store, ca) == 1;
    X509_free(ca);
    if (!ok) {
      // The store is not yet owned by the context here, so it must be freed by hand.
      X509_STORE_free(store);
      return std::unexpected(WorkerError::tls("invalid worker CA: " + tls::take_openssl_errors()));
    }
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
  // Asked for, not required; one that is sent must verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // No CA names in the certificate request.
  SSL_CTX_set_client_CA_list(ctx, sk_X509_NAME_new_null());

  // The offer uses ALPN wire format, a length byte and then the name. With no overlap, NOACK lets
  // the handshake go on without ALPN instead of failing it.
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        static constexpr unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kOurs, sizeof kOurs, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return context;
}

// The permit is a parameter so that it lives in the coroutine frame for the whole connection. The
// buffer outlives each request, so bytes a client sent past one head are there for the next.
// relay_session is scoped to this client connection.
asio::awaitable<void> serve_data_gateway_connection(GatewaySocket socket, std::shared_ptr<ssl::context> tls,
                                                    DataGatewayLimits limits, ListenerConnectionLimit::Permit permit,
                                                    DataGatewayContextPtr context) {
  (void)permit;  // held until the connection ends
  // Answers go out in several small writes (head, chunks, last chunk):
  // without this each one after the first waits for the client's delayed
  // acknowledgement of the one before.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  GatewayStream stream(GatewayTcpStream(std::move(socket)), *tls);
  auto& lowest = beast::get_lowest_layer(stream);
  const auto strand = co_await asio::this_coro::executor;
  PhaseLimit phase(context->clock, strand, lowest.socket());
  // The handshake gets its own deadline. After the handshake, expired() tells a timeout apart from
  // a handshake failure.
  phase.arm(limits.handshake);
  const auto hec = co_await gateway_handshake(stream);
  phase.disarm();
  if (hec) {
    if (phase.expired()) {
      log::debug(kServeTarget, "data-gateway TLS handshake timed out");
    } else {
      log::debug(kServeTarget, "data-gateway TLS handshake failed", {{"error", hec.message()}});
    }
    co_return;
  }
  std::optional<std::string> peer = extract_peer_node_id(SSL_get0_peer_certificate(stream.native_handle()));
  // Only clients that presented a worker identity are marked bulk.
  if (auto error = apply_gateway_socket_priority(lowest.socket().native_handle(), peer.has_value())) {
    log::debug(kServeTarget, "could not apply data-gateway socket priority", {{"error", *error}});
  }

  beast::flat_buffer buffer;
  RelaySession relay_session(context->engine_connections.get());
  for (;;) {
    RequestHeadParser parser;
    parser.header_limit(kHeaderLimit);
    // The relay applies its own cap when it reads the body.
    parser.body_limit(boost::none);
    // Covers a kept-alive connection's wait for its next request too.
    phase.arm(limits.request_head);
    if (co_await read_request_head(stream, buffer, parser)) break;
    phase.disarm();
    const bool keep = co_await route_data_gateway_request(stream, buffer, parser, *context, peer, relay_session);
    if (!keep) break;
  }
  // Both directions are shut down and the socket closed directly, without a TLS close_notify.
  beast::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.close();
}

namespace {

// What the reload task compares against.
struct ReloadState {
  // Shared with the serve callback, so token and identity updates reach running connections.
  DataGatewayContextPtr context;
  std::shared_ptr<GatewayTlsState> tls;
  // nullopt until first seeded; then the last credential file times that were applied.
  std::optional<std::array<std::optional<std::filesystem::file_time_type>, 4>> times;
  std::string worker_id;
};

// A missing or unreadable file leaves nullopt in its slot, so a file appearing or vanishing also
// counts as a change.
std::array<std::optional<std::filesystem::file_time_type>, 4> credential_times(const std::filesystem::path& dir) {
  static constexpr std::array<const char*, 4> kFiles = {"data_gateway_key.pem", "data_gateway_cert.pem",
                                                        "data_token", "metrics_scrape_token"};
  std::array<std::optional<std::filesystem::file_time_type>, 4> out;
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(dir / kFiles[i], ec);
    if (!ec) out[i] = t;
  }
  return out;
}

// The current PEMs are the defaults. Credentials are applied, and their times recorded, only when
// all required files load and some time differs; an incomplete set is retried on the next pass.
// The worker identity is reloaded on every pass regardless of the times.
void reload_pass(const std::filesystem::path& dir, ReloadState& state) {
  const auto times = credential_times(dir);
  bool rebuild_tls = false;
  std::string cert_pem = state.tls->cert_pem;
  std::string key_pem = state.tls->key_pem;
  std::string ca_pem = state.tls->ca_pem;
  // Only a changed certificate triggers a leaf rebuild, taking the new key along with it.
  if (auto creds = load_data_gateway_credentials(dir); creds && (!state.times || *state.times != times)) {
    state.times = times;
    if (*state.context->data_token.get() != creds->data_token) {
      state.context->data_token.set(creds->data_token);
      log::info(kServeTarget, "data gateway: data token rotated");
    }
    if (*state.context->metrics_scrape_token.get() != creds->metrics_scrape_token) {
      state.context->metrics_scrape_token.set(creds->metrics_scrape_token);
      log::info(kServeTarget, "data gateway: metrics-scrape token updated");
    }
    if (creds->cert_pem != state.tls->cert_pem) {
      cert_pem = creds->cert_pem;
      key_pem = creds->key_pem;
      rebuild_tls = true;
    }
  }
  auto identity = identity::load_worker_identity(dir);
  if (!identity) {
    log::error(kServeTarget, "data gateway: worker identity reload failed", {{"error", identity.error()}});
  } else {
    if (identity->ca_pem != state.tls->ca_pem) {
      ca_pem = identity->ca_pem;
      rebuild_tls = true;
    }
    if (*state.context->source_node_id.get() != identity->worker_id()) {
      state.context->source_node_id.set(identity->worker_id());
      log::info(kServeTarget, "data gateway: source node identity reloaded");
    }
  }
  if (!rebuild_tls) return;
  const bool leaf_changed = cert_pem != state.tls->cert_pem;
  const bool ca_changed = ca_pem != state.tls->ca_pem;
  // Each change is applied on its own, so that a broken leaf never holds
  // back a new worker CA, nor the other way round.
  if (leaf_changed) {
    auto built = build_gateway_tls_context(cert_pem, key_pem, state.tls->ca_pem);
    if (built) {
      state.tls->context.set(std::move(*built));
      state.tls->cert_pem = cert_pem;
      state.tls->key_pem = key_pem;
      log::info(kServeTarget, "data gateway: server leaf reloaded");
    } else {
      log::error(kServeTarget, "data gateway: leaf reload failed", {{"error", built.error()}});
    }
  }
  if (ca_changed) {
    auto built = build_gateway_tls_context(state.tls->cert_pem, state.tls->key_pem, ca_pem);
    if (built) {
      state.tls->context.set(std::move(*built));
      state.tls->ca_pem = ca_pem;
      log::info(kServeTarget, "data gateway: worker client CA reloaded");
    } else {
      log::error(kServeTarget, "data gateway: worker client CA reload failed", {{"error", built.error()}});
    }
  }
}

// Waits up to 30 s, or less when signalled, and the result of the wait is discarded, so either way
// a pass follows. The loop never ends; its shared state keeps the context and TLS state alive.
asio::awaitable<void> reload_data_gateway_credentials(rt::ClockPtr clock, std::filesystem::path dir,
                                                      std::shared_ptr<ReloadState> state, rt::Notify* signal) {
  for (;;) {
    if (signal != nullptr) {
      (void)co_await rt::with_timeout(clock, std::chrono::seconds(30), signal->notified());
    } else {
      co_await rt::sleep_for(clock, std::chrono::seconds(30));
    }
    reload_pass(dir, *state);
  }
}

struct StartedGateway {
  tcp::acceptor acceptor;
  DataGatewayContextPtr context;
  std::shared_ptr<GatewayTlsState> tls;
};

// Loads credentials and identity, then builds the TLS context, and binds only after all three
// succeed, so a failure leaves nothing listening. relay_bodies is replaced only when deps supplies
// one.
asio::awaitable<std::expected<StartedGateway, std::string>> start_gateway(DataGatewayDeps& deps) {
  const auto ex = co_await asio::this_coro::executor;
  auto creds = load_data_gateway_credentials(deps.identity_dir);
  if (!creds) co_return std::unexpected(std::string("no data-gateway identity on disk"));
  auto identity = identity::load_worker_identity(deps.identity_dir);
  if (!identity) co_return std::unexpected("load worker identity: " + identity.error().to_string());
  auto tls_context = build_gateway_tls_context(creds->cert_pem, creds->key_pem, identity->ca_pem);
  if (!tls_context) co_return std::unexpected(tls_context.error().to_string());

  auto context = std::make_shared<DataGatewayContext>();
  context->clock = deps.clock;
  context->data_token.set(creds->data_token);
  context->metrics_scrape_token.set(creds->metrics_scrape_token);
  context->source_node_id.set(identity->worker_id());
  context->routes = deps.routes;
  context->streams = deps.streams;
  context->relay = deps.relay;
  context->registry = deps.registry;
  if (deps.relay_bodies) context->relay_bodies = deps.relay_bodies;
  auto tls = std::make_shared<GatewayTlsState>();
  tls->context.set(std::move(*tls_context));
  tls->cert_pem = creds->cert_pem;
  tls->key_pem = creds->key_pem;
  tls->ca_pem = identity->ca_pem;

  const std::string address_text = deps.bind_address + ":" + std::to_string(deps.port);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(deps.bind_address, ec);
  if (ec) co_return std::unexpected("bind " + address_text + ": " + ec.message());
  tcp::acceptor acceptor(ex);
  const tcp::endpoint endpoint(address, deps.port);
  if (net::open_cloexec(acceptor, endpoint.protocol(), ec); ec) co_return std::unexpected("bind " + address_text + ": " + ec.message());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) co_return std::unexpected("bind " + address_text + ": " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    co_return std::unexpected("bind " + address_text + ": " + ec.message());
  }
  (void)acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected("inspect bound data gateway address: " + ec.message());
  co_return StartedGateway{std::move(acceptor), std::move(context), std::move(tls)};
}

}  // namespace

// Polls every 3 s until the credentials exist and restarts setup 5 s after any failure. Once
// accepting begins, the coroutine ends when accept_admitted returns and does not loop again.
asio::awaitable<void> run_data_gateway(DataGatewayDeps deps) {
  if (data_gateway_disabled()) {
    log::info(kServeTarget, "data gateway disabled (MRVN_DATA_GATEWAY=off)");
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    while (!load_data_gateway_credentials(deps.identity_dir)) co_await rt::sleep_for(deps.clock, std::chrono::seconds(3));
    auto started = co_await start_gateway(deps);
    if (!started) {
      log::error(kServeTarget, "data gateway failed — restarting in 5s", {{"port", deps.port}, {"error", started.error()}});
      co_await rt::sleep_for(deps.clock, std::chrono::seconds(5));
      continue;
    }
    // The port actually bound is published, which differs from deps.port when that asked the
    // system to choose one.
    const std::uint16_t bound = started->acceptor.local_endpoint().port();
    if (deps.bound_port) deps.bound_port->publish(bound);

    auto state = std::make_shared<ReloadState>();
    state->context = started->context;
    state->tls = started->tls;
    // Seeding the times keeps the first reload pass from reapplying what start_gateway just
    // loaded.
    state->times = credential_times(deps.identity_dir);
    asio::co_spawn(ex, reload_data_gateway_credentials(deps.clock, deps.identity_dir, state, deps.reload_signal), asio::detached);
    log::info(kServeTarget, "data gateway listening on https://0.0.0.0", {{"port", bound}});

    // deps is captured by reference; it lives in this coroutine's frame, which stays suspended in
    // accept_admitted while the callback runs.
    const std::function<void(GatewaySocket, ListenerConnectionLimit::Permit)> serve =
        [&deps, tls = started->tls, context = started->context](GatewaySocket socket,
                                                                ListenerConnectionLimit::Permit permit) {
          const auto own = asio::make_strand(socket.get_executor());
          // The TLS context is read when each connection is spawned, so a reload affects only
          // later connections.
          asio::co_spawn(own,
                         serve_data_gateway_connection(std::move(socket), *tls->context.get(), deps.limits,
                                                       std::move(permit), context),
                         asio::detached);
        };
    co_await accept_admitted(deps.clock, started->acceptor, *deps.limit, serve);
    co_return;
  }
}

}  // namespace mrvn::gateway
