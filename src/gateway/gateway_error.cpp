/*
 * Maps each GatewayError kind to an HTTP status, a short code and a message, and builds the JSON
 * error response from them. It also provides header helpers: bearer token extraction, Connection
 * token collection, and a hop-by-hop test that uses those tokens.
 */
#include "gateway/gateway_error.hpp"

#include <array>

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "lib/text.hpp"

namespace mrvn::gateway {

namespace http = boost::beast::http;

unsigned GatewayError::status() const {
  switch (kind) {
    case Kind::Unauthorized: return 401;
    case Kind::RouteNotFound: return 404;
    case Kind::EngineUnreachable: return 502;
    case Kind::PayloadTooLarge: return 413;
    case Kind::PeerServingForbidden: return 403;
    case Kind::SessionBusy: return 429;
    case Kind::InvalidRange: return 416;
    // Shares 401 and the code "unauthorized" with Unauthorized; the two differ in message and in
    // the WWW-Authenticate header added by gateway_error_response.
    case Kind::RegistryAuthRequired: return 401;
    case Kind::MethodNotAllowed: return 405;
    case Kind::Draining: return 503;
  }
  // The switch lists every enumerator, so only a kind value outside them reaches this 500.
  return 500;
}

std::string_view GatewayError::code() const {
  switch (kind) {
    case Kind::Unauthorized: return "unauthorized";
    case Kind::RouteNotFound: return "not_found";
    case Kind::EngineUnreachable: return "bad_gateway";
    case Kind::PayloadTooLarge: return "payload_too_large";
    case Kind::PeerServingForbidden: return "forbidden";
    case Kind::SessionBusy: return "too_many_requests";
    case Kind::InvalidRange: return "range_not_satisfiable";
    case Kind::RegistryAuthRequired: return "unauthorized";
    case Kind::MethodNotAllowed: return "method_not_allowed";
    case Kind::Draining: return "gateway_draining";
  }
  return "internal";
}

std::string GatewayError::message() const {
  switch (kind) {
    case Kind::Unauthorized: return "missing or invalid data token";
    case Kind::RouteNotFound: return "no such engine route";
    case Kind::EngineUnreachable: return "engine unreachable: " + detail;
    // The cap is spelled out in bytes: "request body exceeds the 67108864-byte cap".
    case Kind::PayloadTooLarge: return "request body exceeds the " + std::to_string(kRelayBodyCap) + "-byte cap";
    case Kind::PeerServingForbidden: return "peer file serving is forbidden";
    case Kind::SessionBusy: return "another peer transfer session is active";
    case Kind::InvalidRange: return "invalid byte range";
    case Kind::RegistryAuthRequired: return "registry authentication required";
    case Kind::MethodNotAllowed: return "method not allowed";
    case Kind::Draining: return "gateway generation is draining";
  }
  return "internal error";
}

Response gateway_error_response(const GatewayError& error, unsigned http_version) {
  Response res{static_cast<http::status>(error.status()), http_version};
  res.set(http::field::content_type, "application/json");
  switch (error.kind) {
    case GatewayError::Kind::SessionBusy: res.set(http::field::retry_after, "1"); break;
    case GatewayError::Kind::InvalidRange:
      res.set(http::field::content_range, "bytes */" + std::to_string(error.total_length));
      break;
    case GatewayError::Kind::RegistryAuthRequired:
      res.set(http::field::www_authenticate, "Basic realm=\"mrvn\"");
      break;
    default: break;
  }
  // nlohmann's ordered_json keeps the keys in insertion order.
  nlohmann::ordered_json inner;
  inner["message"] = error.message();
  inner["type"] = "gateway_error";
  inner["code"] = std::string(error.code());
  nlohmann::ordered_json body;
  body["error"] = std::move(inner);
  // Compact output (indent -1). replace substitutes invalid UTF-8, such as from an
  // engine_unreachable detail, instead of throwing.
  res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Sets Content-Length from the finished body.
  res.prepare_payload();
  return res;
}

namespace {

// Tab is the one control character allowed. Any other byte below 0x20, DEL, and every non-ASCII
// byte fails.
bool printable_ascii(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\t') continue;
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> extract_bearer_token(const http::fields& headers) {
  // find yields the first Authorization header; later ones are ignored.
  const auto it = headers.find(http::field::authorization);
  if (it == headers.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  if (!printable_ascii(value)) return std::nullopt;
  // The scheme ends at the first space: "Bearer  abc " splits into "Bearer" and " abc ", which is
  // trimmed to "abc". A tab separator finds no space and fails.
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::equals_ignore_ascii_case(value.substr(0, space), "bearer")) return std::nullopt;
  const std::string_view token = text::trim_ascii(value.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::vector<std::string> collect_connection_tokens(const http::fields& headers) {
  std::vector<std::string> tokens;
  // Reads every Connection header; a non-printable one is skipped on its own without dropping the
  // others.
  auto [first, last] = headers.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    if (!printable_ascii(value)) continue;
    std::size_t pos = 0;
    // Using <= lets the loop see an empty last piece after a trailing comma: "Keep-Alive, ,
    // X-Foo," yields "keep-alive" and "x-foo", with the blanks dropped.
    while (pos <= value.size()) {
      std::size_t comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view piece = text::trim_ascii(value.substr(pos, comma - pos));
      if (!piece.empty()) tokens.push_back(text::ascii_lower(piece));
      pos = comma + 1;
    }
  }
  return tokens;
}

// Matching is exact, so lower_name must already be lower case; tokens from
// collect_connection_tokens are.
bool is_hop_by_hop_header(std::string_view lower_name, const std::vector<std::string>& tokens) {
  static constexpr std::array<std::string_view, 9> kHopByHop = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
      "te",         "trailers",   "transfer-encoding",  "upgrade"};
  for (const auto name : kHopByHop) {
    if (lower_name == name) return true;
  }
  for (const auto& token : tokens) {
    if (lower_name == token) return true;
  }
  return false;
}

}  // namespace mrvn::gateway
