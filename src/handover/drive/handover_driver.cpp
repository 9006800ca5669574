/*
 * Runs the old generation's side of a handover as one coroutine. It polls the handover record
 * through a StateWatch until the controller authorises the drain, drains the gateway and writes
 * each new stream count, closes commands and waits for their answers, writes Committing, and
 * retries the systemd main-process transfer until it works. Between these steps it checks the
 * replacement with try_wait, and the abort watcher runs throughout the drain. Each failure goes
 * through fail_handover, which restores after an operator abort and abandons otherwise. Every step
 * that locks or writes store files runs on the blocking pool. Once drive returns,
 * drive_handover_as_old reaps the replacement.
 */
#include "handover/drive/handover_driver.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "handover/systemd/systemd_handover.hpp"
#include "lib/log.hpp"
#include "handover/rollback/rollback.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/process_exit.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::handover {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "gpu_morvane_worker::selfupdate::handover_driver";

// A judge maps the state it read to keep waiting or done, or gives an error that ends the wait at
// once.
enum class Verdict { KeepWaiting, Done };
using Judge = HandoverResult<Verdict> (*)(HandoverState);

std::string state_text(HandoverState s) { return std::string(handover_state_text(s)); }

// States before DrainAuthorized keep waiting. AbortRequested gives operator_aborted, so
// fail_handover takes the restore path rather than abandoning. Any other state, such as Draining
// or Complete, is a state error.
HandoverResult<Verdict> judge_drain_authorization(HandoverState s) {
  switch (s) {
    case HandoverState::Prepared:
    case HandoverState::Claimed:
    case HandoverState::ReplacementReady:
      return Verdict::KeepWaiting;
    case HandoverState::DrainAuthorized:
      return Verdict::Done;
    case HandoverState::AbortRequested:
      return std::unexpected(HandoverError::operator_aborted());
    default:
      return std::unexpected(
          HandoverError::state("handover state " + state_text(s) + " cannot wait for drain authorization"));
  }
}

// During the drain, DrainAuthorized and Draining keep waiting and AbortRequested is the awaited
// outcome. Committing or Complete means the abort comes too late.
HandoverResult<Verdict> judge_abort_request(HandoverState s) {
  switch (s) {
    case HandoverState::DrainAuthorized:
    case HandoverState::Draining:
      return Verdict::KeepWaiting;
    case HandoverState::AbortRequested:
      return Verdict::Done;
    case HandoverState::Committing:
    case HandoverState::Complete:
      return std::unexpected(HandoverError::state("worker handover can no longer be aborted"));
    default:
      return std::unexpected(
          HandoverError::state("handover state " + state_text(s) + " cannot wait for an abort request"));
  }
}

// Holds the judge together with the texts that a timeout of this wait puts into its
// HandoverTimeout.
struct WaitKind {
  std::string_view operation;
  std::string_view remediation;
  Judge judge;
};

constexpr WaitKind kDrainAuthorization{"controller authorization to drain the old gateway",
                                       "keep both gateways active, inspect proxy quorum, then retry or abort from the "
                                       "controller",
                                       judge_drain_authorization};
constexpr WaitKind kAbortWatcher{"an operator abort request while the old gateway drains",
                                 "inspect active inference streams and retry or finalize the handover from the "
                                 "controller",
                                 judge_abort_request};

// A wait for a state of the record, looked at when its next poll is due,
// so that one loop can watch it beside the replacement and the streams.
class StateWatch {
 public:
  // The deadline is fixed once, at now plus state_timeout, and next_ starts at now so the first
  // poll reads the record at once. old and timing are held by reference, so both must outlive the
  // watch; in drive they are members of the HandoverDrive.
  StateWatch(const OldHandover& old, const HandoverDriveTiming& timing, rt::ClockPtr clock, WaitKind kind)
      : old_(old),
        timing_(timing),
        clock_(std::move(clock)),
        kind_(kind),
        deadline_(rt::now(clock_) + timing.state_timeout),
        next_(rt::now(clock_)) {}

