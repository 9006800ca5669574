#include "handover/replacement.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "handover/process_identity.hpp"
#include "handover/systemd/systemd_handover.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::handover {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::handover::replacement";
constexpr auto kLockRetry = std::chrono::milliseconds(100);

HandoverResult<void> write_claim(const std::filesystem::path& claim_path) {
  int raw = -1;
  do {
    raw = ::open(claim_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return std::unexpected(HandoverError::record_io("handover authorization was already claimed", IoError::last_os_error()));
  const std::string content = std::to_string(::getpid()) + "\n";
  if (auto ok = files::write_all(fd.get(), content); !ok) {
    return std::unexpected(HandoverError::record_io("persist handover claim", ok.error()));
  }
  if (auto ok = files::fsync_fd(fd.get()); !ok) {
    return std::unexpected(HandoverError::record_io("persist handover claim", ok.error()));
  }
  return {};
}

}  // namespace

HandoverResult<void> claim_handover_authorization(const std::filesystem::path& runtime_dir, const HandoverEnv& env,
                                                  const std::string& own_artifact_sha256, std::int64_t now_ms) {
  auto lock = lock_handover_state(runtime_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const auto record_path = runtime_dir / kHandoverRecordFile;
  if (auto ok = open_private_handover_file(record_path); !ok) return ok;
  auto record = read_handover_record(record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  const bool authorised = record->state == HandoverState::Prepared && record->expires_at_ms >= now_ms &&
                          record->generation == env.generation && record->token == env.token &&
                          record->old_pid == env.old_pid && record->gateway_port == env.gateway_port &&
                          record->expected_artifact_sha256 == own_artifact_sha256 &&
                          process_identity_matches(record->old_pid, record->old_start_ticks);
  if (!authorised) {
    return std::unexpected(
        HandoverError::state("handover authorization does not match the live lock holder and replacement"));
  }
  if (auto ok = write_claim(runtime_dir / kHandoverClaimFile); !ok) return ok;
  return advance_replacement_handover(runtime_dir, env, HandoverState::Claimed);
}

void exit_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

boost::asio::awaitable<void> complete_replacement_takeover(rt::ClockPtr clock, std::filesystem::path lock_path,
                                                           node_lock::NodeLock holder, TakeoverExit exit) {
  for (;;) {
    auto acquired = co_await rt::offload(
        [](std::filesystem::path path) { return node_lock::acquire_node_lock(path); }, lock_path);
    if (!acquired && acquired.error().kind() == WorkerError::Kind::NodeLockHeld) {
      co_await rt::sleep_for(clock, kLockRetry);
      continue;
    }
    std::optional<WorkerError> failure;
    if (!acquired) {
      failure = std::move(acquired.error());
    } else if (auto adopted = node_lock::adopt_node_lock(holder, *acquired); !adopted) {
      failure = WorkerError::node_lock_unavailable(lock_path.string(),
                                                   IoError::custom(IoKind::Other, "node lock state poisoned"));
    }
    if (failure) {
      log::error(kTarget, "replacement could not acquire the node lock after old generation exit",
                 {{"error", failure->to_string()}});
      exit(70);
      co_return;
    }
    break;
  }
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  auto notifying = notify_systemd_main_pid(own_pid, clock);
  auto notified = co_await std::move(notifying);
  if (!notified) {
    log::error(kTarget, "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", notified.error().to_string()}});
  }
  auto completed = co_await rt::offload([] { return open_replacement_handover_state(HandoverState::Complete); });
  if (!completed) {
    log::error(kTarget, "replacement owns the node lock but could not complete its handover record",
               {{"error", completed.error().to_string()}});
    co_return;
  }
  set_replacement_handover_completed();
  log::info(kTarget, "replacement took the node over");
}

boost::asio::awaitable<void> mark_replacement_ready() {
  auto marked = co_await rt::offload([]() -> HandoverResult<bool> {
    const auto env = active_handover_env();
    if (!env) return false;
    const auto record = load_current_handover_record();
    if (!record || record->generation != env->generation || record->state != HandoverState::Claimed) return false;
    if (auto ok = open_replacement_handover_state(HandoverState::ReplacementReady); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return true;
  });
  if (!marked) {
    log::error(kTarget, "replacement could not mark its handover ready", {{"error", marked.error().to_string()}});
  } else if (*marked) {
    log::info(kTarget, "replacement registered; handover ready");
  }
}

boost::asio::awaitable<void> wait_replacement_readiness(rt::ClockPtr clock, HandoverEnv env, rt::Duration limit,
                                                        rt::Duration interval) {
  const rt::TimePoint deadline = rt::now(clock) + limit;
  const auto record_path = resolve_runtime_dir() / kHandoverRecordFile;
  for (;;) {
    auto loading = load_handover_record(record_path);
    auto record = co_await std::move(loading);
    if (!record || record->generation != env.generation || record->token != env.token ||
        record->state != HandoverState::Claimed || rt::now(clock) >= deadline) {
      co_return;
    }
    co_await rt::sleep_until(clock, next_poll_deadline(*clock, interval, deadline));
  }
}

boost::asio::awaitable<HandoverResult<void>> wait_abort_finalized(rt::ClockPtr clock, std::filesystem::path runtime_dir,
                                                                  std::string generation, rt::Duration limit,
                                                                  rt::Duration interval, HandoverRecordReader read) {
  const rt::TimePoint deadline = rt::now(clock) + limit;
  const auto record_path = runtime_dir / kHandoverRecordFile;
  for (;;) {
    std::optional<HandoverResult<HandoverRecord>> loaded;
    std::string failure;
    try {
      loaded = co_await rt::offload(read, record_path);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!loaded) {
      co_return std::unexpected(
          HandoverError::record_io("background task failed", IoError::custom(IoKind::Other, std::move(failure))));
    }
    auto& record = *loaded;
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (record->generation != generation) {
      co_return std::unexpected(HandoverError::state("handover record was replaced by another generation"));
    }
    switch (record->state) {
      case HandoverState::AbortFinalized:
        co_return HandoverResult<void>{};
      case HandoverState::AbortRequested:
      case HandoverState::OldResumed:
        break;
      default:
        co_return std::unexpected(HandoverError::state("handover state " +
                                                       std::string(handover_state_text(record->state)) +
                                                       " cannot wait for abort finalization"));
    }
    if (rt::now(clock) >= deadline) {
      HandoverTimeout detail;
      detail.operation = "the old generation to finalize the abort";
      detail.generation = generation;
      detail.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
      detail.last_state = record->state;
      detail.remediation = "keep the replacement gateway active and retry finalization from the controller";
      co_return std::unexpected(HandoverError::timeout(std::move(detail)));
    }
    co_await rt::sleep_until(clock, next_poll_deadline(*clock, interval, deadline));
  }
}

}  // namespace mrvn::handover
