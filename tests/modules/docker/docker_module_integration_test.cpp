// The docker module's commands and session tasks against the test run's
// real Docker daemon (tests/services).
#include "support/build_paths.hpp"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/module_registry.hpp"
#include "docker/docker_proxy.hpp"
#include "docker/docker_service.hpp"
#include "docker/fake_docker_server.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "gateway/engine_route_table.hpp"
#include "modules/docker/container_commands.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/docker/docker_watchers.hpp"
#include "modules/docker/log_streams.hpp"
#include "modules/staging/engine/engine_metrics_recovery.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using docker::DockerModuleSetup;

// A session's context on `ex` with its outbound channel's receiver.
struct Session {
  module::ModuleContextPtr ctx;
  rt::Receiver<module::WsMessage> events;
};

// Each call makes its own channel and reconnect Notify under node id node-1; capacity bounds the
// outbound channel, clock lets watchdog tests run on a scaled clock, and manifest_path is how the
// volume test hands the module its manifest.
Session session_on(asio::any_io_executor ex, std::size_t capacity = 1024, rt::ClockPtr clock = rt::process_clock(),
                   std::filesystem::path manifest_path = {}) {
  auto channel = rt::make_channel<module::WsMessage>(capacity);
  auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{.node_id = "node-1",
                                                                                 .config = {},
                                                                                 .manifest_path = std::move(manifest_path),
                                                                                 .runtime_dir = {},
                                                                                 .session_started = {},
                                                                                 .outbound = std::move(channel.sender),
                                                                                 .reconnect = std::make_shared<rt::Notify>(),
                                                                                 .executor = ex,
                                                                                 .clock = std::move(clock)});
  return Session{ctx, std::move(channel.receiver)};
}

class DockerModuleTest : public DockerServiceTest {
 protected:
  // The module writes to the fixture's own route table, snapshot store, claim registry and metrics
  // registry, so tests inspect those members directly to see its bookkeeping.
  module::WorkerModulePtr module_with_daemon() {
    DockerModuleSetup setup;
    setup.docker = client();
    setup.detail = "docker socket reachable";
    setup.engine_routes = routes_;
    setup.containers = containers_;
    return docker::new_docker_module(std::move(setup), claims_, metrics_);
  }

  // The payload is parsed before handle runs, so each test writes its payloads as JSON text.
  static asio::awaitable<module::ModuleResult> call(module::WorkerModulePtr m, std::string type, std::string payload,
                                                    module::ModuleContextPtr ctx) {
    json::Value body = json::Value::parse(payload);
    auto op = m->handle(std::move(type), std::move(body), std::move(ctx));
    co_return co_await std::move(op);
  }

  // Events of `type` received within `limit`, until `done` says enough.
  static asio::awaitable<std::vector<json::Value>> collect(rt::Receiver<module::WsMessage>& events, std::string type,
                                                           rt::Duration limit,
                                                           std::function<bool(const std::vector<json::Value>&)> done) {
    std::vector<json::Value> seen;
    // The deadline is fixed once, so each receive waits only for what remains of limit rather than
    // the whole limit again.
    const rt::TimePoint deadline = rt::now() + limit;
    while (!done(seen) && rt::now() < deadline) {
      auto receiving = events.recv();
      auto got = co_await rt::with_timeout(deadline - rt::now(), std::move(receiving));
      // An empty outer value is a timeout and an empty inner one a closed channel; either ends the
      // loop with what was seen so far.
      if (!got || !*got) break;
      // Messages of other types are consumed and dropped, so a later collect will not see them.
      if ((*got)->type == type) seen.push_back(module::payload_of(**got));
    }
    co_return seen;
  }

  gateway::EngineRouteTablePtr routes_ = std::make_shared<gateway::EngineRouteTable>();
  docker::ContainerSnapshotStorePtr containers_ = std::make_shared<docker::ContainerSnapshotStore>();
  // The claim registry runs on a real clock, so released_at holds actual times.
  gpu::GpuClaimRegistryPtr claims_ = std::make_shared<gpu::GpuClaimRegistry>(std::make_shared<rt::RealClock>());
  engine_metrics::EngineMetricsRegistryPtr metrics_ = std::make_shared<engine_metrics::EngineMetricsRegistry>();
};

// One string per outcome, either the JSON dump or "error: " plus the message, so each expectation
// is a single string comparison.
std::string text_of(const module::ModuleResult& r) { return r ? r->dump() : "error: " + r.error().to_string(); }

