/*
 * Tests the data gateway's relay helpers, mostly with case tables that each run the same
 * assertions. Covered here: the JSON error responses, bearer-token and hop-by-hop header parsing,
 * `/engine/<port>/<rest>` target parsing, relay planning, the shared body budget, the stream
 * counter's drain mode, and reading a peer node id from certificate SANs. `PlanTest` fills a
 * `DataGatewayContext` with a data token, a scrape token and one route. Each case then builds a
 * bodiless request header and passes it to `plan_engine_relay`, so token and route changes made in
 * a test apply to the next call.
 */
#include "gateway/relay.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/relay_body_budget.hpp"
#include "gateway/serve.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::gateway {
namespace {

namespace http = boost::beast::http;

// Compares the whole body byte for byte, so the key order message, type, code is part of the
// contract.
TEST(GatewayError, BodyKeysInOrder) {
  const auto res = gateway_error_response(GatewayError::method_not_allowed());
  EXPECT_EQ(res.result_int(), 405u);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(),
            R"({"error":{"message":"method not allowed","type":"gateway_error","code":"method_not_allowed"}})");
}

TEST(GatewayError, StatusesAndExtraHeaders) {
  struct Case {
    GatewayError error;
    unsigned status;
    std::string code;
    std::string message;
    http::field extra;
    std::string extra_value;
  };
  const std::vector<Case> cases = {
      {GatewayError::unauthorized(), 401, "unauthorized", "missing or invalid data token", http::field::unknown, ""},
      {GatewayError::route_not_found(), 404, "not_found", "no such engine route", http::field::unknown, ""},
      {GatewayError::engine_unreachable("refused"), 502, "bad_gateway", "engine unreachable: refused",
       http::field::unknown, ""},
      {GatewayError::payload_too_large(), 413, "payload_too_large", "request body exceeds the 67108864-byte cap",
       http::field::unknown, ""},
      {GatewayError::peer_serving_forbidden(), 403, "forbidden", "peer file serving is forbidden",
       http::field::unknown, ""},
      {GatewayError::session_busy(), 429, "too_many_requests", "another peer transfer session is active",
       http::field::retry_after, "1"},
      {GatewayError::invalid_range(1234), 416, "range_not_satisfiable", "invalid byte range",
       http::field::content_range, "bytes */1234"},
      {GatewayError::registry_auth_required(), 401, "unauthorized", "registry authentication required",
       http::field::www_authenticate, "Basic realm=\"mrvn\""},
      {GatewayError::draining(), 503, "gateway_draining", "gateway generation is draining", http::field::unknown,
       ""},
  };
  for (const auto& c : cases) {
    const auto res = gateway_error_response(c.error);
    EXPECT_EQ(res.result_int(), c.status) << c.code;
    // Plain concatenation works only because none of these messages or codes contain characters
    // that JSON would escape.
    EXPECT_EQ(res.body(), R"({"error":{"message":")" + c.message + R"(","type":"gateway_error","code":")" + c.code +
                              "\"}}");
    if (c.extra != http::field::unknown) {
      EXPECT_EQ(res[c.extra], c.extra_value) << c.code;
    }
  }
}

TEST(BearerToken, Forms) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  // The scheme is matched case-insensitively and surrounding spaces are trimmed. A separator is
  // required after the scheme, and an empty token is refused. A control byte or a non-ASCII UTF-8
  // byte in the token makes the whole header yield no token.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"Bearer abc", "abc"},
      {"bearer    abc   ", "abc"},
      {"BEARER abc", "abc"},
      {"Basic abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Bearer ab\x01", std::nullopt},
      {"Bearer caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    http::fields f;
    if (c.header) f.set(http::field::authorization, *c.header);
    // The "(none)" label identifies the case that has no Authorization header when an assertion
    // fails.
    EXPECT_EQ(extract_bearer_token(f), c.token) << c.header.value_or("(none)");
  }
}

TEST(HopByHop, ConnectionTokensAndFixedNames) {
  http::fields f;
  // The tokens come from two Connection header lines. They are trimmed and lowercased, the empty
  // element after the trailing comma is dropped, and header order is kept.
  f.insert(http::field::connection, "close, X-Trace ,");
  f.insert(http::field::connection, "Keep-Alive");
  const auto tokens = collect_connection_tokens(f);
  EXPECT_EQ(tokens, (std::vector<std::string>{"close", "x-trace", "keep-alive"}));
  EXPECT_TRUE(is_hop_by_hop_header("x-trace", tokens));
  // Fixed names such as transfer-encoding and upgrade count as hop-by-hop even when the token list
  // is empty.
  EXPECT_TRUE(is_hop_by_hop_header("transfer-encoding", {}));
  EXPECT_TRUE(is_hop_by_hop_header("upgrade", {}));
  EXPECT_FALSE(is_hop_by_hop_header("x-other", tokens));
}

