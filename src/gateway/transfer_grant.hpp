// Transfer grants: the controller's permission for one worker to fetch
// model files or images from another. The serving side verifies them; it
// never creates them.
//
// Token: base64url(JSON payload) "." base64url(HMAC-SHA256 over the payload
// part's text), both without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrvn::gateway {

struct TransferGrant {
  std::string sourceNodeId;
  std::string destNodeId;
  /// "models" (model files) or "registry" (image pulls); compared by the
  /// callers.
  std::string kind;
  std::optional<std::string> hfRepo;
  std::optional<std::string> revision;
  /// Milliseconds since the Unix epoch; invalid from this instant on.
  std::uint64_t expiresAt = 0;

  friend bool operator==(const TransferGrant&, const TransferGrant&) = default;
};

/// The grant carried by `token` when its MAC under `key` is right (compared
/// in constant time), its payload is one JSON object without repeated keys,
/// its source is `local_node_id` exactly, its destination is not blank and
/// `now_ms` is before its expiry. None on any failure, without saying which.
[[nodiscard]] std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                                 std::string_view local_node_id,
                                                                 std::uint64_t now_ms);

/// The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t unix_time_ms();

}  // namespace mrvn::gateway
