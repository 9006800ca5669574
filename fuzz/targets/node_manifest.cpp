// The node manifest file.
#include "fuzz_support.hpp"
#include "modules/manifest/manifest.hpp"

// Any input is parsed as manifest text and the result dropped; the run fails only by crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)mrvn::manifest::parse_manifest(mrvn::fuzz::text_of(data, size));
  return 0;
}
