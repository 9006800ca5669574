// The Docker client and the session-start operations against the test
// run's real Docker daemon (tests/services).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "docker/docker_connect.hpp"
#include "docker/docker_proxy.hpp"
#include "docker/docker_service.hpp"
#include "docker/fake_docker_server.hpp"
#include "gateway/engine_route_table.hpp"
#include "lib/text.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/registry/image_store_probe.hpp"
#include "modules/registry/images_event.hpp"
#include "modules/staging/engine/engine_host.hpp"
#include "modules/staging/engine/engine_route_recovery.hpp"
#include "modules/staging/engine/workload_census.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using docker::DockerResult;

/// The body of an HTTP GET to 127.0.0.1:`port` when it answers 200.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
  asio::ip::tcp::iostream stream;
  stream.expires_after(2s);
  stream.connect("127.0.0.1", std::to_string(port));
  if (!stream) return std::nullopt;
  stream << "GET " << path << " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" << std::flush;
  std::string status;
  std::getline(stream, status);
  if (status.find(" 200 ") == std::string::npos) return std::nullopt;
  std::string line;
  while (std::getline(stream, line) && line != "\r") {
  }
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

/// Polls `http_get` for up to 10 s.
std::optional<std::string> http_get_eventually(std::uint16_t port, const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    if (auto body = http_get(port, path)) return body;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

/// A configuration publishing `container_port` on 127.0.0.1 (or on all
/// interfaces) at a port the daemon chooses.
json::Value publishing(json::Value config, const std::string& container_port, const std::string& host_ip) {
  config["ExposedPorts"][container_port] = json::Value::object();
  config["HostConfig"]["PortBindings"][container_port] =
      json::Value::array({json::Value{{"HostIp", host_ip}, {"HostPort", ""}}});
  return config;
}

std::string sha256_digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return "sha256:" + text::hex_lower(std::span<const unsigned char>(md, n));
}

/// Runs `run` when the scope ends, however the test leaves it.
struct Cleanup {
  std::function<void()> run;
  ~Cleanup() { run(); }
};

/// A registry on 127.0.0.1 serving one image, mrvn-test/pulled:1, over plain
/// HTTP (the daemon takes loopback registries as insecure and falls back to
/// HTTP), so that pulled images carry repository digests.
class LoopbackRegistry {
 public:
  LoopbackRegistry()
      : blobs_(make_blobs()),
        server_([this](const RecordedRequest& r) { return answer(r); }, FakeDockerServer::Transport::Tcp) {}

  /// 127.0.0.1:{port}/mrvn-test/pulled
  std::string repository() const {
    return "127.0.0.1:" + std::to_string(server_.endpoint().port) + "/mrvn-test/pulled";
  }
  const std::string& manifest_digest() const { return manifest_digest_; }
  const std::string& config_digest() const { return config_digest_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  static constexpr std::string_view kManifestType = "application/vnd.docker.distribution.manifest.v2+json";

  std::map<std::string, std::string> make_blobs() {
    TempDir root;
    std::ofstream(root.file("hello.txt")) << "pulled from a registry\n";
    const ProcessResult tar = run_process({.argv = {"/bin/tar", "-C", root.path().string(), "--sort=name", "--mtime=@0",
                                                    "--owner=0", "--group=0", "--numeric-owner", "-cf", "-", "."}});
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    const std::string layer = tar.out;
    const std::string layer_digest = sha256_digest(layer);
    const std::string config = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/hello.txt"]},)"
                               R"("rootfs":{"type":"layers","diff_ids":[")" +
                               layer_digest + R"("]}})";
    config_digest_ = sha256_digest(config);
    manifest_ = R"({"schemaVersion":2,"mediaType":")" + std::string(kManifestType) +
                R"(","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
                std::to_string(config.size()) + R"(,"digest":")" + config_digest_ +
                R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar","size":)" +
                std::to_string(layer.size()) + R"(,"digest":")" + layer_digest + R"("}]})";
    manifest_digest_ = sha256_digest(manifest_);
    return {{layer_digest, layer}, {config_digest_, config}};
  }

  FakeResponse answer(const RecordedRequest& r) const {
    FakeResponse a;
    a.headers.emplace_back("Docker-Distribution-API-Version", "registry/2.0");
    const std::string prefix = "/v2/mrvn-test/pulled/";
    if (r.path == "/v2/") {
      a.body = "{}";
    } else if (r.path == prefix + "manifests/1" || r.path == prefix + "manifests/" + manifest_digest_) {
      a.headers.emplace_back("Content-Type", std::string(kManifestType));
      a.headers.emplace_back("Docker-Content-Digest", manifest_digest_);
      if (r.method != "HEAD") a.body = manifest_;
    } else if (r.path.starts_with(prefix + "blobs/") && blobs_.contains(r.path.substr(prefix.size() + 6))) {
      const std::string digest = r.path.substr(prefix.size() + 6);
      a.headers.emplace_back("Content-Type", "application/octet-stream");
      a.headers.emplace_back("Docker-Content-Digest", digest);
      a.body = blobs_.at(digest);
    } else {
      a.status = 404;
      a.headers.emplace_back("Content-Type", "application/json");
      a.body = R"({"errors":[{"code":"NAME_UNKNOWN","message":"unknown"}]})";
    }
    return a;
  }

  std::string manifest_;
  std::string manifest_digest_;
  std::string config_digest_;
  const std::map<std::string, std::string> blobs_;
  // Last: its thread calls `answer`.
  FakeDockerServer server_;
};

