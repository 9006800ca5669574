#include "handover/rollback/rollback.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "lib/build_info.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/quote.hpp"
#include "lib/unique_fd.hpp"
#include "handover/rollback/update_marker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace mrvn::handover {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::selfupdate";
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::atomic<UpdateStepHook> g_update_step_hook{nullptr};

// Whether the files at `a` and `b` (not followed when it is a link) hold
// the same bytes.
std::optional<bool> same_contents(const fs::path& a, const fs::path& b) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fa || !fb) return std::nullopt;
  return same_file_contents(fa.get(), fb.get());
}

// Removes the ".new" beside `executable` that an interrupted installation
// left: only a regular file, not followed when it is a link, and not one
// that a running installation holds.
void remove_stale_staged_release(const fs::path& executable) {
  const fs::path staged = staged_path_for(executable);
  const fs::path dir = staged.parent_path().empty() ? fs::path(".") : staged.parent_path();
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd && files::remove_if_unheld(dir_fd.get(), staged.filename().string())) {
    log::info(kTarget, "removed the staged release of an interrupted update", {{"path", staged.string()}});
  }
}

// A rolled-back marker whose rollback did not take place: this process
// runs the release it names, and a backup that differs from the executable
// is still there to put back.
bool rollback_unfinished(const UpdateMarker& marker, const fs::path& executable, std::string_view running_build_id) {
  if (marker.version.empty() || marker.version != running_build_id) return false;
  const auto same = same_contents(executable, backup_path_for(executable));
  return same && !*same;
}

// Whether an installation holds the ".new" beside `executable` locked: it
// has not swapped yet, or not finished.
bool installation_holds_staged(const fs::path& executable) {
  const fs::path staged = staged_path_for(executable);
  const UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A lock taken here goes with the descriptor.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Whether the process running `running` runs the file at `executable`, not
// one replaced since it started.
bool runs_installed_file(const fs::path& running, const fs::path& executable) {
  struct stat a {};
  struct stat b {};
  if (::stat(running.c_str(), &a) != 0 || ::stat(executable.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class FreshUpdate : std::uint8_t {
  // Its build runs (or the marker names none): the start counts.
  Running,
  // The build installed at the executable's path runs, and it is another:
  // the update never reached the swap, or was put back.
  NotInstalled,
  // Another build runs, but the update may be in place or under way.
  Undecided,
};

FreshUpdate classify_fresh_update(const UpdateMarker& marker, const IoResult<fs::path>& executable,
                                  std::string_view running_build_id, const fs::path& running_executable) {
  if (marker.version.empty() || marker.version == running_build_id) return FreshUpdate::Running;
  // Looked at after the marker was read: an installation holds its ".new"
  // from before its marker until after its swap.
  if (!executable || installation_holds_staged(*executable) || !runs_installed_file(running_executable, *executable)) {
    return FreshUpdate::Undecided;
  }
  return FreshUpdate::NotInstalled;
}

}  // namespace

IoResult<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink(kRunningExecutable, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  std::string text = path.string();
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  return fs::path(text);
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
  return path.parent_path() / (stem + "." + std::string(extension));
}

fs::path backup_path_for(const fs::path& executable) { return with_extension(executable, "bak"); }

fs::path staged_path_for(const fs::path& executable) { return with_extension(executable, "new"); }

std::optional<bool> same_file_contents(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return std::nullopt;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return std::nullopt;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 20);
  std::vector<char> bb(ba.size());
  for (off_t at = 0; at < sa.st_size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(ba.size()), sa.st_size - at));
    for (auto [fd, buf] : {std::pair{a, ba.data()}, std::pair{b, bb.data()}}) {
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fd, buf + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
      }
    }
    if (std::memcmp(ba.data(), bb.data(), want) != 0) return false;
    at += static_cast<off_t>(want);
  }
  return true;
}

