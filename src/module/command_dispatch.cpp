/*
 * Routes one controller command to the module that owns it and sends at most one response event
 * for it. `run_module_command` awaits `carry_out`, which answers host status itself and otherwise
 * finds the first module listing the command. It refuses the command when that module's capability
 * is unavailable, and uses the strict text path when the module supports it and the raw text
 * parses. A thrown handler becomes a failed result, unless the task was cancelled. The optional
 * claim then decides whether this task sends the answer. Answers go through `send_terminal_event`,
 * which waits a bounded time to queue and raises the reconnect signal when queuing fails.
 */
#include "module/command_dispatch.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "gpu/write_blocker.hpp"
#include "lib/build_info.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "module/strict_payload.hpp"
#include "module/worker_events.hpp"
#include "runtime/task.hpp"

namespace mrvn::module {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::module";
constexpr auto kTerminalSendLimit = std::chrono::seconds(2);

// Linear scan in registry order: if two modules list the same command, the earlier one wins. The
// pointer returned refers into `registry`.
const WorkerModulePtr* find_owner(const ModuleRegistry& registry, std::string_view command_type) {
  for (const auto& m : registry) {
    const auto commands = m->commands();
    if (std::find(commands.begin(), commands.end(), command_type) != commands.end()) return &m;
  }
  return nullptr;
}

// Keys of an object status are written after name/available/detail, so a status key of the same
// name replaces them; a missing or non-object status adds nothing.
json::Value module_entry(const WorkerModule& m, const ModuleContext& ctx) {
  const ModuleCapability cap = m.capability(ctx);
  json::Value entry = json::Value::object();
  entry["name"] = std::string(cap.name);
  entry["available"] = cap.available;
  entry["detail"] = cap.detail;
  if (auto status = m.status(ctx); status && status->is_object()) {
    for (const auto& [key, value] : status->items()) entry[key] = value;
  }
  return entry;
}

}  // namespace

// Returns null when the text is not a JSON object or has no "payload" key. `payload_` points into
// `document_`, which was parsed from the `text_` member, so all three live in the same heap
// object.
std::shared_ptr<const CommandText> CommandText::parse(std::string text) {
  std::shared_ptr<CommandText> parsed(new CommandText());
  parsed->text_ = std::move(text);
  auto document = json::parse_document(parsed->text_);
  if (!document || !document->root().is_object()) return nullptr;
  parsed->document_ = std::move(*document);
  const auto& root = parsed->document_.root();
  const auto payload = root.find("payload");
  if (payload == root.end()) return nullptr;
  parsed->payload_ = &*payload;
  return parsed;
}

json::Value build_host_status(const ModuleRegistry& registry, const ModuleContext& ctx,
                              const HostStatusSources& sources) {
  json::Value modules = json::Value::array();
  for (const auto& m : registry) modules.push_back(module_entry(*m, ctx));

  json::Value reply = json::Value::object();
  reply["available"] = true;
  reply["version"] = std::string(build_id());
  auto build = get_build_info();
  reply["buildInfo"] = build ? json::Value(serialize_build_info(*build)) : json::Value(nullptr);
  // One read of the process's status serves both keys.
  const auto blocker = gpu::nvml_write_blocker(*sources.gpu);
  reply["nvmlWriteSupported"] = !blocker.has_value();
  reply["nvmlWriteBlocker"] = blocker ? json::Value(*blocker) : json::Value(nullptr);
  reply["manifest"] = (*sources.manifest_summary)(ctx.manifest_path);
  reply["modules"] = std::move(modules);
  return reply;
}

// Exactly one of "data" or "error" is written, according to `success`.
json::Value command_response(const std::string& request_id, const ModuleResult& outcome) {
  json::Value payload = json::Value::object();
  payload["requestId"] = request_id;
  payload["success"] = outcome.has_value();
  if (outcome) {
    payload["data"] = *outcome;
  } else {
    payload["error"] = outcome.error().to_string();
  }
  return payload;
}

boost::asio::awaitable<void> send_terminal_event(ModuleContextPtr ctx, std::string type, json::Value payload) {
  auto message = build_worker_event(type, std::move(payload));
  const auto sent = co_await ctx->outbound.send_within(ctx->clock, std::move(message), kTerminalSendLimit);
  // Anything other than `Queued` within the limit raises the reconnect signal, so a lost terminal
  // event ends the session.
  if (sent == rt::SendResult::Queued) co_return;
  log::warn(kTarget, "terminal worker event could not be queued — reconnecting", {{"event", type}});
  ctx->reconnect->notify_one();
}

namespace {

// Routes the command and awaits its handler; exceptions propagate.
boost::asio::awaitable<ModuleResult> carry_out(const std::string& command_type, json::Value payload,
                                               const ModuleRegistryPtr& registry, const ModuleContextPtr& ctx,
                                               const HostStatusSourcesPtr& host_status,
                                               const std::shared_ptr<const std::string>& text) {
  // Host status is answered before the owner lookup, so no module has to list it among its
  // commands.
  if (command_type == kHostStatusCommand) co_return build_host_status(*registry, *ctx, *host_status);
  const WorkerModulePtr* owner = find_owner(*registry, command_type);
  if (owner == nullptr) co_return std::unexpected(ModuleError::failed("not implemented: " + command_type));
  const ModuleCapability cap = (*owner)->capability(*ctx);
  if (!cap.available) {
    co_return std::unexpected(
        ModuleError::failed("capability unavailable: " + std::string(cap.name) + " — " + cap.detail));
  }
  WorkerModulePtr module = *owner;
  auto* strict = dynamic_cast<StrictPayloadModule*>(module.get());
  // Falls back to the generic `handle` with the JSON payload when the module is not a
  // `StrictPayloadModule`, no text was given, or the text fails to parse.
  std::shared_ptr<const CommandText> parsed = strict != nullptr && text ? CommandText::parse(*text) : nullptr;
  if (parsed) {
    auto handling = strict->handle_text(command_type, std::move(parsed), ctx);
    co_return co_await std::move(handling);
  }
  auto handling = module->handle(command_type, std::move(payload), ctx);
  co_return co_await std::move(handling);
}

}  // namespace

boost::asio::awaitable<void> run_module_command(std::string command_type, std::string request_id,
                                                json::Value payload, ModuleRegistryPtr registry,
                                                ModuleContextPtr ctx, HostStatusSourcesPtr host_status,
                                                std::shared_ptr<const std::string> text, AnswerClaim claim) {
  // The exception is kept and dealt with after the handler, because a coroutine cannot `co_await`
  // inside a catch block, and the cancellation check below needs one.
  std::optional<ModuleResult> outcome;
  std::exception_ptr escaped;
  try {
    auto carrying = carry_out(command_type, std::move(payload), registry, ctx, host_status, text);
    outcome.emplace(co_await std::move(carrying));
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    // A cancelled command task (its session ended) gets no response.
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    // A cancelled task rethrows and sends no response; its session has ended.
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(escaped);
    // A handler that threw still gets its one answer.
    report_panic(escaped, command_type);
    // The thrown value is reported and turned into a failed result, so the controller still
    // receives one answer.
    const std::string error = rt::TaskError::panicked(describe_panic(escaped).message).to_string();
    outcome.emplace(std::unexpected(ModuleError::failed(error)));
  }
  // With a claim, the response is sent only when the claim returns true; without one it is always
  // sent.
  if (claim && !claim()) co_return;
  co_await send_terminal_event(ctx, std::string(kCommandResponseEvent), command_response(request_id, *outcome));
}

}  // namespace mrvn::module
