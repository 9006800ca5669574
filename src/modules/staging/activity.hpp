// Progress of a multi-file transfer of one stage operation, reported as
// `worker:activity` snapshots: per file its source label, the bytes per
// source label and its state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "modules/staging/operation.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::staging {

enum class FileTransferState : std::uint8_t { Transferring, Verifying };

struct FileActivity {
  /// The label of the source transferring the file now.
  std::optional<std::string> source;
  /// The label of the source that delivered the whole file (done).
  std::optional<std::string> completed_from;
  std::map<std::string, std::uint64_t> per_source;
  std::uint64_t received = 0;
  FileTransferState state = FileTransferState::Transferring;
};

struct ActivityState {
  std::map<std::string, FileActivity> files;
  /// Saturating; all bytes added by any file.
  std::uint64_t transferred = 0;
  std::uint64_t files_done = 0;
  std::optional<rt::TimePoint> last_snapshot;
};

/// Shared by every fetch of one operation. Thread-safe.
struct TransferActivity {
  rt::PoisonableMutex<ActivityState> state;
  /// Shown instead of the count of files transferred.
  std::optional<std::string> detail;
  std::uint64_t total_bytes = 0;
  /// Receives each snapshot without waiting (the operation's event sender).
  std::function<void(json::Value)> send;
  StageOperationPtr operation;
};

using TransferActivityPtr = std::shared_ptr<TransferActivity>;

/// Unforced snapshots are due at most once per second.
inline constexpr rt::Duration kActivitySnapshotPeriod = std::chrono::seconds(1);

/// A snapshot of `state` (held locked by the caller), or none when not
/// forced and not due.
std::optional<json::Value> build_transfer_activity(const TransferActivity& activity, ActivityState& state,
                                                   bool force);
void send_transfer_activity(const TransferActivity& activity, std::optional<json::Value> snapshot);
/// The file's state becomes verifying; a snapshot when due.
void mark_file_verifying(TransferActivity& activity, const std::string& rel_path);
/// The file is done from `label` (with a fixed detail text its missing
/// bytes are credited to `label`); a forced snapshot.
void finish_file_activity(TransferActivity& activity, const std::string& rel_path, const std::string& label);

}  // namespace mrvn::staging