class DockerDaemon : public DockerServiceTest {
 protected:
  docker::ContainerInspect inspect(const std::string& id) {
    auto inspected = run([&](auto) -> asio::awaitable<DockerResult<docker::ContainerInspect>> {
      auto result = co_await client().inspect_container(id);
      co_return result;
    });
    EXPECT_TRUE(inspected.has_value()) << inspected.error().to_string();
    return inspected.value_or(docker::ContainerInspect{});
  }

  /// The host port the daemon published for `container_port`.
  std::uint16_t published_port(const std::string& id, const std::string& container_port) {
    const docker::ContainerInspect c = inspect(id);
    if (!c.network_settings) return 0;
    for (const auto& [port, bindings] : c.network_settings->ports) {
      if (port == container_port && !bindings.empty())
        return static_cast<std::uint16_t>(std::stoi(bindings[0].host_port));
    }
    return 0;
  }

  /// The `worker:images_event` payload of the daemon's images, for node-7.
  std::optional<json::Value> images_event() {
    return run([&](auto) -> asio::awaitable<std::optional<json::Value>> {
      auto result = co_await registry::collect_images_event_payload(client(), "node-7");
      co_return result;
    });
  }

  /// Pulls `image`:`tag` to its end: empty, or the error's text.
  std::string pull(const std::string& image, const std::string& tag) {
    return run([&](auto) -> asio::awaitable<std::string> {
      docker::PullOptions options;
      options.from_image = image;
      options.tag = tag;
      auto stream = co_await client().pull_image(std::move(options));
      if (!stream) co_return stream.error().to_string();
      for (;;) {
        auto item = co_await stream->next();
        if (!item) co_return item.error().to_string();
        if (!*item) co_return std::string();
        if ((*item)->error) co_return *(*item)->error;
      }
    });
  }

  /// The log of a container, as frames.
  std::vector<docker::LogFrame> logs_of(const std::string& id) {
    return run([&](auto) -> asio::awaitable<std::vector<docker::LogFrame>> {
      std::vector<docker::LogFrame> frames;
      auto stream = co_await client().logs(id, {});
      if (!stream) {
        ADD_FAILURE() << stream.error().to_string();
        co_return frames;
      }
      for (;;) {
        auto frame = co_await stream->next();
        if (!frame) {
          ADD_FAILURE() << frame.error().to_string();
          co_return frames;
        }
        if (!*frame) co_return frames;
        frames.push_back(std::move(**frame));
      }
    });
  }
};