TEST_F(DockerModuleTest, LifecycleCommands) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    auto m = module_with_daemon();
    std::string image(kTestBusyboxImage);
    // Launch answers with the new container's id as a JSON string; gpuIds [0] with host networking
    // checks that the claim does not depend on a device request.
    auto launched = co_await call(m, "cmd:docker_launch",
                                  R"({"image":")" + image + R"(","name":"recipe-life","command":"sleep 300",)"
                                  R"("networkMode":"host","gpuIds":[0]})", s.ctx);
    CO_ASSERT_TRUE(launched && launched->is_string());
    const std::string id = launched->get<std::string>();
    // The claim is recorded even without a device request (host network).
    {
      auto registry = claims_->lock();
      EXPECT_EQ(registry.claims().at(id).gpu_indices, std::vector<std::uint32_t>{0});
    }
    const std::string ref = R"({"containerId":")" + id + R"("})";
    auto inspected = co_await call(m, "cmd:docker_inspect", ref, s.ctx);
    EXPECT_EQ(text_of(inspected),
              R"({"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running","healthStatus":""}})");
    // timeoutMs 0 checks once without waiting: a running container fails with the did-not-exit
    // message.
    auto still = co_await call(m, "cmd:docker_wait_exit", R"({"containerId":")" + id + R"(","timeoutMs":0})", s.ctx);
    EXPECT_EQ(text_of(still), "error: container " + id + " did not exit within 0ms");
    auto killed = co_await call(m, "cmd:docker_stop", R"({"containerId":")" + id + R"(","force":true})", s.ctx);
    EXPECT_EQ(text_of(killed), "null");
    auto exited = co_await call(m, "cmd:docker_wait_exit", R"({"containerId":")" + id + R"(","timeoutMs":0})", s.ctx);
    // 137 is 128 + 9, the exit status of a process ended by SIGKILL, which shows force stopped it
    // by killing.
    EXPECT_EQ(text_of(exited), R"({"exitCode":137})");
    // Restart, stop and start each answer null on success.
    auto restarted = co_await call(m, "cmd:docker_restart", ref, s.ctx);
    EXPECT_EQ(text_of(restarted), "null");
    auto stopped = co_await call(m, "cmd:docker_stop", ref, s.ctx);
    EXPECT_EQ(text_of(stopped), "null");
    auto started = co_await call(m, "cmd:docker_start", ref, s.ctx);
    EXPECT_EQ(text_of(started), "null");
    auto removed = co_await call(m, "cmd:docker_remove", R"({"containerId":")" + id + R"(","force":true})", s.ctx);
    EXPECT_EQ(text_of(removed), "null");
    // Gone: removing again is still a success, the others fail with their operation.
    auto again = co_await call(m, "cmd:docker_remove", ref, s.ctx);
    EXPECT_EQ(text_of(again), "null");
    auto missing = co_await call(m, "cmd:docker_start", ref, s.ctx);
    EXPECT_TRUE(text_of(missing).starts_with("error: start_container: ")) << text_of(missing);
    auto not_inspected = co_await call(m, "cmd:docker_inspect", ref, s.ctx);
    EXPECT_TRUE(text_of(not_inspected).starts_with("error: inspect_container: ")) << text_of(not_inspected);
    // A start that fails removes the new container.
    auto broken = co_await call(m, "cmd:docker_launch",
                                R"({"image":")" + image + R"(","name":"recipe-broken","command":"/no/such/binary"})",
                                s.ctx);
    EXPECT_TRUE(text_of(broken).starts_with("error: start_container: ")) << text_of(broken);
    // Listing every container, stopped ones included, must find none: neither the removed
    // container nor the failed launch's container remains, which holds only while the daemon has
    // no other containers.
    docker::ListContainersOptions all;
    all.all = true;
    auto listed = co_await client().list_containers(std::move(all));
    CO_ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
  });
}

// Debian's docker tool against the test run's daemon.
ProcessResult docker_cli(std::vector<std::string> args) {
  // -H points the CLI at the test run's daemon; each call gets at most 60 seconds.
  args.insert(args.begin(), {"/usr/bin/docker", "-H", std::getenv("MRVN_TEST_DOCKER_HOST")});
  return run_process({.argv = std::move(args)}, std::chrono::seconds(60));
}

// An older engine whose cache root comes through a volume: the volume is
// judged by what it binds, whether the container runs or not, and one that
// binds the node's cache is neither started nor restarted.
TEST_F(DockerModuleTest, StartAndRestartJudgeVolumesByWhatTheyBind) {
  TempDir dir;
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  const std::filesystem::path cache = base / "cache";
  std::filesystem::create_directories(cache / "hub");
  std::filesystem::create_directories(base / "data");
  const std::filesystem::path manifest = base / "manifest.json";
  // The manifest names cache as a cache disk; the module reads it through the session's
  // manifest_path, and cache/hub is the hub the refusal text names.
  write_text(manifest.string(), json::Value{{"image", "app:1"},
                                            {"containerName", "node-app"},
                                            {"dataRoot", (base / "data").string()},
                                            {"cacheDisks", json::Value::array({{{"hostPath", cache.string()}}})}}
                                    .dump());
  struct Volume {
    std::string name;
    std::vector<std::string> options;
  };
  // One volume binds the cache directory through the local driver's bind options; the other is
  // plain and lives in the daemon's own storage.
  const Volume volumes[] = {
      {"mrvn-hub-bind", {"--opt", "type=none", "--opt", "o=bind", "--opt", "device=" + cache.string()}},
      {"mrvn-plain", {}},
  };
  for (const auto& v : volumes) {
    (void)docker_cli({"volume", "rm", "-f", v.name});  // left by an earlier run that failed
    std::vector<std::string> args = {"volume", "create", "--driver", "local"};
    args.insert(args.end(), v.options.begin(), v.options.end());
    args.push_back(v.name);
    ASSERT_EQ(docker_cli(args).exit_code, 0) << v.name;
  }
  // Each engine carries the engine-metrics label and mounts its volume at /cache without a
  // read-only flag, which is what makes the mount writable.
  const auto engine_with = [](const std::string& volume) {
    json::Value config = config_of(kTestBusyboxImage, {"sleep", "300"});
    config["Labels"] = {{std::string(staging::engine::kEngineMetricsEngineLabel), "vllm"}};
    config["HostConfig"] = {{"Mounts", json::Value::array({{{"Type", "volume"}, {"Source", volume}, {"Target", "/cache"}}})}};
    return config;
  };
  const std::string old_engine = create_container("old-engine", engine_with("mrvn-hub-bind"));
  const std::string plain = create_container("plain-engine", engine_with("mrvn-plain"));
  const std::string refused = "refusing to {verb} container old-engine: its volume mrvn-hub-bind (" + cache.string() +
                              ") at /cache is writable and reaches the model cache's hub " + (cache / "hub").string() +
                              "; relaunch it (a new launch binds the hub read-only)";
  // 6 is the length of "{verb}", so refusal("start") yields "error: refusing to start container
  // old-engine: ...".
  const auto refusal = [&](const std::string& verb) {
    std::string text = refused;
    return "error: " + text.replace(text.find("{verb}"), 6, verb);
  };
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex, 1024, rt::process_clock(), manifest);
    auto m = module_with_daemon();
    const std::string old_ref = R"({"containerId":")" + old_engine + R"("})";
    // Stopped: the volume's directory is empty until the daemon mounts it.
    auto started = co_await call(m, "cmd:docker_start", old_ref, s.ctx);
    EXPECT_EQ(text_of(started), refusal("start"));
    // The refusal came before any start: the container is still stopped.
    auto inspected = co_await client().inspect_container(old_engine);
    CO_ASSERT_TRUE(inspected.has_value());
    EXPECT_FALSE(inspected->state->running);
    // Running (started by someone else): a restart is refused too.
    auto running = co_await client().start_container(old_engine);
    CO_ASSERT_TRUE(running.has_value());
    auto restarted = co_await call(m, "cmd:docker_restart", old_ref, s.ctx);
    EXPECT_EQ(text_of(restarted), refusal("restart"));
    // A plain volume is the daemon's own directory.
    auto plain_started = co_await call(m, "cmd:docker_start", R"({"containerId":")" + plain + R"("})", s.ctx);
    EXPECT_EQ(text_of(plain_started), "null");
    // Forced removal inside the run frees both volumes, so the plain removals after it can
    // succeed.
    docker::RemoveContainerOptions force;
    force.force = true;
    (void)co_await client().remove_container(old_engine, force);
    (void)co_await client().remove_container(plain, force);
  });
  // No -f here: an exit code of 0 also shows that no container still holds either volume.
  for (const auto& v : volumes) EXPECT_EQ(docker_cli({"volume", "rm", v.name}).exit_code, 0) << v.name;
}

