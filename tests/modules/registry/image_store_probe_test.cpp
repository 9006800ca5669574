// The image-store check against the private containerd of the test run
// (tests/services). Debian's dockerd cannot use a containerd snapshotter, so
// a stand-in Docker daemon reports one; the real dockerd gives the negative
// case.
#include "modules/registry/image_store_probe.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "containerd/containerd_socket.hpp"
#include "containerd/fake_containerd_server.hpp"
#include "docker/fake_docker_server.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

constexpr std::string_view kReadable = "containerd namespace moby is readable";

FakeResponse info_answer(std::string_view driver_status) {
  return FakeResponse::json(200, R"({"Driver":"overlayfs","DriverStatus":)" + std::string(driver_status) + "}");
}

// A Docker daemon whose /info reports `info`.
FakeDockerServer::Handler docker_answering(FakeResponse info) {
  return [info](const RecordedRequest& r) {
    if (r.path.ends_with("/info")) return info;
    return testing::default_docker_answer(r);
  };
}

const FakeResponse kSnapshotter = info_answer(R"([["driver-type","io.containerd.snapshotter.v1"]])");

class ImageStoreProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("MRVN_TEST_CONTAINERD_SOCKET");
    ASSERT_TRUE(socket != nullptr && *socket != '\0')
        << "MRVN_TEST_CONTAINERD_SOCKET is not set: start tests/services/containerd-start.sh (the CTest fixture "
           "services.containerd.start does)";
    containerd_ = socket;
    ASSERT_TRUE(containerd::socket_path_exists(containerd_)) << "no containerd at " << containerd_;
  }

  static std::expected<std::string, std::string> check(const docker::DockerClient& client,
                                                       std::vector<std::string> sockets,
                                                       ImageStoreCheckLimits limits = {}) {
    return test::run_async(
        [&](auto) { return check_containerd_image_store(client, sockets, limits); }, {.deadline = 30s});
  }

  std::string containerd_;
};

TEST_F(ImageStoreProbe, ReadableOnlyWithASnapshotterAndAnAnsweringContainerd) {
  testing::TempDir dir;
  testing::SilentSocket silent;
  const ImageStoreCheckLimits quick{.docker = 2s, .containerd = {.connect = 300ms, .call = 300ms}, .total = 10s};
  struct Case {
    std::string_view name;
    FakeResponse info;
    std::vector<std::string> sockets;
    std::string expected;  // empty: readable
  };
  const Case cases[] = {
      {"snapshotter and containerd", kSnapshotter, {dir.file("missing.sock"), containerd_}, ""},
      {"snapshotter in the second pair",
       info_answer(R"([["Backing Filesystem","extfs"],["x","io.containerd.snapshotter.v1"]])"),
       {containerd_},
       ""},
      {"overlay2", info_answer(R"([["Backing Filesystem","extfs"]])"), {containerd_},
       "Docker is not using the containerd image store"},
      {"info fails", FakeResponse::json(500, R"({"message":"down"})"), {containerd_},
       "Docker is not using the containerd image store"},
      {"no socket", kSnapshotter, {dir.file("a.sock"), dir.file("b.sock")}, "containerd socket not found"},
      {"silent socket", kSnapshotter, {silent.path()},
       "containerd namespace moby: containerd service unavailable: not ready within 300 ms (channel connecting)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerServer docker(docker_answering(c.info));
    auto checked = check(docker::DockerClient(docker.endpoint()), c.sockets, quick);
    if (c.expected.empty()) {
      EXPECT_EQ(checked, std::string(kReadable));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.expected);
    }
  }
}

TEST_F(ImageStoreProbe, ADaemonThatNeverAnswersCannotHoldTheCheck) {
  FakeResponse hang;
  hang.hang = true;
  struct Case {
    std::string_view name;
    ImageStoreCheckLimits limits;
    std::string expected;
  };
  const Case cases[] = {
      {"the Docker request's limit", {.docker = 300ms, .total = 10s}, "Docker is not using the containerd image store"},
      {"the whole check's limit", {.docker = 10s, .total = 300ms}, "containerd image store check timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerServer docker(docker_answering(hang));
    auto checked = check(docker::DockerClient(docker.endpoint()), {containerd_}, c.limits);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.expected);
  }
}

TEST_F(ImageStoreProbe, TheProbeUsesTheLocalDaemonsOfTheEnvironment) {
  FakeDockerServer docker(docker_answering(kSnapshotter));
  ::setenv("DOCKER_HOST", docker.endpoint().to_string().c_str(), 1);
  ::setenv(containerd::kSocketEnv, containerd_.c_str(), 1);
  auto probed = test::run_async([](auto) { return probe_containerd_image_store(); });
  ::unsetenv(containerd::kSocketEnv);
  ::unsetenv("DOCKER_HOST");
  EXPECT_EQ(probed, std::string(kReadable));
}

TEST_F(ImageStoreProbe, TheRealDockerDaemonDoesNotUseTheContainerdStore) {
  const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
  ASSERT_TRUE(host != nullptr && *host != '\0') << "MRVN_TEST_DOCKER_HOST is not set";
  auto endpoint = docker::parse_docker_host(host);
  ASSERT_TRUE(endpoint);
  auto checked = check(docker::DockerClient(*endpoint), {containerd_});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Docker is not using the containerd image store");
}

}  // namespace
}  // namespace mrvn::registry
