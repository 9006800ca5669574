/*
 * Drives DockerClient against FakeDockerServer, a local server that records every request and
 * answers through a handler, and checks both the HTTP requests sent and how the answers are
 * decoded. Most tests build a server, make a client with client_for, run calls under
 * test::run_async, then inspect server.requests(). A client without a fixed api_version first
 * pings /_ping to negotiate, so that ping appears in the request count. client_for pins 1.41 and
 * skips it. Further tests cover error mapping, name checks made before sending, time limits, task
 * aborts and the decoding of event, log and pull streams.
 */
#include "docker/docker_client.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "json/parse.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::log_frame;
using testing::RecordedRequest;

DockerClient client_for(const FakeDockerServer& server, std::chrono::milliseconds limit = 10s) {
  // A fixed api_version of 1.41 means no negotiation ping. Each call therefore sends exactly one
  // request with a /v1.41 path, and `limit` becomes the per-request time limit.
  return DockerClient(server.endpoint(), DockerClientOptions{.request_timeout = limit, .api_version = "1.41"});
}

/// Serves `answer` to every request but /_ping.
FakeDockerServer::Handler always(FakeResponse answer) {
  // The handler captures `answer` by copy. /_ping still gets the normal ping answer, so a client
  // that negotiates receives a version, and every other path gets `answer`.
  return [answer](const RecordedRequest& r) {
    if (r.path == "/_ping") return testing::default_docker_answer(r);
    return answer;
  };
}

// The table encodes the negotiation rule. The announced version is used up to 1.45, a newer one is
// capped at 1.45 (1.47 gives 1.45), and a missing Api-Version header falls back to 1.41.
TEST(DockerClient, NegotiatesTheApiVersionOnce) {
  struct Case {
    std::string_view name;
    std::string announced;  // empty: no Api-Version header
    std::string used;
  };
  const Case cases[] = {
      {"older daemon", "1.41", "1.41"},
      {"newer daemon", "1.47", "1.45"},
      {"old daemon", "1.24", "1.24"},
      {"silent daemon", "", "1.41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerServer server([&c](const RecordedRequest& r) {
      if (r.path == "/_ping") {
        FakeResponse ping;
        if (!c.announced.empty()) ping.headers.emplace_back("Api-Version", c.announced);
        ping.body = "OK";
        return ping;
      }
      return FakeResponse::json(200, "[]");
    });
    // No options, so this client has to negotiate before its first versioned call.
    DockerClient client(server.endpoint());
    test::run_async([&](auto) -> asio::awaitable<void> {
      auto containers = co_await client.list_containers({});
      EXPECT_TRUE(containers.has_value());
      // A copy shares what was negotiated.
      auto images = co_await client.with_request_timeout(5s).list_images({});
      EXPECT_TRUE(images.has_value());
    });
    const auto requests = server.requests();
    // Three requests in all: one ping serves both calls, including the one made through the copy
    // that with_request_timeout returned.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/_ping");
    EXPECT_EQ(requests[1].path, "/v" + c.used + "/containers/json");
    EXPECT_EQ(requests[2].path, "/v" + c.used + "/images/json");
  }
}

