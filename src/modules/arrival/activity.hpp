// Progress of a model's arrival reported as `worker:activity` snapshots. A
// multi-file transfer of one operation (`TransferActivity`): per-source
// totals, the byte counts and, per file mode, a short list of the files in
// flight, newly done and pending. One step with a single byte counter
// (`ActivityHandle`: a copy, a verification pass, an import). A stage
// phase's own snapshot (`emit_stage_phase_activity`).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/arrival/transfer_operation.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::arrival {

struct FileActivity {
  /// The finish counter's value when the file was finished.
  std::optional<std::uint64_t> finish_order;
  /// The label of the source transferring the file now.
  std::optional<std::string> source;
  /// The label of the source that delivered the whole file; set exactly
  /// when the file is done.
  std::optional<std::string> completed_from;
  std::map<std::string, std::uint64_t> per_source;
  std::uint64_t received = 0;
  /// The planned size (0 when the file was not planned beforehand).
  std::uint64_t size = 0;
  /// Fully received; its digest is being checked.
  bool verifying = false;
};

struct ActivityState {
  /// Only grows: entries are never removed.
  std::map<std::string, FileActivity> files;
  /// Saturating; bytes added since the rate window started.
  std::uint64_t window_bytes = 0;
  /// Files finished so far; each finish takes the next value.
  std::uint64_t finish_counter = 0;
  /// None until the first snapshot, which is therefore always due.
  std::optional<rt::TimePoint> last_snapshot;
  rt::TimePoint window_start{};
};

/// Shared by every fetch of one operation. Thread-safe.
struct TransferActivity {
  /// Snapshots are paced, and the rate measured, on `clock`.
  explicit TransferActivity(Required<rt::Clock> clock)
      : clock(std::move(clock)), state(ActivityState{.window_start = this->clock->now()}) {}

  Required<rt::Clock> clock;
  rt::PoisonableMutex<ActivityState> state;
  /// The model (snapshot `name`).
  std::string name;
  /// Aggregate mode: shown instead of the count of files transferred, and
  /// snapshots carry no file list.
  std::optional<std::string> detail;
  std::uint64_t total_bytes = 0;
  /// The planned files (1 in aggregate mode).
  std::uint64_t total_files = 1;
  /// Receives each snapshot without waiting (the operation's event sender).
  std::function<void(json::Value)> send;
  /// The operation the transfer runs under (its cancellation, the tickets
  /// of its verifications); none for a launch.
  TransferOperationPtr operation;
};

using TransferActivityPtr = std::shared_ptr<TransferActivity>;

/// Unforced snapshots are due at most once per second.
inline constexpr rt::Duration kActivitySnapshotPeriod = std::chrono::seconds(1);
/// Files listed in one snapshot at most.
inline constexpr std::size_t kActivitySnapshotFiles = 40;
/// The source label of bytes already on disk before the transfer began.
inline constexpr std::string_view kResumedLabel = "resumed";

/// A snapshot of `state` (held locked by the caller), or none when not
/// forced and not due.
std::optional<json::Value> build_transfer_activity(const TransferActivity& activity, ActivityState& state,
                                                   bool force);
void send_transfer_activity(const TransferActivity& activity, std::optional<json::Value> snapshot);
/// Enters a planned file before the transfer starts: its size and the
/// bytes already present, credited to "resumed". Sends nothing.
void plan_file_activity(TransferActivity& activity, const std::string& rel_path, std::uint64_t size,
                        std::uint64_t present);
/// The file's state becomes verifying; a snapshot when due.
void mark_file_verifying(TransferActivity& activity, const std::string& rel_path);
/// The file is done from `label` (with a fixed detail text its missing
/// bytes are credited to `label`); a forced snapshot.
void finish_file_activity(TransferActivity& activity, const std::string& rel_path, const std::string& label);

/// The shared byte counter of an `ActivityHandle`.
struct ActivityCounters {
  /// Saturating; bytes since the rate window started.
  std::uint64_t window_bytes = 0;
  /// Saturating; every byte reported since the handle was made (or since
  /// its phase was reset).
  std::uint64_t transferred = 0;
  rt::TimePoint last_emission{};
  rt::TimePoint window_start{};
};

/// One reported activity with a single byte counter. Copies share the
/// counter, so a blocking job may report through its own copy; dropping a
/// handle sends nothing.
struct ActivityHandle {
  std::string node_id;
  std::string operation_id;
  /// "model" or "image".
  std::string kind;
  /// What the activity works on (snapshot `name`).
  std::string name;
  module::OutboundSender outbound;
  std::shared_ptr<rt::PoisonableMutex<ActivityCounters>> counters =
      std::make_shared<rt::PoisonableMutex<ActivityCounters>>();
  /// Byte reports are paced on it.
  rt::ClockPtr clock;
};

/// A handle with the context's node id and its own sender; sends nothing.
ActivityHandle start_activity(const module::ModuleContext& ctx, std::string operation_id, std::string kind,
                              std::string name);
/// `start_activity` with kind "model".
ActivityHandle start_model_activity(const module::ModuleContext& ctx, std::string operation_id, std::string name);

/// Counts `delta` more bytes and, at most once per second (never in the
/// handle's first second), sends a snapshot with the count clamped to
/// `total`, the total and the rate of a window of at least 0.25 s. Nothing
/// happens for 0 bytes or when the counter's lock is poisoned.
void report_activity_bytes(const ActivityHandle& handle, std::string_view detail, std::uint64_t delta,
                           std::uint64_t total);
/// Sends at once a snapshot with the detail only (and `root_sha256` when
/// given); the next byte snapshot is a second away.
void report_activity_detail(const ActivityHandle& handle, std::string_view detail,
                            std::optional<std::string> root_sha256 = std::nullopt);
/// Sends a snapshot of the handle with `detail`, the (transferred, total)
/// pair and the rate when given; leaves the counter alone.
void emit_activity_progress(const ActivityHandle& handle, std::string_view detail,
                            std::optional<std::pair<std::uint64_t, std::uint64_t>> amounts,
                            std::optional<std::uint64_t> rate);

/// Ends the controller's activity view of `operation_id`: `worker:activity`
/// with activity null.
void emit_activity_cleared(const module::ModuleContext& ctx, const std::string& operation_id);

/// `worker:activity` of a stage phase: "staging_model" (kind "model",
/// named `model`) or "pulling_image" (kind "image", named `image`); any
/// other phase sends activity null.
void emit_stage_phase_activity(const module::ModuleContext& ctx, std::string_view phase, std::string_view detail,
                               std::string_view model, std::string_view image,
                               const std::optional<std::string>& operation_id);

}  // namespace mrvn::arrival
