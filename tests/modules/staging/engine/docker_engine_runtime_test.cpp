/*
 * Tests the Docker engine runtime's helpers and the choice of engine runtime from environment
 * variables. A sample launch request is turned into Docker container-create JSON and compared
 * whole. The request is then stripped down to show which keys drop out. The shared-memory size,
 * the bind IP and the port-conflict texts are checked from tables or step by step. The selector
 * runs under per-case environment variables, and the test compares either the chosen runtime's
 * name or the start of its error.
 */
#include "modules/staging/engine/docker_engine_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "json/parse.hpp"
#include "modules/staging/engine/select_engine_runtime.hpp"
#include "modules/staging/runtime/process_engine_runtime.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::staging::engine {
namespace {

// The GPU ids are deliberately out of order, 3 then 1. The expected label "3,1" and DeviceIDs
// ["3","1"] show that the given order is kept, not sorted.
staging::runtime::EngineLaunchRequest sample_request() {
  staging::runtime::EngineLaunchRequest r(rt::process_clock());
  r.workload_name = "recipe-1-17";
  r.engine = "vllm";
  r.requested_image = "vllm/vllm-openai:v1";
  r.image = "local/vllm:v1";
  r.gpu_ids = {3, 1};
  r.env = {"HF_HOME=/models", "HF_HUB_OFFLINE=1"};
  r.args = {"--port", "8001"};
  // The cache root /cache maps to /models, the hub /cache/hub to /models/hub, and two repository
  // directories sit under it. In the expected JSON, /models becomes a tmpfs rather than a bind of
  // the root. The hub and each submount follow in this order as non-recursive read-only binds.
  r.model_mount = {"/cache", "/models", "/cache/hub", "/models/hub",
                   {{"/cache/hub/models--a--b", "/models/hub/models--a--b"},
                    {"/cache/hub/models--a--b/blobs", "/models/hub/models--a--b/blobs"}}};
  r.host_port = 8001;
  return r;
}

TEST(DockerEngineRuntime, ContainerConfig) {
  // The last argument, 3 << 30 = 3221225472, reappears unchanged as HostConfig.ShmSize; "backend"
  // becomes NetworkMode.
  const json::Value full = build_engine_container_config(sample_request(), "127.0.0.1", std::string("backend"),
                                                         std::int64_t{3} << 30);
  // host_port 8001 yields both the "8001/tcp" exposed port and its binding. The binding's HostIp
  // is the second argument.
  const json::Value expected = *json::parse(R"({
    "Image": "local/vllm:v1",
    "Env": ["HF_HOME=/models", "HF_HUB_OFFLINE=1"],
    "Cmd": ["--port", "8001"],
    "ExposedPorts": {"8001/tcp": {}},
    "Healthcheck": {"Test": ["NONE"]},
    "Labels": {"com.gpu-morvane.engine-metrics.engine": "vllm",
               "com.gpu-morvane.engine-metrics.image": "vllm/vllm-openai:v1",
               "com.gpu-morvane.engine-metrics.gpu-ids": "3,1",
               "com.gpu-morvane.engine-metrics.port": "8001"},
    "HostConfig": {
      "Mounts": [{"Type": "tmpfs", "Target": "/models", "TmpfsOptions": {"SizeBytes": 4294967296, "Mode": 1023}},
                 {"Type": "bind", "Source": "/cache/hub", "Target": "/models/hub", "ReadOnly": true,
                  "BindOptions": {"NonRecursive": true}},
                 {"Type": "bind", "Source": "/cache/hub/models--a--b", "Target": "/models/hub/models--a--b",
                  "ReadOnly": true, "BindOptions": {"NonRecursive": true}},
                 {"Type": "bind", "Source": "/cache/hub/models--a--b/blobs",
                  "Target": "/models/hub/models--a--b/blobs", "ReadOnly": true,
                  "BindOptions": {"NonRecursive": true}}],
      "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}},
      "NetworkMode": "backend",
      "PortBindings": {"8001/tcp": [{"HostIp": "127.0.0.1", "HostPort": "8001"}]},
      "DeviceRequests": [{"Driver": "", "Count": 0, "DeviceIDs": ["3", "1"], "Capabilities": [["gpu"]],
                          "Options": {}}],
      "IpcMode": "private",
      "ShmSize": 3221225472
    }
  })");
  EXPECT_EQ(full, expected);

  // Clearing gpu ids, args and env and setting a command shows several things. Empty args drop
  // "Cmd" entirely, while empty env still yields an empty "Env" array. The command becomes
  // "Entrypoint", and the gpu-ids label stays present as "". DeviceRequests is omitted, and a
  // nullopt network omits NetworkMode.
  auto bare = sample_request();
  bare.gpu_ids.clear();
  bare.args.clear();
  bare.env.clear();
  bare.command = {"/bin/engine", "serve"};
  const json::Value minimal = build_engine_container_config(bare, "0.0.0.0", std::nullopt, 1);
  EXPECT_FALSE(minimal.contains("Cmd"));
  EXPECT_EQ(minimal["Env"], json::Value::array());
  EXPECT_EQ(minimal["Entrypoint"], json::Value({"/bin/engine", "serve"}));
  EXPECT_EQ(minimal["Labels"]["com.gpu-morvane.engine-metrics.gpu-ids"], "");
  EXPECT_FALSE(minimal["HostConfig"].contains("DeviceRequests"));
  EXPECT_FALSE(minimal["HostConfig"].contains("NetworkMode"));
  EXPECT_EQ(minimal["HostConfig"]["PortBindings"]["8001/tcp"][0]["HostIp"], "0.0.0.0");
}

