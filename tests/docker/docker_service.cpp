/*
 * Shared fixture for Docker tests. The endpoint comes from MRVN_TEST_DOCKER_HOST; SetUp builds a
 * client with a 60 s request timeout, pings the daemon and wipes it, and TearDown wipes it again.
 * The helpers each wrap one client call in run and turn a daemon error into a test failure plus an
 * empty id, which callers assert against.
 */
#include "docker/docker_service.hpp"

#include <fstream>

#include "lib/env.hpp"

namespace mrvn::testing {

namespace asio = boost::asio;

std::expected<docker::DockerEndpoint, std::string> test_docker_endpoint() {
  // An unset or empty variable gives a message explaining how to start the daemon.
  const std::optional<std::string> host = env::read_env_nonempty("MRVN_TEST_DOCKER_HOST");
  if (!host) {
    return std::unexpected(
        std::string("MRVN_TEST_DOCKER_HOST is not set: run these tests through ctest (fixture \"dockerd\"), or "
                    "start tests/services/dockerd-start.sh RUN_DIR and export "
                    "MRVN_TEST_DOCKER_HOST=unix://RUN_DIR/docker.sock"));
  }
  auto endpoint = docker::parse_docker_host(*host);
  if (!endpoint) return std::unexpected(endpoint.error().to_string());
  return *endpoint;
}

void DockerServiceTest::SetUp() {
  auto endpoint = test_docker_endpoint();
  // GTEST_FAIL returns from SetUp; gtest then skips the test body but still calls TearDown, which
  // checks client_.
  if (!endpoint) GTEST_FAIL() << endpoint.error();
  client_.emplace(*endpoint, docker::DockerClientOptions{.request_timeout = std::chrono::seconds(60)});
  auto pong = run([this](auto) -> asio::awaitable<docker::DockerResult<docker::PingInfo>> {
    auto answered = co_await client_->ping();
    co_return answered;
  });
  if (!pong) {
    GTEST_FAIL() << "the test Docker daemon at " << endpoint->to_string()
                 << " does not answer: " << pong.error().to_string();
  }
  // Each test starts with no containers and no user networks, whatever an earlier test left.
  wipe();
}

void DockerServiceTest::TearDown() {
  // client_ is empty when SetUp failed before creating it.
  if (client_) wipe();
}

void DockerServiceTest::wipe() {
  run([this](auto) -> asio::awaitable<void> {
    docker::ListContainersOptions all;
    all.all = true;
    // all=true includes stopped containers; force and volumes remove running ones along with their
    // anonymous volumes. Errors are ignored so one leftover does not stop the rest.
    auto containers = co_await client_->list_containers(std::move(all));
    if (containers) {
      for (const auto& c : *containers) {
        docker::RemoveContainerOptions force;
        force.force = true;
        force.volumes = true;
        (void)co_await client_->remove_container(c.id, force);
      }
    }
    auto networks = co_await client_->list_networks({});
    if (networks) {
      for (const auto& n : *networks) {
        // The three built-in networks are skipped; only user networks are removed.
        if (n.name == "bridge" || n.name == "host" || n.name == "none") continue;
        (void)co_await client_->remove_network(n.id);
      }
    }
  });
}

std::string DockerServiceTest::create_container(const std::string& name, const json::Value& config) {
  auto created = run([&](auto) -> asio::awaitable<docker::DockerResult<docker::ContainerCreated>> {
    auto result = co_await client_->create_container(name, config);
    co_return result;
  });
  if (!created) {
    ADD_FAILURE() << "create_container " << name << ": " << created.error().to_string();
    return {};
  }
  return created->id;
}

std::string DockerServiceTest::start_container(const std::string& name, const json::Value& config) {
  const std::string id = create_container(name, config);
  // A failed create has already recorded its failure, and the empty id passes through.
  if (id.empty()) return id;
  auto started = run([&](auto) -> asio::awaitable<docker::DockerResult<void>> {
    auto result = co_await client_->start_container(id);
    co_return result;
  });
  if (!started) {
    ADD_FAILURE() << "start_container " << name << ": " << started.error().to_string();
    return {};
  }
  return id;
}

std::string DockerServiceTest::create_network(const std::string& name) {
  auto created = run([&](auto) -> asio::awaitable<docker::DockerResult<docker::NetworkCreated>> {
    docker::NetworkCreateRequest request;
    request.name = name;
    auto result = co_await client_->create_network(std::move(request));
    co_return result;
  });
  if (!created) {
    ADD_FAILURE() << "create_network " << name << ": " << created.error().to_string();
    return {};
  }
  // The daemon writes no firewall rules here, so its user networks would
  // forward like the host does; the harness keeps container traffic local.
  const std::string bridge = "br-" + created->id.substr(0, 12);
  std::ofstream forwarding("/proc/sys/net/ipv4/conf/" + bridge + "/forwarding");
  forwarding << "0\n";
  forwarding.close();
  // The stream state after close shows whether the write landed; a failure marks the test but
  // still returns the id.
  if (!forwarding) ADD_FAILURE() << "cannot turn forwarding off on " << bridge;
  return created->id;
}

json::Value DockerServiceTest::config_of(std::string_view image, std::vector<std::string> cmd) {
  json::Value config = json::Value::object();
  config["Image"] = std::string(image);
  config["Cmd"] = std::move(cmd);
  return config;
}

}  // namespace mrvn::testing
