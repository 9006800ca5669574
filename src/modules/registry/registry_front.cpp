#include "modules/registry/registry_front.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "containerd/containerd_client.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/relay.hpp"
#include "gateway/transfer_grant.hpp"
#include "json/parse.hpp"
#include "lib/text.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "tls/pem.hpp"

namespace mrvn::registry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using gateway::GatewayError;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHexDigits = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable header text: no control characters, nothing outside ASCII.
bool header_value_ok(std::string_view v) {
  return !v.empty() && std::ranges::all_of(v, [](char c) { return c >= 0x20 && c < 0x7f; });
}

using FrontPtr = std::shared_ptr<const RegistryFrontDeps>;

asio::awaitable<std::expected<containerd::ContainerdChannel, std::string>> connect(const RegistryFrontDeps& deps) {
  if (deps.containerd_sockets) co_return co_await containerd::connect_containerd_to(*deps.containerd_sockets);
  co_return co_await containerd::connect_containerd();
}

bool keeps_alive(const gateway::RequestHeadParser& parser) { return parser.is_done() && parser.get().keep_alive(); }

void set_content_headers(http::response_header<>& head, std::string_view type, std::uint64_t length,
                         std::string_view digest) {
  head.set(http::field::content_type, type);
  head.set(http::field::content_length, std::to_string(length));
  head.set("docker-content-digest", digest);
}

// A HEAD answer: the headers of the GET, no body.
asio::awaitable<bool> write_head(gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser,
                                 http::status status, std::string_view type, std::uint64_t length,
                                 std::string_view digest) {
  http::response<http::empty_body> res{status, parser.get().version()};
  set_content_headers(res, type, length, digest);
  const bool keep = keeps_alive(parser);
  res.keep_alive(keep);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(stream, sr, kNothrow);
  (void)n;
  co_return !ec && keep;
}

asio::awaitable<bool> not_found(gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser) {
  const GatewayError refusal = GatewayError::route_not_found();
  co_return co_await gateway::write_gateway_error(stream, refusal, parser);
}

asio::awaitable<bool> serve_manifest(const RegistryFrontDeps& deps, gateway::GatewayStream& stream,
                                     const gateway::RequestHeadParser& parser, std::string repository,
                                     std::string reference) {
  std::string digest;
  if (reference.starts_with("sha256:")) {
    if (!is_sha256_digest(reference)) co_return co_await not_found(stream, parser);
    digest = reference;
  } else {
    auto lookup = co_await connect(deps);
    if (!lookup) co_return co_await not_found(stream, parser);
    std::string image = repository + ":" + reference;
    auto target = co_await containerd::get_containerd_image(*lookup, std::move(image));
    if (!target || !*target || (*target)->empty()) co_return co_await not_found(stream, parser);
    digest = **target;
  }

  auto channel = co_await connect(deps);
  if (!channel) co_return co_await not_found(stream, parser);
  auto content = co_await containerd::read_containerd_content(*channel, digest);
  if (!content) co_return co_await not_found(stream, parser);
  std::string bytes;
  for (;;) {
    auto piece = co_await content->next();
    if (!piece) co_return co_await not_found(stream, parser);
    if (!*piece) break;
    if (bytes.size() + (*piece)->data.size() > kManifestSizeLimit) co_return co_await not_found(stream, parser);
    bytes += (*piece)->data;
  }
  const std::string type = manifest_media_type(bytes);
  if (!header_value_ok(type) || !header_value_ok(digest)) co_return co_await not_found(stream, parser);

  if (parser.get().method() == http::verb::head) {
    co_return co_await write_head(stream, parser, http::status::ok, type, bytes.size(), digest);
  }
  http::response<http::string_body> res{http::status::ok, parser.get().version()};
  set_content_headers(res, type, bytes.size(), digest);
  res.body() = std::move(bytes);
  const bool keep = keeps_alive(parser);
  res.keep_alive(keep);
  auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
  (void)n;
  co_return !ec && keep;
}