std::expected<void, std::string> restore_rollback_backup(const fs::path& executable) {
  const fs::path backup = backup_path_for(executable);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(backup, ec))) {
    return std::unexpected("rollback backup " + backup.string() + " is missing");
  }
  if (::rename(backup.c_str(), executable.c_str()) != 0) {
    return std::unexpected("restore rollback backup: " + IoError::last_os_error().to_string());
  }
  if (auto synced = files::sync_parent_dir(executable); !synced) {
    log::warn(kTarget, "restored rollback backup, but cannot flush its directory", {{"error", synced.error()}});
  }
  return {};
}

void mark_update_rolled_back(const fs::path& marker_path, std::string_view reason) {
  auto marker = decode_update_marker(marker_path);
  if (!marker) return;
  marker->state = kMarkerRolledBack;
  marker->rolled_back = true;
  marker->rollback_reason = std::string(reason);
  if (auto written = write_update_marker(marker_path, *marker); !written) {
    log::warn(kTarget, "cannot persist failed handover rollback marker", {{"error", written.error()}});
  }
}

StartDecision check_update_at_start(const fs::path& marker_path,
                                    const std::function<IoResult<fs::path>()>& locate_executable,
                                    std::int64_t now_ms, std::string_view running_build_id,
                                    const fs::path& running_executable) {
  (void)files::remove_stale_temporaries(marker_path);
  const auto executable = locate_executable();
  if (executable) {
    (void)files::remove_stale_temporaries(backup_path_for(*executable));
    remove_stale_staged_release(*executable);
  }

  if (auto marker = decode_update_marker(marker_path)) {
    // A fresh or stable marker names the build installed, unless a kill
    // came between the marker and the swap, or between a restore and its
    // marker, or the executable was replaced by other means since.
    if (marker->state == kMarkerFresh || marker->state == kMarkerStable) {
      switch (classify_fresh_update(*marker, executable, running_build_id, running_executable)) {
        case FreshUpdate::Running:
          break;
        case FreshUpdate::Undecided:
          return {};
        case FreshUpdate::NotInstalled:
          marker->state = kMarkerRolledBack;
          marker->rolled_back = true;
          marker->rollback_reason = "update to " + text::quote_text(marker->version) + " is not installed: " +
                                    text::quote_text(running_build_id) + " runs";
          log::warn(kTarget, "the self-update is not installed; the running build stays",
                    {{"reason", *marker->rollback_reason}});
          (void)write_update_marker(marker_path, *marker);
          return {};
      }
    }
    // The loop's text when this start is the one that makes it a loop.
    std::optional<std::string> crash_loop;
    if (marker->state == kMarkerFresh) {
      std::erase_if(marker->boots, [now_ms](std::int64_t boot) { return now_ms - boot > kCrashLoopWindowMs; });
      marker->boots.push_back(now_ms);
      if (marker->boots.size() >= kCrashLoopStarts) {
        const std::string version = marker->version.empty() ? std::string("(unknown)") : marker->version;
        crash_loop = std::to_string(marker->boots.size()) + " restarts within " +
                     std::to_string(kCrashLoopWindowMs / 1000) + "s of update to " + text::quote_text(version);
      }
    }
    // The backup goes back before the marker says so: a kill in between
    // leaves a fresh marker, and the next start counts again. The marker
    // says rolled back only when a backup is there to put back; when none
    // is, it records the loop and why nothing was put back.
    bool restored = false;
    if (crash_loop) {
      std::optional<std::string> nothing_to_restore;
      std::error_code ec;
      if (!executable) {
        nothing_to_restore = "the executable's path is unknown";
      } else if (!fs::exists(fs::symlink_status(backup_path_for(*executable), ec))) {
        log::warn(kTarget, "crash-loop detected but no .bak to restore");
        nothing_to_restore = "no .bak to restore";
      } else if (same_contents(*executable, backup_path_for(*executable)).value_or(false)) {
        // Nothing to put back, and the backup stays for a later rollback.
        log::warn(kTarget, "crash-loop detected but the executable already is the .bak build");
        nothing_to_restore = "the executable already is the .bak build";
      } else if (auto done = restore_rollback_backup(*executable); !done) {
        // The marker says rolled back with the backup still there: no
        // probation declares this executable stable, and the next start
        // tries again.
        log::error(kTarget, "crash-loop rollback: cannot restore .bak", {{"error", done.error()}});
      } else {
        update_step_reached("restored");
        restored = true;
      }
      if (nothing_to_restore) {
        marker->state = kMarkerCrashLoop;
        marker->crash_loop_reason = *crash_loop + "; nothing restored: " + *nothing_to_restore;
      } else {
        marker->state = kMarkerRolledBack;
        marker->rolled_back = true;
        marker->rollback_reason = *crash_loop;
      }
    } else if (marker->state == kMarkerRolledBack && executable &&
               rollback_unfinished(*marker, *executable, running_build_id)) {
      if (auto done = restore_rollback_backup(*executable); !done) {
        log::error(kTarget, "crash-loop rollback: cannot restore .bak", {{"error", done.error()}});
      } else {
        update_step_reached("restored");
        log::warn(kTarget, "finished an interrupted rollback of a self-update; restarting",
                  {{"reason", marker->rollback_reason.value_or("")}});
        return {.go_on = false, .probation_of = std::nullopt};
      }
    }
    // Written back whatever happened; a start never fails on the marker.
    (void)write_update_marker(marker_path, *marker);
    if (crash_loop) update_step_reached("rollback_marked");
    if (restored) {
      log::warn(kTarget, "rolled back a crash-looping self-update; restarting", {{"reason", *marker->rollback_reason}});
      return {.go_on = false, .probation_of = std::nullopt};
    }
  }
  StartDecision decision;
  if (auto marker = decode_update_marker(marker_path); marker && marker->state == kMarkerFresh) {
    decision.probation_of = marker->updated_at_ms;
  }
  return decision;
}

