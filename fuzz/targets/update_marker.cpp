// The update marker text; checks that an accepted marker reads back the
// same from the text it is written as.
#include "fuzz_support.hpp"
#include "handover/update/update_marker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto marker = mrvn::handover::parse_update_marker(mrvn::fuzz::text_of(data, size));
  if (!marker) return 0;
  const auto written = mrvn::handover::encode_update_marker(*marker);
  mrvn::fuzz::require(written.has_value(), "an accepted marker can be written");
  mrvn::fuzz::require(mrvn::handover::parse_update_marker(*written) == marker, "a written marker reads back");
  return 0;
}
