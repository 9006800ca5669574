// The test controller's discovery peer against the worker's discovery
// clients, over real UDP on loopback (this binary runs in a private
// network namespace).
#include <gtest/gtest.h>

#include "discovery/discovery_client.hpp"
#include "support/async_test.hpp"
#include "support/discovery_peer/discovery_peer.hpp"

namespace mrvn::discovery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

testing::DiscoveryPeer::Options peer_options() {
  testing::DiscoveryPeer::Options o;
  o.cluster = "blue";
  o.host = "127.0.0.1";
  o.mtls_port = 9443;
  o.spki_pin = std::string(43, 'P');
  o.directed_names = {"127.0.0.1"};
  return o;
}

TEST(DiscoveryPeer, AnswersDirectedAndBroadcastQueries) {
  testing::DiscoveryPeer peer(peer_options());
  // The peer's UDP port. Both client calls are aimed at it instead of a fixed discovery port.
  const auto port = peer.port();
  const auto results = test::run_async([&](asio::any_io_executor) -> asio::awaitable<std::pair<bool, bool>> {
    std::vector<std::string> controllers{"wss://127.0.0.1:9443"};
    rt::ClockPtr clock = std::make_shared<rt::RealClock>();
    // The directed query goes to the host in the configured controller URL. It passes only if the
    // answer carries the advertised port 9443.
    auto directed = co_await query_configured_controllers(clock, 3s, "blue", controllers, port);
    auto broadcast = co_await find_controller_by_broadcast(clock, "blue", port, 3s);
    co_return std::pair{directed.has_value() && directed->mtls_port == 9443,
                        broadcast.has_value() && broadcast->spki_pin == std::string(43, 'P')};
  });
  EXPECT_TRUE(results.first);
  EXPECT_TRUE(results.second);
  const auto received = peer.received();
  ASSERT_FALSE(received.empty());
  // The first datagram the peer recorded must be a query, as its kind shows.
  EXPECT_NE(received.front().find(R"("kind":"zidevezide.query")"), std::string::npos);
}

TEST(DiscoveryPeer, OtherClusterGetsNoAnswer) {
  testing::DiscoveryPeer peer(peer_options());
  const auto port = peer.port();
  const bool found = test::run_async([&](asio::any_io_executor) -> asio::awaitable<bool> {
    rt::ClockPtr clock = std::make_shared<rt::RealClock>();
    // The peer serves only blue, so a search for green gets no answer and ends empty after its 1.5
    // s limit.
    auto r = co_await find_controller_by_broadcast(clock, "green", port, 1500ms);
    co_return r.has_value();
  });
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace mrvn::discovery
