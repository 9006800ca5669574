// The resume sidecar of a chunked download, read from disk, and the
// Retry-After header of a throttling source: what reads is usable and
// written back reads the same.
#include "fuzz_support.hpp"
#include "modules/staging/chunked/chunked_download.hpp"
#include "modules/staging/chunked/sidecar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  for (const std::uint64_t planned : {std::uint64_t{10}, std::uint64_t{1} << 30}) {
    auto state = staging::decode_download_sidecar(text, planned);
    if (!state) continue;
    fuzz::require(state->size == planned && !state->parts.empty(), "a usable sidecar has the planned size and parts");
    for (const auto& p : state->parts) {
      fuzz::require(p.done <= (p.end > p.start ? p.end - p.start : 0), "no part is done beyond its length");
    }
    auto again = staging::decode_download_sidecar(staging::encode_download_sidecar(*state), planned);
    fuzz::require(again.has_value() && *again == *state, "written sidecar reads back equal");
  }
  const auto wait = staging::retry_after_wait(text);
  fuzz::require(wait >= std::chrono::milliseconds(0) && wait <= std::chrono::seconds(5),
                "a Retry-After wait is at most 5 s");
  return 0;
}
