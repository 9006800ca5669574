// systemd supervision of a handover: whether the service manager can move
// its main process to the replacement, and the acknowledged MainPID move.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handover/handover_error.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::handover {

/// Whether the worker runs under systemd (`required`: the main process must
/// be moved) and whether a move can be attempted and acknowledged.
struct SystemdHandoverStatus {
  std::string detail;
  bool required = false;
  bool ready = false;

  friend bool operator==(const SystemdHandoverStatus&, const SystemdHandoverStatus&) = default;
};

/// Where the probe finds the worker's unit.
struct SystemdProbeOptions {
  std::filesystem::path cgroup_file = "/proc/self/cgroup";
};

/// Reads INVOCATION_ID and NOTIFY_SOCKET, the unit from the cgroup file
/// and its NotifyAccess from `systemctl show`; never fails. Runs
/// `systemctl` synchronously.
SystemdHandoverStatus probe_systemd_handover(const SystemdProbeOptions& options = {});

/// The unit of a /proc/self/cgroup text: the first line whose last
/// "/"-separated segment ends with ".service".
std::optional<std::string> systemd_unit_from_cgroup(std::string_view cgroup_text);

/// Tells systemd that `pid` is the service's main process (on the blocking
/// pool) and waits up to 5 s of `clock` (required) until
/// systemd has closed the barrier pipe it was handed, that is processed the
/// notice. Success without sending anything when neither NOTIFY_SOCKET nor
/// INVOCATION_ID is set. Must run on a strand or a single-threaded context.
/// Throws operation_aborted when cancelled.
[[nodiscard]] boost::asio::awaitable<std::expected<void, HandoverError>> notify_systemd_main_pid(
    std::uint32_t pid, rt::ClockPtr clock);

}  // namespace mrvn::handover
