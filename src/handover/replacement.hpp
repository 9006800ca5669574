// The replacement side of a supervised handover: the claim of the handover
// record at start, the takeover of the node lock once the old generation
// has exited, and the wait for a finalised abort.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handover/handover_env.hpp"
#include "handover/store/handover_store.hpp"
#include "node_lock/node_lock.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::handover {

/// Claims the prepared record in `runtime_dir` for this process under the
/// state lock: the record must be prepared, not expired at `now_ms`, of
/// `env`'s generation, token, old pid and gateway port, expect the digest
/// `own_artifact_sha256`, and name a live old process. Writes
/// "worker-handover.claim" (this pid) exclusively and moves the record to
/// claimed. Errors: "handover authorization does not match the live lock
/// holder and replacement", RecordIo "handover authorization was already
/// claimed" / "persist handover claim", and the store's errors.
[[nodiscard]] HandoverResult<void> claim_handover_authorization(const std::filesystem::path& runtime_dir,
                                                                const HandoverEnv& env,
                                                                const std::string& own_artifact_sha256,
                                                                std::int64_t now_ms);

/// How the takeover ends the process when it cannot take the node lock.
using TakeoverExit = std::function<void(int status)>;
/// Flushes the standard streams and ends the process at once.
void exit_now(int status);

/// Waits (every 100 ms of `clock`, without limit) until the old generation
/// has released the node lock at `lock_path`, moves it into `holder`, tells systemd this
/// process is the main one and completes the record; then marks the
/// takeover complete. A lock that cannot be taken for another reason logs
/// "replacement could not acquire the node lock after old generation exit"
/// and calls `exit` with 70.
boost::asio::awaitable<void> complete_replacement_takeover(rt::ClockPtr clock, std::filesystem::path lock_path,
                                                           node_lock::NodeLock holder, TakeoverExit exit = exit_now);

/// Once this replacement's controller connection is registered: moves its
/// claimed record to replacement_ready (later registrations find it past
/// claimed and leave it). A failure is logged.
boost::asio::awaitable<void> mark_replacement_ready();

inline constexpr std::chrono::seconds kReplacementReadinessLimit{5};
inline constexpr std::chrono::milliseconds kReplacementReadinessPoll{50};

/// The registration's move to replacement_ready runs beside the commands
/// that the controller sends once it has acknowledged the registration:
/// while the record of `env`'s handover is still claimed, waits (polling
/// every `interval`, up to `limit`, on `clock`) for it to move on. Returns at once for
/// any other record or none; never fails.
boost::asio::awaitable<void> wait_replacement_readiness(rt::ClockPtr clock, HandoverEnv env,
                                                        rt::Duration limit = kReplacementReadinessLimit,
                                                        rt::Duration interval = kReplacementReadinessPoll);

inline constexpr std::chrono::seconds kAbortFinalizedLimit{120};
inline constexpr std::chrono::milliseconds kAbortFinalizedPoll{250};

/// How a wait reads the record (on the blocking pool).
using HandoverRecordReader = HandoverResult<HandoverRecord> (*)(const std::filesystem::path&);

/// Polls the record in `runtime_dir` until the old generation has
/// finalised the abort of `generation` (abort_finalized); keeps waiting
/// while it is abort_requested or old_resumed. Errors: Timeout after
/// `limit` of `clock`, the record's read errors, RecordIo "background task failed"
/// when the read itself fails (throws), State "handover record was
/// replaced by another generation", State "handover state {} cannot wait
/// for abort finalization".
boost::asio::awaitable<HandoverResult<void>> wait_abort_finalized(rt::ClockPtr clock,
                                                                  std::filesystem::path runtime_dir,
                                                                  std::string generation,
                                                                  rt::Duration limit = kAbortFinalizedLimit,
                                                                  rt::Duration interval = kAbortFinalizedPoll,
                                                                  HandoverRecordReader read = read_handover_record);

}  // namespace mrvn::handover
