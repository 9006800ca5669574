/*
 * Checks the WebSocket envelope: serialize_ws_message writes type, an optional requestId, payload
 * and timestamp in that order. build_worker_event writes the payload to text at emission time and
 * keeps it in payload_json. Its envelope must serialize byte for byte like one built from the
 * tree, and payload_of must recover the tree. parse_ws_message accepts or rejects text by which
 * members are present and their types.
 */
#include "module/ws_message.hpp"

#include "module/worker_events.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mrvn::module {
namespace {

TEST(WsMessage, SerializesMembersInOrderAndLeavesOutAnAbsentRequestId) {
  WsMessage m{"worker:heartbeat", std::nullopt, json::Value::object(), 1700000000000};
  m.payload["b"] = 1;
  // Infinity has no JSON form and is written as null.
  m.payload["a"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(serialize_ws_message(m).value(),
            R"({"type":"worker:heartbeat","payload":{"b":1,"a":null},"timestamp":1700000000000})");
  m.requestId = "r-1";
  // The payload may be any JSON value, not only an object.
  m.payload = 15.6;
  EXPECT_EQ(serialize_ws_message(m).value(),
            R"({"type":"worker:heartbeat","requestId":"r-1","payload":15.6,"timestamp":1700000000000})");
}

// An envelope whose payload was written when it was emitted gives the
// same text as the envelope of the tree, and reads back the same payload.
TEST(WsMessage, APayloadWrittenAtEmissionGivesTheSameText) {
  const json::Value payloads[] = {
      json::Value::parse(R"({"nodeId":"n\"1","gpus":[{"util":0.25,"name":"H100 \u00e9"}],"x":null})"),
      json::Value(std::string("text with \n and \u00e9")),
      json::Value(-17),
      json::Value::array(),
  };
  for (const auto& payload : payloads) {
    for (const bool with_request_id : {false, true}) {
      SCOPED_TRACE(payload.dump() + (with_request_id ? " with a request id" : ""));
      // The quote in the type, the escapes and non-ASCII in payloads, and a negative timestamp all
      // test escaping and sign on both paths.
      WsMessage tree{"worker:ev\"ent", std::nullopt, payload, -1700000000000};
      WsMessage written = build_worker_event("worker:ev\"ent", payload);
      // build_worker_event stamps its own time, so the tree's timestamp is copied in for the
      // comparison.
      written.timestamp = tree.timestamp;
      if (with_request_id) tree.requestId = written.requestId = "r-\u00e9";
      ASSERT_TRUE(written.payload_json.has_value());
      // Once the text is held, the tree is left null; payload_of reads the value back from the
      // text.
      EXPECT_TRUE(written.payload.is_null());
      EXPECT_EQ(serialize_ws_message(written).value(), serialize_ws_message(tree).value());
      EXPECT_EQ(payload_of(written), payload);
    }
  }
  // A payload that cannot be written stays a tree, and the envelope fails.
  const WsMessage bad = build_worker_event("worker:bad", json::Value(std::string("\xff")));
  EXPECT_FALSE(bad.payload_json.has_value());
  EXPECT_FALSE(serialize_ws_message(bad).has_value());
}

TEST(WsMessage, ParsingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
  };
  // requestId is optional and may be null. payload and timestamp are required, and the timestamp
  // must be an integer within signed 64-bit range. Unknown members are ignored, and the top level
  // must be an object.
  const Case cases[] = {
      {"complete", R"({"type":"cmd:x","requestId":"r","payload":{},"timestamp":1})", true},
      {"null payload, negative time", R"({"type":"cmd:x","payload":null,"timestamp":-5})", true},
      {"null request id", R"({"type":"cmd:x","requestId":null,"payload":1,"timestamp":0})", true},
      {"extra members ignored", R"({"type":"cmd:x","payload":1,"timestamp":0,"z":true})", true},
      {"no timestamp", R"({"type":"cmd:x","payload":{}})", false},
      {"no payload", R"({"type":"cmd:x","timestamp":1})", false},
      {"fractional timestamp", R"({"type":"cmd:x","payload":{},"timestamp":1.5})", false},
      {"timestamp beyond i64", R"({"type":"cmd:x","payload":{},"timestamp":9223372036854775808})", false},
      {"numeric type", R"({"type":1,"payload":{},"timestamp":1})", false},
      {"request id not a string", R"({"type":"cmd:x","requestId":5,"payload":{},"timestamp":1})", false},
      {"not JSON", "hello", false},
      {"array", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ws_message(c.text).has_value(), c.accepted);
  }
  const auto m = parse_ws_message(R"({"type":"cmd:x","requestId":"r","payload":{"k":1},"timestamp":-5})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->requestId, "r");
  EXPECT_EQ(m->payload["k"], 1);
  // A negative timestamp is kept as given.
  EXPECT_EQ(m->timestamp, -5);
}

}  // namespace
}  // namespace mrvn::module
