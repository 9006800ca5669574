// The output of `docker inspect` as the app container reconcile reads it:
// whatever the tool prints gives an inspection, never a crash; anything but
// a non-empty JSON array gives the absent one.
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "modules/appcontainer/apply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = mrvn::fuzz::text_of(data, size);
  const auto got = mrvn::appcontainer::parse_app_container_inspection(text);
  const auto parsed = mrvn::json::parse(text);
  const bool array = parsed && parsed->is_array() && !parsed->empty();
  mrvn::fuzz::require(got.exists == array, "exists is true exactly for a non-empty JSON array");
  if (!got.exists) {
    mrvn::fuzz::require(!got.running && got.status.empty() && !got.health && !got.ip_address && !got.image,
                        "the absent inspection is empty");
  }
  return 0;
}
