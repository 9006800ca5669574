/*
 * Tests the docker worker module against a fake daemon, a local HTTP fixture or a recording
 * process runtime. The areas covered are command timeouts, whether the payload or the daemon is
 * checked first, container id checks, launch GPU claims and health checks. They also cover the
 * process-runtime fallback, forward host parsing, launch create bodies, inspect answers, log
 * capping and the events watcher. Most tests build a module whose GPU claim and metrics registries
 * belong to the test, then drive it through `run`, which yields error text, or through `answer`,
 * which yields the JSON value and fails the test on error. Daemon-backed tests point the setup's
 * DockerClient at a FakeDockerServer and check the requests it recorded; process-runtime tests
 * compare the call log of RecordingWorkloads.
 */
#include "modules/docker/docker_module.hpp"

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "modules/docker/container_commands.hpp"
#include "modules/docker/docker_watchers.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/module_command.hpp"

namespace mrvn::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Used as the default argument of `run`, so it is evaluated anew on each call that leaves the
// context out.
module::ModuleContextPtr context() { return test::module_context(); }

// A module on tables of the test's own, as the session hands down the
// process's.
module::WorkerModulePtr docker_module(DockerModuleSetup setup = {}) {
  // Both registries are new for each call, so nothing here can read the claims back; a test that
  // must inspect claims builds its own registry and calls new_docker_module itself.
  return new_docker_module(std::move(setup), std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()),
                           std::make_shared<engine_metrics::EngineMetricsRegistry>());
}

// Yields the error text of the command's result; tests use it where they expect a refusal or care
// only about the requests made, discarding the text.
std::string run(module::WorkerModule& m, const std::string& type, std::string_view payload,
                module::ModuleContextPtr ctx = context()) {
  // The payload is parsed here, so a test's JSON literal must be valid JSON.
  return test::error_text(test::handle_command(m, type, json::Value::parse(payload), std::move(ctx)));
}

// Reports an error as a test failure carrying the error's own text, then returns a null value so
// the caller's comparison still runs and fails plainly.
json::Value answer(module::WorkerModule& m, const std::string& type, std::string_view payload) {
  auto r = test::handle_command(m, type, json::Value::parse(payload), context());
  // On failure the error's to_string text is streamed into the failure message.
  EXPECT_TRUE(r) << r.error().to_string();
  // The null value returned after an error keeps the caller's EXPECT_EQ from reading an empty
  // result.
  return r ? *r : json::Value();
}

// A timeout is looked up by command type; a type the module does not own, like docker_pause, has
// none.
TEST(DockerModule, CommandTimeouts) {
  EXPECT_EQ(docker_command_timeout("cmd:docker_launch"), std::chrono::seconds(120));
  EXPECT_EQ(docker_command_timeout("cmd:docker_remove"), std::chrono::seconds(30));
  // 610 s is ten seconds beyond the 600000 ms default wait that the process runtime is handed in
  // ProcessRuntimeCommands.
  EXPECT_EQ(docker_command_timeout("cmd:docker_wait_exit"), std::chrono::seconds(610));
  EXPECT_EQ(docker_command_timeout("cmd:health_check"), std::chrono::seconds(610));
  EXPECT_EQ(docker_command_timeout("cmd:http_forward"), std::chrono::seconds(300));
  EXPECT_EQ(docker_command_timeout("cmd:log_stream_stop"), std::chrono::seconds(15));
  EXPECT_EQ(docker_command_timeout("cmd:docker_pause"), std::nullopt);
}

