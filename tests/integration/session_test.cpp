// A real daemon registering with the test controller over its WebSocket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/notify_socket.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

using namespace std::chrono_literals;

// Fixture that points each daemon at this test's own controller and turns discovery off; the base
// SetUp runs first, so env_ already holds the fixture's environment when these two entries are
// added.
class SessionTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
  }

  // Keeps one entry per recorded text frame, in arrival order, using "?" for a frame that is not
  // an object or has no type, so an index here matches the frame's position.
  std::vector<std::string> text_types() const {
    std::vector<std::string> types;
    for (const auto& j : controller_.ws_texts()) {
      types.push_back(j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "?");
    }
    return types;
  }

  TestController controller_;
};

TEST_F(SessionTest, EnrolledDaemonRegistersAndShutsDownOnSigterm) {
  // Enrollment reads the token from stdin and must succeed before the daemon is started, since the
  // run below waits for an mTLS connection.
  const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;

  Child daemon(spec({"run"}));
  ASSERT_TRUE(daemon.wait_for_stderr("connected (mTLS)")) << daemon.err_so_far();
  // The first two frames are expected to be the register message followed by the GPU inventory.
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon.err_so_far();
  const auto types = text_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "worker:register");
  EXPECT_EQ(types[1], "worker:gpu_inventory");
  // The third, worker:images_event, needs a reachable Docker daemon; the
  // monitor's events may follow the first two without it.
  const auto images = std::find(types.begin(), types.end(), "worker:images_event");
  if (images != types.end()) {
    // When the images event is present, it must be the third frame (index 2).
    EXPECT_EQ(images - types.begin(), 2);
  }

  // stop yields an empty result on failure, so it is checked before its stderr is read.
  const auto result = stop(daemon);
  ASSERT_TRUE(result);
  EXPECT_NE(result->err.find("shutting down"), std::string::npos) << result->err;
}

TEST_F(SessionTest, RegistrationAnswersReachTheIdentityDirectorySystemdAndTheHealthEndpoint) {
  const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  // The leading '@' makes this an abstract-namespace notify address, following systemd's
  // convention; the pid keeps it apart from other concurrent runs.
  const std::string abstract_name = "@mrvn-session-test-" + std::to_string(::getpid());
  // The whole scenario runs twice, first with a filesystem socket and then with an abstract one.
  for (const std::string& address : {dir_.file("notify.sock"), abstract_name}) {
    SCOPED_TRACE(address);
    NotifySocket notify(address);
    env_["NOTIFY_SOCKET"] = address;
    // The count is taken before the start, so it becomes the index of this daemon's new
    // connection, and only that connection's frames are waited for.
    const std::size_t connection = controller_.ws_connection_count();
    Child daemon(spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s, connection)) << daemon.err_so_far();

    controller_.ws_send_text(
        R"({"type":"controller:register_ack","payload":{"dataGatewayCert":"CERT","dataToken":"DT",)"
        R"("modelTransferToken":"MT","metricsScrapeToken":"MS"},"timestamp":1})");
    EXPECT_EQ(notify.next(), "STATUS=Protocol compatible; worker connected");
    ASSERT_TRUE(daemon.wait_for_stderr("model-transfer credentials updated")) << daemon.err_so_far();
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"data_gateway_cert.pem", "CERT"}, {"data_token", "DT"}, {"model_transfer_token", "MT"},
             {"metrics_scrape_token", "MS"}}) {
      SCOPED_TRACE(name);
      const auto path = dir_.file("identity/" + name);
      EXPECT_EQ(read_text(path), content);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Each credential file must be readable and writable by its owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    const std::string expected(64, 'a');
    const std::string received(64, 'b');
    // The two revisions differ, so the status line and the health body each show which side is
    // which.
    controller_.ws_send_text(R"({"type":"controller:register_rejected","payload":{"type":"protocol_mismatch",)"
                             R"("expectedRevision":")" + expected + R"(","receivedRevision":")" + received +
                             R"("},"timestamp":1})");
    EXPECT_EQ(notify.next(), "STATUS=Protocol mismatch: controller " + expected + ", worker " + received +
                                 "; rebuild worker");
    ASSERT_TRUE(daemon.wait_for_stderr("worker protocol mismatch")) << daemon.err_so_far();
    // A failed request becomes an empty body, so the check below fails and prints it rather than
    // throwing.
    const auto health = http_get_raw(health_port_).value_or("");
    EXPECT_NE(health.find(R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":")" + expected +
                          R"(","received_revision":")" + received + R"("})"),
              std::string::npos)
        << health;

    // Each daemon is stopped before the next address is tried, so the second pass starts a fresh
    // process on a new connection.
    const auto result = stop(daemon);
    ASSERT_TRUE(result);
  }
}

}  // namespace
}  // namespace mrvn::testing
