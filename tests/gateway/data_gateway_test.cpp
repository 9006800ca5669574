// The data gateway with real clients: curl over TLS (with and without a
// client certificate) against a gateway on loopback, relaying to a small
// engine stand-in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/gateway_io.hpp"
#include "gateway/serve.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/executor_hold.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/subprocess.hpp"
#include "support/tcp_sockets.hpp"
#include "support/test_controller/test_pki.hpp"
#include "test_identity.hpp"

namespace mrvn::gateway {
namespace {

namespace asio = boost::asio;
using testing::FixtureReply;
using testing::FixtureRequest;

// What one curl run leaves behind. exit_code is curl's own exit status (28 when its --max-time ran
// out); status is curl's stdout, which holds the three-digit code from -w %{http_code}, preceded
// by the response headers when a test adds -D -; body is whatever curl wrote to its -o file, empty
// when no file was made.
struct CurlResult {
  int exit_code = 0;
  std::string status;
  std::string body;
};

// Each test gets a fresh temporary directory with the gateway's identity, tokens and certificates,
// an engine fixture on loopback reachable through the route table, and shared counters it can
// inspect. A test may swap clock, bodies, registry or the engine's handler, but must do so before
// start, which copies them into the gateway's dependencies.
class DataGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<testing::TempDir>();
    id_dir = dir->path().string() + "/identity";
    std::filesystem::create_directories(id_dir);
    // Three unrelated authorities: worker-ca signs the node identity and the peer's client
    // certificate, cluster-ca signs the gateway's server certificate that curl checks through
    // --cacert, and stranger-ca signs a client certificate the handshake is expected to refuse.
    const auto worker_ca = testing::make_ca("worker-ca");
    const auto cluster_ca = testing::make_ca("cluster-ca");
    const auto server = testing::make_server_cert(cluster_ca, "gateway");
    // The peer certificate carries a URI alternative name and clientAuth usage; the first test
    // presents it alongside the data token and the request still reaches the engine.
    const auto peer = testing::issue_cert(
        worker_ca,
        {.common_name = "node-b", .alt_names = {"URI:mrvn://worker/node-b?gen=1"}, .extended_key_usage = "clientAuth"});
    const auto stranger_ca = testing::make_ca("stranger-ca");
    const auto stranger = testing::issue_cert(stranger_ca, {.common_name = "x", .extended_key_usage = "clientAuth"});
    test_support::write_test_identity(id_dir, "node-a", worker_ca);
    write("data_gateway_key.pem", server.key_pem());
    write("data_gateway_cert.pem", server.cert_pem());
    // The trailing newline is in the file, yet every test authenticates with "Bearer tok-1", so
    // the token is expected to be read without it.
    write("data_token", "tok-1\n");
    // The scrape token opens only an engine's /metrics: RefusalsCarryTheJsonBody gets 401 with it
    // on /v1/models and 200 on /metrics.
    write("metrics_scrape_token", "scrape-1");
    // Files outside id_dir belong to the clients: curl's --cacert reads cluster-ca.pem, and the
    // reload test overwrites it with the new authority.
    testing::write_text(dir->path().string() + "/cluster-ca.pem", cluster_ca.cert_pem());
    testing::write_text(dir->path().string() + "/peer.pem", peer.cert_pem());
    testing::write_text(dir->path().string() + "/peer.key", peer.key_pem());
    testing::write_text(dir->path().string() + "/stranger.pem", stranger.cert_pem());
    testing::write_text(dir->path().string() + "/stranger.key", stranger.key_pem());

    // The handler captures this, so engine_reply reads big_body and the fixture state at request
    // time rather than at SetUp.
    engine = std::make_unique<testing::HttpFixture>([this](const FixtureRequest& r) { return engine_reply(r); });
    routes = std::make_shared<EngineRouteTable>();
    // The route table is keyed by engine port; a request to /engine/<port>/... is relayed to the
    // route's address on that port. A port with no entry yields 404, a port with an entry but no
    // listener yields 502.
    routes->lock().routes()[engine->port()] = EngineRoute{"w1", "127.0.0.1"};
  }

  // The io_context is stopped before the joins; without it the runner threads would keep serving
  // the gateway task and the joins would never return.
  void TearDown() override {
    io.stop();
    for (auto& runner : runners) runner.join();
  }