// With no DockerClient in the setup the capability is unavailable, and each command decides
// whether its payload or the daemon is checked first.
TEST(DockerModule, WithoutDaemonOrderOfChecks) {
  auto m = docker_module();
  // No daemon was configured, so the capability is reported unavailable.
  EXPECT_FALSE(m->capability(*context()).available);
  struct Case {
    std::string type;
    std::string payload;
    std::string error;
  };
  // docker_start with `{}` fails on the payload, while the same command with a valid payload fails
  // on the daemon. That shows the payload is checked first there. log_stream_start with an empty
  // payload reports the daemon, so it checks the daemon first.
  const std::vector<Case> cases = {
      // Payload first, then the daemon.
      {"cmd:docker_start", R"({"containerId":"c"})", "capability unavailable: docker"},
      {"cmd:docker_start", R"({})", "bad payload: missing field `containerId`"},
      {"cmd:docker_launch", R"({"image":"i"})", "bad payload: missing field `name`"},
      {"cmd:docker_logs", R"({"containerId":"c","tail":0})", "capability unavailable: docker"},
      // The daemon first.
      {"cmd:log_stream_start", R"({})", "capability unavailable: docker"},
      {"cmd:docker_pause", R"({})", "capability unavailable: docker owns no command cmd:docker_pause"},
  };
  // Each case's type and payload are added to the failure message so a broken row can be told
  // apart.
  for (const auto& c : cases) EXPECT_EQ(run(*m, c.type, c.payload), c.error) << c.type << " " << c.payload;
  // log_stream_stop needs no daemon: an unknown stream id answers stopped false rather than an
  // error.
  EXPECT_EQ(answer(*m, "cmd:log_stream_stop", R"({"streamId":"nope"})"), json::Value::parse(R"({"stopped":false})"));
}

// The fake server records every request, so an empty record after the bad ids proves the check
// runs before the ping as well as before the container call.
TEST(DockerModule, ContainerIdsOutsideDockersAlphabetAreRefusedBeforeAnyRequest) {
  testing::FakeDockerServer server;
  DockerModuleSetup setup;
  setup.docker = docker::DockerClient(server.endpoint());
  auto m = docker_module(std::move(setup));
  // Each case below breaks the pattern once: a path separator, a leading dot or dash, the empty
  // string, a space, a percent sign and a question mark.
  const std::string refusal = "bad payload: containerId must be a container id or name ([a-zA-Z0-9][a-zA-Z0-9_.-]*)";
  struct Case {
    std::string type;
    std::string payload;
  };
  const Case cases[] = {
      {"cmd:docker_remove", R"({"containerId":"x/../../images/victim","force":true})"},
      {"cmd:docker_start", R"({"containerId":".."})"},
      {"cmd:docker_restart", R"({"containerId":""})"},
      {"cmd:docker_inspect", R"({"containerId":"a b"})"},
      {"cmd:docker_stop", R"({"containerId":"/etc"})"},
      {"cmd:docker_logs", R"({"containerId":"%2e%2e","tail":1})"},
      {"cmd:docker_wait_exit", R"({"containerId":"-x","timeoutMs":0})"},
      {"cmd:log_stream_start", R"({"containerId":"x?all=1","streamId":"s","tail":1})"},
  };
  // Every bad id across eight command types gets the same refusal text.
  for (const Case& c : cases) EXPECT_EQ(run(*m, c.type, c.payload), refusal) << c.type << " " << c.payload;
  // Not even the /_ping is sent for a refused id.
  EXPECT_TRUE(server.requests().empty());

  // Ids and names of the alphabet go through.
  (void)run(*m, "cmd:docker_inspect", R"({"containerId":"recipe-qwen_2.5"})");
  // An id made of letters, digits, dash, underscore and dot passes unchanged into the versioned
  // path, after a /_ping.
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/_ping", "/v1.41/containers/recipe-qwen_2.5/json"}));
}

// The module claims a launched container's GPUs in the registry it was
// handed (the process's, which the telemetry and the engine launches read),
// and its watchers forget ended engines there too.
TEST(DockerModule, ALaunchClaimsItsGpusInTheRegistryItWasHanded) {
  // Create answers 201 with id c-1 and start answers 204; any other path gets the fake's default
  // answer.
  testing::FakeDockerServer server([](const testing::RecordedRequest& r) {
    if (r.path == "/v1.41/containers/create") return testing::FakeResponse::json(201, R"({"Id":"c-1","Warnings":[]})");
    if (r.path == "/v1.41/containers/c-1/start") return testing::FakeResponse::json(204, "");
    return testing::default_docker_answer(r);
  });
  // The test keeps its own pointer to the registry so it can read the claim after the launch.
  auto claims = std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock());
  DockerModuleSetup setup;
  setup.docker = docker::DockerClient(server.endpoint());
  auto m = new_docker_module(std::move(setup), claims, std::make_shared<engine_metrics::EngineMetricsRegistry>());
  // The launch answers with the id the daemon gave at create.
  EXPECT_EQ(answer(*m, "cmd:docker_launch", R"({"image":"i","name":"recipe-x","gpuIds":[3,1]})"), json::Value("c-1"));
  // The guard from lock() is held while the claims are read.
  auto held = claims->lock();
  ASSERT_EQ(held.claims().size(), 1u);
  // The claim is keyed by container id and keeps the GPU ids in payload order, 3 then 1, with its
  // second field empty and kind Docker.
  EXPECT_EQ(held.claims().at("c-1"), (gpu::GpuClaim{{3, 1}, std::nullopt, gpu::GpuClaimKind::Docker}));
}

