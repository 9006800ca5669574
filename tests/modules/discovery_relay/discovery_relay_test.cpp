/*
 * Tests the LAN discovery relay in three layers: reading and checking its config JSON, building
 * the announce reply to a query, and the whole module answering over loopback UDP. config_json
 * builds one baseline config that each validation case changes in a single field. The RelayModule
 * fixture captures warn-level log lines in lines_ so a test can count them, and switches logging
 * off again when it is destroyed. Each module test starts the module's tasks with start, drives it
 * through handle or handle_text, and aborts those tasks at the end.
 */
#include "modules/discovery_relay/discovery_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gpu/nvml_gpu_backend.hpp"
#include "module/strict_payload.hpp"
#include "lib/log_filter.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"

namespace mrvn::discovery_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// With enabled true, port 48700 and the default mode, this is the config the "valid" case accepts;
// the other cases alter one field of it.
json::Value config_json(bool enabled, std::uint16_t port, std::string mode = "automatic") {
  json::Value c = json::Value::object();
  c["enabled"] = enabled;
  c["cluster"] = "blue";
  c["host"] = "ctl.example";
  c["hostDetected"] = false;
  c["mtlsPort"] = 8443;
  c["spkiPin"] = "PIN";
  c["enrollmentMode"] = mode;
  c["directedAuthorities"] = json::Value::array({"Ctl.Internal"});
  c["discoveryPort"] = port;
  return c;
}

TEST(LanDiscoveryConfig, Validation) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string error;  // empty: accepted
  };
  // The expected text is the exact error string read_lan_discovery_config returns, so rewording an
  // error breaks these cases.
  const Case cases[] = {
      {"valid", [](json::Value&) {}, ""},
      {"65 letters", [](json::Value& c) { c["cluster"] = std::string(65, 'a'); }, "cluster must contain 1..64 characters"},
      {"64 letters", [](json::Value& c) { c["cluster"] = std::string(64, 'a'); }, ""},
      {"80 bytes", [](json::Value& c) {
         std::string s;
         // Forty two-byte pieces give 80 bytes, and the case expects refusal even though "64
         // letters" passes, so the 1..64 limit is met or passed here by the string's byte length.
         for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
         c["cluster"] = s;
       }, "cluster must contain 1..64 characters"},
      {"blank cluster", [](json::Value& c) { c["cluster"] = "   "; }, "cluster must contain 1..64 characters"},
      {"zero port", [](json::Value& c) { c["mtlsPort"] = 0; }, "ports must be non-zero"},
      {"no pin", [](json::Value& c) { c["spkiPin"] = " "; }, "enabled discovery requires host and spkiPin"},
      {"bad mode", [](json::Value& c) { c["enrollmentMode"] = "Automatic"; }, "invalid enrollmentMode"},
      {"token-only", [](json::Value& c) { c["enrollmentMode"] = "disabled"; },
       "discovery cannot be enabled in token-only mode"},
      {"missing key", [](json::Value& c) { c.erase("hostDetected"); }, "missing field `hostDetected`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config per case keeps one case's change from leaking into the next.
    json::Value v = config_json(true, 48700);
    c.change(v);
    const auto r = read_lan_discovery_config(v);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AnswerQuery, MatchesClusterVersionAndDirectedName) {
  const auto config = read_lan_discovery_config(config_json(true, 48700)).value();
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> detected;
    std::optional<std::string> host;  // none: not answered
  };
  // Cluster is compared case-sensitively ("Blue" is refused), v must be 2 and kind must be the
  // query kind; directed_to matches the host or a directed authority ignoring case and surrounding
  // spaces, a null directed_to is answered like a broadcast, and a detected host replaces the
  // configured one in the reply.
  const Case cases[] = {
      {"broadcast", R"({"v":2,"kind":"zidevezide.query","cluster":"blue","ts":1})", {}, "ctl.example"},
      {"other cluster", R"({"v":2,"kind":"zidevezide.query","cluster":"Blue"})", {}, {}},
      {"other version", R"({"v":1,"kind":"zidevezide.query","cluster":"blue"})", {}, {}},
      {"other kind", R"({"v":2,"kind":"zidevezide.announce","cluster":"blue"})", {}, {}},
      {"not json", "hello", {}, {}},
      {"directed to an authority", R"({"v":2,"kind":"zidevezide.query","cluster":"blue","directed_to":" ctl.INTERNAL "})", {}, "ctl.example"},
      {"directed to the host", R"({"v":2,"kind":"zidevezide.query","cluster":"blue","directed_to":"CTL.example"})", {}, "ctl.example"},
      {"directed elsewhere", R"({"v":2,"kind":"zidevezide.query","cluster":"blue","directed_to":"other"})", {}, {}},
      {"detected host", R"({"v":2,"kind":"zidevezide.query","cluster":"blue","directed_to":null})", "10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answer_query(c.query, config, c.detected);
    ASSERT_EQ(answer.has_value(), c.host.has_value());
    if (!answer) continue;
    const auto a = json::Value::parse(*answer);
    // Comparing vectors checks the order items() yields the keys, not just which keys are present.
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "host", "mtls_port", "spki_pin",
                                              "enrollment_mode", "enrollment_expires_at", "managerVersion",
                                              "managerBuildInfo", "ts"}));
    EXPECT_EQ(a["host"], *c.host);
    EXPECT_EQ(a["kind"], "zidevezide.announce");
    EXPECT_TRUE(a["enrollment_expires_at"].is_null());
    // The build info's buildId must equal managerVersion.
    EXPECT_EQ(a["managerBuildInfo"]["buildId"], a["managerVersion"]);
  }
}

