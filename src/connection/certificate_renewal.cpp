/*
 * Renews the worker's client certificate in a loop that sleeps for two thirds of the stored
 * certificate's remaining life, then renews. Each attempt rereads the identity directory to build
 * a CSR from the stored key, a pinned TLS config and the controller address. It POSTs the request
 * to "/renew", decodes the answer and accepts it only if the returned leaf certificate carries the
 * stored key's public key. Transient failures are retried after a growing delay. A refusal, an
 * identity that cannot be loaded or a result that cannot be written calls the exit hook and ends
 * the watchdog. After a successful write the loop reloads the identity, so the next wait comes
 * from the new not_after.
 */
#include "connection/certificate_renewal.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "config/controller_address.hpp"
#include "enroll/enrollment_exchange.hpp"
#include "identity/identity_store.hpp"
#include "identity/identity_tls.hpp"
#include "json/decode.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "runtime/clock_ptr.hpp"
#include "tls/csr.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/pem.hpp"
#include "tls/pinned_tls.hpp"

namespace mrvn::connection {

// Both members are registered as required before read() runs. On any reader error the partly
// filled r is dropped and the reader's error is moved out unchanged.
json::Result<RenewResponse> decode_json(const json::Node& node, json::Tag<RenewResponse>) {
  RenewResponse r;
  json::ObjectReader reader("struct RenewResponse");
  reader.required("certificate", r.certificate).required("not_after", r.not_after);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection";
/// Longest single sleep; far beyond any certificate's life and safe from
/// overflow in the clock's arithmetic.
constexpr std::uint64_t kLongestWaitSeconds = std::uint64_t{1} << 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks neither bounds nor characters, so callers must first prove that text[pos, pos + count)
// exists and holds only digits, as parse_certificate_expiry does. For example, "12" at pos 0 with
// count 2 gives 1 * 10 + 2 = 12.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Integer division truncates toward zero, so a clock before the epoch rounds up to the next whole
// second rather than down.
std::int64_t system_wall_clock_seconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ms.count() / 1000;
}

// std::_Exit runs no destructors, atexit handlers or stdio flushing, so every stream is flushed
// first to keep buffered log output.
[[noreturn]] void exit_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// A renewed certificate is only of use when it is a certificate for the key
// the worker holds.
WorkerResult<void> check_certificate_matches_key(std::string_view certificate_pem, std::string_view key_pem) {
  // Only the first certificate of the chain, the leaf, is compared with the key. Any intermediates
  // are not examined.
  const auto chain = tls::read_pem_certificate_chain(certificate_pem);
  if (chain.empty()) return std::unexpected(WorkerError::identity_store("renew response: no certificate in PEM"));
  // d2i_X509 advances the pointer it is given, so a separate local pointer is passed instead of
  // the chain's own data.
  const unsigned char* cert_bytes = chain.front().data();
  tls::X509Ptr cert(
      d2i_X509(nullptr, &cert_bytes, static_cast<long>(chain.front().size())));  // NOLINT(google-runtime-int)
  if (!cert) return std::unexpected(WorkerError::identity_store("renew response: certificate does not parse"));
  tls::EvpPkeyPtr private_key;
  // A key that is not readable PEM leaves private_key empty and hits the same error as DER that
  // d2i_AutoPrivateKey rejects.
  if (const auto key = tls::read_pem_private_key(key_pem)) {
    const unsigned char* key_bytes = key->der.data();
    private_key.reset(
        d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key->der.size())));  // NOLINT(google-runtime-int)
  }
  if (!private_key) return std::unexpected(WorkerError::identity_store("persisted key not PKCS#8"));
  const EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq returns 1 only on a match. Its other results (mismatch, differing types or an
  // unsupported comparison) all count as a wrong certificate.
  if (public_key == nullptr || EVP_PKEY_eq(public_key, private_key.get()) != 1) {
    return std::unexpected(WorkerError::identity_store("renew response: certificate is not for the stored key"));
  }
  return {};
}

// Everything one attempt needs from the stored identity.
struct RenewalRequest {
  tls::PinnedTlsClientConfigPtr config;
  std::string host;
  std::uint16_t port = 0;
  std::string body;
  std::string key_pem;
};

