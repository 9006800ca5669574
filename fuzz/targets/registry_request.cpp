// Requests of the registry front: the request head, the route of its path,
// the repository name, references and digests, and the Basic credentials
// with the grant they carry. Any input is refused or read, never a crash.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_support.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/text.hpp"
#include "modules/registry/image_reference.hpp"
#include "modules/registry/registry_front.hpp"

namespace {

// Reads a path as a registry route and checks what the route gives: only "/v2/" is the base, other
// routes carry a non-empty name and reference, a name that decodes is 1 to 255 bytes of UTF-8 that
// survives encoding then decoding, and a digest reference holds no '/', '\', '.' or '%'.
void check_path(std::string_view path) {
  using namespace mrvn;
  auto route = registry::parse_registry_path(path);
  // A refused path has nothing more to check.
  if (!route) return;
  if (route->kind == registry::RegistryRoute::Kind::Base) {
    fuzz::require(path == "/v2/", "only /v2/ is the base");
    return;
  }
  fuzz::require(!route->name.empty() && !route->reference.empty(), "name and reference are not empty");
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

// A Basic header that yields a password must yield a non-empty one, which is then run through
// grant verification with fixed other arguments only to exercise that code; its result is dropped.
void check_credentials(std::string_view header) {
  using namespace mrvn;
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

  // The raw input is tried directly as a path and as a header value, then again below as an HTTP
  // request.
  check_path(text);
  check_credentials(text);
  (void)registry::manifest_media_type(text);
  (void)registry::split_image_pull_reference(text);

  http::request_parser<http::empty_body> parser;
  // A 16 KiB limit bounds the head, and eager(false) makes the parser stop once the head is read,
  // since the empty body is never used.
  parser.header_limit(16 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  // A head that is cut short or refused gives nothing further to check.
  if (!parser.is_header_done()) return 0;
  const auto& head = parser.get();
  const std::string_view target(head.target().data(), head.target().size());
  // The query string is cut off first, so only the path part of the target is read as a route.
  check_path(target.substr(0, target.find('?')));
  if (auto it = head.find(http::field::authorization); it != head.end()) {
    check_credentials(std::string_view(it->value().data(), it->value().size()));
  }
  return 0;
}
