// The old generation's side of a handover: it serves until the controller
// authorises the drain, drains its gateway's relayed streams, answers the
// commands it took (refusing new ones and, after a grace, cancelling and
// refusing those still running), commits,
// hands systemd's main process to the replacement and exits; or, when the
// replacement dies, a step fails or the operator aborts, puts itself back
// in charge.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handover/store/handover_store.hpp"
#include "lib/io_error.hpp"
#include "handover/handover_services.hpp"
#include "runtime/clock.hpp"

namespace mrvn::handover {

/// The replacement process this generation started; reaped by whoever
/// sees it end.
class ReplacementProcess {
 public:
  explicit ReplacementProcess(pid_t pid) : pid_(pid) {}
  ReplacementProcess(const ReplacementProcess&) = delete;
  ReplacementProcess& operator=(const ReplacementProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// How it ended ("exit status: 3", "signal: 9"), once it has; the error
  /// of the wait when it cannot be watched. None while it runs.
  std::optional<std::expected<std::string, IoError>> try_wait();

 private:
  pid_t pid_;
  std::optional<std::expected<std::string, IoError>> ended_;
};

using ReplacementProcessPtr = std::shared_ptr<ReplacementProcess>;

/// The waits of the drive; tests shorten them.
struct HandoverDriveTiming {
  rt::Duration state_timeout = std::chrono::seconds(300);
  rt::Duration state_poll = std::chrono::milliseconds(250);
  rt::Duration stream_recount = std::chrono::milliseconds(100);
  rt::Duration main_pid_retry = std::chrono::seconds(1);
  /// How long the drained generation lets the commands it took run before
  /// it cancels them (each is then refused).
  rt::Duration command_grace = std::chrono::seconds(10);
  /// How long it waits for the commands to end at most (a cancelled one
  /// whose clean-up never ends) before it commits without their answers.
  rt::Duration command_answers = std::chrono::seconds(300);
  /// How long the last answers are given to leave the socket before the
  /// exit.
  rt::Duration answer_flush = std::chrono::milliseconds(250);
};

struct HandoverDrive {
  OldHandover old;
  ReplacementProcessPtr replacement;
  HandoverServices services;
  HandoverDriveTiming timing;
  /// Ends the process once the main process was handed over.
  std::function<void(int)> exit;
};

/// Carries the handover to its end (see the file comment). Returns when
/// the old generation stays in charge; never returns after a successful
/// handover. The replacement is reaped on every path.
boost::asio::awaitable<void> drive_handover_as_old(HandoverDrive drive);

/// Puts this generation back in charge after a failed handover: restores
/// the backup executable, marks the update rolled back with `reason` and
/// removes this generation's record (clearing the handover flags).
void abandon_failed_handover(const OldHandover& old, HandoverFlags& flags,
                             const std::string& reason);

/// After an operator abort: restores the backup, marks the update rolled
/// back, moves the record to old_resumed and, when that worked, clears the
/// handover flags.
void restore_after_handover_abort(const OldHandover& old, HandoverFlags& flags);

/// Counts one unacknowledged main-process transfer in old's record.
HandoverResult<void> record_barrier_failure(const OldHandover& old);

}  // namespace mrvn::handover
