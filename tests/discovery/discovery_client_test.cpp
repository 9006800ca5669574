// The discovery client against a fake relay on the loopback interface of
// the test's private network namespace.
#include "discovery/discovery_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::discovery {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// A fresh real clock for tests whose timing is bounded by real time rather than driven by hand.
rt::ClockPtr real_clock() { return std::make_shared<rt::RealClock>(); }
// With this token a co_await yields an (error, result) tuple instead of throwing. This lets serve
// end quietly when the test closes the socket.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Builds an announcement as JSON. ordered_json keeps the keys in the order written. Tests vary
// only host, pin, enrollment mode and cluster.
std::string announce(std::string_view host, std::string_view pin, std::string_view mode,
                     std::string_view cluster = "default") {
  nlohmann::ordered_json a = {
      {"v", 2},          {"kind", "zidevezide.announce"}, {"cluster", cluster}, {"host", host}, {"mtls_port", 8443},
      {"spki_pin", pin}, {"enrollment_mode", mode}};
  return a.dump();
}

// Answers query number n (from 0) with script(n, query, sender); records
// every query.
struct FakeRelay {
  using Script = std::function<std::vector<std::string>(std::size_t, const std::string&, const udp::endpoint&)>;

  // Binds to any IPv4 address on port 0 so the OS picks a free port. port() reads it back for the
  // client under test.
  explicit FakeRelay(asio::any_io_executor ex) : socket(ex, udp::endpoint(asio::ip::address_v4::any(), 0)) {}
  std::uint16_t port() const { return socket.local_endpoint().port(); }

  udp::socket socket;
  // The default script never answers.
  Script script = [](std::size_t, const std::string&, const udp::endpoint&) { return std::vector<std::string>{}; };
  std::vector<std::string> queries;
};

// Runs until a receive fails, which happens once the test closes the socket. The script is given
// the zero-based query index, so the first query is 0. Its answers are sent back to the sender one
// at a time, in order.
asio::awaitable<void> serve(FakeRelay* relay) {
  std::array<char, 4096> buffer;
  udp::endpoint sender;
  for (;;) {
    auto [ec, n] = co_await relay->socket.async_receive_from(asio::buffer(buffer), sender, kTuple);
    if (ec) co_return;
    const std::string query(buffer.data(), n);
    relay->queries.push_back(query);
    for (const auto& answer : relay->script(relay->queries.size() - 1, query, sender)) {
      co_await relay->socket.async_send_to(asio::buffer(answer), sender, kTuple);
    }
  }
}

// Waits in real time on a steady_timer, independent of any ManualClock given to the client.
asio::awaitable<void> pause(rt::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Returns the query's directed_to field, or nullopt when the query has none. Parsing throws if the
// query is not JSON.
std::optional<std::string> directed_to(const std::string& query) {
  const auto q = nlohmann::json::parse(query);
  if (!q.contains("directed_to")) return std::nullopt;
  return q["directed_to"].get<std::string>();
}

// Everything answering the first query is rejected: one announcement is for another cluster and
// the other is not JSON. The result must therefore come from an answer to a later query, which
// proves the client asks again. Every query is a broadcast, with no directed_to.
TEST(DiscoveryBroadcast, FirstAcceptableAnswerWins) {
  test::run_async([](auto ex) -> asio::awaitable<void> {
    FakeRelay relay(ex);
    relay.script = [](std::size_t n, const std::string&, const udp::endpoint&) {
      if (n == 0) return std::vector<std::string>{announce("other", "P0", "automatic", "lab"), "not json"};
      return std::vector<std::string>{announce("10.0.0.5", "P1", "approval")};
    };
    asio::co_spawn(ex, serve(&relay), asio::detached);
    auto clock = real_clock();
    auto found = co_await find_controller_by_broadcast(clock, "default", relay.port(), 5s);
    relay.socket.close();
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->host, "10.0.0.5");
    EXPECT_EQ(found->enrollment_mode, EnrollmentMode::Approval);
    EXPECT_GE(relay.queries.size(), 2u);
    for (const auto& q : relay.queries) EXPECT_FALSE(directed_to(q)) << q;
  });
}

// After a 200 ms window with no answer the search returns nullopt, and the pause leaves time for
// the final query. A zero window returns an empty list at once yet still sends at least one query.
TEST(DiscoveryBroadcast, NothingWithinTheWindowAndZeroWindow) {
  test::run_async([](auto ex) -> asio::awaitable<void> {
    FakeRelay relay(ex);
    asio::co_spawn(ex, serve(&relay), asio::detached);
    auto clock = real_clock();
    auto none = co_await find_controller_by_broadcast(clock, "default", relay.port(), 200ms);
    EXPECT_FALSE(none);
    co_await pause(100ms);
    // The query went out once more when the window had run out.
    EXPECT_GE(relay.queries.size(), 2u);

    relay.queries.clear();
    auto list = co_await discover_controllers_on_lan(clock, "default", relay.port(), 0ms);
    EXPECT_TRUE(list.empty());
    co_await pause(100ms);
    EXPECT_GE(relay.queries.size(), 1u);
    relay.socket.close();
  });
}