// Each case runs one call against a server that always gives `answer`. It then checks the single
// request's method, path, query and Host header, and the JSON body when the case has one.
TEST(DockerClient, SendsEachOperationAsTheApiDefinesIt) {
  using Call = std::function<asio::awaitable<bool>(DockerClient)>;
  struct Case {
    std::string_view name;
    Call call;
    FakeResponse answer;
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string body = {};  // JSON, compared as JSON when not empty
  };
  const FakeResponse ok = FakeResponse::json(200, "{}");
  const FakeResponse list = FakeResponse::json(200, "[]");
  const FakeResponse none = FakeResponse::json(204, "");
  // The answer the fake server gives to a real ping. always() would send /_ping there anyway, so
  // this case's answer only matters as the table's value.
  const FakeResponse pong = testing::default_docker_answer(RecordedRequest{.path = "/_ping"});
  const Case cases[] = {
      {"ping",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.ping()).has_value(); },
       pong,
       "GET",
       "/_ping",
       {}},
      {"info",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.info()).has_value(); },
       ok,
       "GET",
       "/v1.41/info",
       {}},
      {"list running containers",
       [](DockerClient c) -> asio::awaitable<bool> {
         ListContainersOptions options;
         // Filters travel as one JSON-encoded query parameter, here
         // filters={"status":["running"]}. `all` is left unset and adds no parameter.
         options.filters.emplace_back("status", std::vector<std::string>{"running"});
         co_return (co_await c.list_containers(std::move(options))).has_value();
       },
       list,
       "GET",
       "/v1.41/containers/json",
       {{"filters", R"({"status":["running"]})"}}},
      {"list all containers",
       [](DockerClient c) -> asio::awaitable<bool> {
         ListContainersOptions options;
         // all = true is sent as all=1.
         options.all = true;
         co_return (co_await c.list_containers(options)).has_value();
       },
       list,
       "GET",
       "/v1.41/containers/json",
       {{"all", "1"}}},
      {"create container",
       [](DockerClient c) -> asio::awaitable<bool> {
         // The config becomes the request body unchanged, and the container name goes in the name
         // query parameter. The 201 answer's Id is read back as id.
         auto config = json::parse(R"({"Image":"img","Env":[],"HostConfig":{"IpcMode":"host"}})").value();
         auto created = co_await c.create_container("recipe-x", std::move(config));
         co_return created && created->id == "c1";
       },
       FakeResponse::json(201, R"({"Id":"c1","Warnings":null})"),
       "POST",
       "/v1.41/containers/create",
       {{"name", "recipe-x"}},
       R"({"Image":"img","Env":[],"HostConfig":{"IpcMode":"host"}})"},
      {"start container",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.start_container("c1")).has_value(); },
       none,
       "POST",
       "/v1.41/containers/c1/start",
       {}},
      {"start a started container",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.start_container("c1")).has_value(); },
       FakeResponse::json(304, ""),
       "POST",
       "/v1.41/containers/c1/start",
       {}},
      {"stop with grace time",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.stop_container("c1", 30)).has_value(); },
       none,
       "POST",
       "/v1.41/containers/c1/stop",
       {{"t", "30"}}},
      {"stop with the daemon's grace time",
       [](DockerClient c) -> asio::awaitable<bool> {
         // With no grace time no t parameter is sent, so the daemon uses its own default.
         co_return (co_await c.stop_container("c1", std::nullopt)).has_value();
       },
       none,
       "POST",
       "/v1.41/containers/c1/stop",
       {}},
      {"kill with the default signal",
       [](DockerClient c) -> asio::awaitable<bool> {
         // With no signal no signal parameter is sent, so the daemon's default signal applies.
         co_return (co_await c.kill_container("c1", std::nullopt)).has_value();
       },
       none,
       "POST",
       "/v1.41/containers/c1/kill",
       {}},
      {"kill with a signal",
       [](DockerClient c) -> asio::awaitable<bool> {
         co_return (co_await c.kill_container("c1", "SIGTERM")).has_value();
       },
       none,
       "POST",
       "/v1.41/containers/c1/kill",
       {{"signal", "SIGTERM"}}},
      {"restart",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.restart_container("c1", 30)).has_value(); },
       none,
       "POST",
       "/v1.41/containers/c1/restart",
       {{"t", "30"}}},
      {"remove with force",
       [](DockerClient c) -> asio::awaitable<bool> {
         RemoveContainerOptions options;
         options.force = true;
         // Both force and v are sent. v is 0 because only force was set.
         co_return (co_await c.remove_container("c1", options)).has_value();
       },
       none,
       "DELETE",
       "/v1.41/containers/c1",
       {{"force", "1"}, {"v", "0"}}},
      {"inspect",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.inspect_container("c1")).has_value(); },
       ok,
       "GET",
       "/v1.41/containers/c1/json",
       {}},
      {"wait",
       [](DockerClient c) -> asio::awaitable<bool> {
         // NotRunning is sent as condition=not-running. The answer's Error.Message is read into
         // error.
         auto r = co_await c.wait_container("c1", WaitCondition::NotRunning);
         co_return r && r->status_code == 3 && r->error == "oops";
       },
       FakeResponse::json(200, R"({"StatusCode":3,"Error":{"Message":"oops"}})"),
       "POST",
       "/v1.41/containers/c1/wait",
       {{"condition", "not-running"}}},
      {"logs",
       [](DockerClient c) -> asio::awaitable<bool> {
         LogsOptions options;
         // Both logs cases send follow, stdout, stderr and timestamps as 0 or 1. tail is text and
         // is sent as given, here 200.
         options.tail = "200";
         co_return (co_await c.logs("c1", std::move(options))).has_value();
       },
       FakeResponse::stream({}),
       "GET",
       "/v1.41/containers/c1/logs",
       {{"follow", "0"}, {"stdout", "1"}, {"stderr", "1"}, {"timestamps", "0"}, {"tail", "200"}}},
      {"follow logs since",
       [](DockerClient c) -> asio::awaitable<bool> {
         LogsOptions options;
         options.follow = true;
         options.include_stderr = false;
         // since is a number here and is sent as decimal text. tail, left unset, is sent as all.
         options.since = 1700000000;
         co_return (co_await c.logs("c1", options)).has_value();
       },
       FakeResponse::stream({}),
       "GET",
       "/v1.41/containers/c1/logs",
       {{"follow", "1"},
        {"stdout", "1"},
        {"stderr", "0"},
        {"timestamps", "0"},
        {"tail", "all"},
        {"since", "1700000000"}}},
      {"events of containers",
       [](DockerClient c) -> asio::awaitable<bool> {
         EventsOptions options;
         // For events, since is already text and is sent as is, ahead of the filters.
         options.since = "1700000000";
         options.filters.emplace_back("type", std::vector<std::string>{"container"});
         co_return (co_await c.events(std::move(options))).has_value();
       },
       FakeResponse::stream({}),
       "GET",
       "/v1.41/events",
       {{"since", "1700000000"}, {"filters", R"({"type":["container"]})"}}},
      {"list networks",
       [](DockerClient c) -> asio::awaitable<bool> {
         Filters filters;
         filters.emplace_back("name", std::vector<std::string>{"backend"});
         co_return (co_await c.list_networks(std::move(filters))).has_value();
       },
       list,
       "GET",
       "/v1.41/networks",
       {{"filters", R"({"name":["backend"]})"}}},
      {"inspect network",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.inspect_network("backend")).has_value(); },
       ok,
       "GET",
       "/v1.41/networks/backend",
       {}},
      {"create network",
       [](DockerClient c) -> asio::awaitable<bool> {
         // Only name, internal, one IPAM entry and one label are set. The expected body shows what
         // the client fills in: CheckDuplicate true, Driver bridge, Attachable false, IPAM driver
         // default and empty Options.
         NetworkCreateRequest request;
         request.name = "backend";
         request.internal = true;
         request.ipam.push_back(IpamConfig{"10.9.0.0/24", "10.9.0.1"});
         request.labels["a"] = "b";
         auto created = co_await c.create_network(std::move(request));
         co_return created && created->id == "n1";
       },
       FakeResponse::json(201, R"({"Id":"n1","Warning":""})"),
       "POST",
       "/v1.41/networks/create",
       {},
       R"({"Name":"backend","CheckDuplicate":true,"Driver":"bridge","Internal":true,"Attachable":false,
           "IPAM":{"Driver":"default","Config":[{"Subnet":"10.9.0.0/24","Gateway":"10.9.0.1"}]},
           "Labels":{"a":"b"},"Options":{}})"},
      {"remove network",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.remove_network("n1")).has_value(); },
       none,
       "DELETE",
       "/v1.41/networks/n1",
       {}},
      {"connect network",
       [](DockerClient c) -> asio::awaitable<bool> { co_return (co_await c.connect_network("n1", "c1")).has_value(); },
       ok,
       "POST",
       "/v1.41/networks/n1/connect",
       {},
       R"({"Container":"c1"})"},
      {"list images",
       [](DockerClient c) -> asio::awaitable<bool> {
         const ListImagesOptions options;
         co_return (co_await c.list_images(options)).has_value();
       },
       list,
       "GET",
       "/v1.41/images/json",
       {}},
      {"inspect image by reference",
       [](DockerClient c) -> asio::awaitable<bool> {
         // A reference with a registry port and a tag keeps its slashes and colons in the path.
         co_return (co_await c.inspect_image("localhost:5000/app:1")).has_value();
       },
       ok,
       "GET",
       "/v1.41/images/localhost:5000/app:1/json",
       {}},
      {"pull",
       [](DockerClient c) -> asio::awaitable<bool> {
         PullOptions options;
         // fromImage and tag are sent as separate query parameters and are not joined into one
         // reference.
         options.from_image = "registry.local:5000/app";
         options.tag = "1";
         co_return (co_await c.pull_image(std::move(options))).has_value();
       },
       FakeResponse::stream({}),
       "POST",
       "/v1.41/images/create",
       {{"fromImage", "registry.local:5000/app"}, {"tag", "1"}}},
      {"tag",
       [](DockerClient c) -> asio::awaitable<bool> {
         // The source image goes in the path, and the target repo and tag go in the query. A 201
         // with an empty body counts as success.
         co_return (co_await c.tag_image("mrvn-test/busybox:latest", "infer/x", "2")).has_value();
       },
       FakeResponse::json(201, ""),
       "POST",
       "/v1.41/images/mrvn-test/busybox:latest/tag",
       {{"repo", "infer/x"}, {"tag", "2"}}},
      {"remove image",
       [](DockerClient c) -> asio::awaitable<bool> {
         RemoveImageOptions options;
         options.force = true;
         // The answer list is decoded into one entry per item. noprune is sent as 0 because it was
         // not set.
         auto removed = co_await c.remove_image("img", options);
         co_return removed && removed->size() == 1 && removed->front().untagged == "img:latest";
       },
       FakeResponse::json(200, R"([{"Untagged":"img:latest"}])"),
       "DELETE",
       "/v1.41/images/img",
       {{"force", "1"}, {"noprune", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so requests() holds only this case's traffic.
    FakeDockerServer server(always(c.answer));
    DockerClient client = client_for(server);
    const bool ok = test::run_async([&](auto) -> asio::awaitable<bool> { co_return co_await c.call(client); });
    EXPECT_TRUE(ok);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].query, c.query);
    // On the server's default transport the Host header is the fixed name docker. WorksOverTcp
    // shows the TCP form.
    EXPECT_EQ(requests[0].headers.at("host"), "docker");
    if (!c.body.empty()) {
      EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
      // Compared as parsed JSON, so key order and the line breaks inside the expected literal do
      // not matter.
      auto expected = json::parse(c.body);
      auto actual = json::parse(requests[0].body);
      ASSERT_TRUE(expected && actual) << requests[0].body;
      EXPECT_TRUE(json::equal(*expected, *actual)) << requests[0].body;
    }
  }
}

