/*
 * Reads the AER counter files that Linux keeps in sysfs for each GPU in the backend's inventory.
 * gpu_report turns a GPU's bus id into a sysfs address, checks the device directory and parses its
 * three counter files with read_aer_counter_file. pcie_aer_report lists those per-GPU reports, and
 * sum_pcie_aer_counters adds their totals per kind over chosen GPUs. Sums saturate instead of
 * wrapping.
 */
#include "modules/pcie/aer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "modules/pcie/pci_bdf.hpp"

namespace mrvn::pcie {
namespace {

// The order matters: each kind names both the file suffix aer_dev_{kind} and the JSON key, and its
// position indexes the sums that map to AerTotals' correctable, nonfatal and fatal.
constexpr std::array<std::string_view, 3> kCounterKinds{"correctable", "nonfatal", "fatal"};
// A longer address is never joined to the sysfs root; "0000:17:00.0" has 12 characters.
constexpr std::size_t kMaxAddressLength = 16;

// Clamps instead of wrapping: with a = max - 1 and b = 5 the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The white-space separated fields of one line.
std::vector<std::string_view> fields_of(std::string_view line) {
  // Newline is absent because read_aer_counter_file splits lines before calling this.
  constexpr std::string_view kBlank = " \t\v\f\r";
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(kBlank, pos)) != std::string_view::npos) {
    // A field running to the end of the line gets npos from find_first_of, which min turns into
    // the line length.
    const std::size_t end = std::min(line.find_first_of(kBlank, pos), line.size());
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

json::Value gpu_report(const gpu::GpuInventoryEntry& gpu, const std::filesystem::path& devices_root) {
  json::Value o = json::Value::object();
  // A GPU with no bus id or one that does not parse gets only {"index", "available": false}, with
  // no "bdf".
  const auto address = gpu.pci_bus_id ? parse_pci_bdf(*gpu.pci_bus_id) : std::nullopt;
  if (!address) {
    o["index"] = gpu.index;
    o["available"] = false;
    return o;
  }
  o["bdf"] = *address;
  // An over-long address still reports "bdf" but is marked missing without building a path.
  if (address->size() > kMaxAddressLength) {
    o["exists"] = false;
    o["error"] = "invalid PCI address";
  } else {
    const auto device = devices_root / *address;
    std::error_code ec;
    // The error_code overload makes a failed stat count as not existing instead of throwing.
    const bool exists = std::filesystem::exists(device, ec);
    o["exists"] = exists;
    if (exists) {
      for (const auto kind : kCounterKinds) {
        o[std::string(kind)] = read_aer_counter_file(device / ("aer_dev_" + std::string(kind)));
      }
    }
  }
  // "available" is true whenever an address parsed, even if the device directory is missing.
  o["index"] = gpu.index;
  o["available"] = true;
  return o;
}

bool is_kernel_total(std::string_view name) {
  return name == "TOTAL_ERR_COR" || name == "TOTAL_ERR_NONFATAL" || name == "TOTAL_ERR_FATAL";
}

}  // namespace

json::Value read_aer_counter_file(const std::filesystem::path& file) {
  json::Value o = json::Value::object();
  // Symlinks are not followed; a missing, unreadable or non-UTF-8 file gives {"available": false}.
  auto text = files::read_file(file, files::FollowLinks::No);
  if (!text || !text::is_valid_utf8(*text)) {
    o["available"] = false;
    return o;
  }
  std::uint64_t total = 0;
  json::Value details = json::Value::object();
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const auto line = rest.substr(0, newline);
    // The last line need not end in a newline; a trailing newline leaves rest empty and ends the
    // loop.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const auto fields = fields_of(line);
    // Lines with fewer than two fields or a non-decimal second field are skipped. E.g. "RxErr 3",
    // "BadTLP 0", "TOTAL_ERR_COR 3" give total 3 and details {"RxErr": 3, "TOTAL_ERR_COR": 3}.
    if (fields.size() < 2) continue;
    const auto value = env::parse_decimal_u64(fields[1]);
    if (!value) continue;
    // The kernel's own totals repeat the sum of the counters above them.
    if (!is_kernel_total(fields[0])) total = saturating_add(total, *value);
    // A repeated name keeps its first position and takes the later value.
    if (*value != 0) details[std::string(fields[0])] = *value;
  }
  o["available"] = true;
  o["total"] = total;
  o["details"] = std::move(details);
  return o;
}

json::Value pcie_aer_report(const gpu::GpuBackend& backend, const std::filesystem::path& devices_root) {
  json::Value gpus = json::Value::array();
  // An inventory failure still gives "available": true with an empty list.
  if (auto inventory = backend.inventory()) {
    for (const auto& gpu : *inventory) gpus.push_back(gpu_report(gpu, devices_root));
  }
  json::Value report = json::Value::object();
  report["available"] = true;
  report["gpus"] = std::move(gpus);
  return report;
}

std::optional<AerTotals> sum_pcie_aer_counters(const gpu::GpuBackend& backend, std::span<const std::uint32_t> indices,
                                               const std::filesystem::path& devices_root) {
  // Without an inventory no GPU can be located, so there is no total.
  auto inventory = backend.inventory();
  if (!inventory) return std::nullopt;
  // Optional per kind, so a kind that no GPU's file reported stays none instead of reading as
  // zero.
  std::array<std::optional<std::uint64_t>, 3> sums;
  for (const auto& entry : *inventory) {
    // Only the chosen GPUs' counter files are read.
    if (!indices.empty() && std::ranges::find(indices, entry.index) == indices.end()) continue;
    const json::Value gpu = gpu_report(entry, devices_root);
    // GPUs without a parsed address or without a sysfs directory add nothing.
    if (gpu.value("exists", false) != true) continue;
    for (std::size_t k = 0; k < kCounterKinds.size(); ++k) {
      const auto it = gpu.find(kCounterKinds[k]);
      // A counter file that could not be read has no "total" and is skipped for that kind only.
      if (it == gpu.end() || !it->contains("total") || !(*it)["total"].is_number_unsigned()) continue;
      sums[k] = saturating_add(sums[k].value_or(0), (*it)["total"].get<std::uint64_t>());
    }
  }
  if (!sums[0] && !sums[1] && !sums[2]) return std::nullopt;
  // Clamps each sum to 32 bits, e.g. 5000000000 becomes 4294967295.
  const auto cap = [](const std::optional<std::uint64_t>& sum) -> std::optional<std::uint32_t> {
    if (!sum) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*sum, std::numeric_limits<std::uint32_t>::max()));
  };
  return AerTotals{cap(sums[0]), cap(sums[1]), cap(sums[2])};
}

}  // namespace mrvn::pcie
