// Tests against a real Docker daemon: engine hosts, the census, snapshots and route recovery.
#include "docker/docker_integration_test.hpp"

namespace mrvn::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using docker::DockerResult;

/// The body of an HTTP GET to 127.0.0.1:`port` when it answers 200.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
  // A blocking Boost.Asio TCP iostream; the 2 s expiry bounds the connect and each read, so a
  // silent port fails the stream instead of hanging it.
  asio::ip::tcp::iostream stream;
  stream.expires_after(2s);
  stream.connect("127.0.0.1", std::to_string(port));
  // A refused or timed-out connect leaves the stream failed, and nullopt lets http_get_eventually
  // try again.
  if (!stream) return std::nullopt;
  // HTTP/1.0 without keep-alive makes the server close after its reply, so reading to end of
  // stream below gathers exactly the body.
  stream << "GET " << path << " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" << std::flush;
  std::string status;
  std::getline(stream, status);
  // Only the status line is checked, for " 200 " with its spaces: "HTTP/1.0 200 OK" passes,
  // "HTTP/1.0 404 Not Found" does not.
  if (status.find(" 200 ") == std::string::npos) return std::nullopt;
  std::string line;
  // getline drops the \n but keeps the \r, so the blank line that ends the headers reads as "\r";
  // every header before it is skipped.
  while (std::getline(stream, line) && line != "\r") {
  }
  // Everything left in the stream, until the server closes it, is returned as the body.
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