TEST_F(DockerDaemon, ContainerLifecycle) {
  const std::string id =
      start_container("engine-test-lifecycle",
                      config_of(kTestBusyboxImage, {"sh", "-c", "echo to-stdout; echo to-stderr >&2; exec sleep 300"}));
  ASSERT_FALSE(id.empty());
  docker::ContainerInspect running = inspect(id);
  ASSERT_TRUE(running.state.has_value());
  EXPECT_TRUE(running.state->running);
  EXPECT_EQ(running.name, "/engine-test-lifecycle");

  // Both outputs, each in its own frames (the daemon reads the two pipes
  // apart, so their order is not fixed).
  std::vector<docker::LogFrame> frames;
  for (int i = 0; i < 50 && frames.size() < 2; ++i) {
    frames = logs_of(id);
    if (frames.size() < 2) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(frames.size(), 2u);
  std::map<docker::LogStreamKind, std::string> by_stream;
  for (const auto& frame : frames) by_stream[frame.stream] += frame.data;
  EXPECT_EQ(by_stream, (std::map<docker::LogStreamKind, std::string>{{docker::LogStreamKind::Stdout, "to-stdout\n"},
                                                                     {docker::LogStreamKind::Stderr, "to-stderr\n"}}));

  // Starting a running container is not an error.
  auto again = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await client().start_container(id);
    co_return result;
  });
  EXPECT_TRUE(again.has_value()) << again.error().to_string();

  // A wait started before the stop ends with the stop.
  auto waited = run([&](auto) -> asio::awaitable<DockerResult<docker::WaitResult>> {
    auto ex = co_await asio::this_coro::executor;
    auto wait = rt::spawn(ex, client().wait_container(id, docker::WaitCondition::NotRunning), "wait");
    auto stopped = co_await client().stop_container(id, 1);
    EXPECT_TRUE(stopped.has_value()) << stopped.error().to_string();
    auto joined = co_await std::move(wait).join();
    co_return joined.value_or(std::unexpected(docker::DockerError::transport("wait task failed")));
  });
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  // sleep ignores nothing: SIGTERM ends it (143), or the kill after 1 s (137).
  EXPECT_TRUE(waited->status_code == 143 || waited->status_code == 137) << waited->status_code;
  docker::ContainerInspect exited = inspect(id);
  ASSERT_TRUE(exited.state.has_value());
  EXPECT_FALSE(exited.state->running);
  EXPECT_EQ(exited.state->exit_code, waited->status_code);

  auto removed = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await client().remove_container(id, {});
    co_return result;
  });
  EXPECT_TRUE(removed.has_value()) << removed.error().to_string();
  auto gone = run([&](auto) -> asio::awaitable<DockerResult<docker::ContainerInspect>> {
    auto result = co_await client().inspect_container(id);
    co_return result;
  });
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is_not_found()) << gone.error().to_string();
  EXPECT_EQ(gone.error().to_string(), "Docker responded with status code 404: No such container: " + id);
}

TEST_F(DockerDaemon, WaitReportsTheExitCode) {
  const std::string id = start_container("engine-test-exit", config_of(kTestBusyboxImage, {"sh", "-c", "exit 3"}));
  ASSERT_FALSE(id.empty());
  auto waited = run([&](auto) -> asio::awaitable<DockerResult<docker::WaitResult>> {
    auto result = co_await client().wait_container(id, docker::WaitCondition::NotRunning);
    co_return result;
  });
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  EXPECT_EQ(waited->status_code, 3);
}

TEST_F(DockerDaemon, TerminalLogsAreUnframed) {
  json::Value config = config_of(kTestBusyboxImage, {"sh", "-c", "echo from-a-tty"});
  config["Tty"] = true;
  const std::string id = start_container("engine-test-tty", config);
  ASSERT_FALSE(id.empty());
  (void)run([&](auto) -> asio::awaitable<DockerResult<docker::WaitResult>> {
    auto result = co_await client().wait_container(id, docker::WaitCondition::NotRunning);
    co_return result;
  });
  std::string text;
  for (const auto& frame : logs_of(id)) {
    EXPECT_EQ(frame.stream, docker::LogStreamKind::Console);
    text += frame.data;
  }
  EXPECT_EQ(text, "from-a-tty\r\n");
}

