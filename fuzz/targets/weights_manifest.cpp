// The weights manifest (from peers and the shared origin) and the
// verification marker beside a repository.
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
  (void)json::decode_text<weights::VerificationMarker>(text);
  return 0;
}
