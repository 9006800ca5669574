// A real daemon on a node without identity and without controller
// addresses: it finds the controller by broadcast discovery, enrolls, and
// connects to the controller it enrolled with. The binary runs in a private
// network namespace, so the broadcasts never leave it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration/worker_fixture.hpp"
#include "support/discovery_peer/discovery_peer.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

using namespace std::chrono_literals;

class LanEnrollTest : public WorkerTest {};

TEST_F(LanEnrollTest, BroadcastDiscoveryEnrollsAndTheDaemonConnectsToThatController) {
  TestController controller;
  DiscoveryPeer::Options options;
  options.mtls_port = controller.port();
  options.spki_pin = controller.pin();
  DiscoveryPeer peer(options);
  env_["MRVN_CONTROLLER_URLS"] = std::nullopt;
  env_["DISCOVERY_ENABLED"] = std::nullopt;
  env_["MRVN_DISCOVERY_PORT"] = std::to_string(peer.port());

  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("not enrolled; searching for a controller on the LAN")) << daemon.err_so_far();
  ASSERT_TRUE(daemon.wait_for_stderr("LAN enrollment accepted and persisted", 30s)) << daemon.err_so_far();
  ASSERT_TRUE(controller.wait_for_ws_frames(2, 20s)) << daemon.err_so_far();
  EXPECT_EQ(nlohmann::json::parse(controller.ws_frames()[0].data)["type"], "worker:register");

  const auto meta = nlohmann::json::parse(read_text(dir_.file("identity/identity.json")));
  EXPECT_EQ(meta["spki_pin"], controller.pin());
  EXPECT_EQ(meta["controller_url"], "wss://127.0.0.1:" + std::to_string(controller.port()) + "/ws/worker");
  ASSERT_FALSE(peer.received().empty());
  EXPECT_FALSE(nlohmann::json::parse(peer.received()[0]).contains("directed_to"));
  const auto requests = controller.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/enroll/discovery");

  const auto result = stop(daemon);
  ASSERT_TRUE(result);
}

}  // namespace
}  // namespace mrvn::testing
