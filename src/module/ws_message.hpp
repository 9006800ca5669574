// WsMessage: the envelope of every message between the worker and the
// controller, one JSON object per WebSocket text frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace mrvn::module {

struct WsMessage {
  std::string type;
  std::optional<std::string> requestId;
  json::Value payload;
  std::int64_t timestamp = 0;
  /// The payload already written as compact JSON (an event is written once,
  /// when emitted); written in place of `payload`, which is then null.
  std::optional<std::string> payload_json;
};

/// Compact JSON with the members type, requestId (only when present),
/// payload, timestamp; an error when the payload cannot be written (e.g. a
/// string that is not UTF-8).
[[nodiscard]] json::Result<std::string> serialize_ws_message(const WsMessage& message);

/// The payload of `message`, read back from its text when it carries one
/// (null when that text is not JSON).
json::Value payload_of(const WsMessage& message);

/// Reads an inbound frame: a JSON object with a string `type`, a `payload`
/// (null allowed) and an integer `timestamp`; `requestId` a string, or null
/// or absent. None when any rule fails (the message is ignored).
std::optional<WsMessage> parse_ws_message(std::string_view text);

}  // namespace mrvn::module
