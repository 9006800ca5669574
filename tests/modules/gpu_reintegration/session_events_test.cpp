// The torture test and burn-in through a whole controller session: the
// test controller on 127.0.0.1, GPUs from the NVML and CUDA stand-ins, time
// running fifty times faster.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connection/controller_session.hpp"
#include "connection/registration_fixtures.hpp"
#include "connection/ws_test_support.hpp"
#include "gpu/cuda_scenario.hpp"
#include "lib/log.hpp"
#include "module_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using connection::test::eventually;
using Json = nlohmann::json;

// Runs a full controller session against the local test controller. SetUp points every worker path
// variable into a temporary directory and switches the data gateway off. It also points Docker and
// containerd at socket files nothing listens on, so no container engine is found.
class ReintegrationSessionTest : public gpu::testing::NvmlScenarioTest {
 protected:
  void SetUp() override {
    NvmlScenarioTest::SetUp();
    log::init_logging();
    env_.set("MRVN_IDENTITY_DIR", dir_.file("identity"));
    env_.set("MRVN_MACHINE_ID_FILE", dir_.file("machine-id"));
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    env_.set("MRVN_MANIFEST_PATH", dir_.file("manifest.json"));
    env_.set("MRVN_DATA_GATEWAY", "off");
    env_.set("HOST_HOSTNAME", "node-a");
    env_.set("DOCKER_HOST", "unix://" + dir_.file("no-docker.sock"));
    env_.set("MRVN_CONTAINERD_SOCKET", dir_.file("no-containerd.sock"));
    // Unset so a value from the outer environment cannot choose an engine runtime.
    env_.unset("MRVN_ENGINE_RUNTIME");
  }

  // Builds session settings from a client certificate issued by the controller's CA with
  // clientAuth usage. The given GPU backend and the shared scaled clock go into the session
  // services.
  std::shared_ptr<const connection::SessionSettings> settings(gpu::GpuBackendPtr gpu) {
    const mrvn::testing::TestCert client = mrvn::testing::issue_cert(
        controller_.ca(), mrvn::testing::CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
    auto s = std::make_shared<connection::SessionSettings>(
        connection::SessionSettings{.services = connection::new_standalone_session_services(clock_)});
    // A long connect limit and keepalive, so neither expires during the test.
    s->connect_limit = 200s;
    s->keepalive = 600s;
    s->url = connection::test::ws_url(controller_);
    s->identity.meta.worker_id = "worker-1";
    s->identity.ca_pem = controller_.ca().cert_pem();
    s->identity.cert_pem = client.cert_pem();
    s->identity.key_pem = client.key_pem();
    s->config = std::make_shared<const config::WorkerConfig>();
    s->services.gpu = std::move(gpu);
    s->services.modules.clock = clock_;
    // The reintegration state uses the session's own XID journal and the process engines' GPU
    // claim registry, so torture claims pass through the same registry as workloads.
    s->services.modules.reintegration = new_reintegration_state(
        s->services.modules.xid_journal, s->services.modules.staging->process_engines->gpu_claims, clock_);
    return s;
  }

  // Returns the payloads of every message of this type the controller has received, in arrival
  // order.
  std::vector<Json> payloads(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& t : controller_.ws_texts()) {
      if (t["type"] == type) out.push_back(t["payload"]);
    }
    return out;
  }

  // Returns the first command response carrying this request ID, or null while there is none;
  // command polls on that null.
  Json response(const std::string& request_id) const {
    for (const auto& t : controller_.ws_texts()) {
      if (t["type"] == "worker:command_response" && t["payload"]["requestId"] == request_id) return t["payload"];
    }
    return nullptr;
  }

  // Builds the envelope by string concatenation, so payload must already be JSON text. The call
  // waits up to 10 s for the matching response; on timeout it records a failure and returns null.
  Json command(const std::string& type, const std::string& request_id, const std::string& payload) {
    controller_.ws_send_text(R"({"type":")" + type + R"(","requestId":")" + request_id + R"(","payload":)" + payload +
                             R"(,"timestamp":1})");
    EXPECT_TRUE(eventually([&] { return !response(request_id).is_null(); }, 10s)) << type;
    return response(request_id);
  }

  mrvn::testing::TempDir dir_;
  mrvn::testing::ScopedEnv env_;
  rt::ClockPtr clock_ = std::make_shared<rt::ScaledClock>(0.02);
  // Two worker threads and four blocking threads for the session.
  rt::Runtime runtime_{rt::Runtime::Options{.worker_threads = 2, .blocking_threads = 4}};
  mrvn::testing::TestController controller_;
};

TEST_F(ReintegrationSessionTest, TortureEventsReachTheControllerAndThreadsEndWithTheConnection) {
  // Two CUDA GPUs with 600 MiB free and one SM each.
  auto gpu = open(gpu::testing::cuda_gpus(2, {{"free", 600ull << 20}, {"sm_count", 1}}));
  auto session = rt::spawn(runtime_.executor(), connection::run_controller_session(settings(gpu)), "session");

  // Registered: the first heartbeat arrived.
  ASSERT_TRUE(eventually([&] { return !payloads("worker:heartbeat").empty(); }, 20s));
  const std::string uuid = gpu::testing::cuda_uuid(0);
  const auto started =
      command("cmd:gpu_torture_start", "t-1", R"({"gpuUuid":")" + uuid + R"(","durationSec":60})");
  EXPECT_EQ(started["data"], Json::parse(R"({"started":true})")) << started.dump();
  // The 60 s torture runs on the scaled clock, so 30 s of wall time is ample.
  ASSERT_TRUE(eventually([&] { return !payloads("worker:gpu_torture_result").empty(); }, 30s));
  const auto result = payloads("worker:gpu_torture_result")[0];
  EXPECT_EQ(result["gpuUuid"], uuid);
  EXPECT_EQ(result["passed"], true) << result.dump();
  EXPECT_FALSE(payloads("worker:gpu_torture_progress").empty());

  // A burn-in of both GPUs runs until the connection ends.
  const auto burning = command("cmd:gpu_burn_in", "b-1",
                               R"({"gpuUuids":[")" + gpu::testing::cuda_uuid(1) + R"(",")" + uuid + R"("]})");
  // Both UUIDs are accepted into the burn-in set.
  EXPECT_EQ(burning["data"]["gpuUuids"].size(), 2u) << burning.dump();
  ASSERT_TRUE(eventually([] { return testing::threads_named("gpu-burn-in") == 2; }, 10s));

  // Closing with status 1000 ends the session; joining it waits for the session task to finish.
  controller_.ws_close(1000, "bye");
  auto ended = runtime_.block_on(std::move(session).join());
  ASSERT_TRUE(ended.has_value());
  // Burn-in threads end with the connection, not by command.
  EXPECT_TRUE(eventually([] { return testing::threads_named("gpu-burn-in") == 0; }, 10s));
  EXPECT_EQ(testing::threads_named("gpu-torture"), 0);
  // Only the earlier torture reported a result; the burn-ins and the connection's end added none.
  EXPECT_EQ(payloads("worker:gpu_torture_result").size(), 1u);
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