  /// None while the wait goes on; success once done; else its error.
  asio::awaitable<std::optional<HandoverResult<void>>> poll() {
    // Until next_, poll returns without reading, so loops can call it on every pass however often
    // they wake.
    if (rt::now(clock_) < next_) co_return std::nullopt;
    auto loading = load_handover_record(old_.record_path);
    auto record = co_await std::move(loading);
    if (!record) co_return HandoverResult<void>(std::unexpected(std::move(record.error())));
    // The record at this path belongs to another generation, so this drive stops watching it.
    if (record->generation != old_.generation) {
      co_return HandoverResult<void>(
          std::unexpected(HandoverError::state("handover record was replaced by another generation")));
    }
    auto verdict = kind_.judge(record->state);
    if (!verdict) co_return HandoverResult<void>(std::unexpected(std::move(verdict.error())));
    if (*verdict == Verdict::Done) co_return HandoverResult<void>();
    // The deadline is checked only after a keep-waiting verdict, so a Done or an error read at the
    // deadline wins over the timeout.
    if (rt::now(clock_) >= deadline_) {
      HandoverTimeout detail;
      detail.operation = std::string(kind_.operation);
      detail.generation = old_.generation;
      detail.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.state_timeout);
      detail.last_state = record->state;
      detail.remediation = std::string(kind_.remediation);
      co_return HandoverResult<void>(std::unexpected(HandoverError::timeout(std::move(detail))));
    }
    // The period is clamped to at least 1 ms so a zero state_poll does not read on every pass, and
    // it is capped at the deadline so the last read falls on it. With a 250 ms poll and 100 ms
    // left, the next read is at the deadline.
    next_ = std::min(deadline_, rt::now(clock_) + std::max<rt::Duration>(timing_.state_poll, std::chrono::milliseconds(1)));
    co_return std::nullopt;
  }

  rt::TimePoint next_poll() const { return next_; }

 private:
  const OldHandover& old_;
  const HandoverDriveTiming& timing_;
  rt::ClockPtr clock_;
  WaitKind kind_;
  rt::TimePoint deadline_;
  rt::TimePoint next_;
};

// Gives the exit description, or the text of the wait error when the process could not be watched.
std::string exit_text(const std::expected<std::string, IoError>& ended) {
  return ended ? *ended : ended.error().to_string();
}

// The steps below take the state lock and write files, so they run on the
// blocking pool. They are handed copies: a cancelled drive resumes at once
// while a started step finishes on its thread.

asio::awaitable<void> abandon(const OldHandover& old, const HandoverFlagsPtr& flags, const std::string& reason) {
  co_await rt::offload([](OldHandover o, HandoverFlagsPtr f, std::string r) { abandon_failed_handover(o, *f, r); },
                       old, flags, reason);
}

asio::awaitable<void> restore_after_abort(const OldHandover& old, const HandoverFlagsPtr& flags) {
  co_await rt::offload([](OldHandover o, HandoverFlagsPtr f) { restore_after_handover_abort(o, *f); }, old, flags);
}

// An operator abort moves the record to OldResumed through restore_after_abort. Any other error is
// written as the rollback reason, and abandon removes the record.
asio::awaitable<void> fail_handover(const OldHandover& old, const HandoverFlagsPtr& flags, const HandoverError& error) {
  if (error.kind() == HandoverError::Kind::OperatorAborted) {
    co_await restore_after_abort(old, flags);
  } else {
    const std::string reason = error.to_string();
    co_await abandon(old, flags, reason);
  }
}

// Once draining: reopens the gateway, then fails the handover.
asio::awaitable<void> end_drain_and_fail(HandoverDrive& d, const HandoverError& error) {
  // The gateway is reopened before the failure is recorded, so new relayed streams are accepted
  // again even while the offloaded step runs.
  gateway::end_gateway_drain(*d.services.streams);
  co_await fail_handover(d.old, d.services.flags, error);
}

// Writes target and the active stream count into the record under the state lock and returns the
// store's result.
asio::awaitable<HandoverResult<void>> advance(const OldHandover& old, HandoverState target, std::uint64_t streams) {
  co_return co_await rt::offload(
      [](OldHandover o, HandoverState t, std::uint64_t n) { return advance_old_handover_locked(o, t, n); }, old,
      target, streams);
}

