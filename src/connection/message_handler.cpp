/*
 * Routes each text frame from the controller by its message type. A registration rejection becomes
 * a SessionOutcome for the connection loop. A registration ack persists the credentials and
 * release base it carries and signals the matching reload notifiers. Eviction advice and grant
 * refresh replies go to the waiters keyed by request id. Any other cmd: message starts a module
 * command as a task tracked in the session's list, counted through the handover flags so a
 * handover can drain or refuse it. Unparsable text and every other type give no outcome.
 */
#include "connection/message_handler.hpp"

#include <algorithm>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "handover/handover_env.hpp"
#include "handover/replacement.hpp"
#include "handover/systemd_notify.hpp"
#include "runtime/task.hpp"
#include "health/health_state.hpp"
#include "identity/identity_store.hpp"
#include "json/decode.hpp"
#include "lib/build_info.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "module/command_dispatch.hpp"
#include "module/strict_payload.hpp"
#include "module/ws_message.hpp"
#include "runtime/notify.hpp"

namespace mrvn::connection {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection";

// Reads an optional text member: absent and null are none; another type
// makes the whole payload unreadable.
bool optional_text(const json::Value& payload, const char* key, std::optional<std::string>& out) {
  // `out` is left as it was for an absent or null key; only a present non-string value fails, e.g.
  // {"reason": 3} fails while {"reason": null} gives none.
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct RejectedPayload {
  std::optional<std::string> type, reason, leader_addr, expected_revision, received_revision;
};

// A non-object payload or any mistyped member discards the whole payload rather than keeping its
// readable members.
std::optional<RejectedPayload> read_rejected(const json::Value& p) {
  if (!p.is_object()) return std::nullopt;
  RejectedPayload r;
  if (!optional_text(p, "type", r.type) || !optional_text(p, "reason", r.reason) ||
      !optional_text(p, "leader_addr", r.leader_addr) || !optional_text(p, "expectedRevision", r.expected_revision) ||
      !optional_text(p, "receivedRevision", r.received_revision)) {
    return std::nullopt;
  }
  return r;
}

struct AckPayload {
  std::optional<std::string> data_gateway_cert, data_token, model_transfer_token, metrics_scrape_token, release_base;
};

std::optional<AckPayload> read_ack(const json::Value& p) {
  if (!p.is_object()) return std::nullopt;
  AckPayload a;
  if (!optional_text(p, "dataGatewayCert", a.data_gateway_cert) || !optional_text(p, "dataToken", a.data_token) ||
      !optional_text(p, "modelTransferToken", a.model_transfer_token) ||
      !optional_text(p, "metricsScrapeToken", a.metrics_scrape_token) ||
      !optional_text(p, "releaseBase", a.release_base)) {
    return std::nullopt;
  }
  return a;
}

SessionOutcome on_register_rejected(const json::Value& payload) {
  // An unreadable payload is treated as one with no members, so it ends as a plain rejection with
  // reason "unknown".
  const RejectedPayload r = read_rejected(payload).value_or(RejectedPayload{});
  // A protocol mismatch takes precedence over a leader address in the same payload.
  if (r.type == "protocol_mismatch") {
    std::string received = r.received_revision.value_or("");
    // When the controller omits the received revision, the worker's own build protocol revision is
    // reported instead, or "unknown" without build info.
    if (!r.received_revision) {
      auto build = get_build_info();
      received = build ? build->protocolRevision : "unknown";
    }
    return ProtocolMismatchOutcome{r.expected_revision.value_or("unknown"), received};
  }
  // A leader address turns the rejection into a redirect to the URL that
  // placeholder_controller_url builds from it.
  if (r.leader_addr) return LeaderRedirect{placeholder_controller_url(*r.leader_addr)};
  log::warn(kTarget, "controller rejected registration", {{"reason", r.reason.value_or("unknown")}});
  return RegistrationRejected{};
}

WorkerResult<void> write_credential(const std::filesystem::path& dir, const char* name, const std::string& text) {
  std::error_code ec;
  // An existing directory is not an error here; only a failure to create it returns an I/O error
  // carrying its errno.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(WorkerError::io(IoError::from_errno(ec.value())));
  return files::write_private_file_atomically(dir / name, text);
}

void on_register_ack(const json::Value& payload, ControllerLinkTables& link, health::HealthState& health) {
  // Every ack clears a recorded protocol mismatch, even one whose payload is unreadable; the
  // systemd status result is ignored.
  health.set_protocol_mismatch(std::nullopt);
  (void)handover::notify_systemd_status("Protocol compatible; worker connected");
  const auto ack = read_ack(payload);
  // A malformed ack keeps the previous release base and leaves the stored credentials as they are.
  if (!ack) return;

  std::optional<std::string> base = ack->release_base;
  // Trailing slashes are stripped, e.g. "base//" becomes "base"; a base made only of slashes
  // becomes none.
  if (base) {
    while (!base->empty() && base->back() == '/') base->pop_back();
    if (base->empty()) base.reset();
  }
  // Set even when none, so an ack without releaseBase clears a previously stored base.
  get_controller_release_base().set(base);

  const auto dir = identity::resolve_identity_dir();
  bool reload_gateway = false;
  bool reload_transfer = false;
  // The gateway cert and data token are written only as a pair, cert first; if the cert write
  // fails the token is not written, and a lone member is ignored.
  if (ack->data_gateway_cert && ack->data_token) {
    auto written = write_credential(dir, "data_gateway_cert.pem", *ack->data_gateway_cert);
    if (written) written = write_credential(dir, "data_token", *ack->data_token);
    if (written) {
      log::info(kTarget, "data-gateway credentials updated");
      reload_gateway = true;
    } else {
      log::error(kTarget, "failed to persist data-gateway credentials", {{"error", written.error()}});
    }
  }
  // The metrics scrape token also marks the data gateway for reload.
  if (ack->metrics_scrape_token) {
    if (auto written = write_credential(dir, "metrics_scrape_token", *ack->metrics_scrape_token)) {
      reload_gateway = true;
    } else {
      log::error(kTarget, "failed to persist metrics-scrape token", {{"error", written.error()}});
    }
  }
  if (ack->model_transfer_token) {
    if (auto written = write_credential(dir, "model_transfer_token", *ack->model_transfer_token)) {
      log::info(kTarget, "model-transfer credentials updated");
      reload_transfer = true;
    } else {
      log::error(kTarget, "failed to persist model-transfer credentials", {{"error", written.error()}});
    }
  }
  // Reloads are signalled after all writes, at most once per notifier per ack.
  if (reload_gateway) link.data_gateway_reload.notify_one();
  if (reload_transfer) link.model_transfer_reload.notify_one();
}

void on_eviction_advice(const json::Value& payload, cache::EvictionAdviceWaiters& waiters) {
  bool delivered = false;
  if (payload.is_object()) {
    const auto id = payload.find("requestId");
    const auto allowed = payload.find("allowed");
    // Needs a string requestId and an array `allowed`; a single bad entry drops the whole reply.
    if (id != payload.end() && id->is_string() && allowed != payload.end() && allowed->is_array()) {
      std::vector<cache::EvictionAllowedModel> models;
      bool readable = true;
      for (const auto& entry : *allowed) {
        cache::EvictionAllowedModel m;
        // Each entry needs a string hfRepo; its revision may be absent or null but no other type.
        const auto repo = entry.is_object() ? entry.find("hfRepo") : entry.end();
        if (!entry.is_object() || repo == entry.end() || !repo->is_string() ||
            !optional_text(entry, "revision", m.revision)) {
          readable = false;
          break;
        }
        m.hfRepo = repo->get<std::string>();
        models.push_back(std::move(m));
      }
      // deliver gives false when no waiter holds this id, which is logged the same as a malformed
      // reply.
      if (readable) delivered = waiters.deliver(id->get<std::string>(), std::move(models));
    }
  }
  if (!delivered) log::warn(kTarget, "ignored malformed, unknown or late eviction advice response");
}

void on_grant_refresh(const json::Value& payload, model_transfer::GrantRefreshWaiters& waiters) {
  bool delivered = false;
  if (payload.is_object()) {
    const auto id = payload.find("requestId");
    std::optional<std::string> grant, error;
    // Exactly one of grant and error must be present; both or neither make the reply malformed.
    if (id != payload.end() && id->is_string() && optional_text(payload, "grant", grant) &&
        optional_text(payload, "error", error) && grant.has_value() != error.has_value()) {
      // The first field tells whether it is a grant; the text is the grant, or the error when
      // there is none.
      model_transfer::GrantRefreshReply reply{grant.has_value(), grant ? *grant : *error};
      delivered = waiters.deliver(id->get<std::string>(), std::move(reply));
    }
  }
  if (!delivered) log::warn(kTarget, "ignored malformed, unknown or late transfer grant refresh response");
}

// Answers a command this generation does not carry out because it hands
// the node over; the controller sends it again to the replacement.
boost::asio::awaitable<void> refuse_for_handover(module::ModuleContextPtr ctx, std::string request_id) {
  // The refusal is sent as an ordinary command response whose failure text is kHandingOverText.
  const module::ModuleResult refused = std::unexpected(module::ModuleError::failed(std::string(kHandingOverText)));
  auto sending = module::send_terminal_event(std::move(ctx), std::string(module::kCommandResponseEvent),
                                             module::command_response(request_id, refused));
  co_await std::move(sending);
}

// Ends once the running commands are to be cancelled and the answer was
// claimed for the refusal (`*refused`); a command that claimed it first is
// left to queue its response (this wait is then cancelled when it ends).
boost::asio::awaitable<void> until_cancelled(handover::CommandTicket* ticket, bool* refused) {
  // Waits until the handover asks running commands to cancel.
  co_await ticket->cancel_requested();
  // The answer claim is shared with the command, so only one of the two sends the response for
  // this request.
  if (ticket->claim_answer()) {
    *refused = true;
    co_return;
  }
  // Losing the claim means the command is answering; this waits on a notifier that is never
  // signalled until the || in counted_command cancels it when the command ends.
  rt::Notify never;
  co_await never.notified();
}

// Keeps the command counted until its task ended. A command cancelled for
// the handover is refused once it ended.
boost::asio::awaitable<void> counted_command(handover::CommandTicket ticket, boost::asio::awaitable<void> command,
                                            module::ModuleContextPtr ctx, std::string request_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool refused = false;
  auto cancelled = until_cancelled(&ticket, &refused);
  (void)co_await (std::move(command) || std::move(cancelled));
  // Only a command cut off for the handover after this side won the claim is followed by the
  // refusal.
  if (!refused) co_return;
  auto refusing = refuse_for_handover(std::move(ctx), std::move(request_id));
  co_await std::move(refusing);
}

void start_command(module::WsMessage message, std::string_view text, module::ModuleContextPtr ctx,
                   module::ModuleRegistryPtr registry, CommandTaskList& tasks,
                   module::HostStatusSourcesPtr host_status, handover::HandoverFlags& handover,
                   const boost::asio::any_io_executor& executor) {
  // No ticket means a handover has begun and new commands are no longer admitted.
  std::optional<handover::CommandTicket> ticket = handover.begin_command();
  if (!ticket) {
    // This generation is handing the node over: it answers at once. Owned by
    // the session's runtime; it sends one reply and ends.
    rt::spawn(executor, refuse_for_handover(std::move(ctx), message.requestId.value_or("")), message.type).detach();
    return;
  }
  // The text goes along to a module whose payloads refuse repeated keys.
  std::shared_ptr<const std::string> kept;
  // Only the first module listing the command type decides; the frame text is copied only when
  // that module is a StrictPayloadModule, otherwise `kept` stays null.
  for (const auto& module : *registry) {
    const auto commands = module->commands();
    if (std::find(commands.begin(), commands.end(), message.type) == commands.end()) continue;
    if (dynamic_cast<const module::StrictPayloadModule*>(module.get()) != nullptr) {
      kept = std::make_shared<const std::string>(text);
    }
    break;
  }
  std::string request_id = message.requestId.value_or("");
  // This claim lets the module command and the handover refusal agree on which of them answers.
  module::AnswerClaim claim = ticket->answer_claim();
  auto command = module::run_module_command(message.type, request_id, std::move(message.payload), std::move(registry), ctx,
                                            std::move(host_status), std::move(kept), std::move(claim));
  // The ticket moves into the task, so the command stays counted until the task ends.
  auto task = rt::spawn(executor, counted_command(std::move(*ticket), std::move(command), std::move(ctx),
                                                  std::move(request_id)),
                        message.type);
  auto guard = tasks.lock();
  if (!guard) {
    // Runs untracked, owned by the runtime: the list is poisoned, and its
    // command ticket still holds the handover's drain until it ends.
    task.detach();
    return;
  }
  auto& list = **guard;
  // Finished handles are pruned on each start, so the list keeps only commands that may still be
  // running.
  std::erase_if(list, [](const rt::TaskHandle<void>& t) { return t.is_finished(); });
  list.push_back(std::move(task));
}

}  // namespace

std::optional<SessionOutcome> handle_controller_message(std::string_view text, module::ModuleContextPtr ctx,
                                                        module::ModuleRegistryPtr registry, CommandTaskList& tasks,
                                                        ControllerLinkTables& link, health::HealthState& health,
                                                        const module::HostStatusSourcesPtr& host_status,
                                                        handover::HandoverFlags& handover,
                                                        const boost::asio::any_io_executor& executor) {
  auto message = module::parse_ws_message(text);
  if (!message) return std::nullopt;
  // Only a rejection produces an outcome; every other type returns none and the session continues.
  if (message->type == "controller:register_rejected") return on_register_rejected(message->payload);
  if (message->type == "controller:register_ack") {
    on_register_ack(message->payload, link, health);
    // A handover replacement is ready once its connection is registered.
    // Owned by the runtime; it moves the record on and ends.
    if (handover::active_handover_env()) rt::spawn(executor, handover::mark_replacement_ready(), "handover-ready").detach();
    return std::nullopt;
  }
  if (message->type == "cmd:eviction_advice_response") {
    on_eviction_advice(message->payload, link.eviction_advice);
    return std::nullopt;
  }
  if (message->type == "cmd:transfer_grant_refresh_response") {
    on_grant_refresh(message->payload, link.grant_refresh);
    return std::nullopt;
  }
  // cmd: types not matched above start a command; any other type is ignored.
  if (message->type.starts_with("cmd:")) {
    start_command(std::move(*message), text, std::move(ctx), std::move(registry), tasks, host_status, handover,
                  executor);
  }
  return std::nullopt;
}

}  // namespace mrvn::connection
