/*
 * Checks how DOCKER_HOST strings become Docker endpoints. A table of accepted forms is compared
 * with the endpoint each should produce. Refused forms must give a Config error that quotes the
 * input. DisplayForm checks that to_string writes an endpoint back out, with the default port
 * filled in and IPv6 hosts in brackets. The DockerHostEnv fixture saves DOCKER_HOST in SetUp and
 * restores or unsets it in TearDown, so a test that changes the variable leaves it as it found it
 * for later tests.
 */
#include "docker/docker_endpoint.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mrvn::docker {
namespace {

TEST(DockerEndpoint, ParsesDockerHostForms) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<DockerEndpoint> expected;  // none: refused
  };
  using K = DockerEndpoint::Kind;
  // The expected values show the parser's rules. tcp without a port gets 2375, http is read as
  // Tcp, and an IPv6 host loses its brackets. A lone trailing slash is accepted, but any other
  // path is refused. Fields the kind does not use stay empty or zero.
  const Case cases[] = {
      {"unix socket", "unix:///var/run/docker.sock", DockerEndpoint{K::Unix, "/var/run/docker.sock", "", 0}},
      {"tcp with port", "tcp://10.0.0.5:2376", DockerEndpoint{K::Tcp, "", "10.0.0.5", 2376}},
      {"tcp without port", "tcp://docker.local", DockerEndpoint{K::Tcp, "", "docker.local", 2375}},
      {"tcp trailing slash", "tcp://127.0.0.1:2375/", DockerEndpoint{K::Tcp, "", "127.0.0.1", 2375}},
      {"ipv6 host", "tcp://[::1]:2380", DockerEndpoint{K::Tcp, "", "::1", 2380}},
      {"http scheme", "http://127.0.0.1:2375", DockerEndpoint{K::Tcp, "", "127.0.0.1", 2375}},
      {"ssh is not supported", "ssh://user@host", std::nullopt},
      {"relative unix path", "unix://docker.sock", std::nullopt},
      {"empty unix path", "unix://", std::nullopt},
      {"no scheme", "/var/run/docker.sock", std::nullopt},
      {"port out of range", "tcp://host:70000", std::nullopt},
      {"port zero", "tcp://host:0", std::nullopt},
      {"no host", "tcp://:2375", std::nullopt},
      {"a path", "tcp://host:2375/docker", std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one test, so each failure is tagged with its case name.
    SCOPED_TRACE(c.name);
    auto parsed = parse_docker_host(c.text);
    if (!c.expected) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), DockerError::Kind::Config);
      // The error text must contain the refused input, so the message shows which value was
      // rejected.
      EXPECT_NE(parsed.error().to_string().find(std::string(c.text)), std::string::npos) << parsed.error().to_string();
      continue;
    }
    // On an unexpected refusal, the error text is printed with the failure.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, *c.expected);
  }
}

TEST(DockerEndpoint, DisplayForm) {
  EXPECT_EQ(parse_docker_host("unix:///run/d.sock")->to_string(), "unix:///run/d.sock");
  // With no port given, the default 2375 appears in the display form.
  EXPECT_EQ(parse_docker_host("tcp://h")->to_string(), "tcp://h:2375");
  EXPECT_EQ(parse_docker_host("tcp://[::1]:1")->to_string(), "tcp://[::1]:1");
}

class DockerHostEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null when the variable is unset; saved_ then stays empty, and TearDown unsets
    // it again.
    if (const char* v = std::getenv("DOCKER_HOST")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DOCKER_HOST", saved_->c_str(), 1);
    } else {
      ::unsetenv("DOCKER_HOST");
    }
  }
  // Empty means DOCKER_HOST was unset before the test began.
  std::optional<std::string> saved_;
};

TEST_F(DockerHostEnv, UnsetOrEmptyMeansTheLocalSocket) {
  ::unsetenv("DOCKER_HOST");
  // Unset and empty are treated alike: both give the local socket path.
  EXPECT_EQ(docker_endpoint_from_env()->path, "/var/run/docker.sock");
  ::setenv("DOCKER_HOST", "", 1);
  EXPECT_EQ(docker_endpoint_from_env()->path, "/var/run/docker.sock");
}

TEST_F(DockerHostEnv, SetValueIsUsedOrRefused) {
  ::setenv("DOCKER_HOST", "unix:///tmp/other.sock", 1);
  EXPECT_EQ(docker_endpoint_from_env()->path, "/tmp/other.sock");
  ::setenv("DOCKER_HOST", "npipe:////./pipe/docker_engine", 1);
  auto refused = docker_endpoint_from_env();
  ASSERT_FALSE(refused.has_value());
  // The message quotes the whole value and names the rejected scheme.
  EXPECT_EQ(refused.error().to_string(),
            "invalid DOCKER_HOST \"npipe:////./pipe/docker_engine\": unsupported scheme \"npipe\"");
}

}  // namespace
}  // namespace mrvn::docker