TEST_F(DockerDaemon, EventStreamReportsStartAndDie) {
  auto actions = run([&](auto) -> asio::awaitable<std::vector<std::pair<std::string, std::string>>> {
    std::vector<std::pair<std::string, std::string>> seen;
    docker::EventsOptions options;
    options.filters.emplace_back("type", std::vector<std::string>{"container"});
    auto stream = co_await client().events(std::move(options));
    if (!stream) {
      ADD_FAILURE() << stream.error().to_string();
      co_return seen;
    }
    // The stream is open: what happens now is reported.
    json::Value config = config_of(kTestBusyboxImage, {"sh", "-c", "exit 0"});
    auto created = co_await client().create_container("engine-test-events", std::move(config));
    if (!created) {
      ADD_FAILURE() << created.error().to_string();
      co_return seen;
    }
    auto started = co_await client().start_container(created->id);
    EXPECT_TRUE(started.has_value());
    while (seen.empty() || seen.back().first != "die") {
      auto event = co_await rt::with_timeout(20s, stream->next());
      if (!event || !*event || !**event) {
        ADD_FAILURE() << "no die event";
        co_return seen;
      }
      const docker::DockerEvent& e = ***event;
      EXPECT_EQ(e.actor.id, created->id);
      EXPECT_EQ(e.actor.attributes.at("name"), "engine-test-events");
      seen.emplace_back(e.action, e.type);
    }
    co_return seen;
  });
  std::vector<std::string> names;
  for (const auto& [action, type] : actions) {
    names.push_back(action);
    EXPECT_EQ(type, "container");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"create", "start", "die"}));
}

TEST_F(DockerDaemon, CensusDescribesRunningManagedContainersOnly) {
  json::Value recipe = config_of(kTestBusyboxImage, {"sleep", "300"});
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
    auto result = co_await engine::census_managed_containers(client());
    co_return result;
  });
  ASSERT_TRUE(census.has_value()) << census.error();
  const std::multiset<std::string> texts(census->begin(), census->end());
  EXPECT_EQ(texts, (std::multiset<std::string>{"sleep 300 PATH=/bin A=1", "sleep 301 PATH=/bin",
                                               "sleep 302 PATH=/bin B=2", "sleep 303 PATH=/bin"}));
}

TEST_F(DockerDaemon, EngineHostOnEachKindOfNetwork) {
  // The default bridge.
  const std::string on_bridge = start_container("recipe-host-bridge", config_of(kTestBusyboxImage, {"sleep", "300"}));
  ASSERT_FALSE(on_bridge.empty());
  const docker::ContainerInspect bridge_view = inspect(on_bridge);
  ASSERT_TRUE(bridge_view.network_settings.has_value());
  ASSERT_EQ(bridge_view.network_settings->networks.size(), 1u);
  const std::string bridge_ip = bridge_view.network_settings->networks[0].second.ip_address;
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
  for (const auto& [name, endpoint] : both_view.network_settings->networks) {
    (name == "mrvn-test-backend" ? backend_ip : default_ip) = endpoint.ip_address;
  }
  ASSERT_TRUE(backend_ip.starts_with("10.214.")) << backend_ip;
  ASSERT_FALSE(default_ip.empty());

  // Host networking.
  json::Value host_config = config_of(kTestBusyboxImage, {"sleep", "300"});
  host_config["HostConfig"]["NetworkMode"] = "host";
  const std::string on_host = start_container("recipe-host-host", host_config);
  ASSERT_FALSE(on_host.empty());

  auto resolve = [&](const std::string& id) {
    return run([&](auto) -> asio::awaitable<std::string> {
      auto host = co_await engine::resolve_engine_host(client(), id);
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
  EXPECT_EQ(listed->id, network);
  EXPECT_EQ(listed->driver, "bridge");
  EXPECT_TRUE(listed->containers.contains(on_both));
}

TEST_F(DockerDaemon, ImagesEventFromTheLocalImages) {
  auto tagged = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await client().tag_image(std::string(kTestBusyboxImage), "mrvn-test/busybox", "second-tag");
    co_return result;
  });
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  auto payload = images_event();
  auto untagged = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ImageDeleted>>> {
    auto result = co_await client().remove_image("mrvn-test/busybox:second-tag", {});
    co_return result;
  });
  EXPECT_TRUE(untagged.has_value());

  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->at("nodeId"), "node-7");
  EXPECT_FALSE(payload->contains("truncated"));
  std::map<std::string, std::string> id_by_ref;
  for (const auto& entry : payload->at("images")) {
    id_by_ref[entry.at("ref").get<std::string>()] = entry.at("imageId").get<std::string>();
    EXPECT_GT(entry.at("sizeBytes").get<std::int64_t>(), 0);
    // Imported images come from no registry.
    EXPECT_FALSE(entry.contains("manifestDigest"));
  }
  ASSERT_TRUE(id_by_ref.contains("mrvn-test/busybox:latest"));
  ASSERT_TRUE(id_by_ref.contains("mrvn-test/busybox:second-tag"));
  ASSERT_TRUE(id_by_ref.contains("mrvn-test/engine:latest"));
  EXPECT_EQ(id_by_ref["mrvn-test/busybox:latest"], id_by_ref["mrvn-test/busybox:second-tag"]);
  EXPECT_NE(id_by_ref["mrvn-test/busybox:latest"], id_by_ref["mrvn-test/engine:latest"]);
}