TEST_F(DockerModuleTest, LaunchPublishesPortsOnTheBindAddress) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    auto m = module_with_daemon();
    std::string image(kTestBusyboxImage);
    auto launched = co_await call(m, "cmd:docker_launch",
                                  R"({"image":")" + image + R"(","name":"recipe-ports","command":"sleep 300",)"
                                  R"("ports":{"8000/tcp":0},"env":{"GREETING":"hi there"}})", s.ctx);
    CO_ASSERT_TRUE(launched.has_value());
    auto inspected = co_await client().inspect_container(launched->get<std::string>());
    CO_ASSERT_TRUE(inspected.has_value());
    CO_ASSERT_TRUE(inspected->host_config.has_value());
    CO_ASSERT_EQ(inspected->host_config->port_bindings.size(), 1u);
    EXPECT_EQ(inspected->host_config->port_bindings[0].first, "8000/tcp");
    EXPECT_EQ(inspected->host_config->port_bindings[0].second.at(0).host_ip, "127.0.0.1");
    // Env comes back as KEY=value strings with the value's spaces kept.
    const auto& env = *inspected->config->env;
    EXPECT_NE(std::find(env.begin(), env.end(), "GREETING=hi there"), env.end());
    // Out of range values are refused before the daemon is asked.
    auto wide = co_await call(m, "cmd:docker_launch",
                              R"({"image":")" + image + R"(","name":"recipe-wide","gpuIds":[4294967296]})", s.ctx);
    EXPECT_EQ(text_of(wide), "error: bad payload: gpuIds: 4294967296 is not a GPU index");
  });
}

TEST_F(DockerModuleTest, LogsTailCapAndMarker) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    auto m = module_with_daemon();
    struct Case {
      std::string script;
      std::uint64_t tail;
      std::string expected;
    };
    // Case three writes 2097152 bytes and expects exactly cap_a with no marker, case four one byte
    // more and expects the marker, so these cases hold only while kDockerLogCap is 2097152.
    const std::string cap_a(docker::kDockerLogCap, 'a');
    // Tail 1 keeps only the last line; the sleeps in case two keep stdout and stderr in write
    // order in the merged log; the lone \377 byte comes back as the three bytes of U+FFFD.
    const std::vector<Case> cases = {
        {"echo one; echo two; echo three", 1, "three\n"},
        {"echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three", 10000, "one\ntwo\nthree\n"},
        {"head -c 2097152 /dev/zero | tr '\\0' a", 10000, cap_a},
        {"head -c 2097153 /dev/zero | tr '\\0' a", 10000,
         cap_a + std::string(docker::kDockerLogTruncatedMarker)},
        {"printf 'ok\\377\\n'", 5, "ok\xEF\xBF\xBD\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
      const std::string name = "recipe-logs-" + std::to_string(n++);
      json::Value config = config_of(kTestBusyboxImage, {"sh", "-c", c.script});
      const std::string id = start_container(name, config);
      // Logs are read only after the container has exited, so each case's output is complete.
      auto waiting = client().wait_container(id, docker::WaitCondition::NotRunning);
      (void)co_await std::move(waiting);
      auto logs = co_await call(m, "cmd:docker_logs",
                                R"({"containerId":")" + id + R"(","tail":)" + std::to_string(c.tail) + "}", s.ctx);
      CO_ASSERT_TRUE(logs.has_value());
      // Sizes are compared first so a mismatch reports lengths; the content check sits inside
      // EXPECT_TRUE so a failure does not print two 2 MiB strings.
      EXPECT_EQ(logs->get<std::string>().size(), c.expected.size()) << c.script;
      EXPECT_TRUE(logs->get<std::string>() == c.expected) << c.script;
    }
    // The tail range 1 to 10000 is checked before the container is looked up: id x never reaches
    // the daemon, so the error is about the payload.
    auto refused = co_await call(m, "cmd:docker_logs", R"({"containerId":"x","tail":10001})", s.ctx);
    EXPECT_EQ(text_of(refused), "error: bad payload: tail must be between 1 and 10000");
    auto zero = co_await call(m, "cmd:docker_logs", R"({"containerId":"x","tail":0})", s.ctx);
    EXPECT_EQ(text_of(zero), "error: bad payload: tail must be between 1 and 10000");
  });
}

