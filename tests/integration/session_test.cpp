// A real daemon registering with the test controller over its WebSocket.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

using namespace std::chrono_literals;

class SessionTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
  }

  std::vector<std::string> text_types() const {
    std::vector<std::string> types;
    for (const auto& f : controller_.ws_frames()) {
      if (f.kind != WsReceivedFrame::Kind::Text) continue;
      auto j = nlohmann::json::parse(f.data, nullptr, false);
      types.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "?");
    }
    return types;
  }

  TestController controller_;
};

TEST_F(SessionTest, EnrolledDaemonRegistersAndShutsDownOnSigterm) {
  const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;

  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("connected (mTLS)")) << daemon.err_so_far();
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon.err_so_far();
  const auto types = text_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "worker:register");
  EXPECT_EQ(types[1], "worker:gpu_inventory");
  // The third, worker:images_event, needs a reachable Docker daemon; the
  // monitor's events may follow the first two without it.
  const auto images = std::find(types.begin(), types.end(), "worker:images_event");
  if (images != types.end()) {
    EXPECT_EQ(images - types.begin(), 2);
  }

  daemon.signal(SIGTERM);
  const auto result = daemon.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0) << result->err;
  EXPECT_NE(result->err.find("shutting down"), std::string::npos) << result->err;
}

}  // namespace
}  // namespace mrvn::testing
