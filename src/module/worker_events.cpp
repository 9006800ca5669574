/*
 * Builds worker event envelopes and queues them into the session's outbound channel without
 * waiting. Each emitter assembles a payload object and hands it to emit_worker_event. That
 * function checks for room before building the envelope, whose payload build_worker_event writes
 * to compact text once. A full channel logs a warning and drops the event; a closed channel drops
 * it silently.
 */
#include "module/worker_events.hpp"

#include <chrono>

#include "json/write.hpp"
#include "lib/log.hpp"

namespace mrvn::module {
namespace {
constexpr std::string_view kTarget = "gpu_morvane_worker::module";
}

std::int64_t unix_time_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 so the timestamp is
  // never negative.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

WsMessage build_worker_event(std::string_view type, const json::Value& payload) {
  // Events carry no request id because they answer no request; the tree payload starts null and is
  // filled only when writing the text fails.
  WsMessage event{std::string(type), std::nullopt, nullptr, unix_time_millis()};
  // Written once, by the producer: the channel and the writer move one
  // string instead of copying and freeing a tree.
  if (auto text = json::write_compact(payload)) {
    event.payload_json = std::move(*text);
  } else {
    event.payload = payload;
  }
  return event;
}

namespace {
void warn_dropped(std::string_view type) {
  log::warn(kTarget, "outbound WS channel full — dropping event", {{"event", type}});
}
}  // namespace

void emit_worker_event(const OutboundSender& outbound, std::string_view type, const json::Value& payload) {
  // A full channel drops the event: do not write it first.
  if (outbound.is_full()) {
    warn_dropped(type);
    return;
  }
  // The channel can fill between the check above and this send, so Full is handled here too.
  switch (outbound.try_send(build_worker_event(type, payload))) {
    case rt::TrySendResult::Queued:
    case rt::TrySendResult::Closed:
      return;
    case rt::TrySendResult::Full:
      warn_dropped(type);
      return;
  }
}

void emit_operation_activity(const OutboundSender& outbound, const std::string& node_id,
                             const std::optional<std::string>& operation_id, std::optional<json::Value> activity) {
  json::Value payload = json::Value::object();
  payload["nodeId"] = node_id;
  if (operation_id) payload["operationId"] = *operation_id;
  payload["activity"] = activity ? std::move(*activity) : json::Value(nullptr);
  emit_worker_event(outbound, "worker:activity", std::move(payload));
}

void emit_container_event(const OutboundSender& outbound, const ContainerEvent& event) {
  json::Value payload = json::Value::object();
  payload["nodeId"] = event.nodeId;
  payload["event"] = event.event;
  payload["containerId"] = event.containerId;
  payload["containerName"] = event.containerName;
  emit_worker_event(outbound, "worker:container_event", std::move(payload));
}

}  // namespace mrvn::module
