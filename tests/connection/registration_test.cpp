#include "connection/registration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "connection/registration_fixtures.hpp"
#include "docker/fake_docker_server.hpp"
#include "json/write.hpp"
#include "module/worker_events.hpp"
#include "module/ws_message.hpp"
#include "support/async_test.hpp"

namespace mrvn::connection {
namespace {

namespace asio = boost::asio;

std::string compact(const json::Value& value) {
  auto text = json::write_compact(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

BuildInfo fixed_build_info() {
  BuildInfo info;
  info.buildId = "20260101120000-0123456789abcdef0123456789abcdef01234567";
  info.buildProfile = BuildProfile::Release;
  info.builtAt = "2026-01-01T12:00:00Z";
  info.commit = "0123456789abcdef0123456789abcdef01234567";
  info.dirty = false;
  info.artifactSha256 = std::string(64, 'a');
  info.protocolRevision = std::string(64, 'b');
  return info;
}

const std::string kBuildInfoJson =
    R"({"buildId":"20260101120000-0123456789abcdef0123456789abcdef01234567","buildProfile":"release",)"
    R"("builtAt":"2026-01-01T12:00:00Z","commit":"0123456789abcdef0123456789abcdef01234567","dirty":false,)"
    R"("artifactSha256":")" +
    std::string(64, 'a') + R"(","protocolRevision":")" + std::string(64, 'b') + R"("})";

ServerInfo fixed_server_info() {
  return ServerInfo{"gpu-a", "Linux 6.8.0-45-generic", "x86_64", "AMD EPYC 9354 32-Core Processor", 32, 64, 16.0, 4.1,
                    11.9,    std::nullopt,             std::nullopt};
}

const std::string kServerInfoJson =
    R"({"hostname":"gpu-a","os":"Linux 6.8.0-45-generic","arch":"x86_64",)"
    R"("cpu_model":"AMD EPYC 9354 32-Core Processor","cpu_cores_physical":32,"cpu_cores_logical":64,)"
    R"("ram_total_gb":16.0,"ram_used_gb":4.1,"ram_free_gb":11.9})";

// A node with nothing optional: no Docker, no GPU, no gateway, no handover.
WorkerRegistration minimal_registration() {
  WorkerRegistration r;
  r.nodeId = "node-1";
  r.installationId = "3f2b8c1e-5d4a-4b6c-9e8f-0a1b2c3d4e5f";
  r.hostname = "gpu-a";
  r.displayName = "gpu-a";
  r.version = "20260101120000-0123456789abcdef0123456789abcdef01234567";
  r.buildInfo = fixed_build_info();
  r.modelTransferPort = 8301;
  r.serverInfo = fixed_server_info();
  return r;
}

const std::string kMinimalHead =
    R"({"nodeId":"node-1","installationId":"3f2b8c1e-5d4a-4b6c-9e8f-0a1b2c3d4e5f","hostname":"gpu-a",)"
    R"("displayName":"gpu-a","version":"20260101120000-0123456789abcdef0123456789abcdef01234567","buildInfo":)" +
    kBuildInfoJson;

TEST(RegistrationPayload, ByteExact) {
  struct Case {
    const char* name;
    std::function<void(WorkerRegistration&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing optional: empty labels written as {}",
       [](WorkerRegistration&) {},
       kMinimalHead + R"(,"capabilities":{"docker":false,"gpuCount":0,"modelTransferPort":8301},"serverInfo":)" +
           kServerInfoJson + R"(,"labels":{}})"},
      {"every member present, in order",
       [](WorkerRegistration& r) {
         r.displayName = "Rack 4 \u00b7 GPU A";
         r.docker = true;
         r.engineRuntime = "docker";
         r.fatImageDigest = " sha256:aa";
         r.engineImageDigest = "sha256:bb";
         r.gpuCount = 2;
         r.dataGateway = true;
         r.dataGatewayPort = 8300;
         r.containerdImageStore = true;
         r.serverInfo.gpu_vendor = "nvidia";
         r.serverInfo.gpu_driver = "550.54.15";
         r.labels = {{"zone", "b"}, {"Rack", "r4"}, {"rack", "r\"4"}};
         r.controllerHost = "ctl.example";
         r.controllerPort = 8443;
         r.dataHost = "10.0.0.5";
         r.dataGatewayCsr = "-----BEGIN CERTIFICATE REQUEST-----\nAA==\n-----END CERTIFICATE REQUEST-----\n";
         r.handoverGeneration = "gen-7";
         r.handoverPreviousGatewayPort = 8300;
         r.handoverStartedAtMs = 1765540000123;
         r.handoverAbortGeneration = "gen-6";
         r.handoverReplacementGatewayPort = 18300;
       },
       R"({"nodeId":"node-1","installationId":"3f2b8c1e-5d4a-4b6c-9e8f-0a1b2c3d4e5f","hostname":"gpu-a",)"
       R"("displayName":"Rack 4 )"
       "\xc2\xb7"
       R"( GPU A","version":"20260101120000-0123456789abcdef0123456789abcdef01234567","buildInfo":)" +
           kBuildInfoJson +
           R"(,"capabilities":{"docker":true,"engineRuntime":"docker","fatImageDigest":" sha256:aa",)"
           R"("engineImageDigest":"sha256:bb","gpuCount":2,"dataGateway":true,"dataGatewayPort":8300,)"
           R"("modelTransferPort":8301,"containerdImageStore":true},"serverInfo":)" +
           kServerInfoJson.substr(0, kServerInfoJson.size() - 1) +
           R"(,"gpu_vendor":"nvidia","gpu_driver":"550.54.15"},"labels":{"Rack":"r4","rack":"r\"4","zone":"b"},)"
           R"("controllerHost":"ctl.example","controllerPort":8443,"dataHost":"10.0.0.5",)"
           R"("dataGatewayCsr":"-----BEGIN CERTIFICATE REQUEST-----\nAA==\n-----END CERTIFICATE REQUEST-----\n",)"
           R"("handoverGeneration":"gen-7","handoverPreviousGatewayPort":8300,"handoverStartedAtMs":1765540000123,)"
           R"("handoverAbortGeneration":"gen-6","handoverReplacementGatewayPort":18300})"},
      {"a gateway port without the gateway flag is not written",
       [](WorkerRegistration& r) {
         r.dataGateway = false;
         r.dataGatewayPort = 8300;
         r.containerdImageStore = false;
       },
       kMinimalHead + R"(,"capabilities":{"docker":false,"gpuCount":0,"modelTransferPort":8301},"serverInfo":)" +
           kServerInfoJson + R"(,"labels":{}})"},
      {"numbers that are not finite are null",
       [](WorkerRegistration& r) {
         r.serverInfo.ram_total_gb = std::numeric_limits<double>::quiet_NaN();
         r.serverInfo.ram_free_gb = std::numeric_limits<double>::infinity();
         r.serverInfo.ram_used_gb = 0;
       },
       kMinimalHead + R"(,"capabilities":{"docker":false,"gpuCount":0,"modelTransferPort":8301},"serverInfo":)" +
           R"({"hostname":"gpu-a","os":"Linux 6.8.0-45-generic","arch":"x86_64",)"
           R"("cpu_model":"AMD EPYC 9354 32-Core Processor","cpu_cores_physical":32,"cpu_cores_logical":64,)"
           R"("ram_total_gb":null,"ram_used_gb":0.0,"ram_free_gb":null},"labels":{}})"},
      {"a driver without a vendor",
       [](WorkerRegistration& r) { r.serverInfo.gpu_driver = "550.54.15"; },
       kMinimalHead + R"(,"capabilities":{"docker":false,"gpuCount":0,"modelTransferPort":8301},"serverInfo":)" +
           kServerInfoJson.substr(0, kServerInfoJson.size() - 1) + R"(,"gpu_driver":"550.54.15"},"labels":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRegistration r = minimal_registration();
    c.change(r);
    EXPECT_EQ(compact(registration_payload(r)), c.expected);
  }
}

