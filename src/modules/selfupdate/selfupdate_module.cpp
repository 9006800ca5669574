/*
 * Worker module for the self-update handover between an old process and its replacement. Status
 * facts are gathered on the blocking pool and returned as JSON. Drain and abort are accepted only
 * by a replacement whose handover environment names the payload's generation. Abort finalisation
 * runs in the old process: it moves the record to abort_finalized once per generation, remembers
 * that in the shared flags, and spawns the rest of the finalisation in the background. Every
 * command but status requires a string generation, and record and lock work is offloaded from the
 * executor.
 */
#include "modules/selfupdate/selfupdate_module.hpp"

#include <unistd.h>

#include <memory>
#include <span>
#include <utility>

#include "config/engine_runtime_kind.hpp"
#include "handover/abort_finalization.hpp"
#include "handover/handover_env.hpp"
#include "handover/node_handover.hpp"
#include "handover/process_identity.hpp"
#include "handover/release_key.hpp"
#include "handover/store/handover_store.hpp"
#include "handover/rollback/update_marker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace mrvn::selfupdate {

namespace {

namespace asio = boost::asio;
using handover::HandoverError;
using handover::HandoverServices;
using handover::HandoverResult;
using handover::HandoverState;
using module::ModuleError;
using module::ModuleResult;


json::Value handover_object(const std::optional<handover::HandoverRecord>& record) {
  // No record gives JSON null, and an absent replacement pid also becomes null rather than being
  // omitted.
  if (!record) return nullptr;
  json::Value o = json::Value::object();
  o["generation"] = record->generation;
  o["state"] = std::string(handover::handover_state_text(record->state));
  o["oldPid"] = record->old_pid;
  o["replacementPid"] = record->replacement_pid ? json::Value(*record->replacement_pid) : json::Value(nullptr);
  o["oldGatewayPort"] = record->old_gateway_port;
  o["gatewayPort"] = record->gateway_port;
  o["activeStreams"] = record->active_streams;
  o["systemdBarrierFailures"] = record->systemd_barrier_failures;
  o["createdAtMs"] = record->created_at_ms;
  return o;
}

struct StatusFacts {
  std::optional<handover::HandoverRecord> record;
  handover::SystemdHandoverStatus systemd;
  bool owns_lock = false;
};

// Loads the record, probes systemd and checks the kernel singleton lock; status_command runs it
// through rt::offload.
StatusFacts gather_status(handover::SystemdProbeOptions probe) {
  StatusFacts facts;
  facts.record = handover::load_current_handover_record();
  facts.systemd = handover::probe_systemd_handover(probe);
  facts.owns_lock = handover::holds_kernel_singleton_lock();
  return facts;
}

// Fails when this process has no handover environment or that environment belongs to another
// generation. Both drain and abort check this first.
HandoverResult<handover::HandoverEnv> replacement_env(const std::string& generation) {
  auto env = handover::read_handover_env();
  if (!env) return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  if (env->generation != generation) return std::unexpected(HandoverError::state("handover generation mismatch"));
  return std::move(*env);
}

HandoverResult<void> authorize_drain(std::string generation) {
  auto env = replacement_env(generation);
  if (!env) return std::unexpected(std::move(env.error()));
  return handover::open_replacement_handover_state(HandoverState::DrainAuthorized);
}

// Unlike drain, the abort hands the checked environment to the locked advance.
HandoverResult<void> request_abort(std::string generation) {
  auto env = replacement_env(generation);
  if (!env) return std::unexpected(std::move(env.error()));
  return handover::advance_replacement_handover_locked(*env, HandoverState::AbortRequested);
}

// The old generation's half of the finalisation: the record of this
// generation, naming this live process as its old one, moves to
// abort_finalized. The aborted replacement, when the record knows it.
HandoverResult<std::optional<handover::ProcessIdentity>> finalize_record(std::filesystem::path runtime_dir,
                                                                         std::string generation) {
  // The state lock is taken before the record is read and kept in scope to the end, covering the
  // check, the transition and the write.
  auto lock = handover::lock_handover_state(runtime_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const auto path = runtime_dir / handover::kHandoverRecordFile;
  auto record = handover::read_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  // The record must be of this generation and name this process's pid as the old one. That pid's
  // recorded start ticks must also still match, so a reused pid is not taken for the old process.
  if (record->generation != generation || record->old_pid != static_cast<std::uint32_t>(::getpid()) ||
      !handover::process_identity_matches(record->old_pid, record->old_start_ticks)) {
    return std::unexpected(HandoverError::state("handover abort does not belong to this old generation"));
  }
  if (auto ok = handover::transition_handover_state(*record, HandoverState::AbortFinalized); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The token and expiry are cleared and the claim file removed before the record is persisted.
  // The file's absence or a removal error is ignored.
  record->token.clear();
  record->expires_at_ms = 0;
  std::error_code ignored;
  std::filesystem::remove(runtime_dir / handover::kHandoverClaimFile, ignored);
  if (auto ok = handover::persist_handover_record(path, *record); !ok) return std::unexpected(std::move(ok.error()));
  // The replacement's identity is returned only when both its pid and start ticks are recorded;
  // otherwise the result is empty.
  if (record->replacement_pid && record->replacement_start_ticks) {
    return handover::ProcessIdentity{*record->replacement_pid, *record->replacement_start_ticks};
  }
  return std::optional<handover::ProcessIdentity>();
}

json::Value ok_reply(const std::string& generation) {
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["generation"] = generation;
  return reply;
}

class SelfupdateModule final : public module::WorkerModule {
 public:
  SelfupdateModule(HandoverServices services, SelfupdateModuleOptions options)
      : services_(std::move(services)), options_(std::move(options)) {}

  std::string_view name() const override { return "selfupdate"; }
  std::span<const std::string_view> commands() const override { return kSelfupdateCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    // Status alone needs no generation.
    if (command_type == "cmd:handover_status") co_return co_await status_command();
    const bool has_generation =
        payload.is_object() && payload.contains("generation") && payload["generation"].is_string();
    if (!has_generation) co_return std::unexpected(ModuleError::bad_payload("handover command requires generation"));
    std::string generation = payload["generation"].get<std::string>();
    if (command_type == "cmd:handover_drain") {
      // The controller may send the drain as soon as it acknowledged the
      // registration, before that registration marked the record ready.
      if (auto env = replacement_env(generation)) {
        // Only a replacement of this generation waits, bounded by readiness_limit. For any other
        // process, authorize_drain then reports the mismatch.
        auto waiting = handover::wait_replacement_readiness(ctx->clock, std::move(*env), options_.readiness_limit);
        co_await std::move(waiting);
      }
      auto done = co_await rt::offload(authorize_drain, generation);
      if (!done) co_return std::unexpected(handover::handover_error_to_command_error(done.error()));
      co_return ok_reply(generation);
    }
    if (command_type == "cmd:handover_abort") {
      // Once the replacement's handover has completed, abort is refused outright.
      if (handover::replacement_handover_completed()) {
        co_return std::unexpected(ModuleError::failed("handover already committed and cannot be aborted"));
      }
      auto done = co_await rt::offload(request_abort, generation);
      if (!done) co_return std::unexpected(handover::handover_error_to_command_error(done.error()));
      // The flag is set only after the abort request was recorded.
      services_.flags->set_replacement_aborted();
      json::Value reply = ok_reply(generation);
      reply["oldResuming"] = true;
      co_return reply;
    }
    if (command_type == "cmd:handover_abort_finalize") {
      auto finalizing = finalize_command(generation, ctx);
      co_return co_await std::move(finalizing);
    }
    co_return std::unexpected(ModuleError::unavailable("selfupdate owns no command " + command_type));
  }

  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override {
    std::vector<rt::TaskHandle<void>> tasks;
    // The metric task runs only in a process with an active handover environment; otherwise no
    // task is started.
    if (const auto env = handover::active_handover_env()) {
      tasks.push_back(rt::spawn(ctx->executor, handover::emit_handover_metric(env->generation, ctx), "handover-metric"));
    }
    return tasks;
  }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    (void)ctx;
    return selfupdate_capability(options_);
  }

 private:
  asio::awaitable<ModuleResult> status_command() {
    // The facts are gathered off the executor, while the local stream count is read directly from
    // the shared stream registry.
    auto facts = co_await rt::offload(gather_status, options_.systemd);
    json::Value reply = json::Value::object();
    reply["handover"] = handover_object(facts.record);
    json::Value systemd = json::Value::object();
    systemd["required"] = facts.systemd.required;
    systemd["ready"] = facts.systemd.ready;
    systemd["detail"] = facts.systemd.detail;
    reply["systemdHandover"] = std::move(systemd);
    reply["localActiveStreams"] = gateway::count_gateway_active_streams(*services_.streams);
    reply["ownsKernelLock"] = facts.owns_lock;
    co_return reply;
  }

  asio::awaitable<ModuleResult> finalize_command(std::string generation, module::ModuleContextPtr ctx) {
    std::optional<handover::ProcessIdentity> replacement;
    const auto finalized = services_.flags->finalized_abort();
    // A repeat for the generation already finalised reuses the remembered replacement and skips
    // finalize_record. So a repeated finalize command for that generation still replies ok and
    // spawns the finalisation again.
    if (finalized && finalized->generation == generation) {
      replacement = finalized->replacement;
    } else {
      auto done = co_await rt::offload(finalize_record, handover::resolve_runtime_dir(), generation);
      if (!done) co_return std::unexpected(handover::handover_error_to_command_error(done.error()));
      replacement = *done;
      services_.flags->set_finalized_abort(handover::FinalizedAbort{generation, replacement});
    }
    const auto current = co_await rt::offload([] { return handover::load_current_handover_record(); });
    // The barrier failure count comes from the current record, and is 0 when none is loaded.
    const std::uint64_t failures = current ? current->systemd_barrier_failures : 0;
    // The reply is sent without waiting for the background finalisation, which is tracked by the
    // shared task set.
    services_.tasks->spawn(ctx->executor,
                           handover::finalize_handover_abort(handover::resolve_runtime_dir(), generation, replacement,
                                                             module::share_module_context(*ctx), failures),
                           "handover-abort-finalization");
    co_return ok_reply(generation);
  }

  HandoverServices services_;
  SelfupdateModuleOptions options_;
};

}  // namespace

// The public key is the embedded one and may be absent; the marker path lies in the update state
// directory.
SelfupdateModuleOptions default_selfupdate_module_options() {
  return {.public_key = handover::embedded_update_public_key(),
          .marker_path = handover::update_marker_path(handover::kUpdateStateDir),
          .systemd = {}};
}

// Checks run in order. The process engine runtime always reports unavailable, then a missing key
// does. Otherwise the capability is available, with the detail refined by a readable marker's
// state. For example, a rolled-back marker without a reason gives "rolled back after crash loop: "
// with an empty tail.
module::ModuleCapability selfupdate_capability(const SelfupdateModuleOptions& options) {
  if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
    return {.name = "selfupdate", .available = false, .detail = "self-update unavailable in immutable process runtime"};
  }
  if (!options.public_key) {
    return {.name = "selfupdate", .available = false, .detail = "not configured (no MRVN_UPDATE_PUBKEY embedded)"};
  }
  std::string detail = "signing key present";
  // An unreadable marker or any other state keeps "signing key present".
  if (const auto marker = handover::decode_update_marker(options.marker_path)) {
    if (marker->state == handover::kMarkerRolledBack) {
      detail = "rolled back after crash loop: " + marker->rollback_reason.value_or("");
    } else if (marker->state == handover::kMarkerFresh) {
      detail = "signing key present; update pending confirmation";
    } else if (marker->state == handover::kMarkerCrashLoop) {
      detail = "signing key present; crash loop after update, not rolled back: " +
               marker->crash_loop_reason.value_or("");
    }
  }
  return {.name = "selfupdate", .available = true, .detail = std::move(detail)};
}

module::WorkerModulePtr new_selfupdate_module(HandoverServices services, SelfupdateModuleOptions options) {
  return std::make_shared<SelfupdateModule>(std::move(services), std::move(options));
}

}  // namespace mrvn::selfupdate