// A registry missing from the wiring stops the module from being built
// (a null pointer; leaving one out does not compile).
TEST(DockerModule, AMissingSharedTableIsRefusedWhereTheModuleIsBuilt) {
  // Default-constructed pointers are null, which is what the builder checks for.
  const gpu::GpuClaimRegistryPtr no_claims;
  const engine_metrics::EngineMetricsRegistryPtr no_metrics;
  const auto claims = std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock());
  const auto metrics = std::make_shared<engine_metrics::EngineMetricsRegistry>();
  // Either null registry alone raises Panic; with both present the build goes through.
  EXPECT_THROW(new_docker_module({}, no_claims, metrics), Panic);
  EXPECT_THROW(new_docker_module({}, claims, no_metrics), Panic);
  EXPECT_NO_THROW(new_docker_module({}, claims, metrics));
}

// The fixture closure captures status and body by reference, so each change below applies to the
// next request.
TEST(DockerModule, HealthCheck) {
  auto m = docker_module();
  unsigned status = 204;
  std::string body;
  testing::HttpFixture server([&](const testing::FixtureRequest&) {
    auto reply = testing::FixtureReply::status_only(status);
    reply.body = body;
    return reply;
  });
  const std::string port = std::to_string(server.port());
  // A 204 with an empty body counts as healthy and answers null. timeoutMs 0 still sends one
  // request, as the count below shows.
  EXPECT_EQ(answer(*m, "cmd:health_check", R"({"port":)" + port + R"(,"path":"/health","timeoutMs":0})"),
            json::Value(nullptr));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/health");
  status = 200;
  // A body of exactly 64 KiB with status 200 is still read whole and counts as healthy.
  body.assign(64 * 1024, 'a');
  EXPECT_EQ(answer(*m, "cmd:health_check", R"({"port":)" + port + R"(,"path":"/health","timeoutMs":0})"),
            json::Value(nullptr));
  // The engine writes the answer: one longer than 64 KiB is not read whole
  // and counts as not ready.
  body.push_back('a');
  // With timeoutMs 0 a not-ready answer surfaces as a timeout naming port, path and 0ms.
  EXPECT_EQ(run(*m, "cmd:health_check", R"({"port":)" + port + R"(,"path":"/health","timeoutMs":0})"),
            "health check on port " + port + "/health timed out after 0ms");
  body.clear();
  status = 503;
  // A 503 with an empty body is not ready either.
  EXPECT_EQ(run(*m, "cmd:health_check", R"({"port":)" + port + R"(,"path":"/health","timeoutMs":0})"),
            "health check on port " + port + "/health timed out after 0ms");
  // A path that would join onto the port is refused before any request.
  const std::size_t before = server.requests().size();
  // Without the leading slash the port and path would run together into another port number.
  EXPECT_EQ(run(*m, "cmd:health_check", R"({"port":)" + port + R"(,"path":"0/x","timeoutMs":0})"),
            "bad payload: path must begin with \"/\"");
  EXPECT_EQ(server.requests().size(), before);
}