/// Polls `http_get` for up to 10 s.
std::optional<std::string> http_get_eventually(std::uint16_t port, const std::string& path) {
  // 100 tries 100 ms apart give the 10 s, not counting the time each try spends in its own 2 s
  // connect and reads.
  for (int i = 0; i < 100; ++i) {
    if (auto body = http_get(port, path)) return body;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

/// A configuration publishing `container_port` on 127.0.0.1 (or on all
/// interfaces) at a port the daemon chooses.
json::Value publishing(json::Value config, const std::string& container_port, const std::string& host_ip) {
  // An empty object under ExposedPorts declares the port, for example "8000/tcp"; it uses the same
  // key as PortBindings below.
  config["ExposedPorts"][container_port] = json::Value::object();
  // An empty HostPort lets the daemon choose a free host port, which published_port later reads
  // back; an empty host_ip binds all interfaces.
  config["HostConfig"]["PortBindings"][container_port] =
      json::Value::array({json::Value{{"HostIp", host_ip}, {"HostPort", ""}}});
  return config;
}

// Seven containers are made, and the census should return one text for each running container
// named recipe-, infer-, bench-infer- or engine-test-. It leaves out the stopped infer- container
// and the mrvn-app- and other- ones.
TEST_F(DockerDaemon, CensusDescribesRunningManagedContainersOnly) {
  json::Value recipe = config_of(kTestBusyboxImage, {"sleep", "300"});
  // Each counted container gets its own sleep length or Env, so its census text (the command, then
  // the environment, joined by spaces) is unique within the expected set.
  recipe["Env"] = std::vector<std::string>{"PATH=/bin", "A=1"};
  ASSERT_FALSE(start_container("recipe-census", recipe).empty());
  ASSERT_FALSE(create_container("infer-census-stopped", config_of(kTestBusyboxImage, {"sleep", "300"})).empty());
  ASSERT_FALSE(start_container("mrvn-app-census", config_of(kTestBusyboxImage, {"sleep", "300"})).empty());
  ASSERT_FALSE(start_container("other-census", config_of(kTestBusyboxImage, {"sleep", "300"})).empty());
  json::Value bench = config_of(kTestBusyboxImage, {"sleep", "301"});
  bench["Env"] = std::vector<std::string>{"PATH=/bin"};
  ASSERT_FALSE(start_container("bench-infer-census", bench).empty());
  json::Value engine_test = config_of(kTestBusyboxImage, {"sleep", "302"});
  engine_test["Env"] = std::vector<std::string>{"PATH=/bin", "B=2"};
  ASSERT_FALSE(start_container("engine-test-census", engine_test).empty());
  // No Env of its own: the image's.
  ASSERT_FALSE(start_container("infer-census-running", config_of(kTestBusyboxImage, {"sleep", "303"})).empty());

  auto census = run([&](auto) -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    auto result = co_await staging::engine::census_managed_containers(client());
    co_return result;
  });
  ASSERT_TRUE(census.has_value()) << census.error();
  // A multiset is used because census order is not asserted, and two equal texts from two
  // containers must each be counted.
  const std::multiset<std::string> texts(census->begin(), census->end());
  EXPECT_EQ(texts, (std::multiset<std::string>{"sleep 300 PATH=/bin A=1", "sleep 301 PATH=/bin",
                                               "sleep 302 PATH=/bin B=2", "sleep 303 PATH=/bin"}));
}

// Resolves the engine host for three containers: one on the default bridge, one also joined to a
// user network, and one under host networking, both with and without BACKEND_DOCKER_NETWORK.
TEST_F(DockerDaemon, EngineHostOnEachKindOfNetwork) {
  // The default bridge.
  const std::string on_bridge = start_container("recipe-host-bridge", config_of(kTestBusyboxImage, {"sleep", "300"}));
  ASSERT_FALSE(on_bridge.empty());
  const docker::ContainerInspect bridge_view = inspect(on_bridge);
  ASSERT_TRUE(bridge_view.network_settings.has_value());
  ASSERT_EQ(bridge_view.network_settings->networks.size(), 1u);
  const std::string bridge_ip = bridge_view.network_settings->networks[0].second.ip_address;
  // Addresses from the test daemon's default bridge are expected to begin with 10.213., which
  // shows this one came from that bridge.
  EXPECT_TRUE(bridge_ip.starts_with("10.213.")) << bridge_ip;

  // A user network next to the default bridge.
  const std::string network = create_network("mrvn-test-backend");
  ASSERT_FALSE(network.empty());
  const std::string on_both = start_container("recipe-host-both", config_of(kTestBusyboxImage, {"sleep", "300"}));
  ASSERT_FALSE(on_both.empty());
  auto connected = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await client().connect_network(network, on_both);
    co_return result;
  });
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  std::string backend_ip;
  std::string default_ip;
  const docker::ContainerInspect both_view = inspect(on_both);
  ASSERT_TRUE(both_view.network_settings.has_value());
  // A container on two networks reports two endpoints: the one named after the user network gives
  // the backend address, and the other gives the default bridge's.
  for (const auto& [name, endpoint] : both_view.network_settings->networks) {
    (name == "mrvn-test-backend" ? backend_ip : default_ip) = endpoint.ip_address;
  }
  ASSERT_TRUE(backend_ip.starts_with("10.214.")) << backend_ip;
  ASSERT_FALSE(default_ip.empty());

  // Host networking.
  json::Value host_config = config_of(kTestBusyboxImage, {"sleep", "300"});
  // Under host networking the container gets no address of its own.
  host_config["HostConfig"]["NetworkMode"] = "host";
  const std::string on_host = start_container("recipe-host-host", host_config);
  ASSERT_FALSE(on_host.empty());

  auto resolve = [&](const std::string& id) {
    return run([&](auto) -> asio::awaitable<std::string> {
      auto host = co_await staging::engine::resolve_engine_host(client(), id);
      co_return host;
    });
  };
  {
    test::ScopedEnv env;
    env.set("BACKEND_DOCKER_NETWORK", "mrvn-test-backend");
    EXPECT_EQ(resolve(on_bridge), bridge_ip);
    EXPECT_EQ(resolve(on_both), backend_ip);
    EXPECT_EQ(resolve(on_host), "127.0.0.1");
    env.unset("BACKEND_DOCKER_NETWORK");
    // Without the variable, either address of the two-network container is accepted, since which
    // network wins is not pinned.
    const std::string either = resolve(on_both);
    EXPECT_TRUE(either == backend_ip || either == default_ip) << either;
    EXPECT_EQ(resolve("no-such-container"), "127.0.0.1");
  }

  // The network as the daemon reports it.
  auto listed = run([&](auto) -> asio::awaitable<DockerResult<docker::NetworkInfo>> {
    auto result = co_await client().inspect_network("mrvn-test-backend");
    co_return result;
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  // The id from create_network matches the inspected network, the default driver is bridge, and
  // the connected container appears among the members.
  EXPECT_EQ(listed->id, network);
  EXPECT_EQ(listed->driver, "bridge");
  EXPECT_TRUE(listed->containers.contains(on_both));
}

// The recipe- and infer- containers should be listed, whether running or only created, as id and
// name pairs; the mrvn-app- and plain- ones should not.
TEST_F(DockerDaemon, ContainerSnapshotOfManagedContainers) {
  const std::string running = start_container("recipe-snap", config_of(kTestBusyboxImage, {"sleep", "300"}));
  const std::string stopped = create_container("infer-snap", config_of(kTestBusyboxImage, {"true"}));
  ASSERT_FALSE(start_container("mrvn-app-snap", config_of(kTestBusyboxImage, {"sleep", "300"})).empty());
  ASSERT_FALSE(create_container("plain-snap", config_of(kTestBusyboxImage, {"true"})).empty());
  ASSERT_FALSE(running.empty());
  ASSERT_FALSE(stopped.empty());

  auto managed = run([&](auto) -> asio::awaitable<std::vector<docker::ManagedContainer>> {
    auto result = co_await docker::list_managed_containers(client());
    co_return result;
  });
  // Compared as a set because the list order is not asserted.
  const std::set<docker::ManagedContainer> found(managed.begin(), managed.end());
  EXPECT_EQ(found, (std::set<docker::ManagedContainer>{{running, "recipe-snap"}, {stopped, "infer-snap"}}));

  // Publishing the list and reading it back must equal a snapshot built directly from the same
  // pairs, with a digest 16 characters long.
  docker::ContainerSnapshotStore store;
  store.publish(managed);
  const docker::ContainerSnapshot snapshot = store.read();
  EXPECT_EQ(snapshot, docker::make_container_snapshot({{running, "recipe-snap"}, {stopped, "infer-snap"}}));
  EXPECT_EQ(snapshot.digest.size(), 16u);
}

TEST_F(DockerDaemon, EngineRoutesRecoveredFromRunningEngines) {
  const std::string engine = start_container(
      "recipe-routes", publishing(config_of(kTestEngineImage, {"--port", "8000"}), "8000/tcp", "127.0.0.1"));
  const std::string open_engine =
      start_container("infer-routes-open", publishing(config_of(kTestEngineImage, {"--port", "8100"}), "8100/tcp", ""));
  const std::string unmanaged = start_container(
      "other-routes", publishing(config_of(kTestEngineImage, {"--port", "8200"}), "8200/tcp", "127.0.0.1"));
  ASSERT_FALSE(engine.empty());
  ASSERT_FALSE(open_engine.empty());
  ASSERT_FALSE(unmanaged.empty());
  // The host port the daemon chose for each engine; 0 means none was found, which the asserts
  // below reject.
  const std::uint16_t engine_port = published_port(engine, "8000/tcp");
  const std::uint16_t open_port = published_port(open_engine, "8100/tcp");
  ASSERT_NE(engine_port, 0);
  ASSERT_NE(open_port, 0);

  // The engine stand-in answers through its published port.
  const std::optional<std::string> health = http_get_eventually(engine_port, "/health");
  // Both paths are polled until they answer 200, because the engine may still be starting; no
  // value means 10 s went by without a 200.
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(*health, "ok\n");
  const std::optional<std::string> models = http_get_eventually(engine_port, "/v1/models");
  ASSERT_TRUE(models.has_value());
  EXPECT_NE(models->find("\"test-model\""), std::string::npos);

  // A stale route is stored under key 1 first; the final equality has no key 1, so that entry must
  // be gone after recovery.
  auto routes = std::make_shared<gateway::EngineRouteTable>();
  {
    // The guard lives only inside this block, so it is released before recovery runs.
    auto table = routes->lock();
    table.routes().insert_or_assign(1, gateway::EngineRoute{"stale", "10.0.0.1"});
  }
  run([&](auto) -> asio::awaitable<void> { co_await staging::engine::recover_engine_routes(routes, client()); });
  const std::string engine_ip = inspect(engine).network_settings.value().networks.at(0).second.ip_address;
  const std::string open_ip = inspect(open_engine).network_settings.value().networks.at(0).second.ip_address;
  // Routes are keyed by host port and hold the container id with its address on its first listed
  // network.
  const gateway::EngineRoutes expected = {{engine_port, gateway::EngineRoute{engine, engine_ip}},
                                          {open_port, gateway::EngineRoute{open_engine, open_ip}}};
  EXPECT_EQ(routes->read().routes(), expected);
}

}  // namespace
}  // namespace mrvn::testing
