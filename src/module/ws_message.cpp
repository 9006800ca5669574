/*
 * Converts between WsMessage envelopes and their JSON text. Outbound, a message whose payload was
 * already written is spliced member by member around that text, so no tree is rebuilt. Otherwise
 * the envelope is built as a tree and written compactly. Inbound, parse_ws_message checks each
 * member's type and rejects the whole frame on any mismatch. payload_of recovers a tree from a
 * written payload.
 */
#include "module/ws_message.hpp"

#include <utility>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace mrvn::module {

namespace {

// The envelope around a payload already written: the same text the whole
// envelope would give, member by member.
json::Result<std::string> serialize_with_payload_text(const WsMessage& message, const std::string& payload) {
  // Writing the type through the JSON writer escapes it as a string, and an error here fails the
  // whole message.
  auto type = json::write_compact(json::Value(message.type));
  if (!type) return type;
  std::string text;
  // The extra 64 leaves room for the fixed member names and the timestamp digits; a longer request
  // id only grows the string.
  text.reserve(type->size() + payload.size() + 64);
  text += R"({"type":)";
  text += *type;
  if (message.requestId) {
    auto request_id = json::write_compact(json::Value(*message.requestId));
    if (!request_id) return request_id;
    text += R"(,"requestId":)";
    text += *request_id;
  }
  text += R"(,"payload":)";
  text += payload;
  text += R"(,"timestamp":)";
  text += std::to_string(message.timestamp);
  text += '}';
  return text;
}

}  // namespace

json::Value payload_of(const WsMessage& message) {
  if (!message.payload_json) return message.payload;
  auto parsed = json::parse(*message.payload_json);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

json::Result<std::string> serialize_ws_message(const WsMessage& message) {
  if (message.payload_json) return serialize_with_payload_text(message, *message.payload_json);
  json::Value envelope = json::Value::object();
  envelope["type"] = message.type;
  if (message.requestId) envelope["requestId"] = *message.requestId;
  envelope["payload"] = message.payload;
  envelope["timestamp"] = message.timestamp;
  return json::write_compact(envelope);
}

std::optional<WsMessage> parse_ws_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const json::Value& root = *doc;
  if (!root.is_object()) return std::nullopt;
  const auto type = root.find("type");
  if (type == root.end() || !type->is_string()) return std::nullopt;
  WsMessage m;
  m.type = type->get<std::string>();
  const auto request_id = root.find("requestId");
  // A null requestId counts as absent; any other value that is not a string rejects the frame.
  if (request_id != root.end() && !request_id->is_null()) {
    if (!request_id->is_string()) return std::nullopt;
    m.requestId = request_id->get<std::string>();
  }
  const auto payload = root.find("payload");
  if (payload == root.end()) return std::nullopt;
  m.payload = *payload;
  const auto timestamp = root.find("timestamp");
  if (timestamp == root.end()) return std::nullopt;
  // Unsigned first: nlohmann counts unsigned numbers as integers too.
  if (timestamp->is_number_unsigned()) {
    const auto v = timestamp->get<std::uint64_t>();
    // A value above INT64_MAX cannot fit the signed timestamp, so the frame is rejected instead of
    // wrapping; for example 2^63 fails here.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    m.timestamp = static_cast<std::int64_t>(v);
  } else if (timestamp->is_number_integer()) {
    m.timestamp = timestamp->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return m;
}

}  // namespace mrvn::module