// Port 0 makes the OS pick a free loopback port; the socket closes on return so the relay can bind
// that port.
std::uint16_t free_udp_port() {
  asio::io_context ctx;
  udp::socket s(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

class RelayModule : public ::testing::Test {
 protected:
  // Only lines at warn or above reach lines_; the destructor installs an empty sink so later tests
  // never write into this destroyed fixture.
  RelayModule() { log::set_output_for_test("warn", false, [this](std::string_view l) { lines_.emplace_back(l); }); }
  ~RelayModule() override { log::set_output_for_test("off", false, {}); }

  // Channel capacity 8 and the process clock; the other context fields stay empty.
  module::ModuleContextPtr context(asio::any_io_executor ex) {
    auto channel = rt::make_channel<module::WsMessage>(8);
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        "n", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), ex, rt::process_clock()});
  }
  std::vector<std::string> lines_;
};

TEST_F(RelayModule, ConfiguresAnswersOverUdpAndReportsABindFailure) {
  const auto port = free_udp_port();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = new_discovery_relay_module();
    auto ctx = context(ex);
    auto tasks = relay->start(ctx);

    // Arguments are built as named locals: GCC 12 mishandles temporaries
    // that own memory inside a co_await expression.
    const std::string command = "cmd:lan_discovery_config";
    json::Value payload = config_json(false, 48700);
    auto disabled = co_await relay->handle(command, payload, ctx);
    CO_ASSERT_TRUE(disabled.has_value());
    // A disabled config reports itself inactive with a null error and echoes the port it was
    // given.
    EXPECT_EQ(disabled->dump(), R"({"enabled":false,"discoveryPort":48700,"active":false,"error":null})");

    payload = config_json(true, port);
    auto enabled = co_await relay->handle(command, payload, ctx);
    CO_ASSERT_TRUE(enabled.has_value());
    EXPECT_EQ((*enabled)["active"], true);

    // A query over real UDP on loopback is answered.
    udp::socket client(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string query = R"({"v":2,"kind":"zidevezide.query","cluster":"blue","ts":5})";
    co_await client.async_send_to(asio::buffer(query), udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    std::array<char, 4096> buf{};
    udp::endpoint from;
    // as_tuple delivers a receive error in the tuple instead of throwing, and with_timeout yields
    // no value after 5 s, which CO_ASSERT_TRUE turns into a failure instead of a hang.
    auto got = co_await rt::with_timeout(
        5s, client.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)));
    CO_ASSERT_TRUE(got.has_value());
    // The tuple's second element is the received byte count, so only the datagram's bytes are
    // parsed.
    const auto announce = json::Value::parse(std::string(buf.data(), std::get<1>(*got)));
    EXPECT_EQ(announce["host"], "ctl.example");
    EXPECT_EQ(announce["mtls_port"], 8443);

    // A port someone else holds: the command succeeds with the error.
    udp::socket holder(ex, udp::endpoint(udp::v4(), 0));
    const auto taken = holder.local_endpoint().port();
    payload = config_json(true, taken);
    auto failed = co_await relay->handle(command, payload, ctx);
    CO_ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["active"], false);
    // The bind error comes back inside a successful result, as text carrying the OS error number.
    EXPECT_EQ((*failed)["error"], "Address already in use (os error 98)");

    const std::string other_command = "cmd:other";
    auto other = co_await relay->handle(other_command, payload, ctx);
    // A command the relay does not know is an error, not an empty success.
    CO_ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().to_string(), "unsupported command: cmd:other");
    for (auto& t : tasks) t.abort();
  }, test::AsyncOptions{.threads = 2});
  // Exactly one warn line shows the bind failure is logged and the successful commands and the
  // answered query log nothing at warn or above.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("LAN discovery relay bind failed"), std::string::npos);
  EXPECT_NE(lines_[0].find("Address already in use (os error 98)"), std::string::npos) << lines_[0];
}

// The command's text shows what its value cannot: a key given twice.
TEST_F(RelayModule, AKeyGivenTwiceInTheCommandIsRefused) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = new_discovery_relay_module();
    // Only a StrictPayloadModule is given the raw command text, which is what lets it see repeated
    // keys.
    auto* strict = dynamic_cast<module::StrictPayloadModule*>(relay.get());
    CO_ASSERT_TRUE(strict != nullptr);
    auto ctx = context(ex);
    auto tasks = relay->start(ctx);
    // The disabled config is used so the valid case succeeds without binding a port.
    const std::string valid = config_json(false, 48700).dump();
    struct Case {
      std::string payload;
      std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {valid, ""},
        // Repeated with the same value or another one.
        {R"({"enabled": false, )" + valid.substr(1), "duplicate field `enabled`"},
        {valid.substr(0, valid.size() - 1) + R"(, "cluster": "red"})", "duplicate field `cluster`"},
        // An unknown key given twice is still ignored.
        {valid.substr(0, valid.size() - 1) + R"(, "x": 1, "x": 2})", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.payload);
      // The payload is wrapped in a full command envelope, because handle_text parses the envelope
      // text itself.
      auto text = module::CommandText::parse(R"({"type":"cmd:lan_discovery_config","requestId":"r","payload":)" +
                                             c.payload + R"(,"timestamp":1})");
      CO_ASSERT_TRUE(text != nullptr);
      const std::string command = "cmd:lan_discovery_config";
      // The call and its co_await are kept in separate statements, as in the earlier note about
      // GCC 12 and temporaries in co_await.
      auto handling = strict->handle_text(command, std::move(text), ctx);
      auto result = co_await std::move(handling);
      if (c.error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error().to_string();
      } else {
        CO_ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.error);
      }
    }
    for (auto& t : tasks) t.abort();
  });
}

}  // namespace
}  // namespace mrvn::discovery_relay
