// The HTTPS exchange that token enrollment, LAN enrollment and certificate
// renewal share: one pinned POST of JSON with its time limits, the 1 MiB
// response cap and the mapping of transport failures to WorkerError.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "identity/enroll_response.hpp"
#include "lib/worker_error.hpp"
#include "tls/pinned_tls.hpp"

namespace mrvn::enroll {

/// The estimated response head and the body together, in bytes.
inline constexpr std::uint64_t kEnrollmentResponseCap = 1'048'576;
/// Resolving, connecting and the TLS handshake.
inline constexpr std::chrono::milliseconds kEnrollmentConnectTimeout{10'000};
/// One whole request, for enrollment, LAN enrollment and renewal.
inline constexpr std::chrono::milliseconds kEnrollmentRequestTimeout{30'000};
inline constexpr std::string_view kResponseTooLargeText = "enrollment HTTPS response exceeds 1 MiB";

struct EnrollmentHttpResponse {
  std::uint16_t status = 0;
  /// Decoded as UTF-8; invalid sequences replaced by U+FFFD.
  std::string body;
};

/// What the cap counts of a response head.
struct ResponseHead {
  std::uint16_t status = 0;
  /// The reason phrase the server sent, if any.
  std::optional<std::string> reason;
  std::vector<std::pair<std::string, std::string>> fields;
};

/// 17 + the reason phrase (sent, else the standard one of the status, else
/// none) + name + value + 4 for each field; saturates instead of wrapping.
std::uint64_t estimate_response_head_size(const ResponseHead& head);

/// One cause of a failed exchange.
struct TransportCause {
  enum class Kind : std::uint8_t {
    Timeout,          // a time limit ran out
    MessageTooLarge,  // the HTTP layer refused a head or message as too large
    Tls,              // the TLS library failed
    Os,               // an operating-system I/O error (`io_kind`)
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
  IoKind io_kind = IoKind::Other;
};

/// A failure of the HTTP client: its own text and its causes, outermost
/// first.
struct TransportFailure {
  std::string text;
  std::vector<TransportCause> causes;
  /// The failure arose while building the client.
  bool building_client = false;
};

/// Maps a failure to its WorkerError, with the message "{text}: {cause}:
/// {cause}...": a time-out → Io (TimedOut); a too-large message → the 1 MiB
/// Io error; building the client, a TLS cause or the pin text → Tls; an
/// operating-system cause → Io of the last such cause's kind; otherwise
/// WebSocket.
[[nodiscard]] WorkerError map_enrollment_transport_error(const TransportFailure& failure);

/// Io InvalidData "enrollment HTTPS response exceeds 1 MiB".
WorkerError response_too_large_error();

/// An HTTPS client for the enrollment endpoints: TLS by a copy of a pinned
/// configuration, HTTP/1.1, no proxy (the environment is not consulted), a
/// connect limit of 10 s (resolution, connection and handshake) within an
/// overall limit per request. Cheap to copy; immutable.
class EnrollmentHttpClient {
 public:
  /// POSTs `body` with content-type application/json to
  /// "https://{host}:{port}{path}" and reads the answer under the 1 MiB
  /// cap. Any status is returned; the caller judges it. Errors: the mapped
  /// transport failure, or the 1 MiB error. Runs on the caller's executor
  /// (a strand or a single-threaded context); cancellation ends it with
  /// operation_aborted.
  [[nodiscard]] boost::asio::awaitable<WorkerResult<EnrollmentHttpResponse>> post_json(std::string host,
                                                                                       std::uint16_t port,
                                                                                       std::string path,
                                                                                       std::string body) const;

 private:
  friend WorkerResult<EnrollmentHttpClient> build_enrollment_http_client(const tls::PinnedTlsClientConfig& config,
                                                                         std::chrono::milliseconds time_limit);
  struct State;
  explicit EnrollmentHttpClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

/// A client with its own TLS context from `config` and `time_limit` per
/// request. Error: Tls (mapped as a failure while building the client).
[[nodiscard]] WorkerResult<EnrollmentHttpClient> build_enrollment_http_client(const tls::PinnedTlsClientConfig& config,
                                                                              std::chrono::milliseconds time_limit);

/// Builds a client with `time_limit` and POSTs once (see
/// `EnrollmentHttpClient::post_json`).
[[nodiscard]] boost::asio::awaitable<WorkerResult<EnrollmentHttpResponse>> post_enrollment_json(
    tls::PinnedTlsClientConfigPtr config, std::string host, std::uint16_t port, std::string path, std::string body,
    std::chrono::milliseconds time_limit = kEnrollmentRequestTimeout);

/// Reads an enrollment answer and checks it against the pin of a discovery
/// answer. IdentityStore "enroll response: {json error} — body={body}";
/// PinVerification "controller returned a different CA than the discovery
/// pin" or "returned CA PEM does not hash to the discovery pin".
[[nodiscard]] WorkerResult<identity::EnrollResponse> verify_ca_against_discovery_pin(std::string_view body,
                                                                                     std::string_view expected_pin);

/// Seconds to wait after failed renewal attempt `attempt` (0 counts as 1):
/// 30 × 2^(n − 1) with the exponent stopping at 10, at most 600.
std::uint64_t renewal_retry_delay(std::uint32_t attempt);

}  // namespace mrvn::enroll
