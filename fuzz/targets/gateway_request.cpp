// Requests of the data gateway, the model transfer listener and the
// registry front: the request head, peer file paths, byte ranges, engine
// targets, registry routes, names and digests, bearer tokens, Basic
// credentials and transfer grants. Any input is refused or read, never a
// crash, and what is read stays inside its bounds.
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_support.hpp"
#include "gateway/peer_file_serving.hpp"
#include "gateway/relay.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/text.hpp"
#include "modules/registry/image_reference.hpp"
#include "modules/registry/registry_front.hpp"

namespace {

// The same text is tried both as a peer file path and as an engine target, and each accepted form
// has its bounds checked.
void check_path(std::string_view path) {
  using namespace mrvn;
  if (auto segments = gateway::decode_peer_file_path(path)) {
    fuzz::require(segments->size() >= 2, "a file path has a repository and a file");
    for (const auto& s : *segments) {
      fuzz::require(!s.empty() && s != "." && s != "..", "no empty or dot segment");
      // The explicit length 3 keeps the NUL in the set; without it, the string_view would stop at
      // the first NUL and drop it.
      fuzz::require(s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos, "no separator in a segment");
    }
  }
  if (auto target = gateway::parse_engine_target(path)) {
    fuzz::require(target->first != 0, "engine port is not 0");
    fuzz::require(target->second.starts_with('/'), "engine path starts with a slash");
  }
}

void check_range(std::string_view header) {
  using namespace mrvn;
  // The sizes cover an empty file, a single byte, a small file and one far larger than any header
  // can name.
  for (const std::uint64_t size : {0ull, 1ull, 10ull, 1ull << 40}) {
    if (auto r = gateway::parse_byte_range(header, size)) {
      fuzz::require(r->length > 0 || size == 0, "a range is not empty");
      // Written as length <= size - start so the sum cannot overflow; the && evaluates start <=
      // size first, so the subtraction never wraps. For example, with size 10 and start 4, length
      // 6 passes and length 7 fails.
      fuzz::require(r->start <= size && r->length <= size - r->start, "a range lies inside the file");
    }
  }
}

void check_registry_path(std::string_view path) {
  using namespace mrvn;
  auto route = registry::parse_registry_path(path);
  if (!route) return;
  // The base route is accepted only for the exact text /v2/; any other accepted route must carry a
  // name and a reference.
  if (route->kind == registry::RegistryRoute::Kind::Base) {
    fuzz::require(path == "/v2/", "only /v2/ is the base");
    return;
  }
  fuzz::require(!route->name.empty() && !route->reference.empty(), "name and reference are not empty");
  // A name that decodes must hold 1 to 255 bytes of UTF-8 and return to itself when encoded and
  // decoded again.
  if (auto repository = registry::decode_registry_name(route->name)) {
    fuzz::require(!repository->empty() && repository->size() <= 255, "a repository has 1 to 255 bytes");
    fuzz::require(text::is_valid_utf8(*repository), "a repository is UTF-8");
    fuzz::require(registry::decode_registry_name(registry::encode_registry_name(*repository)) == *repository,
                  "the LAN encoding round-trips");
  }
  if (registry::is_sha256_digest(route->reference)) {
    fuzz::require(route->reference.find_first_of("/\\.%") == std::string::npos, "a digest has no path characters");
  }
}

void check_registry_credentials(std::string_view header) {
  using namespace mrvn;
  // The grant check uses a fixed key, node and third argument and ignores its result; only the
  // absence of a crash is tested here.
  if (auto password = registry::registry_basic_password(header)) {
    fuzz::require(!password->empty(), "a password is not empty");
    (void)gateway::verify_transfer_grant(*password, "key", "node-a", 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  namespace http = boost::beast::http;
  const std::string_view text = fuzz::text_of(data, size);

  // The raw text goes to every reader before HTTP parsing, so they also see inputs that the
  // request parser would refuse.
  check_path(text);
  check_range(text);
  check_registry_path(text);
  check_registry_credentials(text);
  (void)registry::manifest_media_type(text);
  (void)registry::split_image_pull_reference(text);
  (void)gateway::verify_transfer_grant(text, "key", "node-a", 1);

  // The header limit is 16 KiB, and eager(false) with an empty body makes put stop once the head
  // is read; the error code is not inspected, because only a finished head matters.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (!parser.is_header_done()) return 0;
  const auto& head = parser.get();
  const std::string_view target(head.target().data(), head.target().size());
  // The query is cut at the first '?'; with no '?', find returns npos and substr keeps the whole
  // target.
  check_path(target.substr(0, target.find('?')));
  check_registry_path(target.substr(0, target.find('?')));
  if (auto it = head.find(http::field::range); it != head.end()) {
    check_range(std::string_view(it->value().data(), it->value().size()));
  }
  if (auto it = head.find(http::field::authorization); it != head.end()) {
    check_registry_credentials(std::string_view(it->value().data(), it->value().size()));
  }
  if (auto token = gateway::extract_bearer_token(head)) {
    fuzz::require(!token->empty(), "a bearer token is not blank");
    (void)gateway::verify_transfer_grant(*token, "key", "node-a", 1);
  }
  // Every token taken from the Connection header must be non-empty.
  const auto tokens = gateway::collect_connection_tokens(head);
  for (const auto& t : tokens) fuzz::require(!t.empty(), "a connection token is not empty");
  return 0;
}
