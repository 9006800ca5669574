/*
 * Tests how the host used to reach an engine container is chosen. engine_host_of is checked
 * against hand-built inspection results. resolve_engine_host is run through a DockerClient against
 * a fake daemon, with the preferred network read from BACKEND_DOCKER_NETWORK. The fixture saves
 * and restores that variable so these changes do not reach other tests, and a failed inspection
 * ends at loopback.
 */
#include "modules/staging/engine/engine_host.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging::engine {
namespace {

namespace asio = boost::asio;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// Builds an inspection whose networks keep the given order, since the rule takes the first network
// that has an address. An empty ip stands for a network that gave no address, and top_level fills
// the settings' own ip_address.
docker::ContainerInspect with_networks(std::vector<std::pair<std::string, std::string>> networks,
                                       std::string top_level = "") {
  docker::ContainerInspect c;
  docker::NetworkSettings settings;
  settings.ip_address = std::move(top_level);
  for (auto& [name, ip] : networks) {
    docker::EndpointSettings endpoint;
    endpoint.ip_address = ip;
    settings.networks.emplace_back(name, std::move(endpoint));
  }
  c.network_settings = std::move(settings);
  return c;
}

TEST(EngineHost, PicksTheAddressByTheRule) {
  struct Case {
    std::string_view name;
    docker::ContainerInspect container;
    std::optional<std::string> backend;
    std::string expected;
  };
  // The rule as the cases trace it: first the backend network's address if it is non-empty, then
  // the first network in order with an address, then the top-level address, then 127.0.0.1. For
  // example, with backend on an empty address the walk moves on to bridge and returns 172.17.0.3.
  const Case cases[] = {
      {"backend network wins", with_networks({{"bridge", "172.17.0.3"}, {"backend", "10.0.5.7"}}), "backend",
       "10.0.5.7"},
      {"no backend: first network with an address", with_networks({{"bridge", "172.17.0.3"}, {"backend", "10.0.5.7"}}),
       std::nullopt, "172.17.0.3"},
      {"backend without an address there", with_networks({{"backend", ""}, {"bridge", "172.17.0.3"}}), "backend",
       "172.17.0.3"},
      {"backend not attached", with_networks({{"bridge", "172.17.0.3"}}), "other", "172.17.0.3"},
      {"no network address: top level", with_networks({{"weird", ""}}, "172.17.0.9"), std::nullopt, "172.17.0.9"},
      {"host network namespace", with_networks({{"host", ""}}), std::nullopt, "127.0.0.1"},
      {"no network settings", docker::ContainerInspect{}, "backend", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_host_of(c.container, c.backend), c.expected);
  }
}

class ResolveEngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a set variable is saved, so TearDown can tell an unset variable from an empty one and
    // restore exactly that state.
    if (const char* v = std::getenv("BACKEND_DOCKER_NETWORK")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("BACKEND_DOCKER_NETWORK", saved_->c_str(), 1);
    } else {
      ::unsetenv("BACKEND_DOCKER_NETWORK");
    }
  }

  std::string resolve(FakeDockerServer& server, std::string id) {
    docker::DockerClient client(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
    return test::run_async([&](auto) -> asio::awaitable<std::string> {
      auto host = co_await resolve_engine_host(client, id);
      co_return host;
    });
  }

  std::optional<std::string> saved_;
};

TEST_F(ResolveEngineHost, ReadsTheBackendNetworkFromTheEnvironment) {
  FakeDockerServer server([](const RecordedRequest& r) {
    if (r.path != "/v1.41/containers/c1/json") return FakeResponse::json(404, R"({"message":"no"})");
    // The Networks object lists bridge before backend, so without a backend name the first address
    // found is bridge's.
    return FakeResponse::json(200, R"({"Id":"c1","NetworkSettings":{"IPAddress":"172.17.0.3",
        "Networks":{"bridge":{"IPAddress":"172.17.0.3"},"backend":{"IPAddress":"10.0.5.7"}}}})");
  });
  ::setenv("BACKEND_DOCKER_NETWORK", "backend", 1);
  EXPECT_EQ(resolve(server, "c1"), "10.0.5.7");
  ::setenv("BACKEND_DOCKER_NETWORK", "", 1);
  EXPECT_EQ(resolve(server, "c1"), "172.17.0.3");
  ::unsetenv("BACKEND_DOCKER_NETWORK");
  EXPECT_EQ(resolve(server, "c1"), "172.17.0.3");
}

TEST_F(ResolveEngineHost, FailedInspectionFallsBackToLoopback) {
  FakeDockerServer server;  // 404 for everything
  EXPECT_EQ(resolve(server, "gone"), "127.0.0.1");
  // The socket path is inside a fresh temporary directory and is never created, so the connection
  // itself fails rather than returning an HTTP error. The host still falls back to loopback.
  testing::TempDir dir;
  docker::DockerClient unreachable(docker::DockerEndpoint{docker::DockerEndpoint::Kind::Unix, dir.file("none.sock")},
                                   docker::DockerClientOptions{.api_version = "1.41"});
  auto host = test::run_async([&](auto) -> asio::awaitable<std::string> {
    auto resolved = co_await resolve_engine_host(unreachable, "c1");
    co_return resolved;
  });
  EXPECT_EQ(host, "127.0.0.1");
}

}  // namespace
}  // namespace mrvn::staging::engine