TEST_F(DockerModuleTest, LogStreamSendsNumberedChunksUntilTheContainerEnds) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    auto m = module_with_daemon();
    // After a pause (the stream follows by then), 200 KiB at once, then a
    // pause, then a last line.
    json::Value config = config_of(
        kTestBusyboxImage, {"sh", "-c", "sleep 1; head -c 204800 /dev/zero | tr '\\0' x; sleep 1; echo end"});
    const std::string id = start_container("recipe-stream", config);
    // The command answers at once; the data arrives as worker:log_chunk events on the session's
    // channel.
    auto started = co_await call(m, "cmd:log_stream_start",
                                 R"({"containerId":")" + id + R"(","streamId":"s1","tail":100})", s.ctx);
    EXPECT_EQ(text_of(started), R"({"started":true})");
    // Collection stops at the first chunk that has eof, or after 30 s.
    auto chunks = co_await collect(s.events, "worker:log_chunk", 30s, [](const std::vector<json::Value>& seen) {
      return !seen.empty() && seen.back().contains("eof");
    });
    CO_ASSERT_TRUE(!chunks.empty());
    std::string all;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // seq counts from 0 with no gaps, every chunk repeats the stream and node ids, and only the
      // last one carries eof.
      EXPECT_EQ(chunks[i]["seq"], i);
      EXPECT_EQ(chunks[i]["streamId"], "s1");
      EXPECT_EQ(chunks[i]["nodeId"], "node-1");
      EXPECT_FALSE(chunks[i].contains("error"));
      EXPECT_EQ(chunks[i].contains("eof"), i + 1 == chunks.size());
      all += chunks[i]["data"].get<std::string>();
    }
    EXPECT_TRUE(all == std::string(204800, 'x') + "end\n") << all.size();
    // The burst went out in pieces of about 64 KiB.
    EXPECT_GE(chunks.size(), 4u);
    // The stream removed itself: stopping it now finds nothing.
    auto stop = co_await call(m, "cmd:log_stream_stop", R"({"streamId":"s1"})", s.ctx);
    EXPECT_EQ(text_of(stop), R"({"stopped":false})");
    // A container that does not exist ends with one chunk carrying the error.
    auto failing = co_await call(m, "cmd:log_stream_start",
                                 R"({"containerId":"no-such-container","streamId":"s2","tail":1})", s.ctx);
    // A missing container still answers started: the failure shows only in the stream, as one
    // chunk at seq 0 with empty data, eof and an error field.
    EXPECT_EQ(text_of(failing), R"({"started":true})");
    auto failed = co_await collect(s.events, "worker:log_chunk", 30s,
                                   [](const std::vector<json::Value>& seen) { return !seen.empty(); });
    CO_ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["seq"], 0);
    EXPECT_EQ(failed[0]["data"], "");
    EXPECT_EQ(failed[0]["eof"], true);
    EXPECT_TRUE(failed[0].contains("error"));
  });
}

// A container writing 40 lines over 4 s, its stream started a second in:
// the lines written before come from the tail, the others as they are
// written, each exactly once and in order, then the end.
TEST_F(DockerModuleTest, LogStreamCarriesEveryLineOfAPacedWriterOnceInOrder) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    auto m = module_with_daemon();
    json::Value config = config_of(
        kTestBusyboxImage, {"sh", "-c", "i=1; while [ $i -le 40 ]; do echo line-$i; i=$((i+1)); sleep 0.1; done"});
    const std::string id = start_container("recipe-paced", config);
    // After a second about ten lines are already written; they must come from the tail and the
    // rest from following, with nothing lost or doubled where the two meet.
    co_await rt::sleep_for(1s);
    auto started = co_await call(m, "cmd:log_stream_start",
                                 R"({"containerId":")" + id + R"(","streamId":"paced","tail":1000})", s.ctx);
    EXPECT_EQ(text_of(started), R"({"started":true})");
    auto chunks = co_await collect(s.events, "worker:log_chunk", 30s, [](const std::vector<json::Value>& seen) {
      return !seen.empty() && seen.back().contains("eof");
    });
    CO_ASSERT_TRUE(!chunks.empty());
    std::string all;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i]["seq"], i);
      EXPECT_EQ(chunks[i]["streamId"], "paced");
      EXPECT_FALSE(chunks[i].contains("error"));
      EXPECT_EQ(chunks[i].contains("eof"), i + 1 == chunks.size());
      all += chunks[i]["data"].get<std::string>();
    }
    EXPECT_EQ(chunks.back()["eof"], true);
    std::string expected;
    for (int i = 1; i <= 40; ++i) expected += "line-" + std::to_string(i) + "\n";
    EXPECT_EQ(all, expected);
  });
}