// Rebuilds everything from disk on each call, so a retry picks up any identity change made in
// between. Steps run in order and the first failure is returned. The body is the JSON object
// {"csr": <CSR>}.
WorkerResult<RenewalRequest> prepare_renewal(const std::filesystem::path& identity_dir) {
  auto identity = identity::load_worker_identity(identity_dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto address = config::parse_controller_host_port(identity->meta.controller_url);
  if (!address) return std::unexpected(std::move(address.error()));
  auto config = identity::identity_tls_config(*identity);
  if (!config) return std::unexpected(std::move(config.error()));
  auto csr = tls::build_csr_from_key_pem(identity->key_pem);
  if (!csr) return std::unexpected(std::move(csr.error()));
  nlohmann::json body = {{"csr", std::move(*csr)}};
  return RenewalRequest{.config = std::move(*config),
                        .host = std::move(address->host),
                        .port = address->port,
                        .body = body.dump(),
                        .key_pem = std::move(identity->key_pem)};
}

// Clamps to 2^32 before the signed cast so that a huge delay cannot wrap negative. For example, a
// UINT64_MAX retry delay becomes 4294967296 s.
rt::Duration wait_duration(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongestWaitSeconds)));
}

// Retries transient failures without limit; nullopt after a refusal (the
// process is then being ended).
boost::asio::awaitable<std::optional<RenewResponse>> renew_with_retries(rt::ClockPtr clock,
                                                                        std::filesystem::path identity_dir,
                                                                        std::function<void(int)> exit_process) {
  // Incremented before the first delay is computed, so the first retry uses
  // renewal_retry_delay(1). The count saturates at the uint32 maximum instead of wrapping to 0.
  std::uint32_t attempt = 0;
  for (;;) {
    // A fresh awaitable is built on every pass, since each one can be awaited only once.
    auto renewal = renew_client_certificate(identity_dir);
    auto result = co_await std::move(renewal);
    if (result) co_return std::move(*result);
    if (!is_transient_renewal_error(result.error())) {
      log::error(kTarget, "cert renewal refused — exiting, re-enroll required", {{"error", result.error()}});
      // When the hook returns (as it can in tests), nullopt tells the watchdog to end instead of
      // storing anything.
      exit_process(1);
      co_return std::nullopt;
    }
    if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
    const std::uint64_t delay = enroll::renewal_retry_delay(attempt);
    log::warn(kTarget, "cert renewal failed transiently — retrying",
              {{"error", result.error()}, {"attempt", attempt}, {"retry_in_secs", delay}});
    auto pause = rt::sleep_for(clock, wait_duration(delay));
    co_await std::move(pause);
  }
}

}  // namespace

