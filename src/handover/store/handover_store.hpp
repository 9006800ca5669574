// The store of the handover record: private handover files, the
// cross-process state lock, durable replacement of the record and the
// locked state changes of the old generation and the replacement.
//
// Every read-modify-write of the record holds the exclusive flock of
// "worker-handover.state.lock"; readers that only report read without it
// and rely on the atomic rename of `persist_handover_record`. The blocking
// operations belong off the asynchronous scheduler.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handover/handover_env.hpp"
#include "handover/handover_error.hpp"
#include "handover/handover_flags.hpp"
#include "handover/handover_record.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/clock.hpp"

namespace mrvn::handover {

template <class T>
using HandoverResult = std::expected<T, HandoverError>;

/// Opens `path` read-only without following a final symbolic link and
/// checks it is private: a regular file with one link, permission bits
/// exactly 0600 and owner root or the effective user. Errors: RecordIo
/// "open handover record" / "stat handover record", Storage "handover
/// record must be a private, singly-linked regular file owned by root or
/// the effective user".
[[nodiscard]] HandoverResult<void> open_private_handover_file(const std::filesystem::path& path);

/// The held state lock; closing it releases the flock.
class HandoverStateLock {
 public:
  explicit HandoverStateLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

/// Opens (creating it 0600) and locks `lock_path` exclusively, waiting for
/// another holder. Errors: RecordIo "open handover state lock", the privacy
/// error of `open_private_handover_file`, RecordIo "lock handover state".
[[nodiscard]] HandoverResult<HandoverStateLock> lock_handover_state_file(const std::filesystem::path& lock_path);

/// The state lock in `runtime_dir`.
[[nodiscard]] HandoverResult<HandoverStateLock> lock_handover_state(const std::filesystem::path& runtime_dir);

/// Reads and decodes the record without locking (a final symbolic link is
/// not followed). Errors: RecordIo "read handover record", RecordEncoding
/// "parse handover record".
[[nodiscard]] HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path);

/// `read_handover_record` on the blocking pool.
[[nodiscard]] boost::asio::awaitable<HandoverResult<HandoverRecord>> load_handover_record(std::filesystem::path path);

/// The record in `resolve_runtime_dir()`; none on any error.
std::optional<HandoverRecord> load_current_handover_record();

/// Replaces the record durably: ".{name}.{pid}.tmp" beside it (0600, no
/// link following), full write, fsync, rename over `path`, mode 0600
/// again. A failed step leaves the previous record intact. Errors: State
/// "handover record has no parent", RecordIo "create handover directory",
/// RecordEncoding "encode handover record", RecordIo "stage handover
/// record" / "persist handover record" / "publish handover record" /
/// "secure handover record".
[[nodiscard]] HandoverResult<void> persist_handover_record(const std::filesystem::path& path,
                                                           const HandoverRecord& record);

/// Creates the record at `path`, which must not exist yet (RecordIo
/// "create handover record" otherwise, the existing file untouched): staged
/// as `persist_handover_record` does, then renamed into place by a rename
/// that cannot replace a file, so the record appears complete or not at
/// all. The caller holds the state lock.
[[nodiscard]] HandoverResult<void> create_handover_record(const std::filesystem::path& path,
                                                          const HandoverRecord& record);

/// When a handover wait polls next: the earlier of `deadline` and `clock`'s
/// now plus `interval` (at least 1 ms).
rt::TimePoint next_poll_deadline(const rt::Clock& clock, rt::Duration interval, rt::TimePoint deadline);

/// The old generation's handle of one handover.
struct OldHandover {
  std::string generation;
  std::string token;
  /// runtime directory / "worker-handover.json", and the claim beside it.
  std::filesystem::path record_path;
  std::filesystem::path claim_path;
  /// The running executable and the update marker, for a rollback.
  std::filesystem::path executable_path;
  std::filesystem::path marker_path;
  std::uint32_t replacement_pid = 0;
};

/// Under the state lock beside the record: the record must still be old's
/// (generation and token; else State "handover record no longer belongs to
/// the old generation"); after an operator abort only old_resumed is
/// allowed (else OperatorAborted); then the transition, the stream count
/// and the durable write.
[[nodiscard]] HandoverResult<void> advance_old_handover_locked(const OldHandover& old, HandoverState target,
                                                               std::uint64_t active_streams);

/// The replacement's move of the record in `runtime_dir` to `target`; the
/// caller holds the state lock. Records this process's pid and start
/// ticks; a terminal target clears the token and expiry and removes the
/// claim file.
[[nodiscard]] HandoverResult<void> advance_replacement_handover(const std::filesystem::path& runtime_dir,
                                                                const HandoverEnv& env, HandoverState target);

/// `advance_replacement_handover` under the state lock of
/// `resolve_runtime_dir()`.
[[nodiscard]] HandoverResult<void> advance_replacement_handover_locked(const HandoverEnv& env,
                                                                       HandoverState target);

/// The same for this process's handover environment; State "this worker is
/// not a handover replacement" without one.
[[nodiscard]] HandoverResult<void> open_replacement_handover_state(HandoverState target);

/// Removes old's record and claim file when the record is still old's (and
/// names this process as the old pid); leaves any other record in place.
/// Clears the handover flags either way.
void remove_aborted_handover_record(const OldHandover& old, HandoverFlags& flags);

}  // namespace mrvn::handover
