// The refusals of the data gateway, the model transfer listener and the
// registry front, their JSON error answer, and the header helpers the
// router and the file serving share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace mrvn::gateway {

/// The relay's request body cap, 64 MiB.
inline constexpr std::uint64_t kRelayBodyCap = 67108864;

struct GatewayError {
  enum class Kind {
    Unauthorized,
    RouteNotFound,
    EngineUnreachable,
    PayloadTooLarge,
    PeerServingForbidden,
    SessionBusy,
    InvalidRange,
    RegistryAuthRequired,
    MethodNotAllowed,
    Draining,
  };
  Kind kind;
  /// EngineUnreachable: the cause.
  std::string detail;
  /// InvalidRange: the file's length.
  std::uint64_t total_length = 0;

  static GatewayError unauthorized() { return {Kind::Unauthorized, {}, 0}; }
  static GatewayError route_not_found() { return {Kind::RouteNotFound, {}, 0}; }
  static GatewayError engine_unreachable(std::string cause) { return {Kind::EngineUnreachable, std::move(cause), 0}; }
  static GatewayError payload_too_large() { return {Kind::PayloadTooLarge, {}, 0}; }
  static GatewayError peer_serving_forbidden() { return {Kind::PeerServingForbidden, {}, 0}; }
  static GatewayError session_busy() { return {Kind::SessionBusy, {}, 0}; }
  static GatewayError invalid_range(std::uint64_t total) { return {Kind::InvalidRange, {}, total}; }
  static GatewayError registry_auth_required() { return {Kind::RegistryAuthRequired, {}, 0}; }
  static GatewayError method_not_allowed() { return {Kind::MethodNotAllowed, {}, 0}; }
  static GatewayError draining() { return {Kind::Draining, {}, 0}; }

  unsigned status() const;
  std::string_view code() const;
  std::string message() const;
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

/// The answer to a refused request: the status, content-type
/// "application/json", the variant's extra header, and the body
/// {"error":{"message":…,"type":"gateway_error","code":…}}.
Response gateway_error_response(const GatewayError& error, unsigned http_version = 11);

/// The token of the first Authorization header when it is "Bearer {token}"
/// (scheme in any case; the token trimmed, not blank; printable ASCII).
std::optional<std::string> extract_bearer_token(const boost::beast::http::fields& headers);

/// The lower-case tokens of every printable Connection header.
std::vector<std::string> collect_connection_tokens(const boost::beast::http::fields& headers);

/// Whether `lower_name` is one of the nine hop-by-hop names or a Connection
/// token.
bool is_hop_by_hop_header(std::string_view lower_name, const std::vector<std::string>& tokens);

}  // namespace mrvn::gateway