TEST_F(DockerModuleTest, ThirtyTwoStreamsAndReusedIds) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    auto m = module_with_daemon();
    const std::string id = start_container("recipe-chatty", config_of(kTestBusyboxImage, {"sleep", "300"}));
    auto start = [&](std::string stream) {
      return call(m, "cmd:log_stream_start",
                  R"({"containerId":")" + id + R"(","streamId":")" + stream + R"(","tail":1})", s.ctx);
    };
    // Thirty-two distinct ids are admitted; the thirty-third is refused.
    for (int i = 0; i < 32; ++i) {
      auto r = co_await start("s" + std::to_string(i));
      EXPECT_EQ(text_of(r), R"({"started":true})") << i;
    }
    auto refused = co_await start("s32");
    EXPECT_EQ(text_of(refused), "error: too many log streams");
    // Restarting a running id replaces it (and does not count twice).
    auto reused = co_await start("s5");
    EXPECT_EQ(text_of(reused), R"({"started":true})");
    auto stop = co_await call(m, "cmd:log_stream_stop", R"({"streamId":"s5"})", s.ctx);
    EXPECT_EQ(text_of(stop), R"({"stopped":true})");
    auto again = co_await call(m, "cmd:log_stream_stop", R"({"streamId":"s5"})", s.ctx);
    EXPECT_EQ(text_of(again), R"({"stopped":false})");
    // Stopping s5 freed a slot, so s32 now fits.
    auto admitted = co_await start("s32");
    EXPECT_EQ(text_of(admitted), R"({"started":true})");
    // s5 was stopped already and is the only one to answer false; every other id, s32 included,
    // was still live.
    for (int i = 0; i <= 32; ++i) {
      auto stopped = co_await call(m, "cmd:log_stream_stop", R"({"streamId":"s)" + std::to_string(i) + R"("})", s.ctx);
      EXPECT_EQ(text_of(stopped), i == 5 ? R"({"stopped":false})" : R"({"stopped":true})") << i;
    }
  });
}

TEST_F(DockerModuleTest, ReusedStreamIdAbortsTheEarlierStream) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    // start_log_stream is called directly with its own table and tail 0, without going through the
    // module's commands.
    auto table = std::make_shared<docker::LogStreamTable>();
    const std::string id = start_container("recipe-ticks",
                                           config_of(kTestBusyboxImage, {"sh", "-c", "while true; do echo t; sleep 0.1; done"}));
    CO_ASSERT_TRUE(docker::start_log_stream(table, client(), s.ctx, id, "same", 0).has_value());
    // The second apart lets the first stream send chunks before the same id is started again.
    co_await rt::sleep_for(1s);
    CO_ASSERT_TRUE(docker::start_log_stream(table, client(), s.ctx, id, "same", 0).has_value());
    // Drain what the earlier stream sent; from now on only the new one speaks,
    // starting again at 0.
    std::vector<json::Value> before;
    while (auto message = s.events.try_recv()) before.push_back(module::payload_of(*message));
    auto chunks = co_await collect(s.events, "worker:log_chunk", 3s, [](const std::vector<json::Value>&) { return false; });
    CO_ASSERT_TRUE(!chunks.empty());
    std::uint64_t expected = 0;
    for (const auto& c : chunks) {
      // The chunk a replaced task may have queued before its abort is the only
      // one that does not continue the new sequence.
      if (c["seq"] != expected && &c == &chunks.front()) continue;
      EXPECT_EQ(c["seq"], expected++);
    }
    {
      // The reused id holds one entry: the new stream took the earlier one's place.
      auto guard = table->lock();
      CO_ASSERT_TRUE(guard.has_value());
      EXPECT_EQ((*guard)->entries.size(), 1u);
    }
    // The replacing stream is still live, so stopping it answers true.
    EXPECT_TRUE(docker::stop_log_stream(*table, "same"));
  });
}

TEST_F(DockerModuleTest, EventsWatcherReportsAndCleansUp) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    // The watcher shares the fixture's tables, so its cleanup can be read back from them.
    docker::DockerBookkeeping books{routes_, containers_, claims_, metrics_};
    rt::TaskHandle<void> watcher = rt::spawn(ex, docker::watch_docker_events(client(), books, s.ctx), "events");
    // Half a second lets the watcher subscribe before the events it should see happen.
    co_await rt::sleep_for(500ms);
    auto m = module_with_daemon();
    std::string image(kTestBusyboxImage);
    auto launched = co_await call(m, "cmd:docker_launch",
                                  R"({"image":")" + image + R"(","name":"recipe-llama-1","command":"sleep 300",)"
                                  R"("gpuIds":[1],"networkMode":"host"})", s.ctx);
    CO_ASSERT_TRUE(launched.has_value());
    const std::string id = launched->get<std::string>();
    {
      auto routes = routes_->lock();
      // Port 8001 routes to the engine and 8002 to another workload; only the engine's route
      // should go when it dies.
      routes.routes()[8001] = gateway::EngineRoute{id, "127.0.0.1"};
      routes.routes()[8002] = gateway::EngineRoute{"other", "127.0.0.1"};
    }
    (*metrics_->lock())[id] = engine_metrics::EngineMetricsEntry{id, "127.0.0.1", {1}, 8001, {}};
    // An application container only gets its events.
    const std::string app = start_container("mrvn-app-grafana", config_of(kTestBusyboxImage, {"sleep", "300"}));
    // Not ours: ignored.
    (void)start_container("db", config_of(kTestBusyboxImage, {"true"}));
    // The engine ends only once the others have started, so the events come in one order.
    auto killed = client().kill_container(id, std::nullopt);
    CO_ASSERT_TRUE((co_await std::move(killed)).has_value());
    auto events = co_await collect(s.events, "worker:container_event", 30s, [](const std::vector<json::Value>& seen) {
      return std::any_of(seen.begin(), seen.end(), [](const json::Value& e) { return e["event"] == "died"; });
    });
    std::vector<std::string> seen;
    for (const auto& e : events) {
      EXPECT_EQ(e["nodeId"], "node-1");
      seen.push_back(e["event"].get<std::string>() + " " + e["containerName"].get<std::string>());
      if (e["containerName"] == "recipe-llama-1") {
        EXPECT_EQ(e["containerId"], id);
      }
    }
    // Exactly these three, in this order: db's events are dropped, and the app container's start
    // is reported though none of the engine bookkeeping applies to it.
    EXPECT_EQ(seen, (std::vector<std::string>{"started recipe-llama-1", "started mrvn-app-grafana",
                                              "died recipe-llama-1"}));
    {
      // The death removed the engine's route and metrics entry and released its GPU claim without
      // deleting it.
      auto routes = routes_->read();
      EXPECT_EQ(routes.routes().size(), 1u);
      EXPECT_EQ(routes.routes().count(8002), 1u);
    }
    EXPECT_EQ(metrics_->lock()->count(id), 0u);
    {
      auto registry = claims_->lock();
      EXPECT_TRUE(registry.claims().at(id).released_at.has_value());
    }
    // The snapshot still lists the exited engine: a container that died stays listed until it is
    // removed.
    const auto snapshot = containers_->read();
    EXPECT_EQ(snapshot.containers, (std::vector<docker::ManagedContainer>{{id, "recipe-llama-1"}}));
    // Removing it refreshes the snapshot without an event.
    docker::RemoveContainerOptions force;
    force.force = true;
    auto removing = client().remove_container(id, std::move(force));
    CO_ASSERT_TRUE((co_await std::move(removing)).has_value());
    // Polls up to 50 times every 100 ms, about 5 s, for the refreshed snapshot.
    for (int i = 0; i < 50 && !containers_->read().containers.empty(); ++i) co_await rt::sleep_for(100ms);
    EXPECT_TRUE(containers_->read().containers.empty());
    // Nothing arrives in the next second: removal is not reported as a container event.
    auto later = co_await collect(s.events, "worker:container_event", 1s, [](const std::vector<json::Value>&) { return false; });
    EXPECT_TRUE(later.empty());
    watcher.abort();
    (void)app;
  });
}

