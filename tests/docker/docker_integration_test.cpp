// Tests against a real Docker daemon: containers, events, connection and the proxy.
#include "docker/docker_integration_test.hpp"

#include <filesystem>

namespace mrvn::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using docker::DockerResult;

// Takes one container through start, logs, a second start, wait with stop, removal, and a final
// inspect that must fail with 404.
TEST_F(DockerDaemon, ContainerLifecycle) {
  const std::string id =
      start_container("engine-test-lifecycle",
                      config_of(kTestBusyboxImage, {"sh", "-c", "echo to-stdout; echo to-stderr >&2; exec sleep 300"}));
  ASSERT_FALSE(id.empty());
  docker::ContainerInspect running = inspect(id);
  ASSERT_TRUE(running.state.has_value());
  EXPECT_TRUE(running.state->running);
  // The daemon reports container names with a leading slash.
  EXPECT_EQ(running.name, "/engine-test-lifecycle");

  // Both outputs, each in its own frames (the daemon reads the two pipes
  // apart, so their order is not fixed).
  std::vector<docker::LogFrame> frames;
  // Right after start the output may not be in the log yet, so this polls up to 50 times, 100 ms
  // apart, about 5 s in all.
  for (int i = 0; i < 50 && frames.size() < 2; ++i) {
    frames = logs_of(id);
    if (frames.size() < 2) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(frames.size(), 2u);
  std::map<docker::LogStreamKind, std::string> by_stream;
  // Joining the text per stream makes the check independent of which frame came first.
  for (const auto& frame : frames) by_stream[frame.stream] += frame.data;
  EXPECT_EQ(by_stream, (std::map<docker::LogStreamKind, std::string>{{docker::LogStreamKind::Stdout, "to-stdout\n"},
                                                                     {docker::LogStreamKind::Stderr, "to-stderr\n"}}));

  // Starting a running container is not an error.
  auto again = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await client().start_container(id);
    co_return result;
  });
  EXPECT_TRUE(again.has_value()) << again.error().to_string();

  // A wait started before the stop ends with the stop.
  auto waited = run([&](auto) -> asio::awaitable<DockerResult<docker::WaitResult>> {
    auto ex = co_await asio::this_coro::executor;
    // The wait runs as its own task on the same executor, so it is already waiting when
    // stop_container ends the container; its result is taken by join after the stop.
    auto wait = rt::spawn(ex, client().wait_container(id, docker::WaitCondition::NotRunning), "wait");
    // The second argument matches the 1 s grace period before the kill, per the exit codes checked
    // below.
    auto stopped = co_await client().stop_container(id, 1);
    EXPECT_TRUE(stopped.has_value()) << stopped.error().to_string();
    auto joined = co_await std::move(wait).join();
    // If the spawned task yields no result at all, a transport error is returned in its place.
    co_return joined.value_or(std::unexpected(docker::DockerError::transport("wait task failed")));
  });
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  // sleep ignores nothing: SIGTERM ends it (143), or the kill after 1 s (137).
  EXPECT_TRUE(waited->status_code == 143 || waited->status_code == 137) << waited->status_code;
  docker::ContainerInspect exited = inspect(id);
  ASSERT_TRUE(exited.state.has_value());
  EXPECT_FALSE(exited.state->running);
  // The exit code from inspect must agree with the one the wait reported.
  EXPECT_EQ(exited.state->exit_code, waited->status_code);

  auto removed = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await client().remove_container(id, {});
    co_return result;
  });
  EXPECT_TRUE(removed.has_value()) << removed.error().to_string();
  auto gone = run([&](auto) -> asio::awaitable<DockerResult<docker::ContainerInspect>> {
    auto result = co_await client().inspect_container(id);
    co_return result;
  });
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is_not_found()) << gone.error().to_string();
  // The full text is checked: the status code, then the daemon's own message with the id.
  EXPECT_EQ(gone.error().to_string(), "Docker responded with status code 404: No such container: " + id);
}

TEST_F(DockerDaemon, WaitReportsTheExitCode) {
  // The shell exits with 3, which the wait must report as status_code 3.
  const std::string id = start_container("engine-test-exit", config_of(kTestBusyboxImage, {"sh", "-c", "exit 3"}));
  ASSERT_FALSE(id.empty());
  auto waited = run([&](auto) -> asio::awaitable<DockerResult<docker::WaitResult>> {
    auto result = co_await client().wait_container(id, docker::WaitCondition::NotRunning);
    co_return result;
  });
  ASSERT_TRUE(waited.has_value()) << waited.error().to_string();
  EXPECT_EQ(waited->status_code, 3);
}

