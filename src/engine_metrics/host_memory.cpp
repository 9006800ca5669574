/*
 * Turns the text of /proc/meminfo into total, used and free host memory in GiB. Each line is split
 * at its first colon, and only MemTotal, MemAvailable and MemFree are parsed. read_host_memory_gib
 * only reads the file and hands its text on.
 */
#include "engine_metrics/host_memory.hpp"

#include <charconv>
#include <cmath>

#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::engine_metrics {

namespace {

constexpr double kKibPerGib = 1024.0 * 1024.0;

// Accepts an optional " kB" suffix and a leading "+". Any other trailing text, or a value
// from_chars cannot read, yields 0 rather than a partial number.
double parse_kb(std::string_view value) {
  value = text::trim_unicode(value);
  if (value.ends_with(" kB")) value.remove_suffix(3);
  value = text::trim_unicode(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  double out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return out;
}

// Example: 16384000 kB / (1024 × 1024) = 15.625 GiB; × 10 = 156.25, which rounds to 156, giving
// 15.6.
double gib_one_decimal(double kb) { return std::round(kb / kKibPerGib * 10.0) / 10.0; }

}  // namespace

HostMemory host_memory_from_meminfo(std::string_view text) {
  double total = 0;
  double available = 0;
  double free = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim_unicode(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (key == "MemTotal") {
      total = parse_kb(value);
    } else if (key == "MemAvailable") {
      available = parse_kb(value);
    } else if (key == "MemFree") {
      free = parse_kb(value);
    }
  }
  // A MemAvailable of 0 (absent or unparsable) falls back to MemFree. Used is total minus
  // whichever was chosen.
  const double avail = available > 0 ? available : free;
  return HostMemory{gib_one_decimal(total), gib_one_decimal(total - avail), gib_one_decimal(avail)};
}

HostMemory read_host_memory_gib() {
  auto text = files::read_file("/proc/meminfo");
  if (!text) return HostMemory{};
  return host_memory_from_meminfo(*text);
}

}  // namespace mrvn::engine_metrics
