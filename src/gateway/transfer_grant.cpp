/*
 * Verifies transfer grant tokens. verify_transfer_grant splits the token at its one dot and checks
 * the HMAC-SHA256 of the encoded payload text in constant time. Only then does it decode the
 * payload through decode_json into a TransferGrant and check source, destination and expiry.
 * unix_time_ms supplies the current time that callers pass as now_ms.
 */
#include "gateway/transfer_grant.hpp"

#include <chrono>
#include <limits>

#include "json/decode.hpp"
#include "lib/hmac.hpp"
#include "lib/text.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::gateway {

// A missing required key makes read fail, and that error is passed out unchanged. hfRepo and
// revision may be absent.
json::Result<TransferGrant> decode_json(const json::Node& node, json::Tag<TransferGrant>) {
  TransferGrant g;
  json::ObjectReader r("struct TransferGrant");
  r.required("sourceNodeId", g.sourceNodeId)
      .required("destNodeId", g.destNodeId)
      .required("kind", g.kind)
      .optional("hfRepo", g.hfRepo)
      .optional("revision", g.revision)
      .required("expiresAt", g.expiresAt);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return g;
}

std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view local_node_id, std::uint64_t now_ms) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload_part = token.substr(0, dot);
  const std::string_view signature_part = token.substr(dot + 1);
  // A second dot in the signature part rejects the token, so exactly one dot separates payload
  // from signature.
  if (signature_part.find('.') != std::string_view::npos) return std::nullopt;

  const auto signature = tls::decode_base64url_no_pad(signature_part);
  if (!signature || signature->size() != 32) return std::nullopt;
  // The MAC covers the payload's base64url text, not its decoded bytes, so it is checked before
  // anything is decoded or parsed.
  const std::string mac = hmac_sha256(key, payload_part);
  if (mac.size() != 32) return std::nullopt;
  if (!constant_time_eq(mac, std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()))) {
    return std::nullopt;
  }

  const auto payload = tls::decode_base64url_no_pad(payload_part);
  if (!payload) return std::nullopt;
  auto grant = json::decode_text<TransferGrant>(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!grant) return std::nullopt;
  if (grant->sourceNodeId != local_node_id) return std::nullopt;
  if (text::trim_unicode(grant->destNodeId).empty()) return std::nullopt;
  // Expiry is exclusive: with expiresAt 1000, now_ms 999 passes and 1000 fails.
  if (now_ms >= grant->expiresAt) return std::nullopt;
  return std::move(*grant);
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 rather than a wrapped huge value.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ms);
}

}  // namespace mrvn::gateway
