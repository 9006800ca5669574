/*
 * Decides whether GPU clock and power writes can work, and gives the first reason they cannot. It
 * checks, in order, for user id 0, for CAP_SYS_ADMIN in the effective capability mask, and for a
 * successful GPU count above zero. The credentials are parsed out of /proc/self/status text. The
 * one-argument nvml_write_blocker and read_proc_status_uid share process_privileges, which caches
 * the first successful read in an atomic bit set. The two-argument overload uses the caller's
 * status text and bypasses that cache.
 */
#include "gpu/write_blocker.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>

#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::gpu {
namespace {

// The bit index tested in the hexadecimal CapEff mask.
constexpr unsigned kCapSysAdmin = 21;

// The n-th (0-based) white-space separated value of a status field.
std::optional<std::string_view> nth_value(std::string_view field, int n) {
  std::size_t pos = 0;
  // For the Uid field "1000\t0\t0\t0" with n = 1, the first pass finds "1000" ending at 4 and the
  // second pass returns "0". A field with fewer than n+1 values gives none.
  for (int i = 0;; ++i) {
    pos = field.find_first_not_of(" \t\n\v\f\r", pos);
    if (pos == std::string_view::npos) return std::nullopt;
    // find_first_of gives npos for the last value; min clamps it to the field's end.
    const std::size_t end = std::min(field.find_first_of(" \t\n\v\f\r", pos), field.size());
    if (i == n) return field.substr(pos, end - pos);
    pos = end;
  }
}

// What GPU writes need of the process's credentials.
struct Privileges {
  bool root = false;
  bool sys_admin = false;
};

Privileges privileges_of(std::string_view status_text) {
  return {status_uid_is_root(status_text), status_has_sys_admin(status_text)};
}

// The credentials of this process, from the first successful read of its
// status: kKnown, then kRoot and kSysAdmin as they hold.
constexpr std::uint8_t kKnown = 1;
constexpr std::uint8_t kRoot = 2;
constexpr std::uint8_t kSysAdmin = 4;
// Zero means not read yet. Concurrent first calls may each read the file and store bits from their
// own read.
std::atomic<std::uint8_t> g_privileges{0};

// None when the status cannot be read (not kept: read again next time).
std::optional<Privileges> process_privileges() {
  // The acquire load pairs with the release store below, so a thread that sees kKnown also sees
  // the root and admin bits.
  std::uint8_t bits = g_privileges.load(std::memory_order_acquire);
  if ((bits & kKnown) == 0) {
    const auto status = read_proc_self_status();
    // A failed read stores nothing, so the next call reads the file again.
    if (!status) return std::nullopt;
    const Privileges read = privileges_of(*status);
    // Root without CAP_SYS_ADMIN stores kKnown | kRoot = 3.
    bits = static_cast<std::uint8_t>(kKnown | (read.root ? kRoot : 0) | (read.sys_admin ? kSysAdmin : 0));
    g_privileges.store(bits, std::memory_order_release);
  }
  return Privileges{(bits & kRoot) != 0, (bits & kSysAdmin) != 0};
}

std::optional<std::string> write_blocker_of(const gpu::GpuBackend& backend, const std::optional<Privileges>& privileges) {
  // Unreadable credentials (none) give the same reason as a non-root user.
  if (!privileges || !privileges->root) return "the worker is not running as root";
  if (!privileges->sys_admin) {
    return "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  }
  // The backend is queried only after both privilege checks pass.
  const auto count = backend.gpu_count();
  if (!count) return "NVML is unavailable: " + count.error();
  if (*count == 0) return "no NVML-capable GPU on this node";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_proc_self_status() {
  auto text = files::read_file("/proc/self/status");
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string_view> proc_status_field(std::string_view status_text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status_text.size()) {
    std::size_t end = status_text.find('\n', pos);
    if (end == std::string_view::npos) end = status_text.size();
    const auto line = status_text.substr(pos, end - pos);
    // The key is matched as a line prefix and the rest of the line is the value, so callers pass
    // it with its colon ("Uid:").
    if (line.starts_with(key)) return text::trim_ascii(line.substr(key.size()));
    // Steps past the newline; after a final line without one, pos passes the end and the loop
    // stops.
    pos = end + 1;
  }
  return std::nullopt;
}

bool status_uid_is_root(std::string_view status_text) {
  const auto uid = proc_status_field(status_text, "Uid:");
  // The second value of the Uid line is the effective id; a missing field or value compares
  // unequal to "0".
  return uid && nth_value(*uid, 1) == "0";
}

bool status_has_sys_admin(std::string_view status_text) {
  const auto cap = proc_status_field(status_text, "CapEff:");
  if (!cap || cap->empty()) return false;
  std::uint64_t bits = 0;
  // The whole field must parse as base-16 into 64 bits. Stray characters or a longer mask give
  // false. A mask of 200000 has only bit 21 set and gives true.
  const auto [end, ec] = std::from_chars(cap->data(), cap->data() + cap->size(), bits, 16);
  if (ec != std::errc() || end != cap->data() + cap->size()) return false;
  return ((bits >> kCapSysAdmin) & 1U) != 0;
}

bool read_proc_status_uid() {
  const auto privileges = process_privileges();
  return privileges && privileges->root;
}

std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& backend,
                                              const std::optional<std::string>& status_text) {
  std::optional<Privileges> privileges;
  // With no status text, privileges stay none, which write_blocker_of reports as not root.
  if (status_text) privileges = privileges_of(*status_text);
  return write_blocker_of(backend, privileges);
}

std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& backend) {
  return write_blocker_of(backend, process_privileges());
}

}  // namespace mrvn::gpu