gpu::GpuInventoryEntry physical_gpu() {
  gpu::GpuInventoryEntry e;
  e.index = 0;
  e.name = "NVIDIA H100 80GB HBM3";
  e.pci_bus_id = "00000000:17:00.0";
  e.gpu_uuid = "GPU-aaaa";
  e.gpu_uuid_kind = "physical";
  e.vram_gb = 79.6;
  e.nvlink_peers = std::vector<std::uint32_t>{1, 2};
  e.vendor = "nvidia";
  e.compute_capability = "9.0";
  e.clock_max_mhz = 1980;
  e.power_max_limit_w = 700.0;
  return e;
}

gpu::GpuInventoryEntry mig_instance() {
  gpu::GpuInventoryEntry e;
  e.index = 1;
  e.name = "MIG 1g.10gb";
  e.gpu_uuid = "MIG-bbbb";
  e.gpu_uuid_kind = "mig";
  e.parent_gpu_uuid = "GPU-aaaa";
  e.vram_gb = 9.5;
  e.vendor = "nvidia";
  return e;
}

TEST(GpuInventoryPayload, ByteExact) {
  struct Case {
    const char* name;
    std::vector<gpu::GpuInventoryEntry> gpus;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no GPUs", {}, R"({"nodeId":"node-1","gpus":[]})"},
      {"a physical GPU with every member",
       {physical_gpu()},
       R"({"nodeId":"node-1","gpus":[{"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:17:00.0",)"
       R"("gpu_uuid":"GPU-aaaa","gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":79.6,)"
       R"("nvlink_peers":[1,2],"vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1980,)"
       R"("power_max_limit_w":700.0}]})"},
      {"a MIG instance without a PCI bus id, in backend order",
       {mig_instance(), physical_gpu()},
       R"({"nodeId":"node-1","gpus":[{"index":1,"name":"MIG 1g.10gb","gpu_uuid":"MIG-bbbb","gpu_uuid_kind":"mig",)"
       R"("parent_gpu_uuid":"GPU-aaaa","vram_gb":9.5,"nvlink_peers":null,"vendor":"nvidia",)"
       R"("compute_capability":null},{"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:17:00.0",)"
       R"("gpu_uuid":"GPU-aaaa","gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":79.6,)"
       R"("nvlink_peers":[1,2],"vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1980,)"
       R"("power_max_limit_w":700.0}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(gpu_inventory_payload("node-1", c.gpus)), c.expected);
  }
}