bool rollback_crash_looping_update(const boost::asio::any_io_executor& executor, rt::ClockPtr clock) {
  const fs::path marker_path = update_marker_path(kUpdateStateDir);
  const StartDecision decision =
      check_update_at_start(marker_path, current_executable_path, wall_clock_ms(), build_id(), kRunningExecutable);
  if (decision.probation_of) {
    // Owned by the runtime: the probation lasts while the process runs and
    // ends with it.
    rt::spawn(executor, confirm_update_probation(marker_path, *decision.probation_of, std::move(clock)),
              "update probation")
        .detach();
  }
  return decision.go_on;
}

boost::asio::awaitable<void> confirm_update_probation(fs::path marker_path, std::int64_t updated_at_ms,
                                                      rt::ClockPtr clock, rt::Duration probation) {
  co_await rt::sleep_for(clock, probation);
  co_await rt::offload(
      [](const fs::path& path, std::int64_t at) {
        auto marker = decode_update_marker(path);
        if (!marker || marker->state != kMarkerFresh || marker->updated_at_ms != at) return;
        marker->state = kMarkerStable;
        marker->boots.clear();
        if (auto written = write_update_marker(path, *marker); !written) {
          log::warn(kTarget, "self-update survived probation but its stable marker could not be saved",
                    {{"error", written.error()}});
        }
      },
      std::move(marker_path), updated_at_ms);
}

void exit_for_restart() {
  std::fflush(nullptr);
  ::_exit(0);
}

boost::asio::awaitable<void> schedule_restart_exit(ExitAction exit, rt::ClockPtr clock) {
  co_await rt::sleep_for(clock, kRestartDelay);
  exit();
}

void set_update_step_hook_for_test(UpdateStepHook hook) { g_update_step_hook.store(hook, std::memory_order_release); }

void update_step_reached(std::string_view step) {
  if (const UpdateStepHook hook = g_update_step_hook.load(std::memory_order_acquire)) hook(step);
}

}  // namespace mrvn::handover
