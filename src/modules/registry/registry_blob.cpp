#include "modules/registry/registry_serving.hpp"

#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/peer_file_serving.hpp"
#include "gateway/relay.hpp"

namespace mrvn::registry::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<bool> serve_blob(const RegistryFrontDeps& deps, gateway::GatewayStream& stream,
                                 const gateway::RequestHeadParser& parser, std::string digest) {
  if (!is_sha256_digest(digest)) co_return co_await not_found(stream, parser);
  auto channel = co_await connect_containerd_of(deps);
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

}  // namespace mrvn::registry::serving