  // With `parent`, the gateway is a task spawned from a task on that
  // executor, as the daemon starts it, and the runtime has three threads.
  void start(std::uint32_t max_conns = 16, DataGatewayLimits limits = {},
             std::optional<asio::any_io_executor> parent = std::nullopt) {
    DataGatewayDeps deps;
    deps.clock = clock;
    deps.identity_dir = id_dir;
    // Port 0 lets the system pick a free port; the gateway publishes the one it got through bound,
    // which start polls and every client reads.
    deps.port = 0;
    deps.bind_address = "127.0.0.1";
    deps.routes = routes;
    deps.streams = streams;
    deps.relay = relay;
    // The limit is kept in the fixture as well, so tests can read active() and rejected() while
    // the gateway counts connections against max_conns.
    deps.limit = limit = std::make_shared<ListenerConnectionLimit>("data_gateway", max_conns);
    deps.bound_port = bound;
    // The gateway holds a pointer to the fixture's Notify; a test triggers a credential reload by
    // calling reload.notify_one().
    deps.reload_signal = &reload;
    deps.limits = limits;
    deps.relay_bodies = bodies;
    deps.registry = registry;
    // With a parent executor the gateway is spawned through rt::spawn and detached, nesting it
    // under that executor as the daemon does; otherwise it is co_spawned straight onto io.
    if (parent) {
      rt::spawn(*parent, run_data_gateway(std::move(deps)), "data-gateway").detach();
    } else {
      asio::co_spawn(io, run_data_gateway(std::move(deps)), asio::detached);
    }
    // One runner thread for the plain case, three when a parent is given, so that a parent strand
    // held busy by a test cannot stall every thread.
    for (int i = 0; i < (parent ? 3 : 1); ++i) runners.emplace_back([this] { io.run(); });
    // Waits up to 5 s (500 polls of 10 ms) for the listener to bind; a port still 0 then fails the
    // assertion.
    for (int i = 0; i < 500 && bound->port.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(bound->port.load(), 0);
  }

  // A Connection header that names X-Private makes X-Private hop-by-hop, so the relay must drop it
  // while keeping X-Engine. The target "/big" answers with big_body; any other echoes method and
  // target, e.g. "engine saw GET /x".
  FixtureReply engine_reply(const FixtureRequest& r) {
    FixtureReply reply;
    reply.headers = {{"Content-Type", "text/plain"}, {"X-Engine", "yes"}, {"Connection", "close, X-Private"},
                     {"X-Private", "1"}};
    reply.body = r.target == "/big" ? big_body : "engine saw " + r.method + " " + r.target;
    return reply;
  }

  // Writes a file into the identity directory the gateway reads, e.g. write("data_token", "tok-2")
  // before a reload.
  void write(const std::string& name, const std::string& content) { testing::write_text(id_dir + "/" + name, content); }

  // Runs curl synchronously against the gateway: -sS hides progress but keeps error text, -o sends
  // the body to a file, -w prints the status code to stdout. Extra arguments go before the URL, so
  // they may add headers, certificates, a body, or -D - to dump headers into status. The output
  // file is removed afterwards so a later run that writes no body reads no stale one.
  CurlResult curl(const std::string& path, std::vector<std::string> extra = {}) {
    const std::string out = dir->path().string() + "/curl.out";
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", dir->path().string() + "/cluster-ca.pem",
                                     "-o", out, "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(bound->port.load()) + path);
    const auto r = testing::run_process({.argv = argv});
    CurlResult c;
    c.exit_code = r.exit_code;
    c.status = r.out;
    std::error_code ec;
    if (std::filesystem::exists(out, ec)) c.body = testing::read_text(out);
    std::filesystem::remove(out, ec);
    return c;
  }

  // Builds a gateway path for the fixture engine, e.g. port 40000 and "/x" give "/engine/40000/x".
  std::string engine_path(const std::string& rest) { return "/engine/" + std::to_string(engine->port()) + rest; }

  // A client connected to the gateway over TLS, the handshake done (the
  // gateway's certificate not checked).
  asio::ssl::stream<asio::ip::tcp::socket> tls_client(asio::io_context& client_io) {
    // The shared client context is set to skip verification on every call; connect and handshake
    // are blocking, and the stream is returned by move to the caller, who runs client_io for any
    // asynchronous work.
    client_tls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(client_io, client_tls);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), bound->port.load()});
    stream.handshake(asio::ssl::stream_base::client);
    return stream;
  }

  std::unique_ptr<testing::TempDir> dir;
  // A client can have the whole answer before the gateway's task has ended
  // its stream: waits (at most 10 s) for the streams to end.
  std::uint64_t settled_streams() const {
    for (int i = 0; i < 1000 && streams->active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return streams->active();
  }

  std::string id_dir;
  // The gateway's clock; a test may hand it a manual one before `start`.
  rt::ClockPtr clock = std::make_shared<rt::RealClock>();
  std::unique_ptr<testing::HttpFixture> engine;
  // Empty unless a test fills it before start; only the "/big" target serves it.
  std::string big_body;
  EngineRouteTablePtr routes;
  // Counters and the body budget are shared with the gateway by pointer; BodiesBeyondTheBudget
  // replaces bodies with a 1 MiB budget before start so the gateway gets that one.
  GatewayStreamCounterPtr streams = std::make_shared<GatewayStreamCounter>();
  EngineRelayCounterPtr relay = std::make_shared<EngineRelayCounter>();
  RelayBodyBudgetPtr bodies = std::make_shared<RelayBodyBudget>();
  ListenerConnectionLimitPtr limit;
  std::shared_ptr<DataGatewayBoundPort> bound = std::make_shared<DataGatewayBoundPort>();
  rt::Notify reload;
  // The single context on which the gateway and all its connections run, driven by the runner
  // threads.
  asio::io_context io;
  std::vector<std::thread> runners;
  asio::ssl::context client_tls{asio::ssl::context::tls_client};
  // Answers requests under "/v2/" when set before `start`.
  RegistryHandler registry;
};

// A request carrying the data token, a client certificate, and a Connection header naming X-Trace
// reaches the engine stripped of Authorization, X-Trace and Connection, with X-Kept intact and
// Host rewritten to the route's address and the engine port.
TEST_F(DataGatewayTest, RelaysToTheEngineWithoutCredentialsAndHopHeaders) {
  start();
  const auto r = curl(engine_path("/v1/chat?stream=true"),
                      {"-H", "Authorization: Bearer tok-1", "-H", "Connection: x-trace", "-H", "X-Trace: 1", "-H",
                       "X-Kept: 2", "--cert", dir->path().string() + "/peer.pem", "--key", dir->path().string() + "/peer.key"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, "engine saw GET /v1/chat?stream=true");
  const auto seen = engine->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_FALSE(seen[0].header("x-trace"));
  EXPECT_EQ(seen[0].header("x-kept"), "2");
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(engine->port()));
  EXPECT_EQ(settled_streams(), 0u);
  // The relay counter is back to zero once the request is over, like the stream counter.
  EXPECT_EQ(relay->count(), 0u);

  // The engine's hop-by-hop headers stay behind too.
  const auto headers = curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1", "-D", "-"});
  // With -D - the headers come first in curl's stdout; the copy is lowercased so header names
  // compare without regard to case.
  std::string head = headers.status;
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(head.find("x-engine: yes"), std::string::npos) << head;
  EXPECT_EQ(head.find("x-private"), std::string::npos) << head;
}

TEST_F(DataGatewayTest, RefusalsCarryTheJsonBody) {
  start();
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    std::string status;
    std::string body;
  };
  // Both refusals carry a fixed JSON error body that the tests compare byte for byte.
  const std::string unauthorized =
      R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})";
  const std::string not_found =
      R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})";
  // Missing token, the Basic scheme, and the scrape token on a non-metrics path all get 401;
  // /files/ and /v2/ with no registry, top-level /metrics, and an engine port with no route get
  // 404.
  const std::vector<Case> cases = {
      {engine_path("/v1/models"), {}, "401", unauthorized},
      {engine_path("/v1/models"), {"-H", "Authorization: Basic tok-1"}, "401", unauthorized},
      {engine_path("/v1/models"), {"-H", "Authorization: Bearer scrape-1"}, "401", unauthorized},
      {"/files/models/x", {"-H", "Authorization: Bearer tok-1"}, "404", not_found},
      {"/v2/", {}, "404", not_found},
      {"/metrics", {"-H", "Authorization: Bearer tok-1"}, "404", not_found},
      {"/engine/1/x", {"-H", "Authorization: Bearer tok-1"}, "404", not_found},
  };
  for (const auto& c : cases) {
    const auto r = curl(c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  const auto scrape = curl(engine_path("/metrics"), {"-H", "Authorization: Bearer scrape-1"});
  EXPECT_EQ(scrape.status, "200");
}

// Writes `requests` at once on a new TLS connection and reads until the
// gateway closes it.
std::string exchange_over(asio::ssl::stream<asio::ip::tcp::socket> stream, const std::string& requests) {
  // The static_cast holds because tls_client builds every stream on an io_context. async_read
  // keeps reading until the connection ends or fails, its error ignored; run_for caps the whole
  // exchange at 10 s, and the answer holds whatever arrived by then.
  asio::io_context& client_io = static_cast<asio::io_context&>(stream.get_executor().context());
  asio::write(stream, asio::buffer(requests));
  std::string answer;
  asio::async_read(stream, asio::dynamic_buffer(answer), [](const boost::system::error_code&, std::size_t) {});
  client_io.run_for(std::chrono::seconds(10));
  return answer;
}

TEST_F(DataGatewayTest, RefusedHeadRequestsGetNoBody) {
  start();
  // Port 1 gets a route, so /engine/1/x is found and then fails to connect, giving 502 rather than
  // the 404 of an unknown port.
  routes->lock().routes()[1] = EngineRoute{"dead", "127.0.0.1"};
  const std::string next = "GET " + engine_path("/next") +
                           " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string target;
    std::string auth;
    std::string status;
  };
  // Each refused HEAD is followed on the same connection by a plain GET. The HEAD carries no
  // Connection: close, so the gateway keeps the connection, and the GET's Connection: close ends
  // it. Had the gateway sent a body after the HEAD's head, the bytes after the first blank line
  // would not start with the GET's "HTTP/1.1 200".
  const std::vector<Case> cases = {
      {engine_path("/x"), "", "401"},
      {"/files/models/x", "Authorization: Bearer tok-1\r\n", "404"},
      {"/v2/", "", "404"},
      {"/engine/1/x", "Authorization: Bearer tok-1\r\n", "502"},
  };
  for (const auto& c : cases) {
    asio::io_context client_io;
    const std::string head = "HEAD " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.auth + "\r\n";
    const std::string got = exchange_over(tls_client(client_io), head + next);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.target << ": " << got;
    // Locates the end of the HEAD answer's head; everything after those four bytes belongs to the
    // next answer.
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // The next answer on the connection follows the head at once.
    EXPECT_TRUE(got.substr(end + 4).starts_with("HTTP/1.1 200")) << c.target << ": " << got;
    EXPECT_NE(got.find("engine saw GET /next"), std::string::npos) << c.target << ": " << got;
  }
}

