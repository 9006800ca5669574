// The monitor through a whole controller session: the test controller on
// 127.0.0.1, GPUs from the NVML stand-in, time running twenty times faster.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connection/controller_session.hpp"
#include "connection/registration_fixtures.hpp"
#include "connection/ws_test_support.hpp"
#include "gpu/nvml_scenario.hpp"
#include "lib/error_reports.hpp"
#include "lib/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::monitor {
namespace {

using namespace std::chrono_literals;
using connection::test::eventually;
using Json = nlohmann::json;

// Periods in the worker's time: at this scale 10 s pass in 0.5 s.
constexpr double kTimeScale = 0.05;

class MonitorSessionTest : public gpu::testing::NvmlScenarioTest {
 protected:
  // Identity, machine id, runtime dir, manifest and cache all point into the temp dir, and Docker
  // and containerd at socket paths this test never creates; error reports are reset so only the
  // one recorded in the test is drained.
  void SetUp() override {
    NvmlScenarioTest::SetUp();
    log::init_logging();
    error_reports::reset_for_test();
    env_.set("MRVN_IDENTITY_DIR", dir_.file("identity"));
    env_.set("MRVN_MACHINE_ID_FILE", dir_.file("machine-id"));
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    env_.set("MRVN_MANIFEST_PATH", dir_.file("manifest.json"));
    // The session's staging module watches the default cache: the test's own.
    env_.set("MRVN_CACHE_HOST_PATH", dir_.file("hf-cache"));
    env_.set("MRVN_DATA_GATEWAY", "off");
    env_.set("HOST_HOSTNAME", "node-a");
    env_.set("DOCKER_HOST", "unix://" + dir_.file("no-docker.sock"));
    env_.set("MRVN_CONTAINERD_SOCKET", dir_.file("no-containerd.sock"));
    env_.unset("MRVN_ENGINE_RUNTIME");
  }
  void TearDown() override {
    error_reports::reset_for_test();
    NvmlScenarioTest::TearDown();
  }

  std::shared_ptr<const connection::SessionSettings> settings(gpu::GpuBackendPtr gpu) {
    // The client certificate is issued by the test controller's CA with clientAuth, so the
    // controller accepts the worker's TLS connection.
    const mrvn::testing::TestCert client = mrvn::testing::issue_cert(
        controller_.ca(), mrvn::testing::CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
    auto s = std::make_shared<connection::SessionSettings>(
        connection::SessionSettings{.services = connection::new_standalone_session_services(clock_)});
    // Worker time: 10 s and 30 s of real time.
    s->connect_limit = 200s;
    s->keepalive = 600s;
    s->url = connection::test::ws_url(controller_);
    s->identity.meta.worker_id = "worker-1";
    s->identity.ca_pem = controller_.ca().cert_pem();
    s->identity.cert_pem = client.cert_pem();
    s->identity.key_pem = client.key_pem();
    s->config = std::make_shared<const config::WorkerConfig>();
    s->services.gpu = std::move(gpu);
    // Both the session services and the modules use the scaled clock, so every module period runs
    // at kTimeScale.
    s->services.modules.clock = clock_;
    return s;
  }

  std::vector<Json> texts() const { return controller_.ws_texts(); }

  std::vector<Json> payloads(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& t : texts()) {
      if (t["type"] == type) out.push_back(t["payload"]);
    }
    return out;
  }

  // The position of the response to `request_id` among the text frames.
  std::optional<std::size_t> response_at(const std::string& request_id) const {
    const auto frames = texts();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i]["type"] == "worker:command_response" && frames[i]["payload"]["requestId"] == request_id) return i;
    }
    return std::nullopt;
  }

  // Callers first run command, which asserts the response exists, so the dereference and at have a
  // frame to find.
  Json response(const std::string& request_id) const { return texts().at(*response_at(request_id))["payload"]; }

  void command(const std::string& type, const std::string& request_id, const std::string& payload = "{}") {
    // The payload is spliced in as raw text and must itself be valid JSON; the wait for the
    // response is up to 10 s of real time.
    controller_.ws_send_text(R"({"type":")" + type + R"(","requestId":")" + request_id + R"(","payload":)" + payload +
                             R"(,"timestamp":1})");
    ASSERT_TRUE(eventually([&] { return response_at(request_id).has_value(); }, 10s)) << type;
  }

  mrvn::testing::TempDir dir_;
  mrvn::testing::ScopedEnv env_;
  rt::ClockPtr clock_ = std::make_shared<rt::ScaledClock>(kTimeScale);
  // Two worker and four blocking threads run the session next to the test thread, which polls the
  // controller's frames.
  rt::Runtime runtime_{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 4}};
  mrvn::testing::TestController controller_;
};

