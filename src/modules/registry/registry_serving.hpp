// What the registry front's request handlers share: the containerd
// connection, the refusal, the content headers and the HEAD answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "containerd/containerd_client.hpp"
#include "gateway/data_gateway_context.hpp"
#include "modules/registry/registry_front.hpp"

namespace mrvn::registry {
class ContentRootCache;
}  // namespace mrvn::registry

namespace mrvn::registry::serving {

/// A channel to the containerd socket of `deps`.
boost::asio::awaitable<std::expected<containerd::ContainerdChannel, std::string>> connect_containerd_of(
    const RegistryFrontDeps& deps);

/// The route-not-found refusal.
boost::asio::awaitable<bool> not_found(gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser);

/// A HEAD answer: the headers of the GET, no body.
boost::asio::awaitable<bool> write_head(gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser,
                                        boost::beast::http::status status, std::string_view type, std::uint64_t length,
                                        std::string_view digest);

/// A manifest by tag or digest (GET or HEAD).
boost::asio::awaitable<bool> serve_manifest(const RegistryFrontDeps& deps, gateway::GatewayStream& stream,
                                            const gateway::RequestHeadParser& parser, std::string repository,
                                            std::string reference);

/// A blob by digest (GET with an optional single range, or HEAD): from its
/// file in containerd's content store (root from `roots`) when that can be
/// used, else read over gRPC.
boost::asio::awaitable<bool> serve_blob(const RegistryFrontDeps& deps, ContentRootCache& roots,
                                        gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser,
                                        std::string digest);

inline bool keeps_alive(const gateway::RequestHeadParser& parser) {
  return parser.is_done() && parser.get().keep_alive();
}

// Printable header text: no control characters, nothing outside ASCII.
inline bool header_value_ok(std::string_view v) {
  return !v.empty() && std::ranges::all_of(v, [](char c) { return c >= 0x20 && c < 0x7f; });
}

/// Content type, length and digest of a manifest or blob answer.
inline void set_content_headers(boost::beast::http::response_header<>& head, std::string_view type,
                                std::uint64_t length, std::string_view digest) {
  head.set(boost::beast::http::field::content_type, type);
  head.set(boost::beast::http::field::content_length, std::to_string(length));
  head.set("docker-content-digest", digest);
}

}  // namespace mrvn::registry::serving