TEST_F(DataGatewayTest, UnreachableEngineAndOversizedBody) {
  start();
  {
    // The guard lives only inside the braces, so the table is released before curl makes a request
    // that needs a route lookup.
    auto guard = routes->lock();
    guard.routes()[1] = EngineRoute{"dead", "127.0.0.1"};
  }
  const auto dead = curl("/engine/1/x", {"-H", "Authorization: Bearer tok-1"});
  EXPECT_EQ(dead.status, "502");
  EXPECT_NE(dead.body.find(R"("message":"engine unreachable: )"), std::string::npos) << dead.body;
  EXPECT_NE(dead.body.find(R"("code":"bad_gateway")"), std::string::npos);

  // seekp to kRelayBodyCap and one put make a file of cap + 1 bytes; with the 67108864-byte cap
  // the message quotes, that is 67108865 bytes.
  const std::string big = dir->path().string() + "/big";
  {
    std::ofstream f(big, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kRelayBodyCap));
    f.put('x');  // one byte over the cap
  }
  const auto r = curl(engine_path("/upload"), {"-H", "Authorization: Bearer tok-1", "--data-binary", "@" + big});
  EXPECT_EQ(r.status, "413");
  EXPECT_NE(r.body.find("request body exceeds the 67108864-byte cap"), std::string::npos) << r.body;
  // A refused oversized body leaves no stream and no relay behind.
  EXPECT_EQ(settled_streams(), 0u);
  EXPECT_EQ(relay->count(), 0u);
}

TEST_F(DataGatewayTest, RequestBodiesBeyondTheBudgetOfAllRelayedBodiesAreBusy) {
  // A budget of 1 MiB for all relayed request bodies together. With 768 KiB (786432 bytes) held,
  // 512 KiB more makes 1310720 and is refused with 429, while 64 KiB more makes 851968, within
  // 1048576, and passes.
  bodies = std::make_shared<RelayBodyBudget>(1 << 20);
  // An engine that takes no connection and never answers: a request's body
  // stays held until the engine goes away.
  asio::io_context engine_io;
  // The acceptor listens but never accepts, so the gateway's relay connection waits in the backlog
  // with nothing reading what it sends.
  auto silent = std::make_unique<asio::ip::tcp::acceptor>(
      engine_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t silent_port = silent->local_endpoint().port();
  // Closed for good when the test closes it, not kept open by the client.
  ::fcntl(silent->native_handle(), F_SETFD, FD_CLOEXEC);
  routes->lock().routes()[silent_port] = EngineRoute{"silent", "127.0.0.1"};
  start();
  // Writes a file of size bytes of 'q' and returns it in curl's "@path" form for --data-binary.
  const auto file_of = [this](const std::string& name, std::size_t size) {
    const std::string path = dir->path().string() + "/" + name;
    testing::write_text(path, std::string(size, 'q'));
    return "@" + path;
  };
  const std::string held = file_of("held", 768 << 10);
  const std::string over = file_of("over", 512 << 10);
  const std::string small = file_of("small", 64 << 10);
  // Runs in the background so its held body stays counted against the budget while the cases below
  // run; its own --max-time of 30 s ends it if nothing else does.
  testing::Child first({.argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert",
                                 dir->path().string() + "/cluster-ca.pem", "-o", "/dev/null", "-H",
                                 "Authorization: Bearer tok-1", "--data-binary", held,
                                 "https://127.0.0.1:" + std::to_string(bound->port.load()) + "/engine/" +
                                     std::to_string(silent_port) + "/x"}});
  // Waits up to 10 s until the whole held body is counted as in use.
  for (int i = 0; i < 1000 && bodies->in_use() < (768u << 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(bodies->in_use(), 768u << 10);

  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string status;
  };
  // The chunked cases declare no length, so the budget must refuse or admit them as the body
  // arrives rather than from the header.
  const std::vector<Case> cases = {
      {"declared length", {"--data-binary", over}, "429"},
      {"chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", over}, "429"},
      {"small", {"--data-binary", small}, "200"},
      {"small chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", small}, "200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra = {"-H", "Authorization: Bearer tok-1"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const auto r = curl(engine_path("/p"), extra);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == "429") {
      EXPECT_NE(r.body.find(R"("code":"too_many_requests")"), std::string::npos) << c.name << ": " << r.body;
    }
  }

  // The engine goes away: the held body is given back.
  silent.reset();
  // Closing the listener fails the held relay; waits up to 10 s for its body to be returned to the
  // budget.
  for (int i = 0; i < 1000 && bodies->in_use() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bodies->in_use(), 0u);
  // The same 512 KiB bodies that were refused now pass, declared and chunked; extra[1] names the
  // case in a failure, the file argument or the Transfer-Encoding header.
  for (const auto& extra : {std::vector<std::string>{"--data-binary", over},
                            std::vector<std::string>{"-H", "Transfer-Encoding: chunked", "--data-binary", over}}) {
    std::vector<std::string> args = {"-H", "Authorization: Bearer tok-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = curl(engine_path("/p"), args);
    EXPECT_EQ(r.status, "200") << extra[1];
    EXPECT_EQ(r.body, "engine saw POST /p");
  }
  EXPECT_EQ(bodies->in_use(), 0u);
  EXPECT_EQ(settled_streams(), 0u);
}

