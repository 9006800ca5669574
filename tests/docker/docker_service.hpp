// Tests against the test run's real Docker daemon (tests/services): its
// endpoint, the test images, and a fixture that gives each test a clean
// daemon.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "docker/docker_client.hpp"
#include "json/value.hpp"
#include "support/async_test.hpp"

namespace mrvn::testing {

/// busybox applets; command /bin/sh.
inline constexpr std::string_view kTestBusyboxImage = "mrvn-test/busybox:latest";
/// An engine stand-in: entrypoint /bin/engine [--port N] [--exit CODE],
/// serving /health, /v1/models and /metrics on its port (8000 by default).
inline constexpr std::string_view kTestEngineImage = "mrvn-test/engine:latest";
/// The engine stand-in running as USER 1000:1000.
inline constexpr std::string_view kTestEngineUserImage = "mrvn-test/engine-user:latest";
/// The engine stand-in declaring VOLUME /data.
inline constexpr std::string_view kTestEngineVolumeImage = "mrvn-test/engine-volume:latest";

/// The daemon named by MRVN_TEST_DOCKER_HOST, or why it cannot be used.
std::expected<docker::DockerEndpoint, std::string> test_docker_endpoint();

/// A fixture for tests that need the daemon. SetUp fails the test (it never
/// skips) when the daemon is missing; it then removes every container and
/// user network, as TearDown does again: tests of the daemon run one at a
/// time.
class DockerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const docker::DockerClient& client() const { return *client_; }

  /// Runs `body` (a coroutine function taking the executor) with a deadline
  /// fit for a real daemon.
  template <class F>
  auto run(F&& body) {
    return test::run_async(std::forward<F>(body), test::AsyncOptions{.deadline = std::chrono::seconds(120)});
  }

  /// Creates and starts a container; returns its id (empty after a failure,
  /// which fails the test).
  std::string start_container(const std::string& name, const json::Value& config);
  /// Creates a container without starting it.
  std::string create_container(const std::string& name, const json::Value& config);
  /// Creates a user network whose bridge forwards nothing off the machine;
  /// returns its id.
  std::string create_network(const std::string& name);

  /// {"Image": image, "Cmd": cmd}
  static json::Value config_of(std::string_view image, std::vector<std::string> cmd);

 private:
  void wipe();

  std::optional<docker::DockerClient> client_;
};

}  // namespace mrvn::testing
