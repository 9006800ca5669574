#include "handover/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "handover/rollback/rollback.hpp"
#include "handover/rollback/update_marker.hpp"

namespace mrvn::handover {

namespace fs = std::filesystem;

namespace {

fs::path directory_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

/// Writes the release to `staged`. Whatever is there is removed first (a
/// leftover, or a link, FIFO or file planted there), then the file is
/// created anew: never written through a link into another file. The
/// result holds the file's lock, which keeps a start's sweep of leftovers
/// away from it while the installation runs.
std::expected<UniqueFd, std::string> stage(const ArtifactFile& binary, const fs::path& staged) {
  const auto failed = [](std::string_view what, const std::string& error) {
    return std::unexpected(std::string(what) + error);
  };
  const UniqueFd dir_fd(::open(directory_of(staged).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return failed("cannot stage new binary: ", IoError::last_os_error().to_string());
  const std::string name = staged.filename().string();
  std::optional<files::UniqueTemporary> out;
  // A start's sweep may take the file between its creation and its lock.
  for (int attempt = 0; !out && attempt < 8; ++attempt) {
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return failed("cannot stage new binary: ", IoError::last_os_error().to_string());
    }
    auto created = files::create_held_file(dir_fd.get(), name, 0700);
    if (!created) return failed("cannot stage new binary: ", created.error().to_string());
    out = std::move(*created);
  }
  if (!out) return failed("cannot stage new binary: ", "it keeps being removed");
  if (auto copied = files::copy_fd_prefix(binary.fd.get(), binary.size, out->fd.get(), "file shrank while copied");
      !copied) {
    return failed("cannot stage new binary: ", copied.error().to_string());
  }
  if (::fchmod(out->fd.get(), 0755) != 0) {
    return failed("cannot chmod new binary: ", IoError::last_os_error().to_string());
  }
  if (auto flushed = files::fsync_fd(out->fd.get()); !flushed) {
    return failed("cannot flush new binary: ", flushed.error().to_string());
  }
  // Written and closed: nothing holds it open for writing when it runs.
  return std::move(out->hold);
}

/// Copies the running build (`running`) to a private temporary beside the
/// backup with the permission bits of the file at `executable`, flushes it
/// and renames it over the backup, so the backup is the old one or the
/// complete new one at any time, and is on disk before the executable is
/// replaced. Refused when the file at `executable` is not the running
/// build: a backup of it would bring back a build that never ran here.
std::expected<void, std::string> write_backup(const fs::path& running, const fs::path& executable,
                                              const fs::path& backup) {
  const auto failed = [&backup](const IoError& error) {
    return std::unexpected("cannot create rollback backup " + backup.string() + ": " + error.to_string());
  };
  const UniqueFd installed(::open(executable.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!installed) return failed(IoError::last_os_error());
  // The running build's file cannot be written while it runs; its path
  // may meanwhile name another file, this descriptor not.
  const UniqueFd in(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failed(IoError::last_os_error());
  struct stat mode_of {};
  struct stat st {};
  if (::fstat(installed.get(), &mode_of) != 0 || ::fstat(in.get(), &st) != 0) return failed(IoError::last_os_error());
  const auto same = same_file_contents(installed.get(), in.get());
  if (!same) return failed(IoError::custom(IoKind::InvalidData, "cannot compare the executable with the running build"));
  if (!*same) {
    return std::unexpected(executable.string() +
                           " is not the running worker build (replaced since the worker started): restart the "
                           "worker, then update");
  }
  UniqueFd dir_fd(::open(directory_of(backup).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return failed(IoError::last_os_error());
  const std::string name = backup.filename().string();
  auto temporary = files::create_unique_temporary(dir_fd.get(), name, 0600);
  if (!temporary) return failed(IoError::custom(IoKind::Other, temporary.error().to_string()));
  auto written = [&]() -> IoResult<void> {
    if (auto ok = files::copy_fd_prefix(in.get(), static_cast<std::uint64_t>(st.st_size), temporary->fd.get(),
                                        "file shrank while copied");
        !ok) {
      return ok;
    }
    if (::fchmod(temporary->fd.get(), mode_of.st_mode & 07777) != 0) return std::unexpected(IoError::last_os_error());
    if (auto ok = files::fsync_fd(temporary->fd.get()); !ok) return ok;
    update_step_reached("backup_written");
    if (::renameat(dir_fd.get(), temporary->name.c_str(), dir_fd.get(), name.c_str()) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    // The backup is on disk before the executable is replaced.
    return files::fsync_fd(dir_fd.get());
  }();
  if (!written) {
    ::unlinkat(dir_fd.get(), temporary->name.c_str(), 0);
    return failed(written.error());
  }
  return {};
}

}  // namespace

bool release_is_installed(const ArtifactFile& binary, const fs::path& executable) {
  const UniqueFd installed(::open(executable.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!installed) return false;
  return same_file_contents(binary.fd.get(), installed.get()).value_or(false);
}

std::expected<void, std::string> install_release(InstallRequest request) {
  const fs::path& executable = request.executable;
  const fs::path staged = staged_path_for(executable);
  const fs::path backup = backup_path_for(executable);
  (void)files::remove_stale_temporaries(backup);

  // Until the swap, a failure leaves the executable as it is and takes the
  // staged copy away.
  const auto unstage = [&staged](std::string error) {
    ::unlink(staged.c_str());
    return std::unexpected(std::move(error));
  };
  auto staging = stage(request.binary, staged);
  if (!staging) return unstage(std::move(staging.error()));
  // Held until the installation ends, whichever way.
  const UniqueFd staged_lock = std::move(*staging);
  update_step_reached("staged");
  if (auto ran = run_release_trial(request.clock, staged, executable, request.version, request.trial_limit); !ran) {
    return unstage(std::move(ran.error()));
  }
  update_step_reached("checked");
  if (auto saved = write_backup(request.running_executable, executable, backup); !saved) {
    return unstage(std::move(saved.error()));
  }
  update_step_reached("backed_up");

  UpdateMarker marker;
  marker.state = kMarkerFresh;
  marker.version = std::move(request.version);
  marker.updated_at_ms = wall_clock_ms();
  if (auto written = write_update_marker(request.marker_path, marker); !written) {
    return unstage("cannot persist update probation marker: " + written.error().to_string());
  }
  update_step_reached("marked");

  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    auto failed = unstage("cannot swap binary: " + IoError::last_os_error().to_string());
    mark_update_rolled_back(request.marker_path, failed.error());
    return failed;
  }
  update_step_reached("swapped");
  if (auto synced = files::sync_parent_dir(executable); !synced) {
    const std::string error = "cannot flush the swapped binary's directory: " + synced.error().to_string();
    // A backup that cannot be put back stays with the rolled-back marker:
    // the next start puts it back.
    (void)restore_rollback_backup(executable);
    mark_update_rolled_back(request.marker_path, error);
    return std::unexpected(error);
  }
  update_step_reached("synced");
  return {};
}

void undo_install(const fs::path& executable, const fs::path& marker_path, std::string_view reason) {
  if (auto restored = restore_rollback_backup(executable); !restored) {
    mark_update_rolled_back(marker_path, reason);
    return;
  }
  std::error_code ignored;
  fs::remove(marker_path, ignored);
}

}  // namespace mrvn::handover
