#include "modules/registry/registry_serving.hpp"

#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/gateway_io.hpp"
#include "gateway/peer_file_serving.hpp"
#include "gateway/relay.hpp"
#include "lib/log.hpp"
#include "modules/registry/registry_blob_file.hpp"

namespace mrvn::registry::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::registry::registry_blob";

// The blob's file in containerd's content store, when containerd names a
// root and the file there is a regular file of the size it reported; else
// none (the blob is read over gRPC).
asio::awaitable<std::shared_ptr<BlobFile>> local_blob_file(ContentRootCache& roots,
                                                           const containerd::ContainerdChannel& channel,
                                                           const std::string& digest, std::uint64_t size) {
  const std::optional<std::string> root = co_await roots.root_of(channel);
  if (!root) co_return nullptr;
  auto file = open_blob_file(*root, digest, size);
  if (!file) {
    log::debug(kTarget, "registry blob read over gRPC", {{"digest", digest}, {"reason", file.error()}});
    co_return nullptr;
  }
  co_return std::move(*file);
}

}  // namespace

asio::awaitable<bool> serve_blob(const RegistryFrontDeps& deps, ContentRootCache& roots,
                                 gateway::GatewayStream& stream, const gateway::RequestHeadParser& parser,
                                 std::string digest) {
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

  std::shared_ptr<BlobFile> file = co_await local_blob_file(roots, *channel, digest, size);
  std::optional<containerd::ContentStream> content;
  if (!file) {
    auto started = co_await containerd::read_containerd_content(*channel, digest);
    if (!started) co_return co_await not_found(stream, parser);
    content.emplace(std::move(*started));
  }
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
  // The head through the serializer; the body (the length it announces)
  // as records straight from the pieces read.
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = true;
  gateway::BufferResponseSerializer sr{res};
  if (co_await gateway::write_serialized(stream, sr, true)) co_return false;

  std::uint64_t skip = range.start;
  std::uint64_t left = range.length;
  // From the file: the range's slice, one large read per write; a read
  // that fails or comes back short (the file shrank) cuts the transfer.
  std::uint64_t offset = range.start;
  while (file && left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlobFilePiece));
    co_await gateway::pace_peer_file_chunk(*deps.pacer, want, budget, deps.gate);
    auto got = co_await read_blob_piece(file, offset, want);
    if (!got || *got < want) co_return false;
    if (co_await gateway::write_gateway_records(stream, asio::const_buffer(file->buffer.data(), want))) {
      co_return false;
    }
    offset += want;
    left -= want;
  }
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
    if (co_await gateway::write_gateway_records(stream, asio::const_buffer(data.data(), data.size()))) co_return false;
    left -= data.size();
  }
  co_return keep;
}

}  // namespace mrvn::registry::serving