TEST_F(DockerDaemon, TerminalLogsAreUnframed) {
  json::Value config = config_of(kTestBusyboxImage, {"sh", "-c", "echo from-a-tty"});
  // With Tty set, the daemon sends one unmultiplexed stream, so every log frame comes back as
  // Console.
  config["Tty"] = true;
  const std::string id = start_container("engine-test-tty", config);
  ASSERT_FALSE(id.empty());
  (void)run([&](auto) -> asio::awaitable<DockerResult<docker::WaitResult>> {
    auto result = co_await client().wait_container(id, docker::WaitCondition::NotRunning);
    co_return result;
  });
  std::string text;
  for (const auto& frame : logs_of(id)) {
    EXPECT_EQ(frame.stream, docker::LogStreamKind::Console);
    text += frame.data;
  }
  // The terminal turns the newline into "\r\n".
  EXPECT_EQ(text, "from-a-tty\r\n");
}

TEST_F(DockerDaemon, EventStreamReportsStartAndDie) {
  auto actions = run([&](auto) -> asio::awaitable<std::vector<std::pair<std::string, std::string>>> {
    std::vector<std::pair<std::string, std::string>> seen;
    docker::EventsOptions options;
    options.filters.emplace_back("type", std::vector<std::string>{"container"});
    // The stream is opened before the container is created, so the create event is also seen.
    auto stream = co_await client().events(std::move(options));
    if (!stream) {
      ADD_FAILURE() << stream.error().to_string();
      co_return seen;
    }
    // The stream is open: what happens now is reported.
    json::Value config = config_of(kTestBusyboxImage, {"sh", "-c", "exit 0"});
    auto created = co_await client().create_container("engine-test-events", std::move(config));
    if (!created) {
      ADD_FAILURE() << created.error().to_string();
      co_return seen;
    }
    auto started = co_await client().start_container(created->id);
    EXPECT_TRUE(started.has_value());
    // Reads until a die event arrives; each read gets at most 20 s.
    while (seen.empty() || seen.back().first != "die") {
      auto event = co_await rt::with_timeout(20s, stream->next());
      // Three layers are unwrapped: the timeout result, the stream's result, and the optional
      // event. Any empty layer means a timeout, an error or the end of the stream.
      if (!event || !*event || !**event) {
        ADD_FAILURE() << "no die event";
        co_return seen;
      }
      const docker::DockerEvent& e = ***event;
      // Every event must belong to this container, so an event from another container fails the
      // test.
      EXPECT_EQ(e.actor.id, created->id);
      EXPECT_EQ(e.actor.attributes.at("name"), "engine-test-events");
      seen.emplace_back(e.action, e.type);
    }
    co_return seen;
  });
  std::vector<std::string> names;
  for (const auto& [action, type] : actions) {
    names.push_back(action);
    EXPECT_EQ(type, "container");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"create", "start", "die"}));
}

TEST_F(DockerDaemon, ConnectFromTheEnvironmentAndProbe) {
  auto connected = [] {
    test::ScopedEnv env;
    // The ScopedEnv lives only inside the lambda, so DOCKER_HOST points at the test daemon while
    // connect_docker reads it and is put back afterwards.
    env.set("DOCKER_HOST", std::string(std::getenv("MRVN_TEST_DOCKER_HOST")));
    return docker::connect_docker();
  }();
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto pinged = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await docker::ping_docker(*connected);
    co_return result;
  });
  EXPECT_TRUE(pinged.has_value()) << pinged.error().to_string();

  auto version = run([&](auto) -> asio::awaitable<DockerResult<std::string>> {
    auto result = co_await connected->api_version();
    co_return result;
  });
  ASSERT_TRUE(version.has_value());
  // The test daemon is expected to speak API version 1.41.
  EXPECT_EQ(*version, "1.41");

  // This daemon keeps images in its own graph driver, not in containerd.
  auto store = run([&](auto) -> asio::awaitable<std::expected<void, std::string>> {
    auto result = co_await registry::check_docker_uses_containerd_store(*connected);
    co_return result;
  });
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "Docker is not using the containerd image store");
}

