// The image-store check against the test run's private Docker daemon and
// containerd (tests/services). Debian's dockerd keeps its images in its own
// graph driver, so for the cases where Docker must report a containerd
// snapshotter a recording proxy in front of it edits its /info answer;
// everything else is the daemons' own.
#include "modules/registry/image_store_probe.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "containerd/containerd_socket.hpp"
#include "containerd/fake_containerd_server.hpp"
#include "docker/docker_proxy.hpp"
#include "docker/docker_service.hpp"
#include "runtime/clock_ptr.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DockerProxy;
using testing::FakeResponse;
using testing::RecordedRequest;

// The success text check_containerd_image_store returns when Docker reports a containerd
// snapshotter and containerd answers for the moby namespace.
constexpr std::string_view kReadable = "containerd namespace moby is readable";
// Returned whenever Docker cannot be shown to use a containerd snapshotter: a plain graph driver,
// a failed /info, or a Docker request that ran out of time.
constexpr std::string_view kNotContainerdStore = "Docker is not using the containerd image store";

// Matched by suffix so the API version prefix of the path does not matter.
bool is_info(const RecordedRequest& r) { return r.method == "GET" && r.path.ends_with("/info"); }

/// The daemon's /info with its DriverStatus changed by `edit`.
DockerProxy::Rule edit_driver_status(DockerProxy& proxy, std::function<void(json::Value&)> edit) {
  // Captures the proxy by reference, so the rule must not outlive the fixture's proxy_; requests
  // other than /info get nullopt and reach the daemon unchanged.
  return [&proxy, edit](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (!is_info(r)) return std::nullopt;
    // The daemon still answers; only its DriverStatus field is rewritten before the reply reaches
    // the client.
    return proxy.pass_on_edited([edit](json::Value& info) { edit(info["DriverStatus"]); });
  };
}

/// The daemon's /info reporting a containerd snapshotter as its only pair.
DockerProxy::Rule reporting_snapshotter(DockerProxy& proxy) {
  return edit_driver_status(proxy, [](json::Value& status) {
    // Replaces every pair the daemon sent with one pair whose value names the snapshotter.
    status = json::Value::array({json::Value::array({"driver-type", "io.containerd.snapshotter.v1"})});
  });
}

class ImageStoreProbe : public ::testing::Test {
 protected:
  // A missing socket variable fails the test rather than skipping it, so an unset environment
  // cannot pass silently.
  void SetUp() override {
    const char* socket = std::getenv("MRVN_TEST_CONTAINERD_SOCKET");
    ASSERT_TRUE(socket != nullptr && *socket != '\0')
        << "MRVN_TEST_CONTAINERD_SOCKET is not set: start tests/services/containerd-start.sh (the CTest fixture "
           "services.containerd.start does)";
    containerd_ = socket;
    ASSERT_TRUE(containerd::socket_path_exists(containerd_)) << "no containerd at " << containerd_;
    auto docker = testing::test_docker_endpoint();
    ASSERT_TRUE(docker) << docker.error();
    // The proxy forwards to the test's Docker daemon and records each request, which info_requests
    // counts.
    proxy_.emplace(*docker);
  }

  // The 30 s deadline of run_async bounds a hung check; the default limits use the process clock.
  static std::expected<std::string, std::string> check(const docker::DockerClient& client,
                                                       std::vector<std::string> sockets,
                                                       ImageStoreCheckLimits limits = {.clock = rt::process_clock()}) {
    return test::run_async(
        [&](auto) { return check_containerd_image_store(client, sockets, limits); }, {.deadline = 30s});
  }

  // A fresh client per check, always pointed at the proxy, so every Docker request is recorded.
  docker::DockerClient through_proxy() const { return docker::DockerClient(proxy_->endpoint()); }

  /// How many /info requests reached the daemon through the proxy.
  std::size_t info_requests() const {
    // The proxy keeps every request of the fixture, so callers compare counts before and after a
    // check.
    std::size_t n = 0;
    for (const auto& r : proxy_->requests()) n += is_info(r) ? 1 : 0;
    return n;
  }

  std::string containerd_;
  std::optional<DockerProxy> proxy_;
};

