// Whether GPU clock and power writes can work on this node, and why not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gpu/gpu_backend.hpp"

namespace mrvn::gpu {

/// The text of /proc/self/status; none when it cannot be read.
std::optional<std::string> read_proc_self_status();

/// True when the effective user id of /proc/self/status is 0; false
/// otherwise, also when the file cannot be read. The first successful
/// read is kept for the life of the process (the worker never changes its
/// credentials); an unreadable file is tried again at the next call.
bool read_proc_status_uid();

/// The first line of `status_text` beginning with `key`, without the key,
/// trimmed.
std::optional<std::string_view> proc_status_field(std::string_view status_text, std::string_view key);

/// Whether the "Uid:" line of `status_text` names effective user id 0.
bool status_uid_is_root(std::string_view status_text);

/// Whether the "CapEff:" line of `status_text` holds CAP_SYS_ADMIN.
bool status_has_sys_admin(std::string_view status_text);

/// None when writes are possible, else the reason, checked in order: not
/// root, no CAP_SYS_ADMIN, GPU count failed, no GPU. `status_text` is the
/// process's status (none: unreadable, which counts as not root).
std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& backend,
                                              const std::optional<std::string>& status_text);

/// `nvml_write_blocker` over this process's /proc/self/status, read once
/// as `read_proc_status_uid` reads it.
std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& backend);

}  // namespace mrvn::gpu