TEST_F(DockerDaemon, ImagesEventDigestsOfAPulledImage) {
  LoopbackRegistry registry;
  const std::string repository = registry.repository();
  const std::vector<std::string> refs = {repository + ":1", repository + ":again", "mrvn-test/pulled-copy:2"};
  const Cleanup cleanup{[&] {
    run([&](auto) -> asio::awaitable<void> {
      docker::RemoveImageOptions force;
      force.force = true;
      for (const std::string& ref : refs) (void)co_await client().remove_image(ref, force);
    });
  }};

  ASSERT_EQ(pull(repository, "1"), "");
  auto tagged = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto again = co_await client().tag_image(refs[0], repository, "again");
    if (!again) co_return again;
    auto copy = co_await client().tag_image(refs[0], "mrvn-test/pulled-copy", "2");
    co_return copy;
  });
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();

  auto payload = images_event();
  ASSERT_TRUE(payload.has_value());
  std::map<std::string, json::Value> by_ref;
  for (const auto& entry : payload->at("images")) by_ref[entry.at("ref").get<std::string>()] = entry;
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(by_ref.contains(ref));
    EXPECT_EQ(by_ref[ref].at("imageId"), registry.config_digest());
  }
  // The digest belongs to the tags of the repository it was pulled from.
  EXPECT_EQ(by_ref[refs[0]].value("manifestDigest", ""), registry.manifest_digest());
  EXPECT_EQ(by_ref[refs[1]].value("manifestDigest", ""), registry.manifest_digest());
  EXPECT_FALSE(by_ref[refs[2]].contains("manifestDigest"));

  std::set<std::string> fetched;
  for (const auto& r : registry.requests()) {
    if (r.method == "GET") fetched.insert(r.path.substr(r.path.find_last_of('/') + 1));
  }
  EXPECT_TRUE(fetched.contains(registry.config_digest()));
}

