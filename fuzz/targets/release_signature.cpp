// Release signatures: the minisign public key and signature texts and the
// release their trusted comment binds. What parses has the shapes the
// verifier relies on, a binding that passes names the expected artifact
// with a well-formed, not older build id, and no input verifies under a
// key it was not signed with.
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "handover/release_signature.hpp"

namespace {

constexpr const char* kKey = "RWRgGNxTWDUkk1j8sBMt41rzlbopbEQxJEisuSEcyf75J7hqBmGF8Nuc";
constexpr const char* kName = "gpu-morvane-worker";
constexpr const char* kCurrent = "20261214101500-0123456789abcdef0123456789abcdef01234567";

void check_binding(std::string_view comment, std::string_view current) {
  using namespace mrvn;
  const auto release = handover::check_release_binding(comment, kName, current);
  if (!release) {
    fuzz::require(!release.error().empty(), "a refusal has a text");
    return;
  }
  fuzz::require(release->name == kName, "the bound name is the expected one");
  fuzz::require(comment == release->name + "@" + release->build_id, "name and build id make the comment");
  fuzz::require(release->build_id.size() == 55 || release->build_id.size() == 61, "a build id has its length");
  if (current.size() >= 14 && (current.size() == 14 || (static_cast<unsigned char>(current[14]) & 0xC0) != 0x80)) {
    fuzz::require(release->build_id.compare(0, 14, current.substr(0, 14)) >= 0, "no older build passes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);

  if (handover::parse_minisign_public_key(text)) fuzz::require(text.size() == 56, "a key is 56 characters");

  if (const auto sig = handover::parse_minisign_signature(text)) {
    fuzz::require(sig->trusted_comment.find('\n') == std::string::npos, "the comment is one line");
    fuzz::require(text.find("trusted comment: " + sig->trusted_comment) != std::string_view::npos,
                  "the comment is the signed line's");
    check_binding(sig->trusted_comment, kCurrent);
  }
  check_binding(text, kCurrent);
  check_binding(text, "");
  // The input as the current build id.
  check_binding("gpu-morvane-worker@20261214101500-0123456789abcdef0123456789abcdef01234567", text);

  static constexpr std::uint8_t kArtifact[] = {'m', 'r', 'v', 'n'};
  const auto verified = handover::verify_release_signature(kKey, kArtifact, text, kName, kCurrent);
  fuzz::require(!verified.has_value(), "nothing verifies without the key's signature");
  return 0;
}