// A process runtime that records what the module asks of it.
class RecordingWorkloads final : public ProcessWorkloads {
 public:
  // Calls are appended in the order the module makes them; running and logs add no entry.
  std::vector<std::string> calls;
  asio::awaitable<module::ModuleResult> launch(json::Value payload, module::ModuleContextPtr) override {
    calls.push_back("launch " + payload.dump());
    co_return json::Value("process-engine-1");
  }
  asio::awaitable<module::ModuleResult> start(std::string id) override {
    calls.push_back("start " + id);
    co_return json::Value(nullptr);
  }
  asio::awaitable<void> stop(std::string id, bool keep) override {
    calls.push_back("stop " + id + (keep ? " keep" : " forget"));
    co_return;
  }
  // Only the id "live" reports running, so inspect of any other id shows running false.
  asio::awaitable<bool> running(std::string id) override { co_return id == "live"; }
  asio::awaitable<std::string> logs(std::string id) override { co_return "out of " + id; }
  asio::awaitable<module::ModuleResult> wait_exit(std::string id, rt::Duration limit) override {
    calls.push_back("wait " + id + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    // The id "forever" blocks for an hour so that only the worker timeout can end the command.
    if (id == "forever") co_await rt::sleep_for(std::chrono::hours(1));
    co_return json::Value::parse(R"({"statusCode":3})");
  }
};

// With process_runtime set and a workloads object, docker_ commands go to the process runtime and
// no daemon is needed.
TEST(DockerModule, ProcessRuntimeCommands) {
  auto workloads = std::make_shared<RecordingWorkloads>();
  DockerModuleSetup setup;
  setup.process_runtime = true;
  setup.detail = "process runtime compatibility commands available";
  setup.process_workloads = workloads;
  auto m = docker_module(std::move(setup));
  // The capability is available although no DockerClient was given.
  EXPECT_TRUE(m->capability(*context()).available);

  EXPECT_EQ(answer(*m, "cmd:docker_launch", R"({"image":"i"})"), json::Value("process-engine-1"));
  // Inspect builds its answer from running(): the id plus a state holding only running.
  EXPECT_EQ(answer(*m, "cmd:docker_inspect", R"({"containerId":"never"})"),
            json::Value::parse(R"({"id":"never","state":{"running":false}})"));
  EXPECT_EQ(answer(*m, "cmd:docker_inspect", R"({"containerId":"live"})")["state"]["running"], true);
  EXPECT_EQ(answer(*m, "cmd:docker_logs", R"({"containerId":"w"})"), json::Value("out of w"));
  EXPECT_EQ(answer(*m, "cmd:docker_restart", R"({"containerId":"w"})"), json::Value(nullptr));
  EXPECT_EQ(answer(*m, "cmd:docker_remove", R"({"containerId":"w"})"), json::Value(nullptr));
  EXPECT_EQ(answer(*m, "cmd:docker_stop", R"({"containerId":"w"})"), json::Value(nullptr));
  EXPECT_EQ(answer(*m, "cmd:docker_wait_exit", R"({"containerId":"w"})"),
            json::Value::parse(R"({"statusCode":3})"));
  EXPECT_EQ(answer(*m, "cmd:docker_wait_exit", R"({"containerId":"w","timeoutMs":1500})"),
            json::Value::parse(R"({"statusCode":3})"));
  // Launch records its payload as dumped. Restart becomes stop keep then start, and remove becomes
  // stop forget. Stop becomes stop keep. wait_exit without timeoutMs passes 600000 ms, and with
  // 1500 passes 1500.
  EXPECT_EQ(workloads->calls, (std::vector<std::string>{R"(launch {"image":"i"})", "stop w keep", "start w",
                                                        "stop w forget", "stop w keep", "wait w 600000",
                                                        "wait w 1500"}));

  // A containerId that is not a string is refused with a message of the process runtime's own, not
  // the daemon path's missing-field text.
  EXPECT_EQ(run(*m, "cmd:docker_start", R"({"containerId":5})"), "bad payload: containerId is required");
  // docker_pause, which the module does not own, gets the process runtime's refusal rather than
  // the daemon's.
  EXPECT_EQ(run(*m, "cmd:docker_pause", R"({"containerId":"w"})"),
            "capability unavailable: process runtime has no equivalent for cmd:docker_pause");
  // Not a docker_ command: not affected by the runtime.
  EXPECT_EQ(answer(*m, "cmd:log_stream_stop", R"({"streamId":"s"})"), json::Value::parse(R"({"stopped":false})"));
}

// Cross-checks the command table against behaviour, so adding a row without its process form, or
// the reverse, fails here.
TEST(DockerModule, EveryCommandWithAProcessFormIsCarriedOutUnderTheProcessRuntime) {
  auto workloads = std::make_shared<RecordingWorkloads>();
  DockerModuleSetup setup;
  setup.process_runtime = true;
  setup.process_workloads = workloads;
  auto m = docker_module(std::move(setup));
  std::vector<std::string_view> process_forms;
  for (const DockerCommand& c : kDockerCommandTable) {
    SCOPED_TRACE(c.type);
    // Every table row's timeout_seconds must match what docker_command_timeout reports.
    EXPECT_EQ(docker_command_timeout(c.type), std::chrono::seconds(c.timeout_seconds));
    // Only docker_ commands are routed to the process runtime, so the others are skipped.
    if (!c.type.starts_with("cmd:docker_")) continue;
    // A bare containerId payload is enough to reach the runtime check for each docker_ command.
    const std::string error = run(*m, std::string(c.type), R"({"containerId":"w"})");
    // A row's process_form flag must match whether the command was refused as having no
    // equivalent.
    EXPECT_EQ(error.find("process runtime has no equivalent") == std::string::npos, c.process_form) << error;
    if (c.process_form) process_forms.push_back(c.type);
  }
  // The expected order is the table's own order, since the list is filled while walking it.
  EXPECT_EQ(process_forms, (std::vector<std::string_view>{"cmd:docker_launch", "cmd:docker_start",
                                                          "cmd:docker_restart", "cmd:docker_stop",
                                                          "cmd:docker_remove", "cmd:docker_inspect",
                                                          "cmd:docker_logs", "cmd:docker_wait_exit"}));
  // The module advertises exactly kDockerCommands, in the same order.
  EXPECT_EQ(std::vector<std::string_view>(m->commands().begin(), m->commands().end()),
            std::vector<std::string_view>(kDockerCommands.begin(), kDockerCommands.end()));
}

TEST(DockerModule, WorkerTimeoutEndsACommand) {
  // A copy of the shared context gets a scaled clock and is shared again below, leaving other
  // tests' contexts untouched.
  module::ModuleContext ctx = *context();
  ctx.clock = std::make_shared<rt::ScaledClock>(0.0001);
  DockerModuleSetup setup;
  setup.process_runtime = true;
  setup.process_workloads = std::make_shared<RecordingWorkloads>();
  auto m = docker_module(std::move(setup));
  // The scaled clock lets the 610000 ms limit pass before the hour-long sleep of "forever" ends,
  // so the worker timeout ends the command.
  EXPECT_EQ(run(*m, "cmd:docker_wait_exit", R"({"containerId":"forever"})", module::share_module_context(ctx)),
            "cmd:docker_wait_exit exceeded worker timeout of 610000ms");
}

TEST(DockerModule, AllowedForwardHosts) {
  // Entries are trimmed and lowercased, and empty entries are dropped. Brackets around an IPv6
  // host are removed and the port after them is kept. An unbracketed host with several colons, or
  // a port past 65535 such as x:99999, is kept whole with no port.
  const auto hosts = parse_allowed_forward_hosts(" Api.Example:8000, ,[FE80::1]:9000,[::2],host,a:b:c,x:99999");
  const std::vector<AllowedForwardHost> expected = {
      {"api.example", 8000}, {"fe80::1", 9000}, {"::2", std::nullopt}, {"host", std::nullopt},
      {"a:b:c", std::nullopt}, {"x:99999", std::nullopt}};
  EXPECT_EQ(hosts, expected);
  // An empty list string yields no hosts.
  EXPECT_TRUE(parse_allowed_forward_hosts("").empty());
}

// Builds daemon create bodies directly, without a module or a server.
TEST(DockerLaunchBody, NetworkModesPortsAndGpus) {
  LaunchPayload p;
  p.image = "img";
  p.name = "n";
  p.command = "  serve   --port 1 ";
  p.env = std::map<std::string, std::string>{{"A", "1"}};
  p.gpuIds = std::vector<std::uint64_t>{1, 3};
  const std::vector<std::pair<std::string, std::uint16_t>> ports = {{"8000/tcp", 8001}};
  // In the default bridge mode the command is split on runs of whitespace and env becomes
  // KEY=value entries. Each port pair maps a container port to a host port bound to 127.0.0.1. GPU
  // ids become strings in one gpu device request.
  const json::Value bridge = launch_create_body(p, ports);
  EXPECT_EQ(bridge["Cmd"], json::Value::parse(R"(["serve","--port","1"])"));
  EXPECT_EQ(bridge["Env"], json::Value::parse(R"(["A=1"])"));
  EXPECT_EQ(bridge["ExposedPorts"], json::Value::parse(R"({"8000/tcp":{}})"));
  EXPECT_EQ(bridge["HostConfig"]["PortBindings"],
            json::Value::parse(R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"8001"}]})"));
  EXPECT_EQ(bridge["HostConfig"]["DeviceRequests"],
            json::Value::parse(
                R"([{"Driver":"","Count":0,"DeviceIDs":["1","3"],"Capabilities":[["gpu"]],"Options":{}}])"));
  // Bridge mode leaves NetworkMode out entirely.
  EXPECT_FALSE(bridge["HostConfig"].contains("NetworkMode"));

  p.networkMode = "host";
  p.command = " \t ";
  // In host mode HostConfig holds only NetworkMode and ExposedPorts is absent; a command of only
  // whitespace gives an empty Cmd array.
  const json::Value host = launch_create_body(p, ports);
  EXPECT_EQ(host["HostConfig"], json::Value::parse(R"({"NetworkMode":"host"})"));
  EXPECT_FALSE(host.contains("ExposedPorts"));
  EXPECT_EQ(host["Cmd"], json::Value::array());
}

