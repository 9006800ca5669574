// Worker events: envelopes of type "worker:..." queued into the session's
// outbound channel without waiting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "module/ws_message.hpp"

namespace mrvn::module {

/// Wall-clock milliseconds since the Unix epoch; 0 before 1970.
std::int64_t unix_time_millis();

/// The envelope of a worker event: no request id, the current time, the
/// payload written once here (a payload that cannot be written stays a
/// tree, and the writer drops the event).
WsMessage build_worker_event(std::string_view type, const json::Value& payload);

/// Queues an event without waiting: a full channel drops it with WARN
/// "outbound WS channel full — dropping event"; a closed one silently.
void emit_worker_event(const OutboundSender& outbound, std::string_view type, const json::Value& payload);

/// "worker:activity": {nodeId, operationId (left out when none), activity
/// (null when the activity ended)}.
void emit_operation_activity(const OutboundSender& outbound, const std::string& node_id,
                             const std::optional<std::string>& operation_id, std::optional<json::Value> activity);

struct ContainerEvent {
  std::string nodeId;
  std::string event;  // "started", "stopped", "died" or "oom"
  std::string containerId;
  std::string containerName;
};

/// "worker:container_event" with the four members in order.
void emit_container_event(const OutboundSender& outbound, const ContainerEvent& event);

}  // namespace mrvn::module