TEST_F(DockerDaemon, TheProxyPassesTheDaemonOnAndAltersOnlyWhatItIsTold) {
  auto daemon = test_docker_endpoint();
  ASSERT_TRUE(daemon) << daemon.error();
  // The proxy sits in front of the daemon. via_proxy talks to the daemon through it with a 60 s
  // request timeout, while client() still goes straight to the daemon.
  DockerProxy proxy(*daemon);
  const docker::DockerClient via_proxy(proxy.endpoint(), docker::DockerClientOptions{.request_timeout = 60s});

  // Plain calls and streams come back as the daemon gives them.
  const std::string id = start_container(
      "engine-test-proxy", config_of(kTestBusyboxImage, {"sh", "-c", "echo through-the-proxy; exec sleep 300"}));
  ASSERT_FALSE(id.empty());
  auto seen = run([&](auto) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto inspected = co_await via_proxy.inspect_container(id);
    std::string name = inspected ? inspected->name : inspected.error().to_string();
    std::string log;
    // Each attempt opens a new log stream, so the proxy may record the log request more than once.
    for (int i = 0; i < 50 && log.empty(); ++i) {
      auto stream = co_await via_proxy.logs(id, {});
      if (!stream) co_return std::pair(name, stream.error().to_string());
      for (;;) {
        auto frame = co_await stream->next();
        // A read error or the end of the stream ends this attempt.
        if (!frame || !*frame) break;
        log += (*frame)->data;
      }
      if (log.empty()) co_await rt::sleep_for(100ms);
    }
    co_return std::pair(name, log);
  });
  EXPECT_EQ(seen.first, "/engine-test-proxy");
  EXPECT_EQ(seen.second, "through-the-proxy\n");

  // An open event stream is relayed as events happen.
  auto actions = run([&](auto) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> names;
    docker::EventsOptions options;
    options.filters.emplace_back("type", std::vector<std::string>{"container"});
    // Filtering on the container id keeps other containers' events off the stream.
    options.filters.emplace_back("container", std::vector<std::string>{id});
    auto stream = co_await via_proxy.events(std::move(options));
    if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
    // The kill goes through the direct client, so the proxy sees only the event stream that relays
    // its effect.
    auto killed = co_await client().kill_container(id, std::nullopt);
    if (!killed) co_return std::vector<std::string>{killed.error().to_string()};
    while (names.empty() || names.back() != "die") {
      auto event = co_await rt::with_timeout(20s, stream->next());
      if (!event || !*event || !**event) break;
      names.push_back((***event).action);
    }
    co_return names;
  });
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "die");

  // Told to: an edited answer, an error of its own, an answer held back.
  proxy.set_rule([&proxy](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (r.path.ends_with("/info")) {
      // Forwards the request and edits the JSON answer, replacing only Driver.
      return proxy.pass_on_edited([](json::Value& info) { info["Driver"] = "edited"; });
    }
    if (r.path.ends_with("/containers/json")) return FakeResponse::json(500, R"({"message":"injected"})");
    if (r.path.ends_with("/images/json")) {
      FakeResponse late = proxy.pass_on();
      // The daemon's answer is passed on after 2 s, longer than the 300 ms timeout used below.
      late.delay = 2s;
      return late;
    }
    return std::nullopt;
  });
  auto info = run([&](auto) -> asio::awaitable<DockerResult<docker::SystemInfo>> {
    auto result = co_await via_proxy.info();
    co_return result;
  });
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(info->driver, "edited");
  EXPECT_FALSE(info->server_version.empty());
  // The untouched fields keep the daemon's real values, which shows that only Driver was altered.
  EXPECT_TRUE(std::filesystem::is_directory(info->docker_root_dir)) << info->docker_root_dir;
  auto listed = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ContainerSummary>>> {
    auto result = co_await via_proxy.list_containers({});
    co_return result;
  });
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().to_string(), "Docker responded with status code 500: injected");
  auto images = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ImageSummary>>> {
    // The client copy with a 300 ms timeout gives up before the 2 s delay ends, so the error must
    // be of kind Timeout.
    auto result = co_await via_proxy.with_request_timeout(300ms).list_images({});
    co_return result;
  });
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().kind(), docker::DockerError::Kind::Timeout) << images.error().to_string();

  // Everything was recorded, in order (the log perhaps asked for more than once).
  std::vector<std::string> paths;
  for (const auto& r : proxy.requests()) {
    // Pings are skipped and not counted as calls.
    if (r.path == "/_ping") continue;
    // The path is taken from the second slash on, so the first segment is dropped before calls are
    // compared.
    std::string call = r.method + " " + r.path.substr(r.path.find('/', 1));
    // Repeats next to each other are merged, so the polled log request counts once.
    if (paths.empty() || paths.back() != call) paths.push_back(std::move(call));
  }
  const std::vector<std::string> expected = {"GET /containers/" + id + "/json", "GET /containers/" + id + "/logs",
                                             "GET /events",  "GET /info", "GET /containers/json",
                                             "GET /images/json"};
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace mrvn::testing
