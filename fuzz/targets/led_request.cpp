// LED command payloads from the controller, colour texts and the PCI id
// files read from sysfs: any input is refused or read, never a crash.
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "modules/led/request.hpp"
#include "rgb/color.hpp"
#include "rgb/discover.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  if (auto colour = rgb::parse_hex_rgb(text)) {
    fuzz::require(rgb::parse_hex_rgb(rgb::format_rgb_hex(*colour)).has_value(), "a written colour reads back");
  }
  (void)rgb::parse_pci_id(text);
  (void)rgb::quote_text(text);
  if (auto payload = json::parse(text)) (void)led::parse_led_effect(*payload);
  return 0;
}