// Registry credentials go in the X-Registry-Auth header as base64 using the URL-safe alphabet,
// with padding kept. The punctuation in the password makes the alphabet show in the encoded text.
TEST(DockerClient, SendsRegistryCredentialsAsUrlSafeBase64) {
  FakeDockerServer server(always(FakeResponse::stream({})));
  DockerClient client = client_for(server);
  test::run_async([&](auto) -> asio::awaitable<void> {
    PullOptions options;
    options.from_image = "r:5000/app";
    options.tag = "1";
    options.auth = RegistryAuth{"u", "p?>~", "r:5000"};
    auto pull = co_await client.pull_image(std::move(options));
    EXPECT_TRUE(pull.has_value());
  });
  // {"username":"u","password":"p?>~","serveraddress":"r:5000"}
  EXPECT_EQ(server.requests().at(0).headers.at("x-registry-auth"),
            "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InA_Pn4iLCJzZXJ2ZXJhZGRyZXNzIjoicjo1MDAwIn0=");
}

// Answers with null, missing or wrongly typed fields must still decode, each to an empty or zero
// value, instead of failing the whole call.
TEST(DockerClient, ReadsAnswersLeniently) {
  FakeDockerServer server([](const RecordedRequest& r) {
    if (r.path == "/v1.41/containers/json") {
      return FakeResponse::json(200, R"([
        {"Id":"a1","Names":["/recipe-a"],"State":"running","Labels":null,"Ports":[
          {"IP":"127.0.0.1","PrivatePort":8001,"PublicPort":8001,"Type":"tcp"},{"PrivatePort":22,"Type":"tcp"}]},
        {"Id":"b2","Names":null,"Created":"not a number","Status":7}])");
    }
    // Every path other than containers/json gets this inspect answer.
    return FakeResponse::json(200, R"({
      "Id":"a1","Name":"/recipe-a",
      "State":{"Status":"exited","Running":false,"OOMKilled":true,"ExitCode":137,"Health":null},
      "Config":{"Cmd":["vllm","serve"],"Env":null,"Labels":{"k":"v","n":1}},
      "HostConfig":{"NetworkMode":"backend","DeviceRequests":[{"Driver":"","Count":0,"DeviceIDs":["0","2"],
                    "Capabilities":[["gpu"]],"Options":{}}]},
      "NetworkSettings":{"IPAddress":"","Ports":{"8001/tcp":[{"HostIp":"127.0.0.1","HostPort":"8001"}],"9/tcp":null},
        "Networks":{"zeta":{"IPAddress":"10.0.5.7"},"alpha":{"IPAddress":"172.17.0.3","Aliases":null}}}})");
  });
  DockerClient client = client_for(server);
  test::run_async([&](auto) -> asio::awaitable<void> {
    ListContainersOptions all;
    all.all = true;
    auto listed = co_await client.list_containers(all);
    CO_ASSERT_TRUE(listed.has_value());
    CO_ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].names, std::vector<std::string>{"/recipe-a"});
    // Labels: null gives an empty map.
    EXPECT_TRUE((*listed)[0].labels.empty());
    CO_ASSERT_EQ((*listed)[0].ports.size(), 2u);
    EXPECT_EQ((*listed)[0].ports[0].public_port, std::optional<std::uint16_t>(8001));
    // A port entry without PublicPort leaves public_port unset and is not dropped.
    EXPECT_EQ((*listed)[0].ports[1].public_port, std::nullopt);
    EXPECT_TRUE((*listed)[1].names.empty());
    // A Created that is not a number becomes 0, and the numeric Status becomes an empty string.
    EXPECT_EQ((*listed)[1].created, 0);
    EXPECT_EQ((*listed)[1].status, "");

    auto inspected = co_await client.inspect_container("a1");
    CO_ASSERT_TRUE(inspected.has_value());
    CO_ASSERT_TRUE(inspected->state.has_value());
    EXPECT_FALSE(inspected->state->running);
    EXPECT_TRUE(inspected->state->oom_killed);
    EXPECT_EQ(inspected->state->exit_code, 137);
    // Health: null leaves health unset, and Env: null leaves env unset.
    EXPECT_FALSE(inspected->state->health.has_value());
    CO_ASSERT_TRUE(inspected->config.has_value());
    EXPECT_EQ(inspected->config->cmd, (std::vector<std::string>{"vllm", "serve"}));
    EXPECT_FALSE(inspected->config->env.has_value());
    // Label values that are not strings are dropped, so n (1) is missing and only k remains.
    EXPECT_EQ(inspected->config->labels, (std::map<std::string, std::string>{{"k", "v"}}));
    CO_ASSERT_TRUE(inspected->host_config.has_value());
    CO_ASSERT_EQ(inspected->host_config->device_requests.size(), 1u);
    EXPECT_EQ(inspected->host_config->device_requests[0].device_ids, (std::vector<std::string>{"0", "2"}));
    EXPECT_EQ(inspected->host_config->device_requests[0].capabilities,
              (std::vector<std::vector<std::string>>{{"gpu"}}));
    CO_ASSERT_TRUE(inspected->network_settings.has_value());
    // networks and ports are vectors of pairs, which keep the key order of the answer.
    const auto& nets = inspected->network_settings->networks;
    CO_ASSERT_EQ(nets.size(), 2u);
    // The daemon's order, not sorted.
    EXPECT_EQ(nets[0].first, "zeta");
    EXPECT_EQ(nets[0].second.ip_address, "10.0.5.7");
    EXPECT_EQ(nets[1].first, "alpha");
    const auto& ports = inspected->network_settings->ports;
    CO_ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].first, "8001/tcp");
    CO_ASSERT_EQ(ports[0].second.size(), 1u);
    EXPECT_EQ(ports[0].second[0].host_port, "8001");
    // 9/tcp, with null bindings, is kept as a port that has no bindings.
    EXPECT_TRUE(ports[1].second.empty());
    // raw keeps the whole answer, so fields that are not decoded can still be read.
    EXPECT_EQ(inspected->raw.at("Name"), "/recipe-a");
  });
}

