#include "connection/session_preparation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "connection/registration_fixtures.hpp"
#include "docker/fake_docker_server.hpp"
#include "gpu/nvml_gpu_backend.hpp"
#include "handover/process_identity.hpp"
#include "lib/log_filter.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::connection {
namespace {

namespace asio = boost::asio;

TEST(RegistrationLabels, KeyLengthAndValueCut) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji31;
  for (int i = 0; i < 31; ++i) emoji31 += emoji;
  const std::string emoji32 = emoji31 + emoji;
  const std::map<std::string, std::string> labels = {
      {"", "empty key"},
      {std::string(63, 'k'), "kept"},
      {std::string(64, 'x'), "dropped"},
      {emoji31, "62 units"},
      {emoji32, "64 units"},
      {"long", std::string(300, 'v')},
  };
  const std::map<std::string, std::string> expected = {
      {std::string(63, 'k'), "kept"},
      {emoji31, "62 units"},
      {"long", std::string(253, 'v')},
  };
  EXPECT_EQ(sanitize_registration_labels(labels), expected);
}

TEST(DockerProbeWording, AgainstAFakeDaemon) {
  testing::FakeDockerServer answering;
  testing::FakeDockerServer failing([](const testing::RecordedRequest&) {
    return testing::FakeResponse::json(500, R"({"message":"boom"})");
  });
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::string docker_host;
    bool process_runtime;
    bool client_kept;
    std::string detail;  // a prefix when `prefix_only`
    bool prefix_only = false;
  };
  const std::string process_detail(kProcessRuntimeDetail);
  const std::vector<Case> cases = {
      {"daemon answers", std::nullopt, "unix://" + answering.socket_path(), false, true, "docker socket reachable"},
      {"ping fails", std::nullopt, "unix://" + failing.socket_path(), false, false,
       "docker ping failed: Docker responded with status code 500: boom"},
      {"no client", std::nullopt, "bogus://nowhere", false, false, "docker socket unavailable: ", true},
      {"nobody listens", "docker", "unix:///nonexistent-mrvn-test/docker.sock", false, false,
       "docker ping failed: ", true},
      {"process runtime, daemon answers", "PROCESS", "unix://" + answering.socket_path(), true, true,
       process_detail},
      {"process runtime, ping fails", "process", "unix://" + failing.socket_path(), true, false, process_detail},
      {"process runtime, no client", "Process", "bogus://nowhere", true, false, process_detail},
      {"a runtime name with a blank is Docker", " process", "unix://" + failing.socket_path(), false, false,
       "docker ping failed: Docker responded with status code 500: boom"},
  };
  testing::ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("MRVN_ENGINE_RUNTIME", c.runtime);
    env.set("DOCKER_HOST", c.docker_host);
    const DockerProbe probe = test::run_async([](asio::any_io_executor) -> asio::awaitable<DockerProbe> {
      auto probing = probe_docker(docker::connect_docker());
      co_return co_await std::move(probing);
    });
    EXPECT_EQ(probe.docker_available(), c.client_kept);
    EXPECT_EQ(probe.process_runtime, c.process_runtime);
    if (c.prefix_only) {
      EXPECT_TRUE(probe.detail.starts_with(c.detail)) << probe.detail;
      EXPECT_GT(probe.detail.size(), c.detail.size());
    } else {
      EXPECT_EQ(probe.detail, c.detail);
    }
  }
}