// An ended replacement is reaped so that its pid no longer passes for it.
asio::awaitable<void> reap(ReplacementProcessPtr replacement) {
  // Nothing is logged when the second try_wait still finds the process running.
  auto ended = replacement->try_wait();
  if (!ended) {
    // Left a zombie, so that try_wait collects its status.
    (void)co_await rt::wait_process_exit(replacement->pid(), rt::Reap::No);
    ended = replacement->try_wait();
  }
  if (ended) {
    log::info(kTarget, "replacement worker ended",
              {{"pid", std::to_string(replacement->pid())}, {"status", exit_text(*ended)}});
  }
}

// While draining: ends the handover when the replacement exited or the
// operator aborted (reopening the gateway); rearms the abort watcher when it
// timed out. True when the drive must end.
asio::awaitable<bool> drain_interrupted(HandoverDrive& d, std::unique_ptr<StateWatch>& watch) {
  const OldHandover& old = d.old;
  // A value inside ended is an exit description; an error inside it means waitpid failed. Either
  // way the drain ends, because the replacement can no longer be relied on.
  if (auto ended = d.replacement->try_wait()) {
    const HandoverError error = HandoverError::state(
        ended->has_value() ? "replacement worker exited during inference drain: " + **ended
                           : "cannot monitor replacement worker during inference drain: " + exit_text(*ended));
    co_await end_drain_and_fail(d, error);
    co_return true;
  }
  auto polled = co_await watch->poll();
  // No result yet: the next poll is not due, or the record still says keep waiting.
  if (!polled) co_return false;
  // A successful poll here means AbortRequested was read.
  if (*polled) {
    const HandoverError aborted = HandoverError::operator_aborted();
    co_await end_drain_and_fail(d, aborted);
    co_return true;
  }
  const HandoverError& error = polled->error();
  // A replaced generation, a state too late to abort, or a load failure all end the drain.
  if (error.kind() != HandoverError::Kind::Timeout) {
    co_await end_drain_and_fail(d, error);
    co_return true;
  }
  log::warn(kTarget, "old gateway is still draining; rearming the bounded abort watcher",
            {{"error", error.to_string()}, {"generation", old.generation}});
  // A timeout does not fail the drain; a fresh watch gets a new deadline, so state_timeout bounds
  // each watch window and not the drain itself.
  watch = std::make_unique<StateWatch>(old, d.timing, d.clock, kAbortWatcher);
  co_return false;
}

