/*
 * Answers, from /proc/self/status and the GPU backend, whether NVML clock and power writes can
 * work. proc_status_field finds a field's line, and nth_value picks one of that line's
 * whitespace-separated values. nvml_write_blocker checks the uid, the CapEff bitmask and the GPU
 * count in that order, and returns the first reason it finds.
 */
#include "modules/hwctl/write_blocker.hpp"

#include <cstdint>
#include <sstream>

#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::hwctl {
namespace {

// The bit number of CAP_SYS_ADMIN in the Linux capability masks.
constexpr unsigned kCapSysAdmin = 21;

std::optional<std::string> read_status() {
  auto text = files::read_file("/proc/self/status");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The n-th (0-based) whitespace-separated value of a status field.
std::optional<std::string> nth_value(std::string_view field, int n) {
  std::istringstream in{std::string(field)};
  std::string value;
  for (int i = 0; i <= n; ++i) {
    // Fewer than n+1 values gives none; e.g. a field "0 1000 0 0" with n = 1 gives "1000".
    if (!(in >> value)) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string_view> proc_status_field(std::string_view status_text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status_text.size()) {
    std::size_t end = status_text.find('\n', pos);
    if (end == std::string_view::npos) end = status_text.size();
    const auto line = status_text.substr(pos, end - pos);
    // Prefix match; the key carries its colon so that "Uid:" matches only the Uid line's label.
    if (line.starts_with(key)) return text::trim_ascii(line.substr(key.size()));
    pos = end + 1;
  }
  return std::nullopt;
}

bool read_proc_status_uid() {
  const auto status = read_status();
  if (!status) return false;
  const auto uid = proc_status_field(*status, "Uid:");
  if (!uid) return false;
  return nth_value(*uid, 1) == "0";
}

std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& backend) {
  const auto status = read_status();
  const auto uid = status ? proc_status_field(*status, "Uid:") : std::nullopt;
  if (!uid || nth_value(*uid, 0) != "0") return "the worker is not running as root";
  const auto cap = status ? proc_status_field(*status, "CapEff:") : std::nullopt;
  bool has_admin = false;
  if (cap && !cap->empty()) {
    try {
      std::size_t used = 0;
      const std::uint64_t bits = std::stoull(std::string(*cap), &used, 16);
      // The whole field must be hex. E.g. "000001ffffffffff" parses fully and has bit 21 set,
      // while trailing junk or a value too large for 64 bits counts as no capability.
      has_admin = used == cap->size() && ((bits >> kCapSysAdmin) & 1U) != 0;
    } catch (...) {
      has_admin = false;
    }
  }
  if (!has_admin) return "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  const auto count = backend.gpu_count();
  if (!count) return "NVML is unavailable: " + count.error();
  if (*count == 0) return "no NVML-capable GPU on this node";
  return std::nullopt;
}

}  // namespace mrvn::hwctl