TEST_F(ImageStoreProbe, ReadableOnlyWithASnapshotterAndAnAnsweringContainerd) {
  testing::TempDir dir;
  testing::SilentSocket silent;
  DockerProxy& proxy = *proxy_;
  // Short containerd limits make the silent socket fail after 300 ms, and that figure appears in
  // its expected error.
  const ImageStoreCheckLimits quick{.docker = 10s,
                                    .containerd = {.connect = 300ms, .call = 300ms},
                                    .total = 15s,
                                    .clock = rt::process_clock()};
  struct Case {
    std::string_view name;
    DockerProxy::Rule rule;  // none: the daemon's own answers
    std::vector<std::string> sockets;
    std::string expected;  // empty: readable
  };
  // The snapshotter matches when named in any pair, even one appended after the daemon's own; a
  // text holding only part of the name does not match; a failing /info yields the same error as a
  // plain driver; the listed sockets are tried in order, so a missing first socket is passed over.
  const Case cases[] = {
      {"snapshotter and containerd", reporting_snapshotter(proxy), {dir.file("missing.sock"), containerd_}, ""},
      {"snapshotter in a later pair",
       edit_driver_status(proxy,
                          [](json::Value& status) {
                            status.push_back(json::Value::array({"x", "io.containerd.snapshotter.v1"}));
                          }),
       {containerd_},
       ""},
      {"the daemon's own graph driver", nullptr, {containerd_}, std::string(kNotContainerdStore)},
      {"a text holding only part of the name",
       edit_driver_status(proxy,
                          [](json::Value& status) {
                            status = json::Value::array({json::Value::array({"x", "containerd.snapshotter"})});
                          }),
       {containerd_},
       std::string(kNotContainerdStore)},
      {"info fails",
       [](const RecordedRequest& r) -> std::optional<FakeResponse> {
         if (!is_info(r)) return std::nullopt;
         return FakeResponse::json(500, R"({"message":"info unavailable"})");
       },
       {containerd_},
       std::string(kNotContainerdStore)},
      {"no containerd socket", reporting_snapshotter(proxy), {dir.file("a.sock"), dir.file("b.sock")},
       "containerd socket not found"},
      {"silent containerd", reporting_snapshotter(proxy), {silent.path()},
       "containerd namespace moby: containerd service unavailable: not ready within 300 ms (channel connecting)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null rule restores the daemon's own answers for the graph-driver case.
    proxy.set_rule(c.rule);
    // Requests accumulate across cases, so each case counts from its own starting point.
    const std::size_t infos_before = info_requests();
    auto checked = check(through_proxy(), c.sockets, quick);
    if (c.expected.empty()) {
      EXPECT_EQ(checked, std::string(kReadable));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.expected);
    }
    // Docker is asked first, every time.
    EXPECT_EQ(info_requests(), infos_before + 1);
  }
}

TEST_F(ImageStoreProbe, ADaemonThatNeverAnswersCannotHoldTheCheck) {
  DockerProxy& proxy = *proxy_;
  FakeResponse hang;
  hang.hang = true;
  struct Case {
    std::string_view name;
    ImageStoreCheckLimits limits;
    std::string expected;
  };
  // When the Docker request's own limit expires first, the outcome is the plain not-containerd
  // error; when the whole check's limit expires first, a distinct timeout error is returned.
  const Case cases[] = {
      {"the Docker request's limit",
       {.docker = 300ms, .total = 10s, .clock = rt::process_clock()},
       std::string(kNotContainerdStore)},
      {"the whole check's limit",
       {.docker = 10s, .total = 300ms, .clock = rt::process_clock()},
       "containerd image store check timed out"},
  };
  // Only /info hangs; every other request is still forwarded.
  proxy.set_rule([hang](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (!is_info(r)) return std::nullopt;
    return hang;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check(through_proxy(), {containerd_}, c.limits);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.expected);
  }
}

TEST_F(ImageStoreProbe, ASlowButAnsweringDaemonIsWaitedFor) {
  DockerProxy& proxy = *proxy_;
  // A 500 ms delay stays well inside the 5 s Docker limit, so the check waits and succeeds.
  proxy.set_rule([&proxy](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (!is_info(r)) return std::nullopt;
    FakeResponse late = proxy.pass_on_edited([](json::Value& info) {
      info["DriverStatus"] = json::Value::array({json::Value::array({"driver-type", "io.containerd.snapshotter.v1"})});
    });
    // The edited answer is held back before it is sent.
    late.delay = 500ms;
    return late;
  });
  auto checked = check(through_proxy(), {containerd_}, {.docker = 5s, .total = 10s, .clock = rt::process_clock()});
  EXPECT_EQ(checked, std::string(kReadable));
}

TEST_F(ImageStoreProbe, TheProbeUsesTheClientMadeFromTheEnvironmentAndTheLocalContainerd) {
  proxy_->set_rule(reporting_snapshotter(*proxy_));
  test::ScopedEnv env;
  // connect_docker builds its client from DOCKER_HOST, pointed here at the proxy.
  env.set("DOCKER_HOST", proxy_->endpoint().to_string());
  // The containerd socket comes from this environment variable rather than an explicit list.
  env.set(containerd::kSocketEnv, containerd_);
  auto probed = test::run_async(
      [](auto) { return probe_containerd_image_store(docker::connect_docker(), {.clock = rt::process_clock()}); });
  EXPECT_EQ(probed, std::string(kReadable));
  // One recorded /info shows the probe's client really went through the proxy.
  EXPECT_EQ(info_requests(), 1u);
}

TEST_F(ImageStoreProbe, TheRealDockerDaemonDoesNotUseTheContainerdStore) {
  auto endpoint = testing::test_docker_endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error();
  // No proxy: the daemon's own /info reports its graph driver.
  auto checked = check(docker::DockerClient(*endpoint), {containerd_});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kNotContainerdStore);
}

}  // namespace
}  // namespace mrvn::registry
