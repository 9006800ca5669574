/*
 * Serves the read-only registry API. For each request, the handler from make_registry_front
 * checks, in order, the process switch, the method, a Basic-auth transfer grant bound to the
 * connecting peer, and the path, then hands manifests and blobs to the serving helpers. The
 * parsing helpers here return none on any malformed path, name, digest or Authorization value. The
 * handler then answers not found or auth required. The immutable deps and the content-root cache
 * are created once per front and shared by every request.
 */
#include "modules/registry/registry_front.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/beast/http/empty_body.hpp>

#include "containerd/containerd_client.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_io.hpp"
#include "gateway/relay.hpp"
#include "gateway/transfer_grant.hpp"
#include "json/parse.hpp"
#include "lib/hex.hpp"
#include "lib/text.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/registry/registry_blob_file.hpp"
#include "modules/registry/registry_serving.hpp"
#include "tls/pem.hpp"

namespace mrvn::registry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using gateway::GatewayError;

namespace serving {

// Uses the configured socket candidates when present, else the default discovery. Either way the
// connect is bounded by limits that carry the deps' clock.
asio::awaitable<std::expected<containerd::ContainerdChannel, std::string>> connect_containerd_of(
    const RegistryFrontDeps& deps) {
  containerd::ContainerdLimits limits;
  limits.clock = deps.clock;
  if (deps.containerd_sockets) co_return co_await containerd::connect_containerd_to(*deps.containerd_sockets, limits);
  co_return co_await containerd::connect_containerd(limits);
}

asio::awaitable<bool> not_found(gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser) {
  const GatewayError refusal = GatewayError::route_not_found();
  co_return co_await gateway::write_gateway_error(stream, refusal, parser);
}

}  // namespace serving

namespace {

using FrontPtr = std::shared_ptr<const RegistryFrontDeps>;
using serving::keeps_alive;
using serving::not_found;
using serving::serve_blob;
using serving::serve_manifest;

// A switch that is off or absent answers not found before anything else, so a disabled registry
// looks absent. Next, only GET and HEAD pass, then the grant is checked, then the path. The result
// is true only when the answer was written and the connection may carry another request.
asio::awaitable<bool> serve_registry_v2_request(FrontPtr deps, std::shared_ptr<ContentRootCache> roots,
                                                gateway::GatewayStream& stream,
                                                gateway::RequestHeadParser& parser,
                                                gateway::DataGatewayContext& context,
                                                const std::optional<std::string>& peer_node_id) {
  const auto& head = parser.get();
  if (!deps->enabled || !deps->enabled->load(std::memory_order_acquire)) co_return co_await not_found(stream, parser);
  if (head.method() != http::verb::get && head.method() != http::verb::head) {
    const GatewayError refusal = GatewayError::method_not_allowed();
    co_return co_await gateway::write_gateway_error(stream, refusal, parser);
  }

  bool authorized = false;
  const auto auth = head.find(http::field::authorization);
  if (auth != head.end()) {
    if (auto password = registry_basic_password(std::string_view(auth->value().data(), auth->value().size()))) {
      const auto key = context.data_token.get();
      const auto source = context.source_node_id.get();
      const std::uint64_t now = deps->now_ms ? deps->now_ms() : gateway::unix_time_ms();
      const auto grant = gateway::verify_transfer_grant(*password, *key, *source, now);
      // The grant must verify against this node's data token and source node at the current time,
      // be of kind registry, and name this connection's peer as its destination. With no peer
      // identity, no request is ever authorised.
      authorized = grant && grant->kind == "registry" && peer_node_id && grant->destNodeId == *peer_node_id;
    }
  }
  if (!authorized) {
    const GatewayError refusal = GatewayError::registry_auth_required();
    co_return co_await gateway::write_gateway_error(stream, refusal, parser);
  }

  std::string_view path(head.target().data(), head.target().size());
  // The query is dropped before routing, so "/v2/?x=1" still reaches the base endpoint.
  path = path.substr(0, path.find('?'));
  auto route = parse_registry_path(path);
  if (!route) co_return co_await not_found(stream, parser);
  if (route->kind == RegistryRoute::Kind::Base) {
    gateway::EmptyResponse res{http::status::ok, head.version()};
    res.set("docker-distribution-api-version", "registry/2.0");
    res.content_length(0);
    const bool keep = keeps_alive(parser);
    res.keep_alive(keep);
    const auto ec = co_await gateway::write_message(stream, res);
    co_return !ec && keep;
  }
  // The repository name is decoded for blob routes too, so a blob under a malformed name is not
  // found even though serve_blob is given only the digest.
  auto repository = decode_registry_name(route->name);
  if (!repository) co_return co_await not_found(stream, parser);
  if (route->kind == RegistryRoute::Kind::Manifest) {
    co_return co_await serve_manifest(*deps, stream, parser, std::move(*repository), std::move(route->reference));
  }
  co_return co_await serve_blob(*deps, *roots, stream, parser, std::move(route->reference));
}

}  // namespace