// The drive up to the old generation's exit; returns when it stays in
// charge.
asio::awaitable<void> drive(HandoverDrive& d) {
  const OldHandover& old = d.old;
  HandoverFlags& flags = *d.services.flags;
  const HandoverFlagsPtr& shared_flags = d.services.flags;
  gateway::GatewayStreamCounter& streams = *d.services.streams;
  ReplacementProcess& replacement = *d.replacement;

  // 1. Until the controller authorises the drain.
  for (auto watch = std::make_unique<StateWatch>(old, d.timing, d.clock, kDrainAuthorization);;) {
    if (auto ended = replacement.try_wait()) {
      const std::string cause = ended->has_value() ? "replacement worker exited before proxy quorum: " + **ended
                                                   : "cannot wait for replacement worker: " + exit_text(*ended);
      const HandoverError error = HandoverError::state(cause);
      co_await fail_handover(old, shared_flags, error);
      co_return;
    }
    auto polled = co_await watch->poll();
    // The poll returned and its result is success, so the drain is authorised.
    if (polled && *polled) break;
    if (polled) {
      const HandoverError& error = polled->error();
      if (error.kind() != HandoverError::Kind::Timeout) {
        co_await fail_handover(old, shared_flags, error);
        co_return;
      }
      log::warn(kTarget, "proxy quorum is still pending; keeping both worker gateways active",
                {{"error", error.to_string()}, {"generation", old.generation}});
      // A timeout leaves both gateways serving and restarts the wait with a new deadline.
      watch = std::make_unique<StateWatch>(old, d.timing, d.clock, kDrainAuthorization);
      continue;
    }
    // With the defaults, min(250 ms, 100 ms) wakes the loop every 100 ms to check the replacement,
    // while the record is still read only every 250 ms because poll skips until next_.
    co_await rt::sleep_for(d.clock, std::min(d.timing.state_poll, d.timing.stream_recount));
  }

  // 2-4. Drain: no new relayed stream; the open ones run to their end.
  gateway::begin_gateway_drain(streams);
  // The first count is written together with the move to Draining.
  std::uint64_t written = gateway::count_gateway_active_streams(streams);
  if (auto ok = co_await advance(old, HandoverState::Draining, written); !ok) {
    co_await end_drain_and_fail(d, ok.error());
    co_return;
  }
  auto watch = std::make_unique<StateWatch>(old, d.timing, d.clock, kAbortWatcher);
  for (;;) {
    const std::uint64_t n = gateway::count_gateway_active_streams(streams);
    // The record is rewritten only when the count changes, so a steady count costs no write.
    if (n != written) {
      if (auto ok = co_await advance(old, HandoverState::Draining, n); !ok) {
        co_await end_drain_and_fail(d, ok.error());
        co_return;
      }
      written = n;
    }
    // The loop breaks only after the zero count has been written, so the record shows 0 before
    // commands close.
    if (n == 0) break;
    if (co_await drain_interrupted(d, watch)) co_return;
    co_await rt::sleep_for(d.clock, d.timing.stream_recount);
  }

  // The commands this generation took are answered before it exits; new
  // ones are refused from here on, so the count only falls. Those still
  // running after the grace are cancelled and refused; the long bound only
  // covers a cancelled command whose clean-up never ends.
  flags.set_commands_closed(true);
  // Both command bounds are measured from the moment commands closed.
  const rt::TimePoint closed_at = rt::now(d.clock);
  for (bool cancelled = false;;) {
    const std::uint64_t unanswered = flags.unanswered_commands();
    if (unanswered == 0) break;
    const rt::TimePoint now = rt::now(d.clock);
    // command_answers is a hard limit; with the defaults the handover goes ahead without answers
    // after 300 s.
    if (now >= closed_at + d.timing.command_answers) {
      log::error(kTarget, "commands are still unanswered; handing over without their answers",
                 {{"unanswered", std::to_string(unanswered)}, {"generation", old.generation}});
      break;
    }
    // The cancel happens once. With the defaults, commands still running at 10 s are cancelled,
    // and the loop then waits for their clean-up up to 300 s.
    if (!cancelled && now >= closed_at + d.timing.command_grace) {
      log::warn(kTarget, "cancelling the commands still running for the handover",
                {{"running", std::to_string(unanswered)}, {"generation", old.generation}});
      flags.cancel_running_commands();
      cancelled = true;
    }
    // The abort watcher and the replacement check stay active while commands finish.
    if (co_await drain_interrupted(d, watch)) co_return;
    // Woken at once by the last answer.
    auto answered = flags.wait_commands_answered();
    (void)co_await rt::with_timeout(d.clock, d.timing.stream_recount, std::move(answered));
  }

  // 5. Commit.
  if (auto ok = co_await advance(old, HandoverState::Committing, 0); !ok) {
    // No abort watcher runs from here on: once the record is Committing, judge_abort_request would
    // reject an abort anyway.
    co_await end_drain_and_fail(d, ok.error());
    co_return;
  }

  // 6. Hand systemd's main process over, retried while the replacement runs.
  for (;;) {
    // Asks systemd to take the replacement's pid as the main process.
    auto notifying = notify_systemd_main_pid(old.replacement_pid, d.clock);
    auto notified = co_await std::move(notifying);
    if (notified) {
      log::info(kTarget, "handed the node over to the replacement", {{"generation", old.generation}});
      // The last command answers leave the socket before the exit.
      co_await rt::sleep_for(d.clock, d.timing.answer_flush);
      // d.exit ends the process, so the co_return after it only matters when exit returns.
      d.exit(0);
      co_return;
    }
    (void)co_await rt::offload([](OldHandover o) { return record_barrier_failure(o); }, old);
    log::error(kTarget, "could not transfer systemd MainPID; keeping both generations alive",
               {{"error", notified.error().to_string()}, {"replacement_pid", std::to_string(old.replacement_pid)}});
    // The next transfer is tried after main_pid_retry, and the replacement is watched until then.
    const rt::TimePoint retry_at = rt::now(d.clock) + d.timing.main_pid_retry;
    while (rt::now(d.clock) < retry_at) {
      if (auto ended = replacement.try_wait()) {
        const HandoverError error = HandoverError::state(
            ended->has_value() ? "replacement worker exited before systemd handoff: " + **ended
                               : "cannot monitor replacement worker before systemd handoff: " + exit_text(*ended));
        co_await end_drain_and_fail(d, error);
        co_return;
      }
      // Sleeps to whichever comes first, retry_at or the next recount. With a 1 s retry and 100 ms
      // recount, the replacement is checked about ten times per attempt.
      co_await rt::sleep_until(d.clock, std::min(retry_at, rt::now(d.clock) + d.timing.stream_recount));
    }
  }
}

}  // namespace