// The pins are compared in each case. A disabled entry is replaced in place by a later
// non-disabled one, so A stays ahead of B. An approval entry is kept over both a later automatic
// one (a3) and a later disabled one.
TEST(DiscoveryBroadcast, ListKeepsOneControllerPerPin) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // one per query, in order
    std::vector<std::pair<std::string, EnrollmentMode>> expected;
  };
  const std::vector<Case> cases = {
      {"disabled replaced by approval in place",
       {announce("a1", "A", "disabled"), announce("b", "B", "automatic"), announce("a2", "A", "approval"),
        announce("a3", "A", "automatic")},
       {{"a2", EnrollmentMode::Approval}, {"b", EnrollmentMode::Automatic}}},
      {"approval kept over a later disabled",
       {announce("a1", "A", "approval"), announce("a2", "A", "disabled")},
       {{"a1", EnrollmentMode::Approval}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_async([&c](auto ex) -> asio::awaitable<void> {
      FakeRelay relay(ex);
      // The answers arrive in order, once, to the first query.
      relay.script = [&c](std::size_t n, const std::string&, const udp::endpoint&) {
        // All answers go to query 0 only, so the order they are read in is fixed.
        if (n > 0) return std::vector<std::string>{};
        return c.answers;
      };
      asio::co_spawn(ex, serve(&relay), asio::detached);
      auto clock = real_clock();
      auto list = co_await discover_controllers_on_lan(clock, "default", relay.port(), 500ms);
      relay.socket.close();
      std::vector<std::pair<std::string, EnrollmentMode>> got;
      for (const auto& d : list) got.emplace_back(d.host, d.enrollment_mode);
      EXPECT_EQ(got, c.expected);
    });
  }
}

// Waits (real time, bounded) until the relay has seen `count` queries.
asio::awaitable<bool> queries_reach(const FakeRelay& relay, std::size_t count) {
  // Polls every 10 ms, at most 1000 times, which is about ten seconds of real time, so a stuck
  // client fails the test rather than hanging it.
  for (int i = 0; i < 1000 && relay.queries.size() < count; ++i) co_await pause(10ms);
  co_return relay.queries.size() >= count;
}

// Answers that do not end an operation do not bring the next query
// forward: one responder answering every query cannot start a
// query/answer loop. The queries go out once a second of the given
// clock (held still here), and once more at the end.
TEST(DiscoveryCycles, AnswersDoNotDriveTheQueries) {
  // The client's one-second waits end only when the test advances this clock. Advancing only once
  // sleeper_count shows a waiter keeps an advance from landing before the client has started to
  // sleep.
  auto clock = std::make_shared<rt::ManualClock>();
  test::run_async([&clock](auto ex) -> asio::awaitable<void> {
    FakeRelay relay(ex);
    // Every query gets an acceptable answer and an unacceptable one.
    relay.script = [](std::size_t, const std::string&, const udp::endpoint&) {
      return std::vector<std::string>{announce("10.0.0.5", "P1", "approval"), "not json"};
    };
    asio::co_spawn(ex, serve(&relay), asio::detached);
    std::vector<DiscoveredController> list;
    bool done = false;
    // Values are passed as coroutine parameters, which are copied into the coroutine frame. Lambda
    // captures are not copied there and would dangle once the temporary lambda is gone.
    auto run = [](rt::ClockPtr clock, std::uint16_t port, std::vector<DiscoveredController>* out,
                  bool* finished) -> asio::awaitable<void> {
      *out = co_await discover_controllers_on_lan(std::move(clock), "default", port, 5s);
      *finished = true;
    };
    auto discovering = rt::spawn(ex, run(clock, relay.port(), &list, &done), "discover");
    CO_ASSERT_TRUE(co_await queries_reach(relay, 1));
    // The answers have long arrived and been read; the clock has not moved.
    co_await pause(300ms);
    // The number of queries one round sends, measured while the clock is still.
    const std::size_t per_round = relay.queries.size();
    EXPECT_LE(per_round, 2u);  // one per target that the namespace routes
    // Each one-second advance must add exactly one round, even though every round was answered.
    // After four advances there are 5 rounds. The fifth advance ends the 5 s window and sends one
    // last round, giving 6 × per_round in all, for example 6 queries when per_round is 1.
    for (int second = 1; second <= 4; ++second) {
      auto sleeping = [&clock] { return clock->sleeper_count() >= 1; };
      co_await test::eventually(sleeping);
      clock->advance(1s);
      CO_ASSERT_TRUE(co_await queries_reach(relay, (second + 1) * per_round));
      co_await pause(100ms);
      EXPECT_EQ(relay.queries.size(), (second + 1) * per_round) << "after " << second << " s";
    }
    auto sleeping = [&clock] { return clock->sleeper_count() >= 1; };
    co_await test::eventually(sleeping);
    clock->advance(1s);
    (void)co_await discovering.join();
    EXPECT_TRUE(done);
    // The repeated announcements all carry pin P1, so they collapse into one controller.
    CO_ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].host, "10.0.0.5");
    co_await pause(100ms);
    // The last round went out when the window ran out.
    EXPECT_EQ(relay.queries.size(), 6 * per_round);
    relay.socket.close();
  });
}

