// The update marker: what the last installation of a release was and how
// far it got (on probation, stable, rolled back).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/io_error.hpp"
#include "lib/state_dir.hpp"

namespace mrvn::handover {

/// Where the marker lives.
inline constexpr std::string_view kUpdateStateDir = kWorkerStateDir;
inline constexpr std::string_view kUpdateMarkerName = "workerd-update.json";

inline constexpr std::string_view kMarkerFresh = "fresh";
inline constexpr std::string_view kMarkerStable = "stable";
inline constexpr std::string_view kMarkerRolledBack = "rolled_back";
/// A fresh update crash-looped and nothing could be put back (no backup,
/// or the backup is the running build): the update's build stays.
inline constexpr std::string_view kMarkerCrashLoop = "crash_loop";

/// Members in the order of the file's keys.
struct UpdateMarker {
  /// "fresh", "stable", "rolled_back", "crash_loop"; other texts are kept
  /// as read.
  std::string state;
  /// The build id of the installed release (may be empty).
  std::string version;
  /// Wall-clock ms of the installation; identifies it.
  std::int64_t updated_at_ms = 0;
  /// Start times (wall-clock ms) counted against a fresh installation.
  std::vector<std::int64_t> boots;
  bool rolled_back = false;
  std::optional<std::string> rollback_reason;
  /// What a "crash_loop" marker records: the loop, and why nothing was put
  /// back. Written only when set.
  std::optional<std::string> crash_loop_reason;

  friend bool operator==(const UpdateMarker&, const UpdateMarker&) = default;
};

/// `state_dir` / "workerd-update.json".
std::filesystem::path update_marker_path(const std::filesystem::path& state_dir);

/// The marker a text holds: one JSON object with the six keys and
/// "crash_loop_reason" (unknown keys skipped; "boots", "rolled_back",
/// "rollback_reason" and "crash_loop_reason" may be missing), none for
/// anything else, a key given twice included.
std::optional<UpdateMarker> parse_update_marker(std::string_view text);

/// Pretty JSON (two blanks per level), no line end after the last brace;
/// "crash_loop_reason" only when set.
/// Texts that are not UTF-8 fail.
IoResult<std::string> encode_update_marker(const UpdateMarker& marker);

/// The marker in the file at `path`; none when it is missing, unreadable
/// (not a regular file, larger than 64 KiB) or not a marker. Logs nothing.
std::optional<UpdateMarker> decode_update_marker(const std::filesystem::path& path);

/// Replaces the marker durably: the parent directory made when missing, a
/// new private temporary beside it written and flushed, renamed over the
/// marker, the directory flushed. On failure the temporary is removed and
/// the file holds the old marker or the new one, never a part.
IoResult<void> write_update_marker(const std::filesystem::path& path, const UpdateMarker& marker);

/// The system time in whole ms since the Unix epoch; 0 before the epoch.
std::int64_t wall_clock_ms();

}  // namespace mrvn::handover