// Runs queue_registration_messages into a fresh channel and returns what
// was queued, in order.
std::vector<module::WsMessage> queued_messages(WorkerRegistration registration, gpu::GpuBackendPtr gpu) {
  return test::run_async([&](asio::any_io_executor) -> asio::awaitable<std::vector<module::WsMessage>> {
    auto channel = rt::make_channel<module::WsMessage>(2048);
    auto queue = queue_registration_messages(std::move(channel.sender), registration, "node-ctx", gpu,
                                             docker::connect_docker());
    co_await std::move(queue);
    std::vector<module::WsMessage> out;
    while (auto message = co_await channel.receiver.recv()) out.push_back(std::move(*message));
    co_return out;
  });
}

std::vector<std::string> types_of(const std::vector<module::WsMessage>& messages) {
  std::vector<std::string> types;
  for (const auto& m : messages) types.push_back(m.type);
  return types;
}

class QueueRegistration : public ::testing::Test {
 protected:
  QueueRegistration() {
    gpu_->edit([](testing::FakeGpuBackend::State& s) {
      s.inventory = std::vector<gpu::GpuInventoryEntry>{mig_instance()};
    });
  }

  testing::ScopedEnv env_;
  std::shared_ptr<testing::FakeGpuBackend> gpu_ = testing::fixed_gpu_backend();
};

TEST_F(QueueRegistration, ThreeMessagesInOrderWithTheSessionsNodeId) {
  testing::FakeDockerServer docker([](const testing::RecordedRequest& r) {
    if (r.path.ends_with("/images/json")) {
      return testing::FakeResponse::json(
          200, R"([{"Id":"sha256:111","ParentId":"","RepoTags":["a/b:1","a/b:latest"],)"
               R"("RepoDigests":["a/b@sha256:abc"],"Created":1,"Size":10,"Labels":null}])");
    }
    return testing::default_docker_answer(r);
  });
  env_.set("DOCKER_HOST", "unix://" + docker.socket_path());

  const auto before = module::unix_time_millis();
  const auto messages = queued_messages(minimal_registration(), gpu_);
  ASSERT_EQ(types_of(messages),
            (std::vector<std::string>{"worker:register", "worker:gpu_inventory", "worker:images_event"}));
  for (const auto& m : messages) {
    EXPECT_FALSE(m.requestId.has_value());
    EXPECT_GE(m.timestamp, before);
  }
  EXPECT_EQ(compact(module::payload_of(messages[0])), compact(registration_payload(minimal_registration())));
  EXPECT_EQ(compact(module::payload_of(messages[1])), compact(gpu_inventory_payload("node-ctx", {mig_instance()})));
  EXPECT_EQ(module::payload_of(messages[2]).at("nodeId"), "node-ctx");
  EXPECT_EQ(module::payload_of(messages[2]).at("images").size(), 2u);
}

TEST_F(QueueRegistration, WithoutDockerOrGpusTwoMessagesAreQueued) {
  struct Case {
    const char* name;
    std::string docker_host;
  };
  const std::vector<Case> cases = {
      {"no daemon behind the socket", "unix:///nonexistent-mrvn-test/docker.sock"},
      {"no client can be made", "bogus://nowhere"},
  };
  gpu_->edit([](testing::FakeGpuBackend::State& s) { s.inventory = std::unexpected<std::string>("NVML unavailable"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("DOCKER_HOST", c.docker_host);
    const auto messages = queued_messages(minimal_registration(), gpu_);
    ASSERT_EQ(types_of(messages), (std::vector<std::string>{"worker:register", "worker:gpu_inventory"}));
    EXPECT_EQ(compact(module::payload_of(messages[1])), R"({"nodeId":"node-ctx","gpus":[]})");
  }
}

TEST_F(QueueRegistration, AnUnwritablePayloadIsSkippedAndTheOthersStillGo) {
  env_.set("DOCKER_HOST", "bogus://nowhere");
  WorkerRegistration r = minimal_registration();
  r.labels = {{"bad", "\xff\xfe"}};
  const auto messages = queued_messages(r, gpu_);
  EXPECT_EQ(types_of(messages), (std::vector<std::string>{"worker:gpu_inventory"}));
}

}  // namespace
}  // namespace mrvn::connection
