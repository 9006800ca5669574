// The weights manifest (from peers and the shared origin) and the
// verification marker beside a repository; checks that a marker's tag
// vouches for the marker it was made for and for no other repository.
#include "fuzz_support.hpp"
#include "json/decode.hpp"
#include "modules/weights/manifest.hpp"
#include "modules/weights/marker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  if (auto manifest = cache::read_weights_manifest_text(text)) {
    (void)weights::validate_manifest_file_paths(*manifest);
  }
  auto marker = json::decode_text<weights::VerificationMarker>(text);
  if (!marker) return 0;
  const weights::MarkerKey key{};
  const std::filesystem::path repo = "/c/hub/models--o--m";
  (void)weights::marker_is_authentic(*marker, repo, key);
  marker->tag = weights::marker_tag(*marker, repo, key);
  if (!marker->tag) return 0;
  fuzz::require(weights::marker_is_authentic(*marker, repo, key), "a tagged marker is authentic");
  fuzz::require(!weights::marker_is_authentic(*marker, "/c/hub/models--o--n", key),
                "a tag does not vouch beside another repository");
  return 0;
}
