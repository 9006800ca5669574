/*
 * Answers a manifest request by first reducing the reference to a digest. A reference starting
 * with "sha256:" is taken as given; any other is looked up as the containerd image
 * "repository:reference". The content is then read whole over a fresh containerd channel and
 * written with its media type, length and digest. Every failure on the way, including oversize
 * content or unprintable header text, ends in the same not-found refusal.
 */
#include "modules/registry/registry_serving.hpp"

#include <utility>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/relay.hpp"

namespace mrvn::registry::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A HEAD answer: the headers of the GET, no body.
asio::awaitable<bool> write_head(gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser,
                                 http::status status, std::string_view type, std::uint64_t length,
                                 std::string_view digest) {
  http::response<http::empty_body> res{status, parser.get().version()};
  set_content_headers(res, type, length, digest);
  const bool keep = keeps_alive(parser);
  res.keep_alive(keep);
  http::response_serializer<http::empty_body> sr{res};
  // Only the header is serialised, so Content-Length carries the GET's length while no body
  // follows.
  auto [ec, n] = co_await http::async_write_header(stream, sr, kNothrow);
  (void)n;
  co_return !ec && keep;
}

asio::awaitable<bool> serve_manifest(const RegistryFrontDeps& deps, gateway::GatewayStream& stream,
                                     const gateway::RequestHeadParser& parser, std::string repository,
                                     std::string reference) {
  std::string digest;
  if (reference.starts_with("sha256:")) {
    // A "sha256:" reference that is not a full 64-digit digest is not found, rather than tried as
    // a tag.
    if (!is_sha256_digest(reference)) co_return co_await not_found(stream, parser);
    digest = reference;
  } else {
    auto lookup = co_await connect_containerd_of(deps);
    if (!lookup) co_return co_await not_found(stream, parser);
    std::string image = repository + ":" + reference;
    auto target = co_await containerd::get_containerd_image(*lookup, std::move(image));
    // Refused when the lookup fails, finds no image, or gives an empty target digest.
    if (!target || !*target || (*target)->empty()) co_return co_await not_found(stream, parser);
    digest = **target;
  }

  auto channel = co_await connect_containerd_of(deps);
  if (!channel) co_return co_await not_found(stream, parser);
  auto content = co_await containerd::read_containerd_content(*channel, digest);
  if (!content) co_return co_await not_found(stream, parser);
  std::string bytes;
  for (;;) {
    auto piece = co_await content->next();
    if (!piece) co_return co_await not_found(stream, parser);
    // An error mid-read refuses the request; an empty piece marks the end of the content.
    if (!*piece) break;
    // Checked before appending. With 4,000,000 bytes held, a 200,000-byte piece makes 4,200,000 >
    // 4,194,304, so the manifest is refused.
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

}  // namespace mrvn::registry::serving
