// The JSON reader: any text either fails or gives a value that the writer
// writes back to text that reads as an equal value.
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  auto value = json::parse(text);
  auto document = json::parse_document(text);
  fuzz::require(value.has_value() == document.has_value(), "parse and parse_document agree");
  if (!value) return 0;
  auto written = json::write_compact(*value);
  if (!written) return 0;  // texts that are not UTF-8 are refused by the writer
  auto again = json::parse(*written);
  fuzz::require(again.has_value(), "written JSON reads back");
  fuzz::require(json::equal(*value, *again), "written JSON reads back equal");
  return 0;
}