TEST_F(DockerDaemon, ImagesEventStopsAt256EntriesAndSaysSoOnlyThen) {
  auto first = images_event();
  ASSERT_TRUE(first.has_value());
  const std::size_t existing = first->at("images").size();
  ASSERT_LT(existing, 256u);

  int tags = 0;
  const Cleanup cleanup{[&] {
    run([&](auto) -> asio::awaitable<void> {
      for (int i = 0; i < tags; ++i) (void)co_await client().remove_image("mrvn-test/many:" + std::to_string(i), {});
    });
  }};
  auto tag_up_to = [&](std::size_t total) {
    return run([&](auto) -> asio::awaitable<DockerResult<void>> {
      while (existing + static_cast<std::size_t>(tags) < total) {
        auto tagged = co_await client().tag_image(std::string(kTestBusyboxImage), "mrvn-test/many", std::to_string(tags));
        if (!tagged) co_return tagged;
        ++tags;
      }
      co_return DockerResult<void>();
    });
  };

  // Exactly 256 tags: all of them, and no "truncated".
  auto tagged = tag_up_to(256);
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  auto all = images_event();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->at("images").size(), 256u);
  EXPECT_FALSE(all->contains("truncated"));

  // One more: the first 256 in the daemon's order, and "truncated".
  tagged = tag_up_to(257);
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  auto cut = images_event();
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->at("images").size(), 256u);
  EXPECT_EQ(cut->at("truncated"), true);
  // Images made in the same second come in either order; within an image
  // its tags come in the daemon's order. So the entries must be whole images'
  // tag lists, one image after the other, the last one cut short.
  auto listed = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ImageSummary>>> {
    auto result = co_await client().list_images({});
    co_return result;
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::map<std::string, std::vector<std::string>> tags_of;
  for (const auto& image : *listed) {
    for (const auto& tag : image.repo_tags) {
      if (tag != "<none>:<none>") tags_of[image.id].push_back(tag);
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  for (const auto& entry : cut->at("images")) {
    const std::string id = entry.at("imageId").get<std::string>();
    if (runs.empty() || runs.back().first != id) runs.emplace_back(id, std::vector<std::string>{});
    runs.back().second.push_back(entry.at("ref").get<std::string>());
  }
  std::set<std::string> walked;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& [id, refs] = runs[i];
    SCOPED_TRACE(id);
    EXPECT_TRUE(walked.insert(id).second) << "image listed twice";
    ASSERT_TRUE(tags_of.contains(id));
    const std::vector<std::string>& image_tags = tags_of.at(id);
    if (i + 1 < runs.size()) {
      EXPECT_EQ(refs, image_tags);
    } else {
      ASSERT_LE(refs.size(), image_tags.size());
      const std::vector<std::string> head(image_tags.begin(),
                                          image_tags.begin() + static_cast<std::ptrdiff_t>(refs.size()));
      EXPECT_EQ(refs, head);
    }
  }
}

TEST_F(DockerDaemon, ContainerSnapshotOfManagedContainers) {
  const std::string running = start_container("recipe-snap", config_of(kTestBusyboxImage, {"sleep", "300"}));
  const std::string stopped = create_container("infer-snap", config_of(kTestBusyboxImage, {"true"}));
  ASSERT_FALSE(start_container("mrvn-app-snap", config_of(kTestBusyboxImage, {"sleep", "300"})).empty());
  ASSERT_FALSE(create_container("plain-snap", config_of(kTestBusyboxImage, {"true"})).empty());
  ASSERT_FALSE(running.empty());
  ASSERT_FALSE(stopped.empty());

  auto managed = run([&](auto) -> asio::awaitable<std::vector<docker_control::ManagedContainer>> {
    auto result = co_await docker_control::list_managed_containers(client());
    co_return result;
  });
  const std::set<docker_control::ManagedContainer> found(managed.begin(), managed.end());
  EXPECT_EQ(found, (std::set<docker_control::ManagedContainer>{{running, "recipe-snap"}, {stopped, "infer-snap"}}));

  docker_control::ContainerSnapshotStore store;
  store.publish(managed);
  const docker_control::ContainerSnapshot snapshot = store.read();
  EXPECT_EQ(snapshot, docker_control::make_container_snapshot({{running, "recipe-snap"}, {stopped, "infer-snap"}}));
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
  const std::uint16_t engine_port = published_port(engine, "8000/tcp");
  const std::uint16_t open_port = published_port(open_engine, "8100/tcp");
  ASSERT_NE(engine_port, 0);
  ASSERT_NE(open_port, 0);

  // The engine stand-in answers through its published port.
  const std::optional<std::string> health = http_get_eventually(engine_port, "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(*health, "ok\n");
  const std::optional<std::string> models = http_get_eventually(engine_port, "/v1/models");
  ASSERT_TRUE(models.has_value());
  EXPECT_NE(models->find("\"test-model\""), std::string::npos);

  auto routes = std::make_shared<gateway::EngineRouteTable>();
  {
    auto table = routes->lock();
    table.routes().insert_or_assign(1, gateway::EngineRoute{"stale", "10.0.0.1"});
  }
  run([&](auto) -> asio::awaitable<void> { co_await engine::recover_engine_routes(routes, client()); });
  const std::string engine_ip = inspect(engine).network_settings.value().networks.at(0).second.ip_address;
  const std::string open_ip = inspect(open_engine).network_settings.value().networks.at(0).second.ip_address;
  const gateway::EngineRoutes expected = {{engine_port, gateway::EngineRoute{engine, engine_ip}},
                                          {open_port, gateway::EngineRoute{open_engine, open_ip}}};
  EXPECT_EQ(routes->read().routes(), expected);
}

TEST_F(DockerDaemon, ConnectFromTheEnvironmentAndProbe) {
  auto connected = [] {
    test::ScopedEnv env;
    env.set("DOCKER_HOST", std::string(std::getenv("MRVN_TEST_DOCKER_HOST")));
    return docker::connect_docker();
  }();
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto pinged = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await docker::ping_docker(*connected);
    co_return result;
  });
  EXPECT_TRUE(pinged.has_value()) << pinged.error().to_string();

  auto version = run([&](auto) -> asio::awaitable<DockerResult<std::string>> {
    auto result = co_await connected->api_version();
    co_return result;
  });
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, "1.41");

  // This daemon keeps images in its own graph driver, not in containerd.
  auto store = run([&](auto) -> asio::awaitable<std::expected<void, std::string>> {
    auto result = co_await registry::check_docker_uses_containerd_store(*connected);
    co_return result;
  });
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "Docker is not using the containerd image store");
}

