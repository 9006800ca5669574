// The renewal watchdog: renews the worker's client certificate once two
// thirds of its remaining validity have passed, over the pinned mTLS
// channel, and stores the result for the next controller session.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/worker_error.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::connection {

/// The form of a certificate expiry, as logged for a malformed one.
inline constexpr std::string_view kCertificateExpiryForm = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";

/// The controller's answer to POST /renew.
struct RenewResponse {
  /// The new certificate chain, PEM.
  std::string certificate;
  /// The new expiry, "YYYY-MM-DDTHH:MM:SS[.SSS]Z".
  std::string not_after;

  friend bool operator==(const RenewResponse&, const RenewResponse&) = default;
};

/// Reads a `RenewResponse`: both members required texts, a member given
/// twice is an error, other members are ignored. The error is the JSON
/// reader's message.
[[nodiscard]] std::expected<RenewResponse, std::string> parse_renew_response(std::string_view text);

/// Seconds since the Unix epoch of "YYYY-MM-DDTHH:MM:SS[.SSS]Z" (20 or 24
/// characters; the fraction is ignored); nullopt for any other text or an
/// impossible date or time.
std::optional<std::int64_t> parse_certificate_expiry(std::string_view text);

/// Seconds to sleep before renewing: two thirds of what remains until
/// `expiry`, at least 1.
std::uint64_t renewal_wait_seconds(std::int64_t expiry, std::int64_t now);

/// Whether a failed attempt is worth retrying: I/O, TLS and WebSocket
/// errors, and HTTP statuses outside 400-499 or 408 and 429. Every other
/// error is a refusal.
bool is_transient_renewal_error(const WorkerError& error);

/// One renewal: loads the identity of `identity_dir`, POSTs a request for
/// the stored key to "/renew" over mutual TLS pinned to the stored CA
/// (30 s limit) and reads the answer. A status other than 200 is
/// EnrollHttp; an answer that does not parse, or whose certificate does
/// not parse or is not for the stored key, is IdentityStore
/// "renew response: ...".
[[nodiscard]] boost::asio::awaitable<WorkerResult<RenewResponse>> renew_client_certificate(
    std::filesystem::path identity_dir);

/// Writes cert.pem, then identity.json with the new `not_after` (both
/// private, atomic). A failure after cert.pem leaves the new certificate
/// with the old expiry.
[[nodiscard]] WorkerResult<void> store_renewed_certificate(const std::filesystem::path& identity_dir,
                                                           const RenewResponse& response);

struct CertificateRenewalOptions {
  /// Ends the process with the given code; by default at once, without
  /// any orderly shutdown. When it returns (tests), the watchdog ends.
  std::function<void(int)> exit_process;
  /// Wall-clock seconds since the Unix epoch; by default the system clock.
  std::function<std::int64_t()> wall_clock_seconds;
  /// The clock of its sleeps (required).
  rt::ClockPtr clock;
};

/// The watchdog task: loops for the life of the process (sleeping on the
/// options' clock), or ends the process with code 1 when the identity
/// cannot be loaded, a renewal is refused or its result cannot be stored.
boost::asio::awaitable<void> run_certificate_renewal_watchdog(std::filesystem::path identity_dir,
                                                              CertificateRenewalOptions options);

}  // namespace mrvn::connection
