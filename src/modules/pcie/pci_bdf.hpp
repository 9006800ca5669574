// PCI addresses in the form sysfs names devices by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mrvn::pcie {

/// An NVML bus id ("00000000:17:00.0") in sysfs form ("0000:17:00.0"):
/// trimmed, lower case, the domain cut to its last four characters and
/// left-padded with "0". None for fewer than three ":"-separated parts or a
/// character other than hexadecimal digits, ":" and ".".
std::optional<std::string> parse_pci_bdf(std::string_view text);

}  // namespace mrvn::pcie