// Without an answer the probe asks again after each second, not once per
// window.
TEST(DiscoveryCycles, SilenceRepeatsTheQueryEverySecond) {
  // Queries 0 and 1 go unanswered and query 2 is answered. Two advances of one second each must
  // therefore produce the third query, well before the 10 s window ends.
  auto clock = std::make_shared<rt::ManualClock>();
  test::run_async([&clock](auto ex) -> asio::awaitable<void> {
    FakeRelay relay(ex);
    // Silent at first; the third query is answered.
    relay.script = [](std::size_t n, const std::string&, const udp::endpoint&) {
      if (n < 2) return std::vector<std::string>{};
      return std::vector<std::string>{announce("10.0.0.7", "P1", "automatic")};
    };
    asio::co_spawn(ex, serve(&relay), asio::detached);
    std::optional<DiscoveredController> found;
    auto run = [](rt::ClockPtr clock, std::uint16_t port,
                  std::optional<DiscoveredController>* out) -> asio::awaitable<void> {
      *out = co_await find_controller_by_broadcast(std::move(clock), "default", port, 10s);
    };
    auto probing = rt::spawn(ex, run(clock, relay.port(), &found), "probe");
    for (std::size_t round = 1; round <= 2; ++round) {
      CO_ASSERT_TRUE(co_await queries_reach(relay, round));
      auto sleeping = [&clock] { return clock->sleeper_count() >= 1; };
      co_await test::eventually(sleeping);
      clock->advance(1s);
    }
    (void)co_await probing.join();
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->host, "10.0.0.7");
    relay.socket.close();
  });
}

TEST(DiscoveryDirected, QueriesConfiguredHostsOnTheDiscoveryPort) {
  test::run_async([](auto ex) -> asio::awaitable<void> {
    FakeRelay relay(ex);
    relay.script = [](std::size_t, const std::string&, const udp::endpoint&) {
      return std::vector<std::string>{announce("ctl", "P", "automatic")};
    };
    asio::co_spawn(ex, serve(&relay), asio::detached);
    std::vector<std::string> addresses = {"wss://h:bad", "no-such-host.invalid", "wss://127.0.0.1:9443/ws/worker"};
    auto clock = real_clock();
    auto found = co_await query_configured_controllers(clock, 5s, "default", std::move(addresses), relay.port());
    relay.socket.close();
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->host, "ctl");
    CO_ASSERT_TRUE(!relay.queries.empty());
    EXPECT_EQ(directed_to(relay.queries.front()), "127.0.0.1");
  });
}

// For the first query a second loopback socket sends an acceptable announcement straight to the
// client. It comes from the wrong endpoint, so it is ignored, the query is sent again, and the
// relay's answer to that later query is the one accepted.
TEST(DiscoveryDirected, AnswersFromElsewhereAreIgnoredAndTheQuerySentAgain) {
  test::run_async([](auto ex) -> asio::awaitable<void> {
    FakeRelay relay(ex);
    udp::socket rogue(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    relay.script = [&rogue](std::size_t n, const std::string&, const udp::endpoint& client) {
      if (n == 0) {
        // An acceptable answer, but not from the target.
        rogue.send_to(asio::buffer(announce("rogue", "R", "automatic")), client);
        return std::vector<std::string>{};
      }
      return std::vector<std::string>{announce("real", "P", "approval")};
    };
    asio::co_spawn(ex, serve(&relay), asio::detached);
    std::vector<std::string> addresses = {"127.0.0.1"};
    auto clock = real_clock();
    auto found = co_await query_configured_controllers(clock, 5s, "default", std::move(addresses), relay.port());
    relay.socket.close();
    CO_ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->host, "real");
    EXPECT_GE(relay.queries.size(), 2u);
  });
}

// Neither address yields a target, so the call returns well inside the 5 s window and sends no
// query at all.
TEST(DiscoveryDirected, NothingToQueryReturnsAtOnce) {
  test::run_async([](auto ex) -> asio::awaitable<void> {
    FakeRelay relay(ex);
    asio::co_spawn(ex, serve(&relay), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> addresses = {"wss://:9443", "no-such-host.invalid"};
    auto clock = real_clock();
    auto found = co_await query_configured_controllers(clock, 5s, "default", std::move(addresses), relay.port());
    EXPECT_FALSE(found);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    co_await pause(100ms);
    EXPECT_TRUE(relay.queries.empty());
    relay.socket.close();
  });
}

}  // namespace
}  // namespace mrvn::discovery