std::expected<RenewResponse, std::string> parse_renew_response(std::string_view text) {
  auto decoded = json::decode_text<RenewResponse>(text);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

std::optional<std::int64_t> parse_certificate_expiry(std::string_view text) {
  // Only two lengths are accepted: 20 characters without a fraction, or 24 characters with '.' and
  // three digits before 'Z'.
  if (text.size() != 20 && text.size() != 24) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z') {
    return std::nullopt;
  }
  if (text.size() == 24 && text[19] != '.') return std::nullopt;
  static constexpr std::size_t kDigitPositions[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (std::size_t pos : kDigitPositions) {
    if (!is_digit(text[pos])) return std::nullopt;
  }
  if (text.size() == 24) {
    for (std::size_t pos = 20; pos < 23; ++pos) {
      if (!is_digit(text[pos])) return std::nullopt;
    }
  }
  // Month and day are not range-checked here. date.ok() rejects month 13, day 0, a 31st in a
  // 30-day month and Feb 29 outside leap years.
  const std::chrono::year_month_day date{std::chrono::year(digits(text, 0, 4)),
                                         std::chrono::month(static_cast<unsigned>(digits(text, 5, 2))),
                                         std::chrono::day(static_cast<unsigned>(digits(text, 8, 2)))};
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // Second 60 is rejected, so leap-second expiries are treated as malformed.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // A text one day and one hour past the epoch gives 1 * 86400 + 1 * 3600 = 90000. Years before
  // 1970 give negative days and a negative result.
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Splitting into quotient and remainder avoids overflowing 2 * remaining. For a remaining time of
// 10: 10 / 3 * 2 + (10 % 3) * 2 / 3 = 6 + 0 = 6. An expiry at or before now gives remaining 0,
// which the max raises to 1.
std::uint64_t renewal_wait_seconds(std::int64_t expiry, std::int64_t now) {
  const std::uint64_t remaining =
      expiry > now ? static_cast<std::uint64_t>(expiry) - static_cast<std::uint64_t>(now) : 0;
  // 2 × remaining / 3 without overflow.
  return std::max<std::uint64_t>(1, remaining / 3 * 2 + (remaining % 3) * 2 / 3);
}

// Any kind not listed, including the IdentityStore errors produced for a bad answer or a
// certificate for another key, falls to default. It counts as a refusal, and the process exits.
bool is_transient_renewal_error(const WorkerError& error) {
  switch (error.kind()) {
    case WorkerError::Kind::Io:
    case WorkerError::Kind::Tls:
    case WorkerError::Kind::WebSocket:
      return true;
    case WorkerError::Kind::EnrollHttp: {
      const auto status = error.http_status();
      // For example, 404 gives false (a refusal that ends the process), while 408, 429 and 503
      // give true and are retried.
      return status < 400 || status > 499 || status == 408 || status == 429;
    }
    default:
      return false;
  }
}

boost::asio::awaitable<WorkerResult<RenewResponse>> renew_client_certificate(std::filesystem::path identity_dir) {
  auto prepared = prepare_renewal(identity_dir);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto post = enroll::post_enrollment_json(prepared->config, prepared->host, prepared->port, "/renew",
                                           std::move(prepared->body), enroll::kEnrollmentRequestTimeout);
  auto answer = co_await std::move(post);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Any status other than 200, including other 2xx codes, becomes EnrollHttp carrying the status
  // and the body.
  if (answer->status != 200) {
    co_return std::unexpected(WorkerError::enroll_http(answer->status, std::move(answer->body)));
  }
  auto response = parse_renew_response(answer->body);
  if (!response) co_return std::unexpected(WorkerError::identity_store("renew response: " + response.error()));
  // The check uses the key_pem read in this same attempt, which is the key the CSR was built from.
  if (auto matches = check_certificate_matches_key(response->certificate, prepared->key_pem); !matches) {
    co_return std::unexpected(std::move(matches.error()));
  }
  co_return std::move(*response);
}

WorkerResult<void> store_renewed_certificate(const std::filesystem::path& identity_dir,
                                             const RenewResponse& response) {
  // cert.pem is written first. The identity is then loaded from disk, so every meta field except
  // not_after keeps its stored value.
  if (auto written = files::write_private_file_atomically(identity_dir / "cert.pem", response.certificate); !written) {
    return written;
  }
  auto identity = identity::load_worker_identity(identity_dir);
  if (!identity) return std::unexpected(std::move(identity.error()));
  identity::IdentityMeta meta = std::move(identity->meta);
  meta.not_after = response.not_after;
  auto text = identity::serialize_identity_meta(meta);
  if (!text) return std::unexpected(std::move(text.error()));
  return files::write_private_file_atomically(identity_dir / "identity.json", *text);
}

boost::asio::awaitable<void> run_certificate_renewal_watchdog(std::filesystem::path identity_dir,
                                                              CertificateRenewalOptions options) {
  // Empty hooks fall back to an immediate process exit and the system clock. The chosen exit hook
  // is also passed to every retry loop.
  std::function<void(int)> exit_process =
      options.exit_process ? std::move(options.exit_process) : std::function<void(int)>(exit_process_now);
  std::function<std::int64_t()> wall_clock = options.wall_clock_seconds
                                                 ? std::move(options.wall_clock_seconds)
                                                 : std::function<std::int64_t()>(system_wall_clock_seconds);
  for (;;) {
    // Reloaded every round, so each wait comes from the not_after stored by the previous renewal.
    auto identity = identity::load_worker_identity(identity_dir);
    if (!identity) {
      log::error(kTarget, "renewal watchdog: cannot load identity", {{"error", identity.error()}});
      exit_process(1);
      co_return;
    }
    const std::int64_t now = wall_clock();
    auto expiry = parse_certificate_expiry(identity->meta.not_after);
    if (!expiry) {
      log::warn(kTarget, "invalid certificate expiry from controller; renewing immediately",
                {{"not_after", identity->meta.not_after}, {"expected", kCertificateExpiryForm}});
      // Setting expiry to now makes the remaining time 0, so renewal_wait_seconds gives a 1-second
      // wait.
      expiry = now;
    }
    auto pause = rt::sleep_for(options.clock, wait_duration(renewal_wait_seconds(*expiry, now)));
    co_await std::move(pause);

    auto renewal = renew_with_retries(options.clock, identity_dir, exit_process);
    auto response = co_await std::move(renewal);
    // An empty response comes only after a refusal whose exit hook returned.
    if (!response) co_return;
    if (auto stored = store_renewed_certificate(identity_dir, *response); !stored) {
      log::error(kTarget, "failed to persist renewed cert", {{"error", stored.error()}});
      exit_process(1);
      co_return;
    }
    log::info(kTarget, "client cert renewed", {{"not_after", response->not_after}});
  }
}

}  // namespace mrvn::connection