// Each failure becomes a DockerError of a given kind and text. A daemon message field is used as
// is, a text body is trimmed of its newline, and an empty body falls back to the reason phrase
// (409 gives Conflict).
TEST(DockerClient, TurnsFailuresIntoClearErrors) {
  struct Case {
    std::string_view name;
    FakeResponse answer;
    DockerError::Kind kind;
    std::string text;  // the whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  FakeResponse garbage;
  // Not even a status line, so the failure is InvalidResponse.
  garbage.raw = "this is not HTTP\r\n\r\n";
  FakeResponse cut;
  // Declares 100 body bytes but sends fewer. Reading stops short, which is reported as Transport
  // and not as InvalidResponse.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"Id\":";
  const Case cases[] = {
      {"daemon message", FakeResponse::json(404, R"({"message":"No such container: nope"})"), DockerError::Kind::Api,
       "Docker responded with status code 404: No such container: nope"},
      {"text body", FakeResponse::json(500, "boom\n"), DockerError::Kind::Api,
       "Docker responded with status code 500: boom"},
      {"empty body", FakeResponse::json(409, ""), DockerError::Kind::Api,
       "Docker responded with status code 409: Conflict"},
      {"invalid JSON", FakeResponse::json(200, "{not json"), DockerError::Kind::InvalidResponse,
       "invalid JSON from the Docker daemon: ", true},
      {"not HTTP", garbage, DockerError::Kind::InvalidResponse, "invalid HTTP answer from the Docker daemon: ", true},
      {"cut answer", cut, DockerError::Kind::Transport, "reading the answer of the Docker daemon: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerServer server(always(c.answer));
    DockerClient client = client_for(server);
    auto result = test::run_async([&](auto) -> asio::awaitable<DockerResult<ContainerInspect>> {
      co_return co_await client.inspect_container("nope");
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    // The texts of the last three cases end with a detail from the parser or the socket, so only
    // their start is compared.
    if (c.prefix) {
      EXPECT_TRUE(result.error().to_string().starts_with(c.text)) << result.error().to_string();
    } else {
      EXPECT_EQ(result.error().to_string(), c.text);
    }
  }
}

// Names containing separators, dot segments or a query would change the request path if pasted
// into it. Each must fail as InvalidArgument with an exact message, and no request may reach the
// server.
TEST(DockerClient, NamesThatCouldLeaveTheirPathAreRefusedBeforeAnythingIsSent) {
  using Call = std::function<asio::awaitable<DockerResult<void>>(DockerClient)>;
  // Drops the value of a successful result, so calls that return different types fit the shared
  // DockerResult<void> signature.
  auto done = [](const auto& result) -> DockerResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Case {
    std::string_view name;
    Call call;
    std::string text;
  };
  const std::string walk = "x/../../containers/victim";
  const Case cases[] = {
      {"inspect image",
       [&](DockerClient c) -> asio::awaitable<DockerResult<void>> { co_return done(co_await c.inspect_image(walk)); },
       "refusing image reference \"x/../../containers/victim\": its name is not [registry[:port]/]path where each "
       "path component is lowercase letters and digits joined by \".\", \"_\", \"__\" or \"-\""},
      {"tag image",
       [](DockerClient c) -> asio::awaitable<DockerResult<void>> {
         co_return co_await c.tag_image("app:1/../../../containers/victim/kill?x=", "r", "t");
       },
       "refusing image reference \"app:1/../../../containers/victim/kill?x=\": its name is not [registry[:port]/]"
       "path where each path component is lowercase letters and digits joined by \".\", \"_\", \"__\" or \"-\""},
      {"remove image",
       [](DockerClient c) -> asio::awaitable<DockerResult<void>> {
         RemoveImageOptions options;
         auto removed = co_await c.remove_image("app@sha256:..", options);
         // The digest part must be algorithm:hex, so ".." after sha256: is refused even though the
         // name part is valid.
         co_return removed ? DockerResult<void>() : std::unexpected(removed.error());
       },
       "refusing image reference \"app@sha256:..\": its digest is not algorithm:hex"},
      {"inspect container",
       [&](DockerClient c) -> asio::awaitable<DockerResult<void>> {
         co_return done(co_await c.inspect_container("../images/x"));
       },
       "refusing container name \"../images/x\": only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed"},
      {"stop container",
       [](DockerClient c) -> asio::awaitable<DockerResult<void>> { co_return co_await c.stop_container("..", 1); },
       "refusing container name \"..\": only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed"},
      {"remove container",
       [](DockerClient c) -> asio::awaitable<DockerResult<void>> {
         co_return co_await c.remove_container("c1/../../images/x", RemoveContainerOptions{});
       },
       "refusing container name \"c1/../../images/x\": only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed"},
      {"logs",
       [&](DockerClient c) -> asio::awaitable<DockerResult<void>> { co_return done(co_await c.logs("", {})); },
       "refusing container name \"\": it is empty"},
      {"connect network",
       [](DockerClient c) -> asio::awaitable<DockerResult<void>> {
         co_return co_await c.connect_network("n/../../containers/c1/kill", "c1");
       },
       "refusing network name \"n/../../containers/c1/kill\": only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unversioned: a request that got as far as negotiating would show.
    FakeDockerServer server(always(FakeResponse::json(200, "{}")));
    DockerClient client(server.endpoint());
    auto result = test::run_async([&](auto) -> asio::awaitable<DockerResult<void>> { co_return co_await c.call(client); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DockerError::Kind::InvalidArgument);
    EXPECT_EQ(result.error().to_string(), c.text);
    // Not even the negotiation ping was sent, so the name check runs before any I/O.
    EXPECT_TRUE(server.requests().empty());
  }
}

// Valid references of each form reach the server with their path intact: a bracketed IPv6 registry
// with a port, a bare sha256 id, and a name with a digest. A container name may contain _, . and -
// after its first character.
TEST(DockerClient, AcceptedNamesKeepTheirPath) {
  FakeDockerServer server(always(FakeResponse::json(200, "{}")));
  DockerClient client = client_for(server);
  const std::vector<std::string> images = {"[::1]:5000/team/vllm-openai:v0.8.5", "sha256:" + std::string(64, 'a'),
                                           "ghcr.io/a/b@sha256:" + std::string(64, '0')};
  test::run_async([&](auto) -> asio::awaitable<void> {
    for (const std::string& image : images) {
      auto inspected = co_await client.inspect_image(image);
      EXPECT_TRUE(inspected.has_value()) << image;
    }
    auto container = co_await client.inspect_container("recipe-7_a.b");
    EXPECT_TRUE(container.has_value());
  });
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The brackets are percent-encoded as %5B and %5D in the raw request target, so target is
  // checked here rather than path.
  EXPECT_EQ(requests[0].target, "/v1.41/images/%5B::1%5D:5000/team/vllm-openai:v0.8.5/json");
  EXPECT_EQ(requests[1].path, "/v1.41/images/sha256:" + std::string(64, 'a') + "/json");
  EXPECT_EQ(requests[2].path, "/v1.41/images/ghcr.io/a/b@sha256:" + std::string(64, '0') + "/json");
  EXPECT_EQ(requests[3].path, "/v1.41/containers/recipe-7_a.b/json");
}

TEST(DockerClient, MissingSocketIsAConnectError) {
  testing::TempDir dir;
  DockerEndpoint endpoint{DockerEndpoint::Kind::Unix, dir.file("missing.sock"), "", 0};
  DockerClient client(endpoint);
  auto result =
      test::run_async([&](auto) -> asio::awaitable<DockerResult<PingInfo>> { co_return co_await client.ping(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DockerError::Kind::Connect);
  EXPECT_EQ(result.error().to_string(), "cannot connect to the Docker daemon at unix://" + dir.file("missing.sock") +
                                            ": No such file or directory (os error 2)");
  // A versioned call fails the same way (its negotiation ping fails).
  DockerClient negotiating(endpoint);
  auto listed = test::run_async([&](auto) -> asio::awaitable<DockerResult<std::vector<ContainerSummary>>> {
    co_return co_await negotiating.list_containers({});
  });
  ASSERT_FALSE(listed.has_value());
  // The versioned call fails in its negotiation ping, so the kind is Connect and not a later
  // stage.
  EXPECT_EQ(listed.error().kind(), DockerError::Kind::Connect);
}

// Over TCP the Host header carries address and port. This client negotiates, so the listing is the
// second request, after the ping.
TEST(DockerClient, WorksOverTcp) {
  FakeDockerServer server(always(FakeResponse::json(200, R"([{"Id":"c1","Names":["/recipe-a"]}])")),
                          FakeDockerServer::Transport::Tcp);
  DockerClient client(server.endpoint());
  auto listed = test::run_async([&](auto) -> asio::awaitable<DockerResult<std::vector<ContainerSummary>>> {
    auto result = co_await client.list_containers({});
    co_return result;
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "c1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1.41/containers/json");
  EXPECT_EQ(requests[1].headers.at("host"), "127.0.0.1:" + std::to_string(server.endpoint().port));

  // Nothing listens on port 1.
  DockerClient refused(DockerEndpoint{DockerEndpoint::Kind::Tcp, "", "127.0.0.1", 1});
  auto pinged = test::run_async([&](auto) -> asio::awaitable<DockerResult<PingInfo>> {
    auto result = co_await refused.ping();
    co_return result;
  });
  ASSERT_FALSE(pinged.has_value());
  EXPECT_EQ(pinged.error().to_string(),
            "cannot connect to the Docker daemon at tcp://127.0.0.1:1: Connection refused (os error 111)");
}

// The server never answers, so the call must end at its 200 ms limit with Timeout. The lower bound
// shows the call was not cut early and the upper bound shows it did end.
TEST(DockerClient, TimeLimitEndsAnUnansweredCall) {
  FakeResponse hang;
  hang.hang = true;
  FakeDockerServer server(always(hang));
  DockerClient client = client_for(server, 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto result = test::run_async([&](auto) -> asio::awaitable<DockerResult<ContainerInspect>> {
    co_return co_await client.inspect_container("c1");
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), DockerError::Kind::Timeout);
  EXPECT_EQ(result.error().to_string(), "timed out after 200ms");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
}

// Waits and stream reads are exempt from the request time limit. Chunks arrive after 400 ms while
// the limit is 100 ms, yet both calls succeed.
TEST(DockerClient, StreamBodiesAndWaitsOutliveTheTimeLimit) {
  FakeDockerServer server([](const RecordedRequest& r) {
    FakeResponse late = FakeResponse::stream({R"({"StatusCode":137})"});
    late.chunk_delay = 400ms;
    // Only the wait path gets the late status. Every other request, here events, gets the late
    // event.
    if (r.path.ends_with("/wait")) return late;
    FakeResponse events = FakeResponse::stream({R"({"Type":"container","Action":"die","Actor":{"ID":"c1"}})"});
    events.chunk_delay = 400ms;
    return events;
  });
  DockerClient client = client_for(server, 100ms);
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto waited = co_await client.wait_container("c1", WaitCondition::NotRunning);
    CO_ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->status_code, 137);
    auto stream = co_await client.events({});
    CO_ASSERT_TRUE(stream.has_value());
    // next() returns an expected holding an optional: the outer layer carries errors and an empty
    // inner value marks the end of the stream.
    auto event = co_await stream->next();
    CO_ASSERT_TRUE(event.has_value());
    CO_ASSERT_TRUE(event->has_value());
    EXPECT_EQ((*event)->action, "die");
  });
}

/// Runs `call` as a task, aborts it once the server holds its request, and
/// checks that the task ends as cancelled and its connection closes.
void expect_abort_stops(FakeDockerServer& server, DockerClient client,
                        asio::awaitable<void> (*call)(DockerClient client)) {
  const auto start = std::chrono::steady_clock::now();
  test::run_async([&](auto ex) -> asio::awaitable<void> {
    // rt::spawn runs the call as its own task, so it can be aborted from here and joined
    // afterwards.
    auto task = rt::spawn(ex, call(client), "docker call");
    auto received = [&server] { return !server.requests().empty(); };
    // Aborting only after the server holds the request and the connection is open makes the abort
    // hit a call in flight, not one still connecting.
    co_await test::eventually(received);
    auto opened = [&server] { return server.connections_open() == 1; };
    co_await test::eventually(opened);
    task.abort();
    auto outcome = co_await task.join();
    // The join must give an error marked as cancelled, not a result.
    CO_ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().to_string();
    auto closed = [&server] { return server.connections_open() == 0; };
    // After the abort the client's connection must close and not linger.
    co_await test::eventually(closed);
  });
  // The whole sequence, including each eventually wait, must finish within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DockerClient, AbortingTheTaskStopsAPlainCall) {
  FakeResponse hang;
  hang.hang = true;
  FakeDockerServer server(always(hang));
  // The 60 s limit is far beyond the 5 s bound, so only the abort can end the call in time.
  DockerClient client = client_for(server, 60s);
  expect_abort_stops(server, client, [](DockerClient c) -> asio::awaitable<void> {
    (void)co_await c.inspect_container("c1");
    // Reached only if the awaited call returned after the abort, which the test counts as a
    // failure.
    ADD_FAILURE() << "the call went on after the abort";
  });
}

TEST(DockerClient, AbortingTheTaskStopsAStreamRead) {
  // The stream sends nothing and stays open, so next() blocks until the abort.
  FakeDockerServer server(always(FakeResponse::stream({}, /*keep_open=*/true)));
  DockerClient client = client_for(server, 60s);
  expect_abort_stops(server, client, [](DockerClient c) -> asio::awaitable<void> {
    auto stream = co_await c.events({});
    if (!stream) {
      ADD_FAILURE() << stream.error().to_string();
      co_return;
    }
    (void)co_await stream->next();
    ADD_FAILURE() << "the stream read went on after the abort";
  });
}

// Events arrive as newline-separated JSON. The body is cut at bytes 30 and 180, not at line ends,
// so the decoder has to buffer across chunks.
TEST(DockerClient, EventStreamDecodesMessagesSplitAnywhere) {
  const std::string first =
      R"({"Type":"container","Action":"start","scope":"local","Actor":{"ID":"c1","Attributes":{"name":"recipe-a","image":"img"}},"time":1700000000,"timeNano":1700000000000000001})";
  // The older form: status and id instead of Action and Actor.
  const std::string second = R"({"status":"die","id":"c2","from":"img","Type":"container","time":1700000001})";
  const std::string bytes = first + "\n" + second + "\n";
  FakeDockerServer server(
      always(FakeResponse::stream({bytes.substr(0, 30), bytes.substr(30, 150), bytes.substr(180)})));
  DockerClient client = client_for(server);
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto stream = co_await client.events({});
    CO_ASSERT_TRUE(stream.has_value());
    std::vector<DockerEvent> events;
    for (;;) {
      auto event = co_await stream->next();
      CO_ASSERT_TRUE(event.has_value());
      // An empty optional marks a clean end of the stream and ends the loop.
      if (!*event) break;
      events.push_back(std::move(**event));
    }
    CO_ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "container");
    EXPECT_EQ(events[0].action, "start");
    EXPECT_EQ(events[0].actor.id, "c1");
    EXPECT_EQ(events[0].actor.attributes.at("name"), "recipe-a");
    // timeNano is larger than 32 bits and must be decoded as a 64-bit value.
    EXPECT_EQ(events[0].time_nano, 1700000000000000001);
    EXPECT_EQ(events[1].action, "die");
    // In the older form id fills actor.id and status fills action.
    EXPECT_EQ(events[1].actor.id, "c2");
    EXPECT_EQ(events[1].time, 1700000001);
  });
}

// A stream that stops in the middle of a JSON object must fail with this error and not end
// cleanly.
TEST(DockerClient, StreamsThatEndInsideAMessageFail) {
  FakeDockerServer server(always(FakeResponse::stream({R"({"Type":"container","Action":"st)"})));
  DockerClient client = client_for(server);
  auto result = test::run_async([&](auto) -> asio::awaitable<DockerResult<std::optional<DockerEvent>>> {
    auto stream = co_await client.events({});
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await stream->next();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "the event stream ended in the middle of a message");
}

// Covers three forms: multiplexed frames split across chunks, frames labelled with the multiplexed
// content type, and terminal output without frame headers, which gives one Console frame per
// chunk.
TEST(DockerClient, LogStreamYieldsFramesInOrder) {
  struct Case {
    std::string_view name;
    FakeResponse answer;
    std::vector<LogFrame> expected;
  };
  // log_frame(1, ...) makes a stdout frame and log_frame(2, ...) a stderr frame, as the expected
  // kinds show.
  const std::string framed =
      log_frame(1, "loading model\n") + log_frame(2, "warning: slow\n") + log_frame(1, "ready\n");
  FakeResponse declared = FakeResponse::stream({framed});
  declared.headers.emplace_back("Content-Type", "application/vnd.docker.multiplexed-stream");
  const Case cases[] = {
      {"frames split across chunks",
       FakeResponse::stream({framed.substr(0, 5), framed.substr(5, 20), framed.substr(25)}),
       {{LogStreamKind::Stdout, "loading model\n"},
        {LogStreamKind::Stderr, "warning: slow\n"},
        {LogStreamKind::Stdout, "ready\n"}}},
      {"declared multiplexed",
       declared,
       {{LogStreamKind::Stdout, "loading model\n"},
        {LogStreamKind::Stderr, "warning: slow\n"},
        {LogStreamKind::Stdout, "ready\n"}}},
      {"terminal output",
       FakeResponse::stream({"tty line 1\r\n", "tty line 2\r\n"}),
       {{LogStreamKind::Console, "tty line 1\r\n"}, {LogStreamKind::Console, "tty line 2\r\n"}}},
      {"empty log", FakeResponse::stream({}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerServer server(always(c.answer));
    DockerClient client = client_for(server);
    auto frames = test::run_async([&](auto) -> asio::awaitable<std::vector<LogFrame>> {
      std::vector<LogFrame> out;
      auto stream = co_await client.logs("c1", {});
      if (!stream) {
        ADD_FAILURE() << stream.error().to_string();
        co_return out;
      }
      for (;;) {
        auto frame = co_await stream->next();
        if (!frame) {
          ADD_FAILURE() << frame.error().to_string();
          co_return out;
        }
        // End of stream returns the frames read so far. The empty log returns none.
        if (!*frame) co_return out;
        out.push_back(std::move(**frame));
      }
    });
    ASSERT_EQ(frames.size(), c.expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].stream, c.expected[i].stream);
      EXPECT_EQ(frames[i].data, c.expected[i].data);
    }
  }
}

// Pull progress lines end in CRLF and each becomes one item. An error line is an item with error
// set, not a failed next().
TEST(DockerClient, PullStreamReportsProgressAndTheFailingItem) {
  FakeDockerServer server(always(FakeResponse::stream({
      R"({"status":"Pulling from library/app","id":"1"})"
      "\r\n",
      R"({"status":"Downloading","id":"abc","progressDetail":{"current":10,"total":100},"progress":"[=>  ]"})"
      "\r\n",
      R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})"
      "\r\n",
  })));
  DockerClient client = client_for(server);
  test::run_async([&](auto) -> asio::awaitable<void> {
    PullOptions options;
    options.from_image = "app";
    options.tag = "1";
    auto pull = co_await client.pull_image(std::move(options));
    CO_ASSERT_TRUE(pull.has_value());
    std::vector<PullProgress> items;
    for (;;) {
      auto item = co_await pull->next();
      CO_ASSERT_TRUE(item.has_value());
      if (!*item) break;
      items.push_back(std::move(**item));
    }
    CO_ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].status, "Pulling from library/app");
    EXPECT_FALSE(items[0].error.has_value());
    // progressDetail's current and total are read as 64-bit integers.
    EXPECT_EQ(items[1].current, std::optional<std::int64_t>(10));
    EXPECT_EQ(items[1].total, std::optional<std::int64_t>(100));
    EXPECT_EQ(items[2].error, std::optional<std::string>("manifest unknown"));
  });
}

}  // namespace
}  // namespace mrvn::docker
