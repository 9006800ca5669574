/*
 * Tests recover_engine_routes. It lists running containers from a fake daemon, inspects them and
 * replaces the gateway's engine route table with one route per published host port. Each route
 * points at the container id and its network address. routes_of is checked on its own for how
 * bindings become routes. The table is left untouched when the listing fails or when the table is
 * poisoned.
 */
#include "modules/staging/engine/engine_route_recovery.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging::engine {
namespace {

namespace asio = boost::asio;
using gateway::EngineRoute;
using gateway::EngineRoutes;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// A listing of four containers: two publish engine ports, one is named mrvn-app-web, and one
// returns 404 on inspection.
FakeResponse daemon_answer(const RecordedRequest& r) {
  if (r.path == "/v1.41/containers/json") {
    return FakeResponse::json(200, R"([
      {"Id":"aaaaaaaaaaaa1111","Names":["/recipe-a"]},
      {"Id":"bbbbbbbbbbbb2222","Names":["/infer-b"]},
      {"Id":"cccccccccccc3333","Names":["/mrvn-app-web"]},
      {"Id":"dddddddddddd4444","Names":["/engine-test-gone"]}])");
  }
  // Port 8001 is published on loopback; 9000/tcp has no bindings and gives no route.
  if (r.path == "/v1.41/containers/aaaaaaaaaaaa1111/json") {
    return FakeResponse::json(200, R"({"Id":"aaaaaaaaaaaa1111","NetworkSettings":{
      "Networks":{"bridge":{"IPAddress":"172.17.0.2"}},
      "Ports":{"8001/tcp":[{"HostIp":"127.0.0.1","HostPort":"8001"}],"9000/tcp":null}}})");
  }
  if (r.path == "/v1.41/containers/bbbbbbbbbbbb2222/json") {
    return FakeResponse::json(200, R"({"Id":"bbbbbbbbbbbb2222","NetworkSettings":{
      "Networks":{"bridge":{"IPAddress":"172.17.0.3"}},
      "Ports":{"8002/tcp":[{"HostIp":"0.0.0.0","HostPort":"8002"},{"HostIp":"::","HostPort":"8002"}],
               "8003/tcp":[{"HostIp":"127.0.0.1","HostPort":"8003"}]}}})");
  }
  // This container publishes 8080 and has no Networks, and the expected table has no route for it.
  if (r.path == "/v1.41/containers/cccccccccccc3333/json") {
    return FakeResponse::json(200, R"({"Id":"cccccccccccc3333","NetworkSettings":{
      "Ports":{"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"}]}}})");
  }
  return FakeResponse::json(404, R"({"message":"No such container"})");
}

class EngineRouteRecovery : public ::testing::Test {
 protected:
  void recover(const FakeDockerServer& server) {
    docker::DockerClient client(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
    test::run_async([&](auto) -> asio::awaitable<void> { co_await recover_engine_routes(routes_, client); });
  }

  void seed(EngineRoutes routes) {
    auto table = routes_->lock();
    table.routes() = std::move(routes);
  }
  EngineRoutes current() { return routes_->read().routes(); }

  gateway::EngineRouteTablePtr routes_ = std::make_shared<gateway::EngineRouteTable>();
};

TEST_F(EngineRouteRecovery, ReplacesTheTableWithThePortsOfRunningEngines) {
  // The seeded 8001 route is overwritten and the 7000 route disappears, so the table is replaced,
  // not merged.
  seed({{7000, EngineRoute{"old", "10.0.0.1"}}, {8001, EngineRoute{"older", "10.0.0.2"}}});
  FakeDockerServer server(daemon_answer);
  recover(server);
  const EngineRoutes expected = {
      {8001, EngineRoute{"aaaaaaaaaaaa1111", "172.17.0.2"}},
      {8002, EngineRoute{"bbbbbbbbbbbb2222", "172.17.0.3"}},
      {8003, EngineRoute{"bbbbbbbbbbbb2222", "172.17.0.3"}},
  };
  EXPECT_EQ(current(), expected);
}

TEST_F(EngineRouteRecovery, LeavesTheTableWhenTheDaemonCannotBeListed) {
  const EngineRoutes before = {{7000, EngineRoute{"old", "10.0.0.1"}}};
  seed(before);
  FakeDockerServer server([](const RecordedRequest&) { return FakeResponse::json(500, R"({"message":"down"})"); });
  recover(server);
  EXPECT_EQ(current(), before);
}

TEST_F(EngineRouteRecovery, LeavesAPoisonedTableAlone) {
  const EngineRoutes before = {{7000, EngineRoute{"old", "10.0.0.1"}}};
  seed(before);
  try {
    // Throwing while the write lock is held leaves the table poisoned, as the read below confirms.
    auto table = routes_->lock();
    throw std::runtime_error("writer failed half-way");
  } catch (const std::runtime_error&) {
  }
  FakeDockerServer server(daemon_answer);
  // Recovery would find routes here, but it must not write into a poisoned table.
  recover(server);
  auto table = routes_->read();
  EXPECT_TRUE(table.poisoned());
  EXPECT_EQ(table.routes(), before);
}

TEST(EngineRoutesOf, OneRoutePerPublishedBinding) {
  docker::ContainerInspect c;
  c.id = "c1";
  docker::NetworkSettings settings;
  // Each binding with a valid host port becomes a route that carries its HostIp. An empty port,
  // 70000 and "x" are dropped, and the container port 8000 itself does not appear in the result.
  settings.ports = {{"8000/tcp", {{"127.0.0.1", "8001"}, {"0.0.0.0", "8002"}}},
                    {"9/tcp", {}},
                    {"10/tcp", {{"127.0.0.1", ""}, {"127.0.0.1", "70000"}, {"127.0.0.1", "x"}}}};
  c.network_settings = settings;
  const std::vector<RecoveredRoute> expected = {{8001, EngineRoute{"c1", "h"}, "127.0.0.1"},
                                                {8002, EngineRoute{"c1", "h"}, "0.0.0.0"}};
  EXPECT_EQ(routes_of(c, "h"), expected);
  // A container with no network settings gives no routes.
  EXPECT_TRUE(routes_of(docker::ContainerInspect{}, "h").empty());
}

}  // namespace
}  // namespace mrvn::staging::engine