// The module the session registry builds from the process-wide services:
// an engine container that ends leaves the telemetry's latest samples with
// its metrics entry, and the other engines' samples stay.
TEST_F(DockerModuleTest, AnEndedEngineLeavesTheLatestSamplesOfTheRegistrysServices) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    // The standalone services supply the staging metrics and the engine samples; the registry
    // builds the docker module over these, not over the fixture's metrics registry.
    connection::ModuleServices services = connection::new_standalone_module_services(rt::process_clock());
    DockerModuleSetup setup;
    setup.docker = client();
    setup.detail = "docker socket reachable";
    setup.engine_routes = routes_;
    auto registry = connection::new_module_registry(services, nullptr, std::move(setup));
    module::WorkerModulePtr docker;
    for (const auto& m : *registry) {
      if (m->name() == "docker") docker = m;
    }
    CO_ASSERT_TRUE(docker != nullptr);
    // start hands back the module's session tasks, which report container events here; they are
    // aborted at the end.
    std::vector<rt::TaskHandle<void>> tasks = docker->start(s.ctx);
    co_await rt::sleep_for(500ms);
    std::string image(kTestBusyboxImage);
    auto launched = co_await call(docker, "cmd:docker_launch",
                                  R"({"image":")" + image + R"(","name":"recipe-sampled-1","command":"sleep 300",)"
                                  R"("networkMode":"host"})", s.ctx);
    CO_ASSERT_TRUE(launched.has_value());
    const std::string id = launched->get<std::string>();
    auto& metrics = services.staging->engine_metrics;
    // Both the engine and another workload get a metrics entry and a latest sample, so the test
    // can tell that only the ended engine's are removed.
    for (const std::string& workload : {id, std::string("other")}) {
      (*metrics->lock())[workload] = engine_metrics::EngineMetricsEntry{workload, "127.0.0.1", {0}, 8001, {}};
    }
    std::vector<engine_metrics::EngineSample> latest(2);
    latest[0].workloadId = id;
    latest[1].workloadId = "other";
    services.engine_samples->replace_latest(latest);
    auto stopped = co_await call(docker, "cmd:docker_stop", R"({"containerId":")" + id + R"(","force":true})", s.ctx);
    CO_ASSERT_TRUE(stopped.has_value());
    const auto ended = [&id](const std::vector<json::Value>& seen) {
      return std::any_of(seen.begin(), seen.end(),
                         [&id](const json::Value& e) { return e["event"] == "died" && e["containerId"] == id; });
    };
    auto events = co_await collect(s.events, "worker:container_event", 30s, ended);
    CO_ASSERT_TRUE(ended(events));
    EXPECT_EQ(metrics->lock()->count(id), 0u);
    EXPECT_EQ(metrics->lock()->count("other"), 1u);
    const auto samples = services.engine_samples->copy_latest();
    CO_ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].workloadId, "other");
    for (auto& task : tasks) task.abort();
    docker::RemoveContainerOptions force;
    force.force = true;
    auto removing = client().remove_container(id, std::move(force));
    (void)co_await std::move(removing);
  });
}

TEST_F(DockerModuleTest, EventsWatcherReportsAnOomKill) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    docker::DockerBookkeeping books{routes_, containers_, claims_, metrics_};
    rt::TaskHandle<void> watcher = rt::spawn(ex, docker::watch_docker_events(client(), books, s.ctx), "events");
    co_await rt::sleep_for(500ms);
    // Doubling a shell string grows memory without bound; with Memory equal to MemorySwap at 8 MiB
    // the container has no swap and is OOM-killed quickly.
    json::Value config =
        config_of(kTestBusyboxImage, {"sh", "-c", "x=aaaaaaaaaaaaaaaa; while true; do x=$x$x; done"});
    config["HostConfig"]["Memory"] = 8 * 1024 * 1024;
    config["HostConfig"]["MemorySwap"] = 8 * 1024 * 1024;
    const std::string id = start_container("recipe-oom", config);
    // The daemon may report the OOM kill just after the exit: wait for both.
    auto events = co_await collect(s.events, "worker:container_event", 60s, [](const std::vector<json::Value>& seen) {
      const auto saw = [&](const char* word) {
        return std::any_of(seen.begin(), seen.end(), [&](const json::Value& e) { return e["event"] == word; });
      };
      return saw("died") && saw("oom");
    });
    auto inspected = co_await client().inspect_container(id);
    CO_ASSERT_TRUE(inspected.has_value());
    // Without an OOM kill on this daemon the event checks would mean nothing, so the test records
    // a failure and returns.
    if (!inspected->state || !inspected->state->oom_killed) {
      ADD_FAILURE() << "this daemon did not OOM-kill the container (no memory cgroup?)";
      co_return;
    }
    std::vector<std::string> words;
    for (const auto& e : events) words.push_back(e["event"].get<std::string>());
    EXPECT_NE(std::find(words.begin(), words.end(), "oom"), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), "died"), words.end());
    watcher.abort();
  });
}