// The variables preparation reads, pointed at a temporary directory or unset.
class Preparation : public ::testing::Test {
 protected:
  Preparation() {
    env_.set("MRVN_IDENTITY_DIR", dir_.file("identity"));
    env_.set("MRVN_MACHINE_ID_FILE", dir_.file("machine-id"));
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    env_.set("HOST_HOSTNAME", "node-a");
    for (const char* name :
         {"MRVN_DATA_GATEWAY", "MRVN_ENGINE_RUNTIME", "MRVN_PROCESS_ENGINE_COMMAND", "MRVN_FAT_IMAGE_DIGEST",
          "MRVN_ENGINE_IMAGE_DIGEST", "MRVN_DATA_HOST", "MRVN_DATA_PORT", "MRVN_MODEL_TRANSFER_PORT",
          "MRVN_HANDOVER_GENERATION", "MRVN_HANDOVER_TOKEN", "MRVN_HANDOVER_GATEWAY_PORT", "MRVN_HANDOVER_OLD_PID"}) {
      env_.unset(name);
    }
    log::set_output_for_test("error", false, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~Preparation() override { log::set_output_for_test("off", false, {}); }

  WorkerResult<WorkerRegistration> prepare(SessionProbes probes = {},
                                           std::string_view url = "wss://ctl.example:9443/ws/worker") {
    return prepare_controller_session("worker-1", config_, *gpu_, url, probes);
  }
  WorkerRegistration prepared(SessionProbes probes = {}) {
    auto r = prepare(probes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r.value_or(WorkerRegistration{});
  }

  std::filesystem::path key_path() const { return dir_.path() / "identity" / "data_gateway_key.pem"; }
  bool logged(std::string_view message) const {
    for (const auto& line : lines_) {
      if (line.find(message) != std::string::npos) return true;
    }
    return false;
  }
  void write_record(const std::string& json) { testing::write_text(dir_.file("worker-handover.json"), json); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  config::WorkerConfig config_;
  std::shared_ptr<const gpu::GpuBackend> gpu_ = gpu::NvmlGpuBackend::unavailable("NVML init failed: test");
  std::vector<std::string> lines_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> parse_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, PkeyFree> csr_public_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(X509_REQ_get_pubkey(req.get()));
}

TEST_F(Preparation, FirstSessionCreatesTheGatewayKeyAndLaterSessionsReuseIt) {
  const WorkerRegistration first = prepared();
  ASSERT_TRUE(std::filesystem::exists(key_path()));
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string key_pem = testing::read_text(key_path());
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  const auto key = parse_key(key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  EXPECT_EQ(first.dataGateway, true);
  EXPECT_EQ(first.dataGatewayPort, 8300);
  ASSERT_TRUE(first.dataGatewayCsr);
  const auto first_csr_key = csr_public_key(*first.dataGatewayCsr);
  ASSERT_TRUE(first_csr_key);
  EXPECT_EQ(EVP_PKEY_eq(first_csr_key.get(), key.get()), 1);

  const WorkerRegistration second = prepared();
  EXPECT_EQ(testing::read_text(key_path()), key_pem);
  ASSERT_TRUE(second.dataGatewayCsr);
  const auto second_csr_key = csr_public_key(*second.dataGatewayCsr);
  ASSERT_TRUE(second_csr_key);
  EXPECT_EQ(EVP_PKEY_eq(second_csr_key.get(), key.get()), 1);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Preparation, GatewaySwitch) {
  struct Case {
    const char* name;
    std::string value;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"OFF", "OFF", false},
      {"off", "off", false},
      {"a leading blank does not disable", " off", true},
      {"on", "on", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(key_path());
    env_.set("MRVN_DATA_GATEWAY", c.value);
    const WorkerRegistration r = prepared();
    EXPECT_EQ(std::filesystem::exists(key_path()), c.enabled);
    EXPECT_EQ(r.dataGateway.has_value(), c.enabled);
    EXPECT_EQ(r.dataGatewayPort.has_value(), c.enabled);
    EXPECT_EQ(r.dataGatewayCsr.has_value(), c.enabled);
  }
}

TEST_F(Preparation, UnusableKeyFileIsLeftAloneAndLogged) {
  std::filesystem::create_directories(key_path().parent_path());
  testing::write_text(key_path().string(), "not a key\n");
  for (int session = 0; session < 2; ++session) {
    const WorkerRegistration r = prepared();
    EXPECT_FALSE(r.dataGateway);
    EXPECT_FALSE(r.dataGatewayCsr);
    EXPECT_FALSE(r.dataGatewayPort);
  }
  EXPECT_EQ(testing::read_text(key_path()), "not a key\n");
  EXPECT_TRUE(logged("data-gateway CSR build failed"));
}

TEST_F(Preparation, KeyThatCannotBeStoredIsLogged) {
  testing::write_text(dir_.file("blocker"), "");
  env_.set("MRVN_IDENTITY_DIR", dir_.file("blocker") + "/identity");
  const WorkerRegistration r = prepared();
  EXPECT_FALSE(r.dataGateway);
  EXPECT_FALSE(r.dataGatewayCsr);
  EXPECT_TRUE(logged("data-gateway key persist failed"));
}

TEST_F(Preparation, InstallationIdFailureFailsButKeepsTheKey) {
  testing::write_text(dir_.file("machine-id"), "not-a-uuid\n");
  const auto r = prepare();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::IdentityStore);
  EXPECT_TRUE(std::filesystem::exists(key_path()));
}

TEST_F(Preparation, IdentityNamesAndLimits) {
  env_.set("MRVN_DATA_GATEWAY", "off");
  {
    const WorkerRegistration r = prepared();
    EXPECT_EQ(r.nodeId, "worker-1");
    EXPECT_EQ(r.installationId, testing::read_text(dir_.file("machine-id")).substr(0, 36));
    EXPECT_EQ(r.hostname, "node-a");
    EXPECT_EQ(r.displayName, "node-a");
    EXPECT_EQ(r.version, r.buildInfo.buildId);
    EXPECT_EQ(r.version.size(), 55u);
    EXPECT_EQ(r.modelTransferPort, 8301);
    EXPECT_EQ(r.controllerHost, "ctl.example");
    EXPECT_EQ(r.controllerPort, 9443);
  }
  config_.display_name = "";
  EXPECT_EQ(prepared().displayName, "node-a");

  const std::string long_name(300, 'h');
  env_.set("HOST_HOSTNAME", long_name);
  config_.display_name = std::string(300, 'd');
  config_.labels = {{std::string(64, 'x'), "dropped"}, {"rack", std::string(300, 'v')}};
  const WorkerRegistration r = prepared();
  EXPECT_EQ(r.hostname, std::string(253, 'h'));
  EXPECT_EQ(r.serverInfo.hostname, long_name);
  EXPECT_EQ(r.displayName, std::string(253, 'd'));
  EXPECT_EQ(r.labels, (std::map<std::string, std::string>{{"rack", std::string(253, 'v')}}));

  env_.set("HOST_HOSTNAME", std::string(600, 'h'));
  EXPECT_EQ(prepared().serverInfo.hostname, std::string(512, 'h'));

  const auto bad_url = prepare({}, "wss://:9443/ws/worker");
  ASSERT_TRUE(bad_url.has_value());
  EXPECT_FALSE(bad_url->controllerHost);
  EXPECT_FALSE(bad_url->controllerPort);
}

TEST_F(Preparation, EngineRuntime) {
  env_.set("MRVN_DATA_GATEWAY", "off");
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> command;
    bool docker_available;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Docker runtime with Docker", std::nullopt, std::nullopt, true, "docker"},
      {"Docker runtime without Docker", std::nullopt, std::nullopt, false, std::nullopt},
      {"process runtime with a command", "PROCESS", "/opt/engine --serve", false, "process"},
      {"process runtime with a blank command", "process", "  ", true, std::nullopt},
      {"process runtime without a command", "process", std::nullopt, true, std::nullopt},
      {"another runtime name is Docker", "podman", "/opt/engine", true, "docker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("MRVN_ENGINE_RUNTIME", c.runtime);
    env_.set("MRVN_PROCESS_ENGINE_COMMAND", c.command);
    const WorkerRegistration r = prepared({.docker_available = c.docker_available});
    EXPECT_EQ(r.engineRuntime, c.expected);
    EXPECT_EQ(r.docker, c.docker_available);
  }
}

TEST_F(Preparation, EnvironmentValuesAndProbeFlags) {
  env_.set("MRVN_FAT_IMAGE_DIGEST", " sha256:fat ");
  env_.set("MRVN_ENGINE_IMAGE_DIGEST", "   ");
  env_.set("MRVN_DATA_HOST", "10.0.0.5");
  env_.set("MRVN_DATA_PORT", "9300");
  env_.set("MRVN_MODEL_TRANSFER_PORT", "9401");
  const WorkerRegistration r = prepared({.docker_available = false, .containerd_image_store = true});
  EXPECT_EQ(r.fatImageDigest, " sha256:fat ");
  EXPECT_FALSE(r.engineImageDigest);
  EXPECT_EQ(r.dataHost, "10.0.0.5");
  EXPECT_EQ(r.dataGatewayPort, 9300);
  EXPECT_EQ(r.modelTransferPort, 9401);
  EXPECT_EQ(r.containerdImageStore, true);
  EXPECT_FALSE(r.docker);

  env_.set("MRVN_MODEL_TRANSFER_PORT", "0");
  env_.set("MRVN_DATA_PORT", "0");
  const WorkerRegistration defaults = prepared();
  EXPECT_EQ(defaults.modelTransferPort, 8301);
  EXPECT_EQ(defaults.dataGatewayPort, 8300);
  EXPECT_FALSE(defaults.containerdImageStore);
}

TEST_F(Preparation, GpuFacts) {
  env_.set("MRVN_DATA_GATEWAY", "off");
  {
    const WorkerRegistration r = prepared();
    EXPECT_EQ(r.gpuCount, 0u);
    EXPECT_FALSE(r.serverInfo.gpu_vendor);
    EXPECT_FALSE(r.serverInfo.gpu_driver);
  }
  auto fixed = testing::fixed_gpu_backend();
  fixed->edit([](testing::FakeGpuBackend::State& s) {
    s.count = 2;
    s.driver = "550.54.15";
  });
  gpu_ = fixed;
  {
    const WorkerRegistration r = prepared();
    EXPECT_EQ(r.gpuCount, 2u);
    EXPECT_EQ(r.serverInfo.gpu_vendor, "nvidia");
    EXPECT_EQ(r.serverInfo.gpu_driver, "550.54.15");
  }
  fixed->edit([](testing::FakeGpuBackend::State& s) { s.count = 0; });
  const WorkerRegistration r = prepared();
  EXPECT_FALSE(r.serverInfo.gpu_vendor);
  EXPECT_EQ(r.serverInfo.gpu_driver, "550.54.15");
}

TEST_F(Preparation, AbortedHandoverResumedByThisProcess) {
  env_.set("MRVN_DATA_GATEWAY", "off");
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto ticks = handover::read_process_start_ticks(pid);
  ASSERT_TRUE(ticks);
  const auto record = [&](const std::string& state, std::uint64_t start_ticks) {
    return R"({"state":")" + state + R"(","generation":"gen-6","token":"tok","createdAtMs":1765540000123,)" +
           R"("oldPid":)" + std::to_string(pid) + R"(,"oldStartTicks":)" + std::to_string(start_ticks) +
           R"(,"expectedArtifactSha256":"","gatewayPort":18300,"oldGatewayPort":8300,"activeStreams":0,)"
           R"("systemdBarrierFailures":0,"expiresAtMs":1765540600123})";
  };
  struct Case {
    const char* name;
    std::optional<std::string> record;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"resumed by this process", record("old_resumed", *ticks), true},
      {"another state", record("abort_requested", *ticks), false},
      {"a reused process id", record("old_resumed", *ticks + 1), false},
      {"an unreadable record", "{not json", false},
      {"no record", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("worker-handover.json"));
    if (c.record) write_record(*c.record);
    const WorkerRegistration r = prepared();
    EXPECT_EQ(r.handoverAbortGeneration.has_value(), c.reported);
    if (c.reported) {
      EXPECT_EQ(r.handoverAbortGeneration, "gen-6");
      EXPECT_EQ(r.handoverReplacementGatewayPort, 18300);
      EXPECT_EQ(r.handoverStartedAtMs, 1765540000123);
    } else {
      EXPECT_FALSE(r.handoverReplacementGatewayPort);
      EXPECT_FALSE(r.handoverStartedAtMs);
    }
    EXPECT_FALSE(r.handoverGeneration);
    EXPECT_FALSE(r.handoverPreviousGatewayPort);
  }
}

TEST_F(Preparation, ReplacementHandover) {
  env_.set("MRVN_HANDOVER_GENERATION", "gen-7");
  env_.set("MRVN_HANDOVER_TOKEN", "tok-7");
  env_.set("MRVN_HANDOVER_GATEWAY_PORT", "18300");
  env_.set("MRVN_HANDOVER_OLD_PID", "4242");
  struct Case {
    const char* name;
    std::string token;
    bool matches;
  };
  const std::vector<Case> cases = {{"matching record", "tok-7", true}, {"another token", "tok-8", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(R"({"state":"replacement_ready","generation":"gen-7","token":")" + c.token +
                 R"(","createdAtMs":1765540000999,"oldPid":4242,"oldStartTicks":1,"gatewayPort":18300,)"
                 R"("oldGatewayPort":8300,"expectedArtifactSha256":"","activeStreams":0,"systemdBarrierFailures":0,)"
                 R"("expiresAtMs":1765540600999})");
    const WorkerRegistration r = prepared();
    EXPECT_EQ(r.handoverGeneration, "gen-7");
    EXPECT_EQ(r.dataGatewayPort, 18300);
    EXPECT_EQ(r.handoverPreviousGatewayPort.has_value(), c.matches);
    EXPECT_EQ(r.handoverStartedAtMs.has_value(), c.matches);
    if (c.matches) {
      EXPECT_EQ(r.handoverPreviousGatewayPort, 8300);
      EXPECT_EQ(r.handoverStartedAtMs, 1765540000999);
    }
    EXPECT_FALSE(r.handoverAbortGeneration);
  }
}

}  // namespace
}  // namespace mrvn::connection
