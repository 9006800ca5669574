// Whether GPU clock and power writes can work on this node, and why not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gpu/gpu_backend.hpp"

namespace mrvn::hwctl {

/// True when the effective user id of /proc/self/status is 0; false
/// otherwise, also when the file cannot be read.
bool read_proc_status_uid();

/// The first line of `status_text` beginning with `key`, without the key,
/// trimmed.
std::optional<std::string_view> proc_status_field(std::string_view status_text, std::string_view key);

/// None when writes are possible, else the reason (checked in order: real
/// uid, CAP_SYS_ADMIN, GPU count error, no GPU).
std::optional<std::string> nvml_write_blocker(const gpu::GpuBackend& backend);

}  // namespace mrvn::hwctl