TEST_F(DockerDaemon, PullFailureIsReported) {
  // Nothing listens on port 1: the daemon fails without leaving the machine.
  const std::string outcome = pull("127.0.0.1:1/missing", "1");
  EXPECT_NE(outcome, "");
  EXPECT_NE(outcome.find("127.0.0.1:1"), std::string::npos) << outcome;
}

TEST_F(DockerDaemon, TheProxyPassesTheDaemonOnAndAltersOnlyWhatItIsTold) {
  auto daemon = test_docker_endpoint();
  ASSERT_TRUE(daemon) << daemon.error();
  DockerProxy proxy(*daemon);
  const docker::DockerClient via_proxy(proxy.endpoint(), docker::DockerClientOptions{.request_timeout = 60s});

  // Plain calls and streams come back as the daemon gives them.
  const std::string id = start_container(
      "engine-test-proxy", config_of(kTestBusyboxImage, {"sh", "-c", "echo through-the-proxy; exec sleep 300"}));
  ASSERT_FALSE(id.empty());
  auto seen = run([&](auto) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto inspected = co_await via_proxy.inspect_container(id);
    std::string name = inspected ? inspected->name : inspected.error().to_string();
    std::string log;
    for (int i = 0; i < 50 && log.empty(); ++i) {
      auto stream = co_await via_proxy.logs(id, {});
      if (!stream) co_return std::pair(name, stream.error().to_string());
      for (;;) {
        auto frame = co_await stream->next();
        if (!frame || !*frame) break;
        log += (*frame)->data;
      }
      if (log.empty()) co_await rt::sleep_for(100ms);
    }
    co_return std::pair(name, log);
  });
  EXPECT_EQ(seen.first, "/engine-test-proxy");
  EXPECT_EQ(seen.second, "through-the-proxy\n");

  // An open event stream is relayed as events happen.
  auto actions = run([&](auto) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> names;
    docker::EventsOptions options;
    options.filters.emplace_back("type", std::vector<std::string>{"container"});
    options.filters.emplace_back("container", std::vector<std::string>{id});
    auto stream = co_await via_proxy.events(std::move(options));
    if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
    auto killed = co_await client().kill_container(id, std::nullopt);
    if (!killed) co_return std::vector<std::string>{killed.error().to_string()};
    while (names.empty() || names.back() != "die") {
      auto event = co_await rt::with_timeout(20s, stream->next());
      if (!event || !*event || !**event) break;
      names.push_back((***event).action);
    }
    co_return names;
  });
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "die");

  // Told to: an edited answer, an error of its own, an answer held back.
  proxy.set_rule([&proxy](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/info")) {
      return proxy.pass_on_edited([](json::Value& info) { info["Driver"] = "edited"; });
    }
    if (r.path.ends_with("/containers/json")) return FakeResponse::json(500, R"({"message":"injected"})");
    if (r.path.ends_with("/images/json")) {
      FakeResponse late = proxy.pass_on();
      late.delay = 2s;
      return late;
    }
    return std::nullopt;
  });
  auto info = run([&](auto) -> asio::awaitable<DockerResult<docker::SystemInfo>> {
    auto result = co_await via_proxy.info();
    co_return result;
  });
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(info->driver, "edited");
  EXPECT_FALSE(info->server_version.empty());
  auto listed = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ContainerSummary>>> {
    auto result = co_await via_proxy.list_containers({});
    co_return result;
  });
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().to_string(), "Docker responded with status code 500: injected");
  auto images = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ImageSummary>>> {
    auto result = co_await via_proxy.with_request_timeout(300ms).list_images({});
    co_return result;
  });
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().kind(), docker::DockerError::Kind::Timeout) << images.error().to_string();

  // Everything was recorded, in order (the log perhaps asked for more than once).
  std::vector<std::string> paths;
  for (const auto& r : proxy.requests()) {
    if (r.path == "/_ping") continue;
    std::string call = r.method + " " + r.path.substr(r.path.find('/', 1));
    if (paths.empty() || paths.back() != call) paths.push_back(std::move(call));
  }
  const std::vector<std::string> expected = {"GET /containers/" + id + "/json", "GET /containers/" + id + "/logs",
                                             "GET /events",  "GET /info", "GET /containers/json",
                                             "GET /images/json"};
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace mrvn::testing