// The result is cached in ended_, so once the child is reaped, later calls return the same answer
// instead of calling waitpid again on a pid that is gone.
std::optional<std::expected<std::string, IoError>> ReplacementProcess::try_wait() {
  if (ended_) return ended_;
  int status = 0;
  pid_t got = -1;
  // WNOHANG makes the call return 0 at once while the child runs. EINTR is retried so a signal is
  // not taken for an exit.
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  // A failed wait is cached too, so callers treat the replacement as ended from then on.
  if (got < 0) {
    ended_ = std::unexpected(IoError::last_os_error());
  } else if (WIFEXITED(status)) {
    ended_ = "exit status: " + std::to_string(WEXITSTATUS(status));
  } else {
    ended_ = "signal: " + std::to_string(WTERMSIG(status));
  }
  return ended_;
}

void abandon_failed_handover(const OldHandover& old, HandoverFlags& flags, const std::string& reason) {
  log::error(kTarget, "replacement failed; abandoning worker handover", {{"reason", reason}});
  // Reopening commands also clears any cancel request, so new commands are not cancelled at once.
  flags.set_commands_closed(false);
  // A failed restore is only logged; the marker and record steps still run.
  if (auto restored = restore_rollback_backup(old.executable_path); !restored) {
    log::error(kTarget, "cannot restore worker backup after failed handover", {{"error", restored.error()}});
  }
  mark_update_rolled_back(old.marker_path, reason);
  remove_aborted_handover_record(old, flags);
}

void restore_after_handover_abort(const OldHandover& old, HandoverFlags& flags) {
  const std::string reason = HandoverError::operator_aborted().to_string();
  flags.set_commands_closed(false);
  if (auto restored = restore_rollback_backup(old.executable_path); !restored) {
    log::error(kTarget, "cannot restore worker backup after handover abort", {{"error", restored.error()}});
  }
  mark_update_rolled_back(old.marker_path, reason);
  // When the record cannot be moved to OldResumed, the function returns early and the in-progress
  // and health-yield flags stay set.
  if (auto resumed = advance_old_handover_locked(old, HandoverState::OldResumed, 0); !resumed) {
    log::error(kTarget, "cannot resume old worker generation after handover abort",
               {{"error", resumed.error().to_string()}});
    return;
  }
  flags.set_handover_in_progress(false);
  flags.set_health_yield_requested(false);
}

// The record is read and written under the state lock file in the record's own directory, so a
// concurrent store change cannot interleave.
HandoverResult<void> record_barrier_failure(const OldHandover& old) {
  const auto parent = old.record_path.parent_path();
  if (parent.empty()) return std::unexpected(HandoverError::state("handover record has no parent"));
  auto lock = lock_handover_state_file(parent / kHandoverStateLockFile);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_handover_record(old.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // Only the record of this generation, written with this process as its old pid, may be counted.
  if (record->generation != old.generation || record->old_pid != static_cast<std::uint32_t>(::getpid())) {
    return std::unexpected(HandoverError::state("cannot record a barrier failure for another handover"));
  }
  // The count saturates at the u64 maximum rather than wrapping to 0.
  if (record->systemd_barrier_failures < std::numeric_limits<std::uint64_t>::max()) ++record->systemd_barrier_failures;
  return persist_handover_record(old.record_path, *record);
}

// drive_state owns the old record, services, timing and replacement that drive's references point
// into, and it lives until this coroutine ends.
asio::awaitable<void> drive_handover_as_old(HandoverDrive drive_state) {
  auto driving = drive(drive_state);
  co_await std::move(driving);
  // This generation stays in charge: the replacement is reaped whenever it
  // ends, so that an abort's finalisation sees it gone.
  auto reaping = reap(drive_state.replacement);
  co_await std::move(reaping);
}

}  // namespace mrvn::handover
