// The executable's backup and the crash-loop rollback run at every start:
// a fresh update that keeps failing within two minutes of each start is
// replaced by its backup at the third start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/io_error.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::handover {

/// Starts within this window of each other count towards a crash loop.
inline constexpr std::int64_t kCrashLoopWindowMs = 120'000;
inline constexpr std::size_t kCrashLoopStarts = 3;
/// How long a fresh update runs before it is declared stable.
inline constexpr rt::Duration kProbation = std::chrono::seconds(120);

/// The file the process runs, whatever has become of its path.
inline constexpr std::string_view kRunningExecutable = "/proc/self/exe";

/// The running executable (/proc/self/exe) without the " (deleted)" that
/// Linux adds once the file was replaced.
IoResult<std::filesystem::path> current_executable_path();

/// `path` with the extension of its file name set to `extension` (added
/// when the name has none; a leading "." starts no extension).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);
/// The single backup of the executable: its ".bak" sibling.
std::filesystem::path backup_path_for(const std::filesystem::path& executable);
/// Where an installation stages a release: the executable's ".new"
/// sibling.
std::filesystem::path staged_path_for(const std::filesystem::path& executable);

/// Whether the files open as `a` and `b` hold the same bytes: one file, or
/// regular files of one size and the same contents. None when either is
/// not a regular file or cannot be read.
std::optional<bool> same_file_contents(int a, int b);

/// Moves the backup back over `executable` and flushes the directory (a
/// failed flush is only logged). Errors: "rollback backup {} is missing",
/// "restore rollback backup: {}".
std::expected<void, std::string> restore_rollback_backup(const std::filesystem::path& executable);

/// Marks the marker at `marker_path` "rolled_back" with `reason`, other
/// fields kept; nothing without a marker; a failed write is logged.
void mark_update_rolled_back(const std::filesystem::path& marker_path, std::string_view reason);

/// What a start decided.
struct StartDecision {
  /// False: a crash-looping update was rolled back; the process ends.
  bool go_on = true;
  /// A fresh installation (its updated_at_ms) to confirm after probation.
  std::optional<std::int64_t> probation_of;
};

/// The start check against the marker at `marker_path` at wall-clock
/// `now_ms`, for a process of build `running_build_id` running the file
/// `running_executable` ("/proc/self/exe"): counts the start of a fresh
/// update of this build and, on the third within the window, restores the
/// backup of the executable `locate_executable` names before it marks the
/// update rolled back (a start killed in between leaves the update fresh
/// for the next start, of the restored build); a backup that holds the
/// executable's bytes already stays. A fresh update of another build, while
/// this process runs the file installed at the executable's path and no
/// installation holds its ".new", is not installed (a kill came between
/// the marker and the swap, or between a restore and its marker): it is
/// marked rolled back, and neither counted nor put on probation. A start of another build that runs no longer installed file,
/// or that finds an installation between its marker and its swap, leaves
/// the marker alone. A rollback that was not finished (the marker says
/// rolled back, this process is the release it names, and a backup that
/// differs from the executable is still there: a kill or a failed restore
/// came between) is finished. Either ends the process; the service manager
/// then starts the restored executable. Also removes what interrupted
/// backups and marker writes left, and the ".new" an interrupted
/// installation left (a regular file that no installation holds, never
/// through a link). Never fails: marker troubles are ignored, a missing
/// backup or executable only keeps the current executable running.
StartDecision check_update_at_start(const std::filesystem::path& marker_path,
                                    const std::function<IoResult<std::filesystem::path>()>& locate_executable,
                                    std::int64_t now_ms, std::string_view running_build_id,
                                    const std::filesystem::path& running_executable);

/// The check of every start, for the running executable and the marker
/// under the state directory; spawns the probation task on `executor`,
/// timed on `clock`. True to go on; false after a rollback (the caller
/// exits 70).
bool rollback_crash_looping_update(const boost::asio::any_io_executor& executor, rt::ClockPtr clock);

/// Declares the installation `updated_at_ms` stable after `probation` on
/// `clock`, unless the marker meanwhile changed to another installation or
/// state.
boost::asio::awaitable<void> confirm_update_probation(std::filesystem::path marker_path, std::int64_t updated_at_ms,
                                                      rt::ClockPtr clock, rt::Duration probation = kProbation);

/// How a restart after an update ends the process.
using ExitAction = std::function<void()>;
/// Ends the process at once with status 0, no orderly shutdown.
void exit_for_restart();

/// How long a restart waits so that the update's reply leaves first.
inline constexpr rt::Duration kRestartDelay = std::chrono::milliseconds(250);
/// Waits `kRestartDelay` on `clock`, then runs `exit`.
boost::asio::awaitable<void> schedule_restart_exit(ExitAction exit, rt::ClockPtr clock);

/// Test hook called after each step of an installation ("staged",
/// "checked", "backup_written", "backed_up", "marked", "swapped", "synced")
/// and of a rollback at start ("restored", "rollback_marked"); a hook that
/// throws stands for a kill at that point. nullptr removes it.
using UpdateStepHook = void (*)(std::string_view step);
void set_update_step_hook_for_test(UpdateStepHook hook);
/// Calls the hook, when one is set.
void update_step_reached(std::string_view step);

}  // namespace mrvn::handover
