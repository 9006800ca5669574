// LAN discovery datagrams: the worker's `Query` and a relay's `Announce`,
// compact JSON over UDP.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mrvn::discovery {

inline constexpr std::uint32_t kDiscoveryProtocolVersion = 2;
inline constexpr std::string_view kQueryKind = "zidevezide.query";
inline constexpr std::string_view kAnnounceKind = "zidevezide.announce";

/// The LAN (tokenless) enrollment policy a controller announces.
enum class EnrollmentMode : std::uint8_t { Disabled, Approval, Automatic };

/// "disabled", "approval", "automatic".
std::string_view to_string(EnrollmentMode mode);
/// Exactly one of the three texts (letter case counts).
std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text);

/// A worker's question for the controller of `cluster`.
struct Query {
  std::uint32_t v = kDiscoveryProtocolVersion;
  std::string kind{kQueryKind};
  std::string cluster;
  /// Directed queries only: the host text of the controller address meant.
  std::optional<std::string> directed_to;
};

/// The members of a relay's answer that the client reads.
struct Announce {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
  std::optional<std::string> enrollment_expires_at;
};

/// One controller as discovery found it.
struct DiscoveredController {
  std::string host;      // not empty
  std::string spki_pin;  // not empty
  std::optional<std::string> enrollment_expires_at;
  std::uint16_t mtls_port = 0;  // not 0
  EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;

  friend bool operator==(const DiscoveredController&, const DiscoveredController&) = default;
};

/// A relay's reading of a query datagram: `v`, `kind` and `cluster`
/// required, `directed_to` optional (null is none), other keys ignored.
/// Nothing when the datagram is not such an object; the values are not
/// checked here.
std::optional<Query> parse_discovery_query(std::string_view datagram);

/// The bytes of one `Query`: keys v, kind, cluster, directed_to (only when
/// given), ts (Unix milliseconds now; 0 before the epoch). The error is
/// the JSON writer's message (a text that is not UTF-8).
[[nodiscard]] std::expected<std::string, std::string> encode_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to = std::nullopt);

/// The answer in `datagram` when it is one `Announce` (v 2, kind
/// "zidevezide.announce") for exactly `cluster` with a host, a pin and a
/// port that are not empty or 0; nothing otherwise (never says why).
std::optional<DiscoveredController> parse_discovery_announce(std::span<const std::uint8_t> datagram,
                                                             std::string_view cluster);
std::optional<DiscoveredController> parse_discovery_announce(std::string_view datagram, std::string_view cluster);

}  // namespace mrvn::discovery