// Each two hex digits make one byte, hi * 16 + lo, so "mrvn/6162" gives "ab". The 2..510 length
// bound allows 1 to 255 bytes. An odd digit count, a bad digit or invalid UTF-8 in the result
// gives none.
std::optional<std::string> decode_registry_name(std::string_view name) {
  if (!name.starts_with(kRegistryRepositoryPrefix)) return std::nullopt;
  const std::string_view hex = name.substr(kRegistryRepositoryPrefix.size());
  if (hex.size() < 2 || hex.size() > 510 || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = text::hex_digit_value(hex[i]);
    const int lo = text::hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string encode_registry_name(std::string_view repository) {
  // Inverse of decode_registry_name for 1 to 255 bytes. An empty or longer repository produces a
  // name that decode rejects, for example 256 bytes become 512 digits.
  return std::string(kRegistryRepositoryPrefix) +
         text::hex_lower(std::span(reinterpret_cast<const unsigned char*>(repository.data()), repository.size()));
}

bool is_sha256_digest(std::string_view reference) {
  // 71 is the 7-character "sha256:" prefix plus 64 digits.
  if (reference.size() != 71 || !reference.starts_with("sha256:")) return false;
  return std::ranges::all_of(reference.substr(7), [](char c) { return text::hex_digit_value(c) >= 0; });
}

std::optional<RegistryRoute> parse_registry_path(std::string_view path) {
  if (path == "/v2/") return RegistryRoute{};
  if (!path.starts_with("/v2/")) return std::nullopt;
  const std::string_view rest = path.substr(4);
  // "/manifests/" is tried first and splits at its last occurrence. So "/v2/a/blobs/b/manifests/t"
  // gives name "a/blobs/b" and reference "t", and "/v2/x/manifests/y/manifests/z" gives name
  // "x/manifests/y". An empty side returns none without trying "/blobs/".
  for (const auto& [marker, kind] : {std::pair{std::string_view("/manifests/"), RegistryRoute::Kind::Manifest},
                                    std::pair{std::string_view("/blobs/"), RegistryRoute::Kind::Blob}}) {
    const auto at = rest.rfind(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view name = rest.substr(0, at);
    const std::string_view reference = rest.substr(at + marker.size());
    if (name.empty() || reference.empty()) return std::nullopt;
    RegistryRoute route;
    route.kind = kind;
    route.name = std::string(name);
    route.reference = std::string(reference);
    return route;
  }
  return std::nullopt;
}

std::optional<std::string> registry_basic_password(std::string_view authorization) {
  if (!authorization.starts_with("Basic ")) return std::nullopt;
  const auto decoded = tls::decode_base64_strict(authorization.substr(6));
  if (!decoded) return std::nullopt;
  const std::string text(decoded->begin(), decoded->end());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // Only the first colon splits, so the password itself may contain colons. The user must be
  // exactly "registry", and the "Basic " scheme match is case-sensitive.
  const auto colon = text.find(':');
  if (colon == std::string::npos || text.substr(0, colon) != "registry") return std::nullopt;
  std::string password = text.substr(colon + 1);
  if (password.empty()) return std::nullopt;
  return password;
}

std::string manifest_media_type(std::string_view manifest) {
  // A parse failure, a non-object document, or a missing or non-string mediaType all fall back to
  // the OCI manifest type.
  auto parsed = json::parse(manifest);
  if (parsed && parsed->is_object()) {
    if (const auto type = parsed->find("mediaType"); type != parsed->end() && type->is_string()) {
      return type->get<std::string>();
    }
  }
  return std::string(kDefaultManifestMediaType);
}

gateway::RegistryHandler make_registry_front(RegistryFrontDeps deps) {
  auto shared = std::make_shared<const RegistryFrontDeps>(std::move(deps));
  // The content store's root is asked of containerd once per socket for
  // the front's life.
  auto roots = std::make_shared<ContentRootCache>();
  return [shared, roots](gateway::GatewayStream& stream, beast::flat_buffer& buffer, gateway::RequestHeadParser& parser,
                  gateway::DataGatewayContext& context,
                  const std::optional<std::string>& peer_node_id) -> asio::awaitable<bool> {
    (void)buffer;
    return serve_registry_v2_request(shared, roots, stream, parser, context, peer_node_id);
  };
}

std::function<std::uint32_t()> manifest_registry_budget(std::string manifest_path) {
  // The file is reread at every call, so a changed manifest takes effect for the next blob. Any
  // read failure gives 0.
  return [path = std::move(manifest_path)]() -> std::uint32_t {
    auto manifest = manifest::read_manifest_file(path);
    return manifest ? manifest->peerServe.aggregateMiBps : 0;
  };
}

}  // namespace mrvn::registry
