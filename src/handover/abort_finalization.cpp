/*
 * Finishes an aborted worker handover and reports the result as worker events.
 * finalize_handover_abort polls until the replacement process is gone or a deadline passes. It
 * then removes the handover record under the state lock and emits worker:handover_complete with
 * aborted set to true, or logs the error instead. emit_handover_metric is a separate loop: it
 * reports each rise in the record's systemd barrier failure count as worker:handover_metric. Once
 * replacement_handover_completed holds, it emits worker:handover_complete without the aborted
 * field. Record and process checks run through rt::offload rather than inline in the coroutine.
 */
#include "handover/abort_finalization.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "handover/handover_env.hpp"
#include "handover/store/handover_store.hpp"
#include "lib/log.hpp"
#include "module/worker_events.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::handover {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::handover::abort_finalization";
constexpr auto kMetricPeriod = std::chrono::milliseconds(100);

// An identity with start ticks of 0 counts as not running, so it never holds up cleanup. Matching
// both the pid and its start ticks keeps a reused pid from counting as the replacement.
bool replacement_running(const std::optional<ProcessIdentity>& replacement) {
  if (!replacement || replacement->start_ticks == 0) return false;
  return process_identity_matches(replacement->pid, replacement->start_ticks);
}

HandoverResult<void> clean_finalized_abort(const std::filesystem::path& runtime_dir, const std::string& generation) {
  // The lock object is kept until return, so the read, state change and removal happen under it.
  auto lock = lock_handover_state(runtime_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const auto path = runtime_dir / kHandoverRecordFile;
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(HandoverError::record_io("inspect aborted handover record", IoError::from_errno(ec.value())));
  auto record = read_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  // The record is left in place when it names another generation.
  if (record->generation != generation) {
    return std::unexpected(HandoverError::state("refusing to clean a handover record from another generation"));
  }
  // The record is first written back as Aborted, so a failed unlink leaves an Aborted record
  // rather than its earlier state. A refused transition or a failed write returns before anything
  // is removed.
  if (record->state != HandoverState::Aborted) {
    if (auto ok = transition_handover_state(*record, HandoverState::Aborted); !ok) return ok;
    if (auto ok = persist_handover_record(path, *record); !ok) return ok;
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(HandoverError::record_io("remove aborted handover record", IoError::last_os_error()));
  }
  return {};
}

}  // namespace

void emit_handover_complete(const module::ModuleContext& ctx, const std::string& generation,
                            std::optional<bool> aborted, std::uint64_t barrier_failures) {
  json::Value payload = json::Value::object();
  payload["nodeId"] = ctx.node_id;
  payload["generation"] = generation;
  // Absent `aborted` leaves the field out of the payload; the metric loop sends it that way.
  if (aborted) payload["aborted"] = *aborted;
  payload["systemdBarrierFailures"] = barrier_failures;
  module::emit_worker_event(ctx.outbound, "worker:handover_complete", payload);
}

boost::asio::awaitable<void> emit_handover_metric(std::string generation, module::ModuleContextPtr ctx) {
  // The count is reported only when it rises above the last value sent. A failed load skips that
  // round.
  std::uint64_t reported = 0;
  for (;;) {
    auto current = co_await rt::offload([] { return load_current_handover_record(); });
    if (current && current->systemd_barrier_failures > reported) {
      reported = current->systemd_barrier_failures;
      json::Value payload = json::Value::object();
      payload["nodeId"] = ctx->node_id;
      payload["generation"] = generation;
      payload["systemdBarrierFailures"] = reported;
      module::emit_worker_event(ctx->outbound, "worker:handover_metric", payload);
    }
    // This check comes after the metric step, so the last rise is reported before completion. The
    // count is then loaded again; if that load fails, 0 is sent.
    if (replacement_handover_completed()) {
      auto final_record = co_await rt::offload([] { return load_current_handover_record(); });
      emit_handover_complete(*ctx, generation, std::nullopt, final_record ? final_record->systemd_barrier_failures : 0);
      co_return;
    }
    co_await rt::sleep_for(ctx->clock, kMetricPeriod);
  }
}

boost::asio::awaitable<void> finalize_handover_abort(std::filesystem::path runtime_dir, std::string generation,
                                                     std::optional<ProcessIdentity> replacement,
                                                     module::ModuleContextPtr ctx, std::uint64_t barrier_failures,
                                                     rt::Duration limit) {
  const rt::ClockPtr clock = ctx->clock;
  // The deadline is fixed once from the start, so the retries do not extend it.
  const rt::TimePoint deadline = rt::now(clock) + limit;
  HandoverResult<void> outcome;
  for (;;) {
    const bool running =
        co_await rt::offload([](std::optional<ProcessIdentity> r) { return replacement_running(r); }, replacement);
    if (!running) {
      // As soon as the replacement is gone, cleanup runs once, and its result ends the loop
      // whether it succeeded or failed.
      outcome = co_await rt::offload(
          [](std::filesystem::path dir, std::string gen) { return clean_finalized_abort(dir, gen); }, runtime_dir,
          generation);
      break;
    }
    // The deadline is checked only after the replacement is seen running, so an exit found at the
    // last poll still leads to cleanup.
    if (rt::now(clock) >= deadline) {
      // The record is read only to fill `last_state` in the timeout error; if that read fails, its
      // error is reported instead of the timeout.
      auto loading = load_handover_record(runtime_dir / kHandoverRecordFile);
      auto record = co_await std::move(loading);
      if (!record) {
        outcome = std::unexpected(std::move(record.error()));
        break;
      }
      HandoverTimeout detail;
      detail.operation = "the aborted replacement process to exit";
      detail.generation = generation;
      detail.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
      detail.last_state = record->state;
      detail.remediation = "inspect the replacement process and retry abort finalization after it exits";
      outcome = std::unexpected(HandoverError::timeout(std::move(detail)));
      break;
    }
    // Sleeps until the next poll time that next_poll_deadline derives from kAbortFinalizationPoll
    // and the deadline.
    co_await rt::sleep_until(clock, next_poll_deadline(*clock, kAbortFinalizationPoll, deadline));
  }
  if (outcome) {
    // The count sent here is the caller's `barrier_failures`, not one read again from the record.
    emit_handover_complete(*ctx, generation, true, barrier_failures);
  } else {
    // A failure is logged only; no completion event is emitted for it.
    log::error(kTarget, "could not clean the finalized worker handover abort",
               {{"error", outcome.error().to_string()}, {"generation", generation}});
  }
}

}  // namespace mrvn::handover
