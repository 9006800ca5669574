// Node-level checks and secrets a handover is prepared with.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "handover/handover_error.hpp"
#include "module/worker_module.hpp"

namespace mrvn::handover {

/// Whether this process holds the node lock: the lock file names this
/// process's pid, is owned by root or the effective user, and a fresh
/// descriptor cannot take its flock.
bool holds_kernel_singleton_lock();
/// The same for the lock file at `path`.
bool holds_kernel_singleton_lock_at(const std::filesystem::path& path);

/// `bytes` random bytes from the system's random source as lowercase hex;
/// State "generate handover secret: {}" when the source fails.
[[nodiscard]] std::expected<std::string, HandoverError> generate_handover_secret(std::size_t bytes);

/// The command error of a handover error: storage, record I/O and record
/// encoding errors are tagged failures (error-report tag "storage.disk",
/// carried as the error's code), the rest plain failures; both show the
/// error's text.
module::ModuleError handover_error_to_command_error(const HandoverError& error);

}  // namespace mrvn::handover