TEST(DockerInspectAnswer, DefaultsAndHealth) {
  // An inspect with no state answers the defaults shown: not running, exit code 0, and empty
  // status and health.
  docker::ContainerInspect bare;
  EXPECT_EQ(inspect_answer(bare), json::Value::parse(
                                      R"({"state":{"running":false,"exitCode":0,"oomKilled":false,"status":"",)"
                                      R"("healthStatus":""}})"));
  docker::ContainerInspect sick;
  sick.state = docker::ContainerState{};
  sick.state->running = true;
  sick.state->status = "running";
  sick.state->exit_code = -1;
  sick.state->health = docker::HealthState{"unhealthy"};
  EXPECT_EQ(inspect_answer(sick)["state"]["healthStatus"], "unhealthy");
  // A negative exit code is passed through as is, and the health status comes from the state's
  // health field.
  EXPECT_EQ(inspect_answer(sick)["state"]["exitCode"], -1);
}

// append_capped_log returns true while the buffer stays within kDockerLogCap. Filling to exactly
// the cap, or appending nothing at the cap, still returns true. One byte past it returns false and
// leaves the buffer at the cap.
TEST(DockerLogCap, ExactCapKeepsReadingOneMoreByteCuts) {
  std::string buffer;
  EXPECT_TRUE(append_capped_log(buffer, std::string(kDockerLogCap - 1, 'a')));
  EXPECT_TRUE(append_capped_log(buffer, "b"));
  EXPECT_EQ(buffer.size(), kDockerLogCap);
  EXPECT_TRUE(append_capped_log(buffer, ""));
  EXPECT_FALSE(append_capped_log(buffer, "c"));
  EXPECT_EQ(buffer.size(), kDockerLogCap);
  std::string cut(kDockerLogCap - 1, 'a');
  // The cut is by bytes: with one byte of room only the first of the three appended bytes is kept.
  EXPECT_FALSE(append_capped_log(cut, "\xc3\xa9x"));
  EXPECT_EQ(cut.back(), '\xc3');
}

}  // namespace
}  // namespace mrvn::docker

