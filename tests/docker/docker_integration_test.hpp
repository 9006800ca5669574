// The Docker client and the session-start operations against the test
// run's real Docker daemon (tests/services): the fixture shared by the
// units of those tests.
#pragma once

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

// Fixture for tests against the real daemon, built on DockerServiceTest. Each helper wraps one
// client call in run() and returns its result to the plain test code.
class DockerDaemon : public DockerServiceTest {
 protected:
  docker::ContainerInspect inspect(const std::string& id) {
    auto inspected = run([&](auto) -> boost::asio::awaitable<docker::DockerResult<docker::ContainerInspect>> {
      auto result = co_await client().inspect_container(id);
      co_return result;
    });
    EXPECT_TRUE(inspected.has_value()) << inspected.error().to_string();
    // On failure a failed expectation is recorded and an empty ContainerInspect is returned, so
    // the caller sees no state instead of stopping.
    return inspected.value_or(docker::ContainerInspect{});
  }

  /// The host port the daemon published for `container_port`.
  std::uint16_t published_port(const std::string& id, const std::string& container_port) {
    const docker::ContainerInspect c = inspect(id);
    // Zero means the container has no network settings or no binding for that port.
    if (!c.network_settings) return 0;
    for (const auto& [port, bindings] : c.network_settings->ports) {
      if (port == container_port && !bindings.empty())
        return static_cast<std::uint16_t>(std::stoi(bindings[0].host_port));
    }
    return 0;
  }

  /// The `worker:images_event` payload of the daemon's images, for node-7.
  std::optional<json::Value> images_event() {
    return run([&](auto) -> boost::asio::awaitable<std::optional<json::Value>> {
      auto result = co_await registry::collect_images_event_payload(client(), "node-7");
      co_return result;
    });
  }

  /// Pulls `image`:`tag` to its end: empty, or the error's text.
  std::string pull(const std::string& image, const std::string& tag) {
    return run([&](auto) -> boost::asio::awaitable<std::string> {
      docker::PullOptions options;
      options.from_image = image;
      options.tag = tag;
      auto stream = co_await client().pull_image(std::move(options));
      if (!stream) co_return stream.error().to_string();
      for (;;) {
        auto item = co_await stream->next();
        // A stream error gives its text, and the end of the stream gives an empty string. An item
        // carrying an error gives that error; progress items in between are skipped.
        if (!item) co_return item.error().to_string();
        if (!*item) co_return std::string();
        if ((*item)->error) co_return *(*item)->error;
      }
    });
  }

  /// The log of a container, as frames.
  std::vector<docker::LogFrame> logs_of(const std::string& id) {
    return run([&](auto) -> boost::asio::awaitable<std::vector<docker::LogFrame>> {
      std::vector<docker::LogFrame> frames;
      auto stream = co_await client().logs(id, {});
      if (!stream) {
        ADD_FAILURE() << stream.error().to_string();
        co_return frames;
      }
      for (;;) {
        auto frame = co_await stream->next();
        // A read error records a failure and returns the frames read so far.
        if (!frame) {
          ADD_FAILURE() << frame.error().to_string();
          co_return frames;
        }
        // The end of the log returns every frame collected.
        if (!*frame) co_return frames;
        frames.push_back(std::move(**frame));
      }
    });
  }
};

}  // namespace mrvn::testing