TEST(EngineTarget, Parsing) {
  // The port becomes a `uint16_t`, and the rest keeps its leading slash and the query string.
  EXPECT_EQ(parse_engine_target("/engine/8001/v1/chat?stream=true"),
            (std::pair<std::uint16_t, std::string>{8001, "/v1/chat?stream=true"}));
  EXPECT_EQ(parse_engine_target("/engine/+8001/x"), (std::pair<std::uint16_t, std::string>{8001, "/x"}));
  // Refused targets: no path after the port, port zero, non-digits, 70000 (out of `uint16_t`
  // range), an empty port, a minus sign, a bare plus, a wrong prefix and a trailing space.
  for (const char* bad : {"/engine/8001", "/engine/0/x", "/engine/abc/x", "/engine/70000/x", "/engine//x",
                          "/engine/-1/x", "/engine/+/x", "/engines/1/x", "/engine/1 /x"}) {
    EXPECT_FALSE(parse_engine_target(bad)) << bad;
  }
}

class PlanTest : public ::testing::Test {
 protected:
  // Only port 8001 is routed, so 8002 parses but has no route. The two tokens differ, which lets a
  // case tell which one was accepted.
  PlanTest() {
    context.data_token.set("data-tok");
    context.metrics_scrape_token.set(std::optional<std::string>("scrape-tok"));
    context.routes = std::make_shared<EngineRouteTable>();
    context.streams = std::make_shared<GatewayStreamCounter>();
    context.relay = std::make_shared<EngineRelayCounter>();
    context.routes->lock().routes()[8001] = EngineRoute{"w1", "127.0.0.1"};
  }
  // Authorization is set only when `auth` is given, so `nullopt` tests a request with no
  // credentials at all.
  std::expected<RelayPlan, GatewayError> plan(http::verb verb, const std::string& target,
                                              std::optional<std::string> auth) {
    http::request_header<> req;
    req.method(verb);
    req.target(target);
    if (auth) req.set(http::field::authorization, *auth);
    return plan_engine_relay(req, context);
  }
  DataGatewayContext context;
};

TEST_F(PlanTest, TokensAndRoutes) {
  using K = GatewayError::Kind;
  struct Case {
    http::verb verb;
    std::string target;
    std::optional<std::string> auth;
    std::optional<K> refusal;
  };
  // The scrape token is accepted only for GET on `/engine/<port>/metrics`, and a POST there is
  // refused. Malformed targets and unrouted ports both report `RouteNotFound`, even when the token
  // is valid.
  const std::vector<Case> cases = {
      {http::verb::get, "/engine/8001/v1/models", std::nullopt, K::Unauthorized},
      {http::verb::get, "/engine/8001/v1/models", "Basic data-tok", K::Unauthorized},
      {http::verb::get, "/engine/8001/v1/models", "Bearer wrong", K::Unauthorized},
      {http::verb::get, "/engine/8001/v1/models", "Bearer   data-tok  ", std::nullopt},
      {http::verb::get, "/engine/8001/metrics", "Bearer scrape-tok", std::nullopt},
      {http::verb::post, "/engine/8001/metrics", "Bearer scrape-tok", K::Unauthorized},
      {http::verb::get, "/engine/8001/v1/models", "Bearer scrape-tok", K::Unauthorized},
      {http::verb::get, "/metrics", "Bearer data-tok", K::RouteNotFound},
      {http::verb::get, "/engine/8001", "Bearer data-tok", K::RouteNotFound},
      {http::verb::get, "/engine/0/x", "Bearer data-tok", K::RouteNotFound},
      {http::verb::get, "/engine/abc/x", "Bearer data-tok", K::RouteNotFound},
      {http::verb::get, "/engine/8002/x", "Bearer data-tok", K::RouteNotFound},
  };
  for (const auto& c : cases) {
    const auto p = plan(c.verb, c.target, c.auth);
    if (c.refusal) {
      ASSERT_FALSE(p) << c.target;
      EXPECT_EQ(p.error().kind, *c.refusal) << c.target << " " << c.auth.value_or("");
    } else {
      ASSERT_TRUE(p) << c.target << " " << c.auth.value_or("");
      EXPECT_EQ(p->host, "127.0.0.1");
      EXPECT_EQ(p->port, 8001);
    }
  }
  // The query string passes through into `rest` unchanged.
  const auto q = plan(http::verb::get, "/engine/8001/v1/chat?stream=true", "Bearer data-tok");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->rest, "/v1/chat?stream=true");
}