TEST_F(DockerModuleTest, ReconcileReleasesGoneClaimsAndClaimsRequestedGpus) {
  // The test daemon starts containers with a GPU device request for GPU 0
  // only: a recording proxy adds these requests to the real daemon's
  // inspection answer instead.
  auto endpoint = test_docker_endpoint();
  ASSERT_TRUE(endpoint.has_value());
  // Every request passes through to the real daemon; only single-container inspections, GET
  // /containers/<id>/json but not the /containers/json listing, have their body rewritten.
  FakeDockerServer proxy([&](const RecordedRequest& r) {
    FakeResponse relay;
    relay.pass_to = *endpoint;
    if (r.method == "GET" && r.path.ends_with("/json") && r.path.find("/containers/") != std::string::npos &&
        r.path.find("/containers/json") == std::string::npos) {
      relay.rewrite = [](unsigned&, std::string& body) {
        json::Value v = json::Value::parse(body);
        // Containers whose name contains uuid get a UUID device id; the others get 0, 2 and x.
        const bool uuid = v["Name"].get<std::string>().find("uuid") != std::string::npos;
        json::Value ids = uuid ? json::Value::parse(R"(["GPU-1234"])") : json::Value::parse(R"(["0","2","x"])");
        v["HostConfig"]["DeviceRequests"] = json::Value::array({json::Value{{"Driver", ""}, {"Count", 0},
                                                                           {"DeviceIDs", ids}}});
        body = v.dump();
      };
    }
    return relay;
  });
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    docker::DockerClient through(proxy.endpoint());
    const std::string running = start_container("recipe-gpu", config_of(kTestBusyboxImage, {"sleep", "300"}));
    const std::string uuid = start_container("recipe-uuid", config_of(kTestBusyboxImage, {"sleep", "300"}));
    const std::string stopped = create_container("recipe-stopped", config_of(kTestBusyboxImage, {"true"}));
    // The stopped container holds a docker claim on GPU 4, the nonexistent "gone" one on GPU 5,
    // and a process workload on GPU 6.
    claims_->claim(stopped, gpu::GpuClaimKind::Docker, {4});
    claims_->claim("gone", gpu::GpuClaimKind::Docker, {5});
    claims_->claim("process-engine-7", gpu::GpuClaimKind::Process, {6});
    co_await docker::reconcile_gpu_claims(through, claims_);
    auto registry = claims_->lock();
    const auto& claims = registry.claims();
    // The running container's claim becomes the numeric ids 0 and 2; x is not an index and is left
    // out.
    EXPECT_EQ(claims.at(running).gpu_indices, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_FALSE(claims.at(running).released_at);
    // A request naming only a UUID creates no claim.
    EXPECT_EQ(claims.count(uuid), 0u);
    // Docker claims of stopped or unknown containers are released but kept; the process claim is
    // not touched.
    EXPECT_TRUE(claims.at(stopped).released_at);
    EXPECT_TRUE(claims.at("gone").released_at);
    EXPECT_FALSE(claims.at("process-engine-7").released_at);
  });
}

TEST_F(DockerModuleTest, WatchdogWithoutConnectionReconnectsOnceTheDaemonAnswers) {
  auto endpoint = test_docker_endpoint();
  ASSERT_TRUE(endpoint.has_value());
  test::ScopedEnv env;
  // With no client, the watchdog finds the daemon through DOCKER_HOST.
  env.set("DOCKER_HOST", std::getenv("MRVN_TEST_DOCKER_HOST"));
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex);
    docker::DockerBookkeeping books{routes_, containers_, claims_, metrics_};
    // Without a connection the watchdog probes until the daemon answers, then wakes reconnect and
    // returns; here that must happen within 10 s.
    auto watching = docker::watch_docker_daemon(std::nullopt, books, s.ctx);
    auto ended = co_await rt::with_timeout(10s, std::move(watching));
    EXPECT_TRUE(ended.has_value());
    auto woken = co_await rt::with_timeout(1s, s.ctx->reconnect->notified());
    EXPECT_TRUE(woken.has_value());
  });
}

TEST_F(DockerModuleTest, WatchdogPublishesTheSnapshot) {
  // At 0.01, a minute of clock time takes about 0.6 s.
  auto clock = std::make_shared<rt::ScaledClock>(0.01);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex, 1024, clock);
    const std::string a = start_container("infer-y", config_of(kTestBusyboxImage, {"sleep", "300"}));
    // b is only created, never started, and is still listed; db is not a managed name and is left
    // out.
    const std::string b = create_container("recipe-x", config_of(kTestBusyboxImage, {"true"}));
    (void)start_container("db", config_of(kTestBusyboxImage, {"sleep", "300"}));
    docker::DockerBookkeeping books{routes_, containers_, claims_, metrics_};
    rt::TaskHandle<void> watchdog = rt::spawn(ex, docker::watch_docker_daemon(client(), books, s.ctx), "wd");
    // The first pass only reconciles; the next one, a minute later, publishes.
    for (int i = 0; i < 300 && containers_->read().digest.empty(); ++i) co_await rt::sleep_for(clock, 1s);
    EXPECT_EQ(containers_->read(), docker::make_container_snapshot({{a, "infer-y"}, {b, "recipe-x"}}));
    watchdog.abort();
  });
}