namespace mrvn::docker {
namespace {

// The daemon ends the event stream (as when it restarts): the watcher says
// so once, waits 5 s and subscribes again.
// An ended engine leaves the route table and the metrics registry it was
// handed, and its GPU claim starts to lapse; other engines stay.
TEST(DockerEventsWatcher, ForgettingAnEngineCleansTheTablesItWasGiven) {
  // The bookkeeping holds the route table, a null second field, the GPU claim registry and the
  // metrics registry, each shared with the test.
  const DockerBookkeeping books{std::make_shared<gateway::EngineRouteTable>(), nullptr,
                                std::make_shared<gpu::GpuClaimRegistry>(std::make_shared<rt::RealClock>()),
                                std::make_shared<engine_metrics::EngineMetricsRegistry>()};
  {
    auto routes = books.engine_routes->lock();
    // Two routes on ports 8001 and 8002, one for each engine.
    routes.routes()[8001] = gateway::EngineRoute{"gone", "127.0.0.1"};
    routes.routes()[8002] = gateway::EngineRoute{"kept", "127.0.0.1"};
  }
  for (const std::string id : {"gone", "kept"}) {
    (*books.engine_metrics->lock())[id] = engine_metrics::EngineMetricsEntry{id, "127.0.0.1", {0}, 8001, {}};
    books.gpu_claims->claim(id, gpu::GpuClaimKind::Docker, {0});
  }
  // Forgetting "gone" removes it from the routes and metrics, but its claim stays with a release
  // time set.
  forget_engine(books, "gone");
  {
    auto routes = books.engine_routes->read();
    ASSERT_EQ(routes.routes().size(), 1u);
    EXPECT_EQ(routes.routes().begin()->second.workload_id, "kept");
  }
  // targets() lists only the engines still registered.
  const auto targets = books.engine_metrics->targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].workload_id, "kept");
  auto claims = books.gpu_claims->lock();
  EXPECT_TRUE(claims.claims().at("gone").released_at.has_value());
  EXPECT_FALSE(claims.claims().at("kept").released_at.has_value());
}