// The variable wins without measuring; unset, the file system's size.
TEST(DockerEngineRuntime, ShmBytes) {
  const std::filesystem::path shm = "/dev/shm";
  // The capacity is measured live from this host's /dev/shm, so the expected values for unset
  // cases match whatever machine runs the test.
  const auto capacity = static_cast<std::int64_t>(std::filesystem::space(shm).capacity);
  ASSERT_GT(capacity, 0);
  // A path that cannot be measured separates the two branches. With the variable set it still
  // succeeds (4096), so the path is never touched. Unset, it fails with the measuring error.
  const std::filesystem::path missing = "/nonexistent/mrvn-shm";
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::filesystem::path path;
    std::expected<std::int64_t, std::string> expected;  // the error's start
  };
  // Each invalid value is appended to this prefix in quotes exactly as read, so " 4096" keeps its
  // leading blank in the message.
  const std::string not_a_size = "MRVN_ENGINE_SHM_BYTES is not a size in bytes (1 to 9223372036854775807): ";
  const Case cases[] = {
      {"unset", std::nullopt, shm, capacity},
      {"empty counts as unset", "", shm, capacity},
      {"bytes", "100663296", shm, 100663296},
      {"plus sign", "+4096", shm, 4096},
      {"largest", "9223372036854775807", shm, std::numeric_limits<std::int64_t>::max()},
      {"set, nothing measured", "4096", missing, 4096},
      {"zero", "0", shm, std::unexpected(not_a_size + "\"0\"")},
      {"unit", "1GiB", shm, std::unexpected(not_a_size + "\"1GiB\"")},
      {"blank", " 4096", shm, std::unexpected(not_a_size + "\" 4096\"")},
      {"beyond 63 bits", "9223372036854775808", shm, std::unexpected(not_a_size + "\"9223372036854775808\"")},
      {"unmeasurable", std::nullopt, missing,
       std::unexpected("cannot measure /nonexistent/mrvn-shm for the engine's shared memory (No such file or "
                       "directory): set MRVN_ENGINE_SHM_BYTES")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("MRVN_ENGINE_SHM_BYTES", c.value);
    EXPECT_EQ(engine_shm_bytes(c.path), c.expected);
  }
}

// Docker's allocation text, here in upper case, and the kernel's address-in-use text both count as
// conflicts; an unrelated error does not.
TEST(DockerEngineRuntime, PortConflictTexts) {
  EXPECT_TRUE(is_port_conflict_error("Bind for 127.0.0.1:8001 failed: PORT IS ALREADY ALLOCATED"));
  EXPECT_TRUE(is_port_conflict_error("listen tcp4 127.0.0.1:8001: bind: Address already in use"));
  EXPECT_FALSE(is_port_conflict_error("no such image"));
}

TEST(DockerEngineRuntime, BindIp) {
  test::ScopedEnv env;
  env.unset("MRVN_ENGINE_BIND_IP");
  EXPECT_EQ(engine_bind_ip(), "127.0.0.1");
  env.set("MRVN_ENGINE_BIND_IP", "");
  EXPECT_EQ(engine_bind_ip(), "127.0.0.1");
  env.set("MRVN_ENGINE_BIND_IP", "0.0.0.0");
  EXPECT_EQ(engine_bind_ip(), "0.0.0.0");
}

// "process" is accepted in any letter case but is not trimmed. Unset, empty, unknown words and "
// process" all give docker. Process needs a command that is not blank, and docker fails when
// DOCKER_HOST is unusable.
TEST(SelectEngineRuntime, ByEnvironment) {
  struct Case {
    std::string_view name;
    std::optional<std::string> runtime;
    std::optional<std::string> command;
    std::optional<std::string> docker_host;
    std::string expected;  // runtime name or error text
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt, "docker"},
      {"empty", "", std::nullopt, std::nullopt, "docker"},
      {"other word", "podman", std::nullopt, std::nullopt, "docker"},
      {"leading blank", " process", "/bin/engine", std::nullopt, "docker"},
      {"process", "process", "/bin/engine", std::nullopt, "process"},
      {"Process", "Process", "/bin/engine", std::nullopt, "process"},
      {"PROCESS without command", "PROCESS", std::nullopt, std::nullopt,
       "MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"},
      {"process with blank command", "process", "  \t ", std::nullopt,
       "MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"},
      {"docker host unusable", "docker", std::nullopt, "ftp://x", "docker socket unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("MRVN_ENGINE_RUNTIME", c.runtime);
    env.set("MRVN_PROCESS_ENGINE_COMMAND", c.command);
    env.set("DOCKER_HOST", c.docker_host);
    // Each case builds fresh process engines with their own GPU claim registry, so no claims carry
    // over between cases.
    auto runtime = select_engine_runtime(staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock()));
    if (runtime) {
      EXPECT_EQ((*runtime)->name(), c.expected);
    } else {
      // Errors are matched by prefix because the docker socket failure appends detail after
      // "docker socket unavailable: ".
      EXPECT_TRUE(runtime.error().starts_with(c.expected)) << runtime.error();
    }
  }
  // The command is kept as read, blanks included.
  test::ScopedEnv env;
  env.set("MRVN_ENGINE_RUNTIME", "process");
  env.set("MRVN_PROCESS_ENGINE_COMMAND", "  /bin/engine  ");
  auto runtime = select_engine_runtime(staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock()));
  ASSERT_TRUE(runtime);
  // The cast throws if the selector returned anything other than a ProcessEngineRuntime, failing
  // the test.
  EXPECT_EQ(dynamic_cast<staging::runtime::ProcessEngineRuntime&>(**runtime).command(), "  /bin/engine  ");
}

}  // namespace
}  // namespace mrvn::staging::engine
