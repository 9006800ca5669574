// LAN enrollment: enrolling without a token with a controller that LAN
// discovery found, trusted by the pin of its discovery answer, with an
// administrator's approval when the controller asks for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "discovery/discovery_messages.hpp"
#include "lib/worker_error.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::enroll {

/// What the worker tells the controller about its host.
struct HostMetadata {
  std::string hostname;
  std::string display_name;
  std::string gpu_summary;
};

/// The controller's answer when an administrator must approve (202).
struct PendingEnrollResponse {
  std::string request_id;
  std::string claim_secret;
  std::string status;
  std::string expires_at;
  std::string spki_pin;
};

/// The controller's answer to a claim that is not yet a certificate (202).
struct ClaimStatusResponse {
  std::string status;
  std::optional<std::string> reason;
};

/// Reads the answers above; the error is the JSON reader's message.
[[nodiscard]] std::expected<PendingEnrollResponse, std::string> parse_pending_enroll_response(std::string_view text);
[[nodiscard]] std::expected<ClaimStatusResponse, std::string> parse_claim_status_response(std::string_view text);

/// The first wait before a claim, and the longest.
inline constexpr rt::Duration kFirstClaimDelay = std::chrono::seconds(1);
inline constexpr rt::Duration kMaxClaimDelay = std::chrono::seconds(10);

/// Enrolls with `controller` and stores the identity. Steps: mode
/// "disabled" fails at once (EnrollHttp 403 "controller discovery
/// enrollment is disabled"); otherwise a fresh key and CSR are POSTed with
/// `cluster`, the installation id and `metadata` to "/enroll/discovery" at
/// the controller's host and mTLS port, pinned to its discovered CA.
/// 200/201 enrolls at once; 202 starts claims of the pending request after
/// 1, 2, 4, 8, 10, 10 ... seconds until the controller issues (200),
/// rejects (TokenlessRefused with its reason or "rejected"),
/// lets it expire (EnrollHttp 403 with its reason or "expired") or answers
/// otherwise. A first answer whose "/error/code" is "discovery_ip_blocked"
/// is TokenlessRefused "this source IP was rejected by the controller".
/// Nothing is stored unless the issued answer names the discovered CA.
/// No deadline of its own: the caller abandons it by cancelling. The claim
/// waits run on `clock`.
[[nodiscard]] boost::asio::awaitable<WorkerResult<void>> enroll_via_lan_discovery(
    rt::ClockPtr clock, HostMetadata metadata, discovery::DiscoveredController controller, std::string cluster);

}  // namespace mrvn::enroll