TEST_F(MonitorSessionTest, HeartbeatsErrorReportsLiveStatsAndTheTimelineReachTheController) {
  // Recorded before the session exists; the error-report loop's first tick must still send it.
  error_reports::record_error_report(error_reports::Tag::Docker, "pull", "registry refused", {});
  auto gpu = open(gpus(2));
  ASSERT_TRUE(gpu->available());
  auto session = rt::spawn(runtime_.executor(), connection::run_controller_session(settings(gpu)), "session");

  // Heartbeats every 10 s of worker time, counting from 0.
  ASSERT_TRUE(eventually([&] { return payloads("worker:heartbeat").size() >= 3; }, 20s));
  const auto beats = payloads("worker:heartbeat");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(beats[i]["seq"], i);
    // nodeId is the identity's worker id, not the HOST_HOSTNAME value set in SetUp.
    EXPECT_EQ(beats[i]["nodeId"], "worker-1");
    EXPECT_TRUE(beats[i]["gpuError"].is_null());
    EXPECT_TRUE(beats[i]["digests"]["containers"].is_string());
    EXPECT_TRUE(beats[i]["digests"]["cache"].is_string());
  }

  // The report recorded before the connection is drained at its first tick.
  ASSERT_TRUE(eventually([&] { return !payloads("worker:error_report").empty(); }, 10s));
  const auto report = payloads("worker:error_report")[0];
  EXPECT_EQ(report["tag"], "docker");
  EXPECT_EQ(report["name"], "pull");
  EXPECT_EQ(report["occurrences"], 1);

  // Live stats between start and stop.
  command("cmd:gpu_live_start", "live-1");
  EXPECT_EQ(response("live-1")["data"], Json::parse(R"({"started":true})"));
  ASSERT_TRUE(eventually([&] { return payloads("worker:gpu_stats").size() >= 3; }, 10s));
  const auto stats = payloads("worker:gpu_stats")[0];
  // The scenario opened with two GPUs, so each stats sample lists both.
  ASSERT_EQ(stats["gpus"].size(), 2u);
  EXPECT_EQ(stats["gpus"][1]["index"], 1);
  EXPECT_EQ(stats["gpus"][1]["name"], "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(stats["gpus"][1]["throttle_reasons"], Json::array());
  EXPECT_EQ(stats["engineSamples"], Json::array());
  command("cmd:gpu_live_stop", "live-2");
  EXPECT_EQ(response("live-2")["data"], Json::parse(R"({"stopped":true})"));
  std::this_thread::sleep_for(500ms);  // five periods of the stream
  std::size_t after_stop = 0;
  const auto frames = texts();
  // Only gpu_stats frames from the stop response's position onward are counted.
  for (std::size_t i = *response_at("live-2"); i < frames.size(); ++i) after_stop += frames[i]["type"] == "worker:gpu_stats";
  EXPECT_LE(after_stop, 1u) << "at most one sample that was on its way";

  // The first timeline 55 s into the connection: twelve samples per GPU.
  ASSERT_TRUE(eventually([&] { return !payloads("worker:gpu_timeline").empty(); }, 20s));
  const auto timeline = payloads("worker:gpu_timeline")[0];
  // Twelve samples for each of the two GPUs gives 24.
  EXPECT_EQ(timeline["samples"].size(), 24u);
  ASSERT_EQ(timeline["health"].size(), 2u);
  // The value 7 is the scenario's ECC figure for GPU 0.
  EXPECT_EQ(timeline["health"][0]["eccCorrectedAggregate"], 7);
  EXPECT_TRUE(timeline["ramUsedGb"].is_number());

  controller_.ws_close(1000, "bye");
  // Closing with code 1000 ends the session; the outer check is that the task was joined, the
  // inner that the session itself ended without error.
  auto ended = runtime_.block_on(std::move(session).join());
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value()) << ended->error().to_string();
}

}  // namespace
}  // namespace mrvn::monitor