asio::awaitable<bool> serve_blob(const RegistryFrontDeps& deps, gateway::GatewayStream& stream,
                                 const gateway::RequestHeadParser& parser, std::string digest) {
  if (!is_sha256_digest(digest)) co_return co_await not_found(stream, parser);
  auto channel = co_await connect(deps);
  if (!channel) co_return co_await not_found(stream, parser);
  auto info = co_await containerd::get_containerd_content_info(*channel, digest);
  if (!info || !*info) co_return co_await not_found(stream, parser);
  const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*info)->size));
  const bool head = parser.get().method() == http::verb::head;

  // A single byte range of a GET; HEAD always describes the whole blob.
  gateway::ByteRange range{0, size, false};
  if (!head) {
    const auto header = parser.get().find(http::field::range);
    std::optional<std::string_view> value;
    if (header != parser.get().end()) value = std::string_view(header->value().data(), header->value().size());
    auto parsed = gateway::parse_byte_range(value, size);
    if (!parsed) co_return co_await gateway::write_gateway_error(stream, parsed.error(), parser);
    range = *parsed;
  }

  auto content = co_await containerd::read_containerd_content(*channel, digest);
  if (!content) co_return co_await not_found(stream, parser);
  constexpr std::string_view kBlobType = "application/octet-stream";
  if (head) co_return co_await write_head(stream, parser, http::status::ok, kBlobType, size, digest);

  const std::uint32_t budget = deps.budget_mibps ? deps.budget_mibps() : 0;
  http::response<http::buffer_body> res{range.partial ? http::status::partial_content : http::status::ok,
                                        parser.get().version()};
  set_content_headers(res, kBlobType, range.length, digest);
  if (range.partial) {
    res.set(http::field::content_range, "bytes " + std::to_string(range.start) + "-" +
                                            std::to_string(range.start + range.length - 1) + "/" +
                                            std::to_string(size));
  }
  const bool keep = keeps_alive(parser);
  res.keep_alive(keep);
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr{res};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kNothrow);
  (void)hn;
  if (hec) co_return false;

  std::uint64_t skip = range.start;
  std::uint64_t left = range.length;
  while (left > 0) {
    auto piece = co_await content->next();
    // A failed read or content that ends early: the client must see a cut
    // transfer, never a short body on a connection that stays open.
    if (!piece || !*piece) co_return false;
    std::string_view data = (*piece)->data;
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, data.size()));
    data.remove_prefix(dropped);
    skip -= dropped;
    // Never more than announced, even when the content grew.
    data = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size())));
    if (data.empty()) continue;
    co_await gateway::pace_peer_file_chunk(*deps.pacer, data.size(), budget, deps.gate);
    res.body().data = const_cast<char*>(data.data());
    res.body().size = data.size();
    res.body().more = true;
    auto [wec, wn] = co_await http::async_write(stream, sr, kNothrow);
    (void)wn;
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    left -= data.size();
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  auto [fec, fn] = co_await http::async_write(stream, sr, kNothrow);
  (void)fn;
  co_return !fec && keep;
}

asio::awaitable<bool> serve_registry_v2_request(FrontPtr deps, gateway::GatewayStream& stream,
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
      authorized = grant && grant->kind == "registry" && peer_node_id && grant->destNodeId == *peer_node_id;
    }
  }
  if (!authorized) {
    const GatewayError refusal = GatewayError::registry_auth_required();
    co_return co_await gateway::write_gateway_error(stream, refusal, parser);
  }

  std::string_view path(head.target().data(), head.target().size());
  path = path.substr(0, path.find('?'));
  auto route = parse_registry_path(path);
  if (!route) co_return co_await not_found(stream, parser);
  if (route->kind == RegistryRoute::Kind::Base) {
    http::response<http::empty_body> res{http::status::ok, head.version()};
    res.set("docker-distribution-api-version", "registry/2.0");
    res.content_length(0);
    const bool keep = keeps_alive(parser);
    res.keep_alive(keep);
    auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
    (void)n;
    co_return !ec && keep;
  }
  auto repository = decode_registry_name(route->name);
  if (!repository) co_return co_await not_found(stream, parser);
  if (route->kind == RegistryRoute::Kind::Manifest) {
    co_return co_await serve_manifest(*deps, stream, parser, std::move(*repository), std::move(route->reference));
  }
  co_return co_await serve_blob(*deps, stream, parser, std::move(route->reference));
}

}  // namespace

std::optional<std::string> decode_registry_name(std::string_view name) {
  if (!name.starts_with(kRegistryRepositoryPrefix)) return std::nullopt;
  const std::string_view hex = name.substr(kRegistryRepositoryPrefix.size());
  if (hex.size() < 2 || hex.size() > 510 || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string encode_registry_name(std::string_view repository) {
  std::string out(kRegistryRepositoryPrefix);
  for (const char c : repository) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
  return out;
}

bool is_sha256_digest(std::string_view reference) {
  if (reference.size() != 71 || !reference.starts_with("sha256:")) return false;
  return std::ranges::all_of(reference.substr(7), [](char c) { return hex_value(c) >= 0; });
}

std::optional<RegistryRoute> parse_registry_path(std::string_view path) {
  if (path == "/v2/") return RegistryRoute{};
  if (!path.starts_with("/v2/")) return std::nullopt;
  const std::string_view rest = path.substr(4);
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
  const auto colon = text.find(':');
  if (colon == std::string::npos || text.substr(0, colon) != "registry") return std::nullopt;
  std::string password = text.substr(colon + 1);
  if (password.empty()) return std::nullopt;
  return password;
}

std::string manifest_media_type(std::string_view manifest) {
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
  return [shared](gateway::GatewayStream& stream, beast::flat_buffer& buffer, gateway::RequestHeadParser& parser,
                  gateway::DataGatewayContext& context,
                  const std::optional<std::string>& peer_node_id) -> asio::awaitable<bool> {
    (void)buffer;
    return serve_registry_v2_request(shared, stream, parser, context, peer_node_id);
  };
}

std::function<std::uint32_t()> manifest_registry_budget(std::string manifest_path) {
  return [path = std::move(manifest_path)]() -> std::uint32_t {
    auto manifest = manifest::read_manifest_file(path);
    return manifest ? manifest->peerServe.aggregateMiBps : 0;
  };
}

}  // namespace mrvn::registry