TEST_F(PlanTest, RotatedTokenAppliesToTheNextRequest) {
  // Tokens are read on every call, so `set` takes effect without rebuilding the context. Setting
  // the scrape token to `nullopt` makes the metrics path refuse it.
  context.data_token.set("new-tok");
  EXPECT_FALSE(plan(http::verb::get, "/engine/8001/x", "Bearer data-tok"));
  EXPECT_TRUE(plan(http::verb::get, "/engine/8001/x", "Bearer new-tok"));
  context.metrics_scrape_token.set(std::nullopt);
  EXPECT_FALSE(plan(http::verb::get, "/engine/8001/metrics", "Bearer scrape-tok"));
}

TEST(RelayBodyBudget, HoldsGrowWithinTheLimitAndGiveBack) {
  // Both holds share the 100-byte limit. Trace: a grows to 60, and `grow_to(30)` leaves it at 60.
  // For b, 60+41=101 is refused and b stays at 0, while 40 fits exactly for a total of 100. a's
  // request for 61 is then refused and a keeps its 60. Releasing a leaves 40 in use.
  RelayBodyBudget budget(100);
  {
    RelayBodyBudget::Hold a(budget);
    RelayBodyBudget::Hold b(budget);
    EXPECT_TRUE(a.grow_to(60));
    EXPECT_TRUE(a.grow_to(30));  // never shrinks
    EXPECT_EQ(a.held(), 60u);
    EXPECT_FALSE(b.grow_to(41));
    EXPECT_EQ(b.held(), 0u);
    EXPECT_TRUE(b.grow_to(40));
    EXPECT_FALSE(a.grow_to(61));  // keeps what it held
    EXPECT_EQ(budget.in_use(), 100u);
    a.release();
    EXPECT_EQ(budget.in_use(), 40u);
    // A request for `UINT64_MAX` must be refused rather than wrap the running total.
    EXPECT_FALSE(b.grow_to(UINT64_MAX));
  }
  // Leaving the scope destroys b, which gives back its 40 bytes.
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(StreamCounter, DrainRefusesNewStreamsAndWakesAtZero) {
  // One stream is admitted before the drain starts, so the drain refuses new admissions but still
  // counts that stream until it is released.
  GatewayStreamCounter c;
  ASSERT_TRUE(c.try_admit());
  begin_gateway_drain(c);
  EXPECT_FALSE(c.try_admit());
  EXPECT_EQ(count_gateway_active_streams(c), 1u);
  c.release();
  // The second release has no matching admit. The count must stay at zero.
  c.release();  // never below zero
  EXPECT_EQ(count_gateway_active_streams(c), 0u);
  end_gateway_drain(c);
  EXPECT_TRUE(c.try_admit());
}

// Creates a fresh CA and a clientAuth certificate carrying the given SANs on every call, then
// returns the id extracted from that certificate.
std::optional<std::string> peer_of(std::vector<std::string> sans) {
  const auto ca = testing::make_ca("worker-ca");
  const auto cert = testing::issue_cert(ca, {.common_name = "peer", .alt_names = std::move(sans),
                                             .extended_key_usage = "clientAuth"});
  return extract_peer_node_id(cert.x509());
}

TEST(PeerNodeId, FromUriSan) {
  EXPECT_EQ(peer_of({"URI:mrvn://worker/node-7?gen=2"}), "node-7");
  EXPECT_EQ(peer_of({"DNS:x", "URI:mrvn://worker/node-7?gen=2"}), "node-7");
  EXPECT_EQ(peer_of({"URI:mrvn://worker/node-7"}), std::nullopt);
  EXPECT_EQ(peer_of({"URI:mrvn://worker/a%2Fb?x"}), std::nullopt);
  EXPECT_EQ(peer_of({"URI:mrvn://worker/a%5Cb?x"}), std::nullopt);
  EXPECT_EQ(peer_of({"URI:mrvn://worker/?x"}), std::nullopt);
  EXPECT_EQ(peer_of({"URI:mrvn://worker/n%2D1?x"}), "n-1");
  EXPECT_EQ(peer_of({"URI:mrvn://worker/n1?a", "URI:mrvn://worker/n1?b"}), "n1");
  EXPECT_EQ(peer_of({"URI:mrvn://worker/n1?a", "URI:mrvn://worker/n2?b"}), std::nullopt);
  EXPECT_EQ(peer_of({"URI:https://worker/n1?a"}), std::nullopt);
  EXPECT_EQ(peer_of({"URI:mrvn://worker/%FF?a"}), std::nullopt);
  EXPECT_EQ(peer_of({}), std::nullopt);
}

}  // namespace
}  // namespace mrvn::gateway