TEST(DockerEventsWatcher, ResubscribesAfterTheStreamEnds) {
  // Time is scaled so the 5 s wait before resubscribing passes quickly.
  auto clock = std::make_shared<rt::ScaledClock>(0.01);
  std::atomic<int> subscriptions = 0;
  // Only the first two events should be reported: the "db" container and the event without a name
  // yield no message.
  const std::string start =
      R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"name":"mrvn-app-grafana"}}})";
  const std::string die = R"({"Type":"container","Action":"die","Actor":{"ID":"c2","Attributes":{"name":"/mrvn-app-x"}}})";
  const std::string ignored = R"({"Type":"container","Action":"die","Actor":{"ID":"c3","Attributes":{"name":"db"}}})";
  const std::string nameless = R"({"Type":"container","Action":"die","Actor":{"ID":"c4"}})";
  // The fake serves the first subscription three events before the stream ends, and each later
  // subscription the die event.
  testing::FakeDockerServer server([&](const testing::RecordedRequest& r) {
    if (r.path.ends_with("/events")) {
      // Every subscription asks only for container events and sends no since parameter, so a
      // resubscription does not ask for past events.
      EXPECT_EQ(r.query.at("filters"), R"({"type":["container"]})");
      EXPECT_FALSE(r.query.contains("since"));
      const int n = subscriptions.fetch_add(1);
      if (n == 0) return testing::FakeResponse::stream({start + "\n", ignored + "\n", nameless + "\n"});
      return testing::FakeResponse::stream({die + "\n"}, true);
    }
    return testing::default_docker_answer(r);
  });
  docker::DockerClient client(server.endpoint());
  // The watcher reports through the context's sender, so the test reads its messages from this
  // channel.
  auto channel = rt::make_channel<module::WsMessage>(16);
  std::vector<std::string> seen;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        "node", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), ex, clock});
    // Both route fields are left empty; the events here need only the claim and metrics
    // registries.
    const DockerBookkeeping books{{}, {}, std::make_shared<gpu::GpuClaimRegistry>(clock),
                                  std::make_shared<engine_metrics::EngineMetricsRegistry>()};
    rt::TaskHandle<void> watcher = rt::spawn(ex, watch_docker_events(client, books, ctx), "events");
    // Read until two reports arrive; a closed channel ends the loop early and fails the comparison
    // below.
    while (seen.size() < 2) {
      auto message = co_await channel.receiver.recv();
      if (!message) break;
      const json::Value payload = module::payload_of(*message);
      // Each report is reduced to event, container id and name, the name without its leading
      // slash.
      seen.push_back(payload["event"].get<std::string>() + " " + payload["containerId"].get<std::string>() + " " +
                     payload["containerName"].get<std::string>());
    }
    // The watcher would keep resubscribing, so it is aborted once both reports are in.
    watcher.abort();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"started c1 mrvn-app-grafana", "died c2 mrvn-app-x"}));
  // Exactly two subscriptions show the watcher subscribed once more after the first stream ended.
  EXPECT_EQ(subscriptions.load(), 2);
}

}  // namespace
}  // namespace mrvn::docker
