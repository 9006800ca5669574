/*
 * Turns an NVML bus id into the name sysfs gives the device: split on ":", the domain cut or
 * padded to four characters, then every character checked.
 */
#include "modules/pcie/pci_bdf.hpp"

#include <vector>

#include "lib/text.hpp"

namespace mrvn::pcie {

std::optional<std::string> parse_pci_bdf(std::string_view text) {
  const std::string lower = text::ascii_lower(text::trim_unicode(text));
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  for (;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 3) return std::nullopt;

  std::string_view domain = parts[0];
  // E.g. domain "00000000" keeps its last four, "0000"; domain "1" is padded to "0001".
  if (domain.size() > 4) domain.remove_prefix(domain.size() - 4);
  std::string address(4 - domain.size(), '0');
  address += domain;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    address += ':';
    address += parts[i];
  }
  // Checked after assembly, so parts beyond the third are kept and checked too.
  for (const char c : address) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex && c != ':' && c != '.') return std::nullopt;
  }
  return address;
}

}  // namespace mrvn::pcie