// Runs the test services' restart script on the test run's daemon:
// "stop" ends the daemon, "start" starts it again on the same socket with
// the same images and containers.
bool restart_step(const std::string& step) {
  const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
  if (host == nullptr) return false;
  const std::filesystem::path socket = std::string(host).substr(std::string_view("unix://").size());
  const std::string command = std::string(mrvn::build_paths::services_dir) + "/dockerd-restart.sh " +
                              socket.parent_path().string() + " " + step;
  return std::system(command.c_str()) == 0;
}

// Polls `holds` every second of the test clock, up to 300 times.
asio::awaitable<bool> eventually(rt::ClockPtr clock, const std::function<bool()>& holds) {
  for (int i = 0; i < 300; ++i) {
    if (holds()) co_return true;
    co_await rt::sleep_for(clock, 1s);
  }
  // One last check after the final sleep, so a condition that became true during it still counts.
  co_return holds();
}

TEST_F(DockerModuleTest, WatchdogsFollowADaemonRestart) {
  // A minute of the watchdogs passes in 6 s.
  auto clock = std::make_shared<rt::ScaledClock>(0.1);
  test::ScopedEnv env;
  env.set("DOCKER_HOST", std::getenv("MRVN_TEST_DOCKER_HOST"));
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s = session_on(ex, 1024, clock);
    json::Value quick = config_of(kTestBusyboxImage, {"sleep", "300"});
    // StopTimeout 1 lets the daemon's shutdown stop the container within a second instead of its
    // default wait.
    quick["StopTimeout"] = 1;
    const std::string before = start_container("recipe-before", quick);
    claims_->claim(before, gpu::GpuClaimKind::Docker, {1});
    // The docker claim should be released only once the restarted daemon shows its container
    // stopped; the process claim never should be.
    claims_->claim("process-engine-9", gpu::GpuClaimKind::Process, {2});
    const auto claim_released = [this](const std::string& key) {
      auto registry = claims_->lock();
      return registry.claims().at(key).released_at.has_value();
    };
    docker::DockerBookkeeping books{routes_, containers_, claims_, metrics_};
    rt::TaskHandle<void> watchdog = rt::spawn(ex, docker::watch_docker_daemon(client(), books, s.ctx), "wd");
    // Named predicates: GCC 12 mishandles capturing lambdas inside a co_await.
    const docker::ContainerSnapshot first = docker::make_container_snapshot({{before, "recipe-before"}});
    const std::function<bool()> first_listed = [&] { return containers_->read() == first; };
    CO_ASSERT_TRUE(co_await eventually(clock, first_listed));
    // While the container runs, its claim stays.
    EXPECT_FALSE(claim_released(before));

    // The daemon goes away: the listing fails, an empty snapshot is
    // published, the claims stay as they are.
    CO_ASSERT_TRUE(restart_step("stop"));
    // The empty snapshot published after a failed listing carries the empty-string digest, which
    // sets it apart from the never-published default.
    const docker::ContainerSnapshot none = docker::make_container_snapshot({});
    const std::function<bool()> none_listed = [&] { return containers_->read() == none; };
    CO_ASSERT_TRUE(co_await eventually(clock, none_listed));
    EXPECT_EQ(containers_->read().digest, "cbf29ce484222325");
    EXPECT_FALSE(claim_released(before));
    // A session that found no daemon keeps trying without asking to reconnect.
    Session offline = session_on(ex, 1024, clock);
    rt::TaskHandle<void> probing =
        rt::spawn(ex, docker::watch_docker_daemon(std::nullopt, books, offline.ctx), "wd offline");
    // 150 scaled seconds, about 15 s real: the probe keeps going for as long as the daemon stays
    // down.
    co_await rt::sleep_for(clock, 150s);
    EXPECT_FALSE(probing.is_finished());

    // Back on the same socket: the container the shutdown stopped is listed
    // (stopped) with a new one, its claim is released, the process claim is
    // left alone, and the offline session is asked to reconnect.
    CO_ASSERT_TRUE(restart_step("start"));
    // A container started after the restart must join the one the shutdown stopped in the same
    // snapshot.
    const std::string after = start_container("infer-after", quick);
    const docker::ContainerSnapshot both =
        docker::make_container_snapshot({{before, "recipe-before"}, {after, "infer-after"}});
    const std::function<bool()> both_listed = [&] { return containers_->read() == both; };
    CO_ASSERT_TRUE(co_await eventually(clock, both_listed));
    const std::function<bool()> released = [&] { return claim_released(before); };
    EXPECT_TRUE(co_await eventually(clock, released));
    EXPECT_FALSE(claim_released("process-engine-9"));
    // Once the daemon answers again, the offline session is asked to reconnect and its probe ends.
    auto woken = co_await rt::with_timeout(clock, 150s, offline.ctx->reconnect->notified());
    EXPECT_TRUE(woken.has_value());
    const std::function<bool()> probing_ended = [&] { return probing.is_finished(); };
    EXPECT_TRUE(co_await eventually(clock, probing_ended));
    // The session with a connection never asked for one.
    auto asked = co_await rt::with_timeout(clock, 1s, s.ctx->reconnect->notified());
    EXPECT_FALSE(asked.has_value());
    watchdog.abort();
  });
}

}  // namespace
}  // namespace mrvn::testing
