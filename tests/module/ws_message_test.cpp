#include "module/ws_message.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mrvn::module {
namespace {

TEST(WsMessage, SerializesMembersInOrderAndLeavesOutAnAbsentRequestId) {
  WsMessage m{"worker:heartbeat", std::nullopt, json::Value::object(), 1700000000000};
  m.payload["b"] = 1;
  m.payload["a"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(serialize_ws_message(m).value(),
            R"({"type":"worker:heartbeat","payload":{"b":1,"a":null},"timestamp":1700000000000})");
  m.requestId = "r-1";
  m.payload = 15.6;
  EXPECT_EQ(serialize_ws_message(m).value(),
            R"({"type":"worker:heartbeat","requestId":"r-1","payload":15.6,"timestamp":1700000000000})");
}

TEST(WsMessage, ParsingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
  };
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
  EXPECT_EQ(m->timestamp, -5);
}

}  // namespace
}  // namespace mrvn::module