TEST_F(DataGatewayTest, ABodyIsGivenBackOnceTheEngineAnswers) {
  // The same 1 MiB budget, with 768 KiB sent: the test checks that the body stops counting once
  // the engine has answered, even though the answer never ends.
  bodies = std::make_shared<RelayBodyBudget>(1 << 20);
  // The head and a first piece, then a long stall.
  engine->set_handler([](const FixtureRequest&) {
    FixtureReply reply;
    reply.body = "first-piece";
    // cut_at 5 with stall sends the head and the first five bytes, "first", then nothing more.
    reply.cut_at = 5;
    reply.stall = true;
    return reply;
  });
  start();
  const std::string file = dir->path().string() + "/body";
  testing::write_text(file, std::string(768 << 10, 'q'));
  testing::Child streaming({.argv = {"/usr/bin/curl", "-sS", "--max-time", "5", "--cacert",
                                     dir->path().string() + "/cluster-ca.pem", "-o", "/dev/null", "-H",
                                     "Authorization: Bearer tok-1", "--data-binary", "@" + file,
                                     "https://127.0.0.1:" + std::to_string(bound->port.load()) + engine_path("/slow")}});
  // Waits up to 3 s for the engine to have received the request, then up to 2 s for the budget to
  // drop to 0.
  for (int i = 0; i < 300 && engine->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(engine->requests().size(), 1u);
  for (int i = 0; i < 200 && bodies->in_use() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bodies->in_use(), 0u);
  // The answer still streams meanwhile.
  EXPECT_FALSE(streaming.wait(std::chrono::milliseconds(0)));
  EXPECT_EQ(streams->active(), 1u);
}

// An engine that starts reading late takes the request in parts: the body
// still reaches it whole and in order.
TEST_F(DataGatewayTest, ALargeRequestBodyReachesALateReaderWhole) {
  namespace http = boost::beast::http;
  // 16 MiB (16777216 bytes) cycling through 19 letters, so a lost, repeated or reordered stretch
  // changes the content the engine compares.
  std::string body(16 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 19);
  const std::string file = dir->path().string() + "/upload";
  testing::write_text(file, body);
  asio::io_context engine_io;
  asio::ip::tcp::acceptor acceptor(engine_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  routes->lock().routes()[port] = EngineRoute{"late", "127.0.0.1"};
  // The engine thread accepts, waits 300 ms before reading, then parses the whole request with no
  // body limit and answers with the size it got and whether it matched.
  std::thread late([&] {
    asio::ip::tcp::socket socket(engine_io);
    acceptor.accept(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A body that never ends fails the read instead of holding the test.
    boost::beast::error_code ec = asio::error::timed_out;
    http::async_read(socket, buffer, parser, [&ec](boost::beast::error_code e, std::size_t) {
      if (e != asio::error::operation_aborted) ec = e;
    });
    engine_io.run_for(std::chrono::seconds(10));
    socket.cancel();
    // restart and run let the aborted read's handler finish before its parser and buffer are used.
    engine_io.restart();
    engine_io.run();
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = ec ? "read failed: " + ec.message()
                    : std::to_string(parser.get().body().size()) + (parser.get().body() == body ? " same" : " different");
    res.prepare_payload();
    res.keep_alive(false);
    http::write(socket, res, ec);
  });
  start();
  const auto r = curl("/engine/" + std::to_string(port) + "/upload",
                      {"-H", "Authorization: Bearer tok-1", "--data-binary", "@" + file});
  // Joined before the checks so the thread's references to body and the acceptor stay valid; the
  // expected answer is "16777216 same".
  late.join();
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, std::to_string(body.size()) + " same");
}

TEST_F(DataGatewayTest, LargeBodyStreamsThrough) {
  // 24 MiB (25165824 bytes) cycling through 23 letters; set before start because engine_reply
  // serves it for "/big". EXPECT_TRUE prints only the size on a mismatch, not the body.
  big_body.resize(24 << 20);
  for (std::size_t i = 0; i < big_body.size(); ++i) big_body[i] = static_cast<char>('a' + i % 23);
  start();
  const auto r = curl(engine_path("/big"), {"-H", "Authorization: Bearer tok-1"});
  EXPECT_EQ(r.status, "200");
  EXPECT_TRUE(r.body == big_body) << r.body.size();
}

// Incremented from the gateway's runner thread through the write hook and read by the test thread,
// hence atomic.
std::atomic<int> records_written{0};
std::atomic<int> socket_waits{0};

// Hook for the gateway's write steps: only the "record" and "socket wait" steps are counted, other
// step names are ignored.
void count_write_step(std::string_view step) {
  if (step == "record") ++records_written;
  if (step == "socket wait") ++socket_waits;
}

TEST_F(DataGatewayTest, ABodyWrittenAsRecordsLeavesWithoutARoundPerRecordAndTheStreamCarriesOn) {
  // 512 KiB + 100 = 524388 bytes, a letter every 1000 bytes so misplaced records show up. In
  // 16384-byte records that is 32 full ones and one of 100 bytes: (524388 + 16383) / 16384 = 33.
  std::string body(512 * 1024 + 100, 'r');
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i % 26);
  std::promise<void> written;
  // Stands in for the /v2/ handler. "/v2/small" writes a complete answer and returns false; any
  // other target writes a head with the body's length, then the body through
  // write_gateway_records, returning true only when that succeeds, after which the connection
  // serves the second request.
  registry = [&](GatewayStream& stream, boost::beast::flat_buffer&, RequestHeadParser& parser, DataGatewayContext&,
                 const std::optional<std::string>&) -> asio::awaitable<bool> {
    const std::string target(parser.get().target());
    if (target == "/v2/small") {
      StringResponse res{boost::beast::http::status::ok, 11};
      res.body() = "small";
      res.prepare_payload();
      res.keep_alive(false);
      (void)co_await write_message(stream, res);
      co_return false;
    }
    // Room in the socket for the whole body, so that no record waits while
    // the client has not read yet.
    const int room = 4 << 20;
    ::setsockopt(boost::beast::get_lowest_layer(stream).socket().native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &room,
                 sizeof room);
    EmptyResponse res{boost::beast::http::status::ok, 11};
    res.content_length(body.size());
    EmptyResponseSerializer head(res);
    // A head that fails to write ends the handler before any record is counted.
    if (co_await write_serialized(stream, head, true)) co_return false;
    // The counters are reset after the head, so they count only the body's records.
    records_written = 0;
    socket_waits = 0;
    const auto ec = co_await write_gateway_records(stream, asio::const_buffer(body.data(), body.size()));
    // Fulfilled only after every record is written, so the counts the test reads are final.
    written.set_value();
    co_return !ec;
  };
  start();
  // Installed after start but before the request, and removed once the body is written, so only
  // this exchange is counted.
  set_gateway_write_hook_for_test(count_write_step);
  asio::io_context client_io;
  auto client = tls_client(client_io);
  const std::string first = "GET /v2/records HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(first));
  // Up to 20 s for the body to be written while the client has not yet read any of it.
  ASSERT_EQ(written.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  set_gateway_write_hook_for_test(nullptr);
  // 16 KiB records, none of them waiting for a round of the reactor.
  EXPECT_EQ(records_written.load(), static_cast<int>((body.size() + 16383) / 16384));
  EXPECT_EQ(socket_waits.load(), 0);

  // One buffer for both reads: bytes left over from the first answer belong to the second.
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> answer;
  boost::beast::http::read(client, buffer, answer);
  EXPECT_TRUE(answer.body() == body) << answer.body().size();
  // The same connection goes on through the stream's own writes.
  const std::string second = "GET /v2/small HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(second));
  boost::beast::http::response<boost::beast::http::string_body> small;
  boost::beast::http::read(client, buffer, small);
  EXPECT_EQ(small.body(), "small");
}

TEST_F(DataGatewayTest, WhatTheEngineSentReachesTheClientWhileTheEngineStalls) {
  // The head alone, or the head and a first piece in one packet, then
  // nothing: neither may wait for more of the answer.
  engine->set_handler([](const FixtureRequest& r) {
    FixtureReply reply;
    reply.body = "first-piece";
    // cut_at 0 sends the head alone; 5 sends the head and "first", the first five bytes of
    // "first-piece"; stall then holds the connection open with nothing more.
    reply.cut_at = r.target == "/head-only" ? 0 : 5;
    reply.stall = true;
    return reply;
  });
  start();
  // For each path, curl must end on its own 3 s limit yet still report 200 and have written
  // exactly the bytes the engine sent: nothing for the head alone, "first" for the piece.
  for (const auto& [path, seen] : {std::pair<std::string, std::string>{"/head-only", ""}, {"/piece", "first"}}) {
    const auto r = curl(engine_path(path), {"-H", "Authorization: Bearer tok-1", "--max-time", "3"});
    EXPECT_EQ(r.exit_code, 28) << path;  // curl's time limit: the answer never ended
    EXPECT_EQ(r.status, "200") << path;
    EXPECT_EQ(r.body, seen) << path;
  }
}

TEST_F(DataGatewayTest, EngineConnectionsAreKeptAliveAndAClosedOneIsReplaced) {
  // Every answer keeps the connection except "/last", which sends its whole body and then closes
  // without a Connection: close.
  engine->set_handler([](const FixtureRequest& r) {
    FixtureReply reply;
    reply.body = "engine saw " + r.method + " " + r.target;
    // The whole answer, then the engine closes the connection unannounced.
    if (r.target == "/last") reply.cut_at = reply.body.size();
    return reply;
  });
  start();
  const std::vector<std::string> auth = {"-H", "Authorization: Bearer tok-1"};
  // Three requests in a row reuse one engine connection, so the fixture counts a single
  // connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(engine_path("/x"), auth).body, "engine saw GET /x");
  EXPECT_EQ(engine->connections(), 1u);
  EXPECT_EQ(curl(engine_path("/last"), auth).body, "engine saw GET /last");
  // The closed connection is not used again: both requests after it get
  // their answer over one new connection.
  EXPECT_EQ(curl(engine_path("/x"), auth).body, "engine saw GET /x");
  EXPECT_EQ(curl(engine_path("/p"), {"-H", "Authorization: Bearer tok-1", "--data", "x"}).body, "engine saw POST /p");
  EXPECT_EQ(engine->connections(), 2u);
  // Six requests in order: three /x and /last on connection 0, then /x and the POST on connection
  // 1. The two after /last share that one new connection.
  const auto seen = engine->requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[3].connection, 0u);
  EXPECT_EQ(seen[4].connection, 1u);
  EXPECT_EQ(seen[5].connection, 1u);
}

TEST_F(DataGatewayTest, DrainRefusesNewRelays) {
  start();
  // Draining is set on the stream counter: new relays get 503 with a draining message, and
  // end_gateway_drain lets them through again.
  begin_gateway_drain(*streams);
  const auto r = curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1"});
  EXPECT_EQ(r.status, "503");
  EXPECT_NE(r.body.find("gateway generation is draining"), std::string::npos);
  end_gateway_drain(*streams);
  EXPECT_EQ(curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1"}).status, "200");
}

TEST_F(DataGatewayTest, ForeignClientCertificateFailsTheHandshake) {
  start();
  // A client certificate from stranger-ca fails the handshake, so curl fails and the engine sees
  // no request; the first test's worker-ca certificate and clients with no certificate get
  // through.
  const auto r = curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1", "--cert",
                                          dir->path().string() + "/stranger.pem", "--key", dir->path().string() + "/stranger.key"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(engine->requests().size(), 0u);
}

TEST_F(DataGatewayTest, ReloadsTokensAndCertificateOnTheSignal) {
  start();
  EXPECT_EQ(curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1"}).status, "200");
  // A connection held open across the reload keeps working.
  write("data_token", "tok-2");
  std::filesystem::remove(id_dir + "/metrics_scrape_token");
  const auto cluster_ca2 = testing::make_ca("cluster-ca-2");
  const auto server2 = testing::make_server_cert(cluster_ca2, "gateway-2");
  write("data_gateway_key.pem", server2.key_pem());
  write("data_gateway_cert.pem", server2.cert_pem());
  reload.notify_one();
  std::string status;
  // Up to 100 tries at 50 ms: curl now trusts only the new authority, so 200 means the new
  // certificate is served and tok-2 is accepted. Afterwards tok-1 and the removed scrape token
  // both get 401.
  for (int i = 0; i < 100; ++i) {
    testing::write_text(dir->path().string() + "/cluster-ca.pem", cluster_ca2.cert_pem());
    status = curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-2"}).status;
    if (status == "200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "200");
  EXPECT_EQ(curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1"}).status, "401");
  EXPECT_EQ(curl(engine_path("/metrics"), {"-H", "Authorization: Bearer scrape-1"}).status, "401");
}

TEST_F(DataGatewayTest, ABrokenLeafKeepsTheOldOneInService) {
  start();
  // An unparsable certificate next to a new token: the new token takes effect while the old
  // certificate, still trusted by curl's unchanged cluster-ca.pem, keeps serving.
  write("data_gateway_cert.pem", "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n");
  write("data_token", "tok-3");
  reload.notify_one();
  std::string status;
  // Up to 100 tries at 20 ms until the reload has taken the new token.
  for (int i = 0; i < 100; ++i) {
    status = curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-3"}).status;
    if (status == "200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The token moved on; the old certificate still serves.
  EXPECT_EQ(status, "200");
}

using testing::connect_loopback;

// Reads until the peer closes; false when it did not within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  // The limit becomes the receive timeout, e.g. 2000 ms gives 2 s and 0 µs, 300 ms gives 0 s and
  // 300000 µs. It bounds each read rather than the whole loop, and bytes that arrive are
  // discarded.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    // 0 is an orderly close and a reset also counts as closed; any other error, such as the
    // receive timeout running out, returns false.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST_F(DataGatewayTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // Two slots, with 300 ms each for the handshake and the request head.
  start(2, {.handshake = std::chrono::milliseconds(300), .request_head = std::chrono::milliseconds(300)});
  std::vector<int> held;
  // Plain TCP connections that never start TLS take both slots; the wait of up to 500 ms lets the
  // gateway admit them.
  for (int i = 0; i < 2; ++i) held.push_back(connect_loopback(bound->port.load()));
  for (int i = 0; i < 50 && limit->active() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(limit->active(), 2u);
  // The third connection is over the limit: the gateway closes it at once and counts one
  // rejection.
  const int extra = connect_loopback(bound->port.load());
  EXPECT_TRUE(closed_within(extra, std::chrono::seconds(2)));
  EXPECT_EQ(limit->rejected(), 1u);
  ::close(extra);
  // Idle connections that never handshake are cut by the handshake limit.
  for (const int fd : held) {
    // The two held ones are cut by the 300 ms handshake limit; 15 s only leaves room for a loaded
    // machine.
    EXPECT_TRUE(closed_within(fd, std::chrono::seconds(15)));
    ::close(fd);
  }
  for (int i = 0; i < 100 && limit->active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(limit->active(), 0u);
  // With every slot free again an ordinary request still succeeds.
  EXPECT_EQ(curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1"}).status, "200");
}

// Counts this process's open descriptors by listing /proc/self/fd; the listing's own descriptor is
// counted each time, so it does not shift a comparison of two counts.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(DataGatewayTest, IdleConnectionsNeverExhaustDescriptors) {
  // The handshake limit outlasts accepting all 1000 (slow under sanitizers),
  // so that no admitted connection is closed and its place taken meanwhile.
  start(256, {.handshake = std::chrono::seconds(5), .request_head = std::chrono::seconds(5)});
  const std::size_t before = open_descriptors();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_loopback(bound->port.load());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Generous waits that end as soon as the condition holds (loaded machines).
  for (int i = 0; i < 3000 && limit->active() + limit->rejected() < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(limit->active(), 256u);
  EXPECT_GE(limit->rejected(), 744u);
  // Every one of them is closed by the server: at once beyond the limit,
  // after the handshake limit within it.
  for (const int fd : idle) {
    EXPECT_TRUE(closed_within(fd, std::chrono::seconds(15)));
    ::close(fd);
  }
  for (int i = 0; i < 3000 && limit->active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(limit->active(), 0u);
  // Every descriptor the gateway opened for them is closed again, within a slack of two.
  EXPECT_LE(open_descriptors(), before + 2);
  EXPECT_EQ(curl(engine_path("/x"), {"-H", "Authorization: Bearer tok-1"}).status, "200");
}

// Waits (at most 10 s) until `n` sleeps wait on `clock`.
bool sleepers_reach(const rt::ManualClock& clock, std::size_t n) {
  // Polls up to 1000 times at 10 ms, then compares once more, so true means the count was exactly
  // n.
  for (int i = 0; i < 1000 && clock.sleeper_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return clock.sleeper_count() == n;
}

TEST_F(DataGatewayTest, SilentClientIsCutExactlyAtTheHandshakeLimit) {
  // With a manual clock, limits expire only when the test advances it, so the cut can be checked
  // to the millisecond.
  const auto manual = std::make_shared<rt::ManualClock>();
  clock = manual;
  start(16, {.handshake = std::chrono::seconds(10), .request_head = std::chrono::seconds(15)});
  // The credential reload's wait, then the connection's limit beside it.
  ASSERT_TRUE(sleepers_reach(*manual, 1));
  const int fd = connect_loopback(bound->port.load());
  ASSERT_GE(fd, 0);
  // A second sleeper shows the connection's handshake limit is armed.
  ASSERT_TRUE(sleepers_reach(*manual, 2));
  // One millisecond short of the 10 s limit the connection must still be open; the last
  // millisecond must close it, so the deadline falls exactly at 10 s.
  manual->advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  EXPECT_FALSE(closed_within(fd, std::chrono::milliseconds(300))) << "cut before the limit";
  manual->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(closed_within(fd, std::chrono::seconds(10))) << "still open at the limit";
  ::close(fd);
  // The cut connection gives its slot back within 10 s.
  for (int i = 0; i < 1000 && limit->active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(limit->active(), 0u);
}

// A manual clock that counts the reads of its time: a connection reads it
// once as each of its phases begins, so that a test knows when a limit is
// armed.
class CountingClock final : public rt::Clock {
 public:
  // Counts every read of the time, then answers from the manual clock; the counter is mutable
  // because now() is const.
  rt::TimePoint now() const override {
    reads_.fetch_add(1, std::memory_order_acq_rel);
    return manual.now();
  }
  // Sleeps go to the manual clock, so sleeper_count and advance on manual see and wake them.
  asio::awaitable<void> sleep_until(rt::TimePoint deadline) override { return manual.sleep_until(deadline); }
  std::size_t reads() const { return reads_.load(std::memory_order_acquire); }
  // Waits (at most 10 s) until the time was read `n` times.
  bool reads_reach(std::size_t n) const {
    for (int i = 0; i < 1000 && reads() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reads() >= n;
  }

  rt::ManualClock manual;

 private:
  mutable std::atomic<std::size_t> reads_{0};
};

struct HeadLimitCase {
  const char* name;
  std::chrono::milliseconds handshake;
  std::chrono::milliseconds head;
  // Lets gtest print a case by its name.
  friend void PrintTo(const HeadLimitCase& c, std::ostream* os) { *os << c.name; }
};

class HeadLimitTest : public DataGatewayTest, public ::testing::WithParamInterface<HeadLimitCase> {};

TEST_P(HeadLimitTest, SlowHeadersAreCutByTheHeadLimit) {
  // Each case sets its own handshake and head limits; the time is advanced by hand only.
  const auto& c = GetParam();
  const auto counting = std::make_shared<CountingClock>();
  rt::ManualClock* const manual = &counting->manual;
  clock = counting;
  start(16, {.handshake = c.handshake, .request_head = c.head});
  ASSERT_TRUE(sleepers_reach(*manual, 1));
  // Counted after the reload's sleeper is in place, so the next two reads belong to the
  // connection.
  const std::size_t before = counting->reads();
  asio::io_context client_io;
  auto stream = tls_client(client_io);
  // The handshake's limit, then the first head's.
  ASSERT_TRUE(counting->reads_reach(before + 2));
  ASSERT_TRUE(sleepers_reach(*manual, 2));
  const int fd = stream.next_layer().native_handle();
  // A byte of the head every tenth of the limit keeps the connection busy
  // but never completes the head.
  const std::string head = "GET /engine/1/x HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  // Ten advances of a tenth of the limit, the last one a millisecond short: 500 ms gives 9 × 50 ms
  // + 49 ms = 499 ms, 15 s gives 9 × 1.5 s + 1.499 s = 14.999 s. The bytes sent in between do not
  // push the deadline back.
  const auto step = c.head / 10;
  for (std::size_t i = 0; i < 10; ++i) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head.data() + i, 1), ec);
    ASSERT_FALSE(ec) << ec.message();
    manual->advance(i < 9 ? step : step - std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(closed_within(fd, std::chrono::milliseconds(300))) << "cut before the limit";
  // The last millisecond reaches the head limit. In the 10 s / 15 s case the handshake's 10 s has
  // already passed without a cut, because the handshake finished.
  manual->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(closed_within(fd, std::chrono::seconds(10))) << "still open at the limit";
}

// A head limit shorter than the handshake's replaces the handshake's
// sleeping watch; a longer one is kept after the handshake's deadline.
INSTANTIATE_TEST_SUITE_P(Limits, HeadLimitTest,
                         ::testing::Values(HeadLimitCase{"HeadEndsFirst", std::chrono::seconds(5),
                                                         std::chrono::milliseconds(500)},
                                           HeadLimitCase{"HandshakeEndsFirst", std::chrono::seconds(10),
                                                         std::chrono::seconds(15)}),
                         [](const auto& info) { return std::string(info.param.name); });

// An engine stand-in that streams `total` bytes with chunked encoding,
// made on the fly, to one client.
class ChunkedEngine {
 public:
  explicit ChunkedEngine(std::uint64_t total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The zeroed address leaves the port 0, so bind picks one and getsockname reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, total] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char req[4096];
      (void)::read(c, req, sizeof req);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      (void)::write(c, head.data(), head.size());
      const std::string piece(64 * 1024, 'd');
      char size_line[32];
      // 65536 is 0x10000, so each chunk's size line is "10000\r\n" and n is 7.
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      for (std::uint64_t sent = 0; sent < total; sent += piece.size()) {
        if (::write(c, size_line, static_cast<std::size_t>(n)) < 0) break;
        if (!write_all(c, piece) || ::write(c, "\r\n", 2) < 0) break;
      }
      (void)::write(c, "0\r\n\r\n", 5);
      ::close(c);
    });
  }
  // Shutting down the listening socket makes an accept4 still waiting return with an error, so the
  // thread ends and the join returns even if no client came.
  ~ChunkedEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Loops over short writes; a write that returns 0 or fails ends it with false.
  static bool write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads the resident set size in KiB from a line such as "VmRSS:    12345 kB"; stoull skips the
// leading blanks and stops at the unit. Returns 0 when the line is missing.
std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The application-data records a TLS 1.3 client receives, by their size
// on the wire (OpenSSL reports each record's header, then, once decrypted,
// its inner type).
struct ReceivedRecords {
  // Length from the most recent record header; it is recorded only once the same record's inner
  // type turns out to be application data.
  std::size_t header_length = 0;
  std::vector<std::size_t> sizes;
};

// OpenSSL message callback: write_p is 0 for what is received. Bytes 3 and 4 of the five-byte
// header are the big-endian record length, e.g. 0x40 0x11 give 16401. Records whose inner type is
// not application data, such as post-handshake messages, are not counted.
void note_received_record(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p != 0) return;
  auto& seen = *static_cast<ReceivedRecords*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_HEADER && len == SSL3_RT_HEADER_LENGTH) {
    seen.header_length = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
  } else if (content_type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 && bytes[0] == SSL3_RT_APPLICATION_DATA) {
    seen.sizes.push_back(seen.header_length);
  }
}

TEST_F(DataGatewayTest, AnswersReachTheClientInFullTlsRecords) {
  const auto body_of = [](std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
  };
  // The answer's size is the path's last segment.
  engine->set_handler([body_of](const FixtureRequest& r) {
    FixtureReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body_of(std::stoul(r.target.substr(r.target.rfind('/') + 1)));
    reply.chunked = r.target.starts_with("/chunked/");
    return reply;
  });
  start();
  struct Case {
    std::string path;
    std::size_t size;
    // 1024 bytes with their head must arrive in a single record; each 1 MiB answer must carry at
    // least 90 % of its bytes in records of 8 KiB or more.
    std::size_t records;  // the answer's records, head included; 0: any number, most bytes in full ones
  };
  const std::vector<Case> cases = {
      {"/v1/models/1024", 1024, 1},
      {"/v1/completions/1048576", 1 << 20, 0},
      {"/chunked/1048576", 1 << 20, 0},
  };
  asio::ssl::context tls13{asio::ssl::context::tls_client};
  tls13.set_verify_mode(asio::ssl::verify_none);
  // TLS 1.3 is required because only then does OpenSSL report each record's inner content type.
  SSL_CTX_set_min_proto_version(tls13.native_handle(), TLS1_3_VERSION);
  for (const auto& c : cases) {
    ReceivedRecords seen;
    asio::io_context client_io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(client_io, tls13);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), bound->port.load()});
    stream.handshake(asio::ssl::stream_base::client);
    // Installed after the handshake, so its records are not counted.
    SSL_set_msg_callback(stream.native_handle(), note_received_record);
    SSL_set_msg_callback_arg(stream.native_handle(), &seen);
    const std::string request = "GET " + engine_path(c.path) +
                                " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-1\r\nConnection: close\r\n\r\n";
    asio::write(stream, asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Connection: close ends the read at the end of the answer; its error is ignored and the
    // parser below decides whether the answer is whole.
    asio::read(stream, asio::dynamic_buffer(answer), ec);

    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    // Eager parsing takes head and body in a single put.
    parser.eager(true);
    boost::beast::error_code parse_ec;
    parser.put(asio::buffer(answer), parse_ec);
    ASSERT_TRUE(parser.is_done()) << c.path << ": " << parse_ec.message() << " " << answer.substr(0, 200);
    EXPECT_EQ(parser.get().result_int(), 200u) << c.path;
    EXPECT_TRUE(parser.get().body() == body_of(c.size)) << c.path << ": " << parser.get().body().size() << " bytes";
    if (c.records != 0) {
      EXPECT_EQ(seen.sizes.size(), c.records) << c.path;
    } else {
      // Most of the answer's bytes in full records: a piece may end where
      // the engine's socket ran dry, never every 512 bytes.
      std::size_t all = 0;
      std::size_t in_full = 0;
      for (const std::size_t n : seen.sizes) {
        all += n;
        if (n >= 8 * 1024) in_full += n;
      }
      // The check, in integers: in_full × 10 ≥ all × 9, e.g. 1048576 bytes need at least 943719 of
      // them in records of 8 KiB or more.
      EXPECT_GE(in_full * 10, all * 9) << c.path << ": " << in_full << " of " << all << " bytes in records of 8 KiB or more, "
                                       << seen.sizes.size() << " records";
    }
  }
}

TEST_F(DataGatewayTest, HundredMegabyteStreamPassesWithoutGrowingMemory) {
  // 100 MiB is 104857600 bytes, so curl must print "200 104857600".
  ChunkedEngine stream_engine(100ull << 20);
  routes->lock().routes()[stream_engine.port()] = EngineRoute{"w2", "127.0.0.1"};
  start();
  const std::uint64_t before = resident_kib();
  // Under AddressSanitizer beside the other test programs the stream may
  // take most of a minute: curl's own limit ends it first, with its reason.
  const auto r = testing::run_process(
      {.argv = {"/usr/bin/curl", "-sS", "--max-time", "150", "--cacert", dir->path().string() + "/cluster-ca.pem", "-o",
                "/dev/null", "-w", "%{http_code} %{size_download}", "-H", "Authorization: Bearer tok-1",
                "https://127.0.0.1:" + std::to_string(bound->port.load()) + "/engine/" +
                    std::to_string(stream_engine.port()) + "/v1/completions"}},
      std::chrono::seconds(180));
  EXPECT_EQ(r.out, "200 " + std::to_string(100ull << 20)) << r.err << (r.timed_out ? " (timed out)" : "");
  const std::uint64_t after = resident_kib();
#if !defined(__SANITIZE_ADDRESS__)  // freed memory stays resident in the sanitizer's quarantine
  // Resident memory may grow by less than 16 MiB (16 × 1024 KiB) over the whole stream.
  EXPECT_LT(after, before + 16 * 1024) << before << " KiB before, " << after << " KiB after";
#else
  (void)before;
  (void)after;
#endif
  EXPECT_EQ(settled_streams(), 0u);
  EXPECT_EQ(relay->count(), 0u);
}

TEST_F(DataGatewayTest, HttpOneZeroClientsGetNoChunkedAnswers) {
  // The engine stand-in announces its length; this one streams chunked.
  ChunkedEngine stream_engine(1 << 20);
  routes->lock().routes()[stream_engine.port()] = EngineRoute{"w2", "127.0.0.1"};
  start();
  const std::string base = "https://127.0.0.1:" + std::to_string(bound->port.load());
  const std::string out = dir->path().string() + "/one-zero.out";
  struct Case {
    std::string url;
    std::string length;  // the Content-Length the client sees, none when empty
    std::uint64_t size;
  };
  // 20 bytes, so the first case expects "content-length: 20".
  const std::string seen = "engine saw GET /v1/x";
  const std::vector<Case> cases = {
      {base + engine_path("/v1/x"), std::to_string(seen.size()), seen.size()},
      // No length from the engine: the body ends with the connection.
      {base + "/engine/" + std::to_string(stream_engine.port()) + "/v1/stream", "", 1 << 20},
  };
  for (const auto& c : cases) {
    // --http1.0 makes curl send an HTTP/1.0 request; -D - puts the headers on stdout for the
    // checks below.
    const auto r = testing::run_process({.argv = {"/usr/bin/curl", "-sS", "--http1.0", "--max-time", "20", "--cacert",
                                                  dir->path().string() + "/cluster-ca.pem", "-D", "-", "-o", out, "-H",
                                                  "Authorization: Bearer tok-1", c.url}});
    EXPECT_EQ(r.exit_code, 0) << c.url << " " << r.err;
    std::string head = r.out;
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(head.starts_with("http/1.0 200")) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    if (c.length.empty()) {
      EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("content-length: " + c.length + "\r\n"), std::string::npos) << head;
    }
    // The last case leaves the chunked engine's 1 MiB of 'd' in the output file, checked after the
    // loop.
    EXPECT_EQ(std::filesystem::file_size(out), c.size) << c.url;
  }
  EXPECT_EQ(testing::read_text(out), std::string(1 << 20, 'd'));

  // A length lets a client that asks for it keep the connection.
  const auto twice = testing::run_process(
      {.argv = {"/usr/bin/curl", "-sS", "--http1.0", "--max-time", "20", "--cacert",
                dir->path().string() + "/cluster-ca.pem", "-H", "Authorization: Bearer tok-1", "-H",
                "Connection: keep-alive", "-w", " %{http_code} %{num_connects}\n", base + engine_path("/a"),
                base + engine_path("/b")}});
  // num_connects is 1 for the first URL and 0 for the second: the second request reused the
  // connection.
  EXPECT_EQ(twice.out, "engine saw GET /a 200 1\nengine saw GET /b 200 0\n") << twice.err;
  EXPECT_EQ(settled_streams(), 0u);
}

TEST_F(DataGatewayTest, ABusyParentStrandHoldsNoEstablishedConnection) {
  // The gateway spawned from a task (the controller connection's in the
  // daemon), whose strand its own is nested in.
  const asio::any_io_executor parent = asio::make_strand(io);
  start(16, {}, parent);
  asio::io_context client_io;
  // The connection is set up before the hold, so only the already established connection is
  // tested.
  auto stream = tls_client(client_io);

  // The parent task's strand is held busy from here on.
  testing::ExecutorHold hold(parent);

  // A request on the connection already accepted is answered meanwhile.
  const std::string request = "GET " + engine_path("/held") +
                              " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-1\r\nConnection: close\r\n\r\n";
  asio::write(stream, asio::buffer(request));
  std::string answer;
  bool ended = false;
  // ended is set when the read completes, whatever the error, which happens only when the gateway
  // ends the connection within the 10 s run.
  asio::async_read(stream, asio::dynamic_buffer(answer),
                   [&ended](const boost::system::error_code&, std::size_t) { ended = true; });
  client_io.run_for(std::chrono::seconds(10));
  // The strand is released before the checks, so a failing expectation does not leave it held.
  hold.release();
  EXPECT_TRUE(ended) << "no answer while the parent strand was busy";
  EXPECT_NE(answer.find("engine saw GET /held"), std::string::npos) << answer;
}

TEST(ConnectionLimit, ParsesTheVariable) {
  struct Case {
    const char* value;
    std::uint32_t limit;
  };
  // Only 1 to 4096 is taken, with a leading '+' allowed; unset, 0, letters, a leading space, a
  // minus sign, or anything above 4096 give the default of 256.
  for (const auto& c : std::vector<Case>{{nullptr, 256}, {"1", 1}, {"4096", 4096}, {"4097", 256}, {"0", 256},
                                         {"abc", 256}, {"5000", 256}, {" 5", 256}, {"+8", 8}, {"-1", 256}}) {
    if (c.value) {
      ::setenv("MRVN_TEST_CONNS", c.value, 1);
    } else {
      ::unsetenv("MRVN_TEST_CONNS");
    }
    // The variable is overwritten on each case and removed after the loop, so no later test in the
    // process sees it.
    EXPECT_EQ(parse_listener_connection_limit("MRVN_TEST_CONNS"), c.limit) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("MRVN_TEST_CONNS");
}

}  // namespace
}  // namespace mrvn::gateway
