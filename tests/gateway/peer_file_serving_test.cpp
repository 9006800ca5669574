// Peer file serving: ranges, paths and sessions as pure functions, then the
// model transfer listener with curl as the client over a cache directory
// holding links of its own and planted ones.
#include "gateway/peer_file_serving.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/model_transfer_listener.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/hmac.hpp"
#include "runtime/task.hpp"
#include "support/executor_hold.hpp"
#include "support/subprocess.hpp"
#include "support/tcp_sockets.hpp"
#include "support/test_controller/test_pki.hpp"
#include "tls/spki_pin.hpp"
#include "test_identity.hpp"

namespace mrvn::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TEST(ByteRange, SatisfiableForms) {
  struct Case {
    const char* header;
    std::uint64_t start;
    std::uint64_t length;
  };
  // Each header is parsed against a 10-byte file. "bytes=-3" is a suffix, so it starts at 10-3=7
  // with length 3. "bytes=-20" asks for more than the file and is clamped to all 10 bytes from 0.
  // "bytes=8-100" has its end clamped to 9, which gives length 2. "bytes=+2-+3" shows that a
  // leading plus is accepted.
  for (const auto& c : std::vector<Case>{{"bytes=0-0", 0, 1},
                                         {"bytes=-3", 7, 3},
                                         {"bytes=-20", 0, 10},
                                         {"bytes=5-", 5, 5},
                                         {"bytes=8-100", 8, 2},
                                         {"bytes=+2-+3", 2, 2}}) {
    const auto r = parse_byte_range(c.header, 10);
    ASSERT_TRUE(r) << c.header;
    EXPECT_TRUE(r->partial);
    EXPECT_EQ(r->start, c.start) << c.header;
    EXPECT_EQ(r->length, c.length) << c.header;
  }
  // With no Range header the whole file is served and the result is not marked partial.
  const auto whole = parse_byte_range(std::nullopt, 10);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->partial);
  EXPECT_EQ(whole->length, 10u);
}

TEST(ByteRange, RefusedForms) {
  // Refused forms include a start at or past the end, a start after the end, an empty suffix,
  // several ranges, other units, a space, wrong case, missing numbers, a number too big for 64
  // bits and a control byte. Each one reports the total length 10, so the answer can carry it.
  for (const char* h : {"bytes=10-", "bytes=3-2", "bytes=-0", "bytes=0-1,3-4", "items=0-1", "bytes= 1-2", "Bytes=0-1",
                        "bytes=", "bytes=-", "bytes=1", "bytes=a-b", "bytes=99999999999999999999-",
                        "bytes=0-1\x01"}) {
    const auto r = parse_byte_range(h, 10);
    ASSERT_FALSE(r) << h;
    EXPECT_EQ(r.error().kind, GatewayError::Kind::InvalidRange);
    EXPECT_EQ(r.error().total_length, 10u);
  }
  // An empty file has no satisfiable range, not even a suffix. A request without Range still
  // succeeds with length 0.
  EXPECT_FALSE(parse_byte_range("bytes=0-", 0));
  EXPECT_FALSE(parse_byte_range("bytes=-1", 0));
  const auto empty = parse_byte_range(std::nullopt, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->length, 0u);
}

TEST(PeerFilePath, Decoding) {
  using K = GatewayError::Kind;
  // The /files/models/ prefix is stripped and the rest is split into segments. Valid
  // percent-escapes are decoded, while a malformed one such as %ZZ is kept literally.
  EXPECT_EQ(decode_peer_file_path("/files/models/models--o--n/a/b.json"),
            (std::vector<std::string>{"models--o--n", "a", "b.json"}));
  EXPECT_EQ(decode_peer_file_path("/files/models/r/%ZZ"), (std::vector<std::string>{"r", "%ZZ"}));
  EXPECT_EQ(decode_peer_file_path("/files/models/r/a%20b"), (std::vector<std::string>{"r", "a b"}));
  struct Case {
    const char* path;
    K kind;
  };
  // Too few segments or another prefix is RouteNotFound. Empty, dot or dot-dot segments (raw or
  // encoded), encoded slashes and backslashes, NUL, and bytes that are not valid UTF-8 are
  // PeerServingForbidden.
  for (const auto& c : std::vector<Case>{{"/files/models/", K::RouteNotFound},
                                         {"/files/models/r", K::RouteNotFound},
                                         {"/files/other/r/x", K::RouteNotFound},
                                         {"/files/models/r/", K::PeerServingForbidden},
                                         {"/files/models/r//x", K::PeerServingForbidden},
                                         {"/files/models/r/%2E%2E", K::PeerServingForbidden},
                                         {"/files/models/r/../x", K::PeerServingForbidden},
                                         {"/files/models/r/./x", K::PeerServingForbidden},
                                         {"/files/models/r/a%2Fb", K::PeerServingForbidden},
                                         {"/files/models/r/a%5Cb", K::PeerServingForbidden},
                                         {"/files/models/r/a%00b", K::PeerServingForbidden},
                                         {"/files/models/r/%C0%AE%C0%AE", K::PeerServingForbidden},
                                         {"/files/models/r/%FF", K::PeerServingForbidden}}) {
    const auto r = decode_peer_file_path(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
  }
}

TEST(PeerTransferSessions, OneSessionPerKeyUpToTheLimit) {
  PeerTransferSessions sessions;
  // The two keys differ only in their last field, so they name different sessions.
  const PeerTransferSessionKey a{"node-b", "models", "o/n", "r1"};
  const PeerTransferSessionKey b{"node-b", "models", "o/n", "r2"};
  {
    // With a limit of 1, opening the same key again joins the open session, while the other key is
    // refused. Both handles release on scope exit, which brings the count back to 0.
    auto first = sessions.try_open(a, 1);
    ASSERT_TRUE(first);
    auto joined = sessions.try_open(a, 1);
    EXPECT_TRUE(joined);
    EXPECT_FALSE(sessions.try_open(b, 1));
    EXPECT_EQ(sessions.open_sessions(), 1u);
  }
  EXPECT_EQ(sessions.open_sessions(), 0u);
  EXPECT_TRUE(sessions.try_open(b, 0));  // at least one session
}

TEST(PacingClock, PiecesQueueBehindEachOther) {
  PacingClock clock;
  // Two equal reservations of 1048576 with 1048576. The first returns a wait of at most a second.
  // The second returns a wait between 1.5 and 2 seconds, so it is scheduled after the first rather
  // than alongside it.
  const auto first = clock.reserve(1048576, 1048576);
  const auto second = clock.reserve(1048576, 1048576);
  EXPECT_LE(first, std::chrono::seconds(1));
  EXPECT_GT(second, std::chrono::milliseconds(1500));
  EXPECT_LE(second, std::chrono::seconds(2));
}

std::string b64(std::string_view bytes) {
  return tls::base64url_no_pad(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The signature covers the encoded payload, not the raw JSON, so a byte changed in either part
// breaks the match.
std::string make_grant(const std::string& key, const std::string& json) {
  const std::string payload = b64(json);
  return payload + "." + b64(hmac_sha256(key, payload));
}

class ModelTransferTest : public ::testing::Test {
 protected:
  // Builds a node identity and a hub cache. The cache holds a repository whose snapshot links to
  // its blob, a nested file, an empty file, links that point outside the cache (absolute, relative
  // and to a directory), a plain directory, a second repository, and a repository that is itself a
  // link to the temp root.
  void SetUp() override {
    dir = std::make_unique<testing::TempDir>();
    root = dir->path();
    id_dir = root / "identity";
    fs::create_directories(id_dir);
    test_support::write_test_identity(id_dir, "node-a", testing::make_ca("worker-ca"));
    // Grants signed with "mt-key" are accepted later, so the trailing newline is not treated as
    // part of the key.
    testing::write_text((id_dir / "model_transfer_token").string(), "mt-key\n");

    hub = root / "cache" / "hub";
    const fs::path repo = hub / "models--org--name";
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / "rev1" / "sub");
    content = "0123456789";
    testing::write_text((repo / "blobs" / "abc").string(), content);
    fs::create_symlink("../../blobs/abc", repo / "snapshots" / "rev1" / "config.json");
    testing::write_text((repo / "snapshots" / "rev1" / "sub" / "w.bin").string(), "weights");
    testing::write_text((repo / "snapshots" / "rev1" / "empty").string(), "");
    testing::write_text((root / "secret").string(), "secret");
    fs::create_symlink(root / "secret", repo / "snapshots" / "rev1" / "abs-link");
    // From rev1, five levels up is root (snapshots, models--org--name, hub, cache, root), so this
    // relative link reaches the same secret file.
    fs::create_symlink("../../../../../secret", repo / "snapshots" / "rev1" / "rel-link");
    fs::create_symlink(root, repo / "snapshots" / "rev1" / "dir-link");
    fs::create_directories(repo / "snapshots" / "rev1" / "adir");
    fs::create_directories(hub / "models--org--other" / "snapshots" / "rev1");
    testing::write_text((hub / "models--org--other" / "snapshots" / "rev1" / "config.json").string(), "other");
    fs::create_symlink(root, hub / "models--org--planted");
  }

  void TearDown() override {
    // Stopping the io_context makes io.run() return in each runner thread; without it, the joins
    // would wait on a listener that never finishes.
    io.stop();
    for (auto& runner : runners) runner.join();
  }

  // With `parent`, the listener is a task spawned from a task on that
  // executor, as the daemon starts it, and the runtime has three threads.
  void start(std::uint32_t max_sessions = 4, std::uint32_t mibps = 0,
             std::optional<asio::any_io_executor> parent = std::nullopt) {
    settings.max_sessions = max_sessions;
    settings.aggregate_mibps = mibps;
    settings.hub_dir = hub;
    // A free port picked by the kernel, then handed to the listener.
    {
      asio::io_context probe;
      // Port 0 lets the kernel choose a port. The probe acceptor closes when this block ends, so
      // the port is free when the listener binds it.
      asio::ip::tcp::acceptor a(probe, {asio::ip::make_address("127.0.0.1"), 0});
      port = a.local_endpoint().port();
    }
    ModelTransferDeps deps;
    deps.clock = std::make_shared<rt::RealClock>();
    deps.identity_dir = id_dir;
    deps.port = port;
    deps.bind_address = "127.0.0.1";
    // Allows up to 64 concurrent connections. The pointer is kept so that tests can read active().
    deps.limit = limit = std::make_shared<ListenerConnectionLimit>("model_transfer", 64);
    deps.status = status;
    deps.reload_signal = &reload;
    // The traffic gate, polled while closed.
    deps.gate = [this]() -> asio::awaitable<std::optional<std::uint64_t>> {
      // Each closed check sleeps 10 ms on the caller's executor, so a change to gate_open is seen
      // within about that time.
      while (!gate_open.load()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return std::nullopt;
    };
    // The settings are read under settings_mutex on every call, so tests can change them while the
    // listener runs. A broken manifest yields nullopt, which ServingSwitchesAndSessions expects to
    // be answered with 403.
    deps.settings = [this]() -> std::optional<PeerServeSettings> {
      std::lock_guard lock(settings_mutex);
      if (manifest_broken) return std::nullopt;
      return settings;
    };
    if (parent) {
      rt::spawn(*parent, run_model_transfer_listener(std::move(deps)), "model-transfer-listener").detach();
    } else {
      asio::co_spawn(io, run_model_transfer_listener(std::move(deps)), asio::detached);
    }
    for (int i = 0; i < (parent ? 3 : 1); ++i) runners.emplace_back([this] { io.run(); });
    // Waits up to about 5 seconds (500 × 10 ms) for the status to report ready, and prints its
    // detail if it never does.
    for (int i = 0; i < 500 && status->read().state != "ready"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status->read().state, "ready") << status->read().detail.value_or("");
  }

  std::string grant(const std::string& extra = R"("hfRepo":"org/name","revision":"rev1")",
                    std::int64_t ttl_ms = 60000, const std::string& source = "node-a",
                    const std::string& kind = "models", const std::string& dest = "node-b",
                    const std::string& key = "mt-key") {
    // By default the grant is from node-a to node-b, for kind models, signed with mt-key, and
    // valid for 60 s. extra is spliced between kind and expiresAt, so tests can add duplicate keys
    // or null values.
    return make_grant(key, R"({"sourceNodeId":")" + source + R"(","destNodeId":")" + dest + R"(","kind":")" + kind +
                               R"(",)" + extra + R"(,"expiresAt":)" +
                               std::to_string(static_cast<std::int64_t>(unix_time_ms()) + ttl_ms) + "}");
  }

  struct Reply {
    std::string status;
    std::string body;
  };

  Reply curl(const std::string& path, std::vector<std::string> extra = {}) {
    const std::string out = (root / "curl.out").string();
    // --path-as-is stops curl from collapsing dot segments, so traversal forms reach the listener
    // unchanged. -w writes only the status code to stdout, which becomes Reply.status. When a test
    // adds "-D -", the response headers also go to stdout ahead of the code.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--path-as-is", "--max-time", "20", "-o", out, "-w",
                                     "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    const auto r = testing::run_process({.argv = argv});
    Reply reply{r.out, {}};
    std::error_code ec;
    // A missing output file leaves the body empty, and the file is removed so the next call does
    // not read stale data.
    if (fs::exists(out, ec)) reply.body = testing::read_text(out);
    fs::remove(out, ec);
    return reply;
  }

  Reply get(const std::string& path, const std::string& token, std::vector<std::string> extra = {}) {
    extra.push_back("-H");
    extra.push_back("Authorization: Bearer " + token);
    return curl(path, std::move(extra));
  }

  std::unique_ptr<testing::TempDir> dir;
  fs::path root;
  fs::path id_dir;
  fs::path hub;
  std::string content;
  std::mutex settings_mutex;
  PeerServeSettings settings;
  bool manifest_broken = false;
  std::uint16_t port = 0;
  std::atomic<bool> gate_open{true};
  ListenerConnectionLimitPtr limit;
  ModelTransferStatusPtr status = std::make_shared<ModelTransferStatus>();
  rt::Notify reload;
  asio::io_context io;
  std::vector<std::thread> runners;
};

TEST_F(ModelTransferTest, ProbeAndMethods) {
  start();
  // Only a GET to the probe path gets 204; HEAD to the probe and POST to a file path both get 404.
  EXPECT_EQ(curl("/__mrvn_model_transfer_probe__").status, "204");
  EXPECT_EQ(curl("/__mrvn_model_transfer_probe__", {"-I"}).status, "404");
  EXPECT_EQ(curl("/files/models/models--org--name/config.json", {"-X", "POST"}).status, "404");
  EXPECT_EQ(status->read().bound_port, port);
}

TEST_F(ModelTransferTest, RequestsWithABodyAreAnsweredNotFound) {
  start();
  const std::string small = (root / "small").string();
  const std::string large = (root / "large").string();
  testing::write_text(small, "0123456789");
  testing::write_text(large, std::string(8 << 20, 'b'));
  const std::string path = "/files/models/models--org--name/config.json";
  const std::string not_found =
      R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})";
  // The cases cover a small and an 8 MiB Content-Length body, a chunked body, and a DELETE with no
  // body. All of them must get the same JSON not-found answer, even with a valid grant.
  const std::vector<std::vector<std::string>> cases = {
      {"-X", "POST", "--data-binary", "@" + small},
      {"-X", "PUT", "--data-binary", "@" + large},
      {"-X", "POST", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + small},
      {"-X", "DELETE"},
  };
  for (const auto& c : cases) {
    const auto r = get(path, grant(), c);
    EXPECT_EQ(r.status, "404") << c[1] << " " << c.back();
    EXPECT_EQ(r.body, not_found) << c[1];
  }
  // The listener still serves.
  EXPECT_EQ(get(path, grant()).body, content);
}

// One request on a kept-alive connection and its answer's head, or what
// came before the read timed out.
std::string probe_on(int fd) {
  // Stops at the blank line that ends the answer's head. On EOF or a read error it returns
  // whatever arrived.
  const std::string request = "GET /__mrvn_model_transfer_probe__ HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "write failed";
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends `requests` at once on a new connection and reads until the peer
// closes or `limit` passes.
std::string send_and_read(std::uint16_t port, const std::string& requests,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const int fd = testing::connect_loopback(port, limit);
  if (fd < 0) return "connect failed";
  // Writes in a loop, because a single write may accept only part of the requests.
  std::size_t off = 0;
  while (off < requests.size()) {
    const ssize_t w = ::write(fd, requests.data() + off, requests.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST_F(ModelTransferTest, RefusedHeadRequestsGetNoBody) {
  start();
  const std::string probe_close =
      "GET /__mrvn_model_transfer_probe__ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // A HEAD request is refused with 404 and is pipelined ahead of a GET probe with Connection:
  // close. If the 404 carried a body, the bytes after its head would not begin with the 204 status
  // line.
  for (const std::string path : {"/__mrvn_model_transfer_probe__", "/files/models/models--org--name/config.json"}) {
    const std::string head = "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + grant() + "\r\n\r\n";
    const std::string got = send_and_read(port, head + probe_close);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
    const std::size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    // The next answer on the connection follows the head at once.
    EXPECT_TRUE(got.substr(end + 4).starts_with("HTTP/1.1 204")) << path << ": " << got;
  }
}

TEST_F(ModelTransferTest, ABusyParentStrandHoldsNoEstablishedConnection) {
  // The listener spawned from a task (the controller connection's in the
  // daemon), whose strand its own is nested in.
  const asio::any_io_executor parent = asio::make_strand(io);
  start(4, 0, parent);
  const int fd = testing::connect_loopback(port, std::chrono::seconds(10));
  ASSERT_GE(fd, 0);
  // Answered once, so the connection is accepted and served.
  EXPECT_TRUE(probe_on(fd).starts_with("HTTP/1.1 204")) << "before";

  // While the hold occupies the parent strand, the probe on the already established connection
  // must still be answered with 204.
  testing::ExecutorHold hold(parent);
  const std::string held = probe_on(fd);
  hold.release();
  EXPECT_TRUE(held.starts_with("HTTP/1.1 204")) << "no answer while the parent strand was busy: " << held;
  ::close(fd);
}

TEST_F(ModelTransferTest, ConnectionsAreAnsweredWithoutNaglesDelay) {
  start();
  const int fd = testing::connect_loopback(port, std::chrono::seconds(10));
  ASSERT_GE(fd, 0);
  // Answered once, so the connection is being served.
  EXPECT_TRUE(probe_on(fd).starts_with("HTTP/1.1 204"));
  std::size_t served = 0;
  // Sockets whose local port is the listener's are its server-side ends. There must be exactly
  // one, and it must have no_delay set.
  for (const auto& open : testing::open_tcp_sockets()) {
    if (open.local_port != port) continue;
    ++served;
    EXPECT_TRUE(open.no_delay) << "peer port " << open.peer_port;
  }
  EXPECT_EQ(served, 1u);
  ::close(fd);
}

TEST_F(ModelTransferTest, ServesFilesAndExactRanges) {
  start();
  const std::string g = grant();
  auto whole = get("/files/models/models--org--name/config.json", g);
  EXPECT_EQ(whole.status, "200");
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(get("/files/models/models--org--name/sub/w.bin", g).body, "weights");
  struct Case {
    const char* range;
    const char* status;
    const char* body;
  };
  // These ranges apply to the 10-byte "0123456789". "-3" gives 789, "8-100" is clamped to 89, and
  // "10-" and "3-2" are unsatisfiable and get 416 with no body checked.
  for (const auto& c : std::vector<Case>{{"0-0", "206", "0"}, {"-3", "206", "789"}, {"5-", "206", "56789"},
                                         {"8-100", "206", "89"}, {"10-", "416", ""}, {"3-2", "416", ""}}) {
    const auto r = get("/files/models/models--org--name/config.json", g, {"-H", std::string("Range: bytes=") + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (std::string(c.status) == "206") {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
  const auto head = get("/files/models/models--org--name/config.json", g, {"-H", "Range: bytes=-3", "-D", "-"});
  EXPECT_NE(head.status.find("Content-Range: bytes 7-9/10"), std::string::npos) << head.status;
  const auto refused = get("/files/models/models--org--name/config.json", g, {"-H", "Range: bytes=10-", "-D", "-"});
  EXPECT_NE(refused.status.find("Content-Range: bytes */10"), std::string::npos) << refused.status;
  // An empty file is still served whole with 200, even though every range on it would be refused.
  EXPECT_EQ(get("/files/models/models--org--name/empty", g).status, "200");
}

TEST_F(ModelTransferTest, GrantsAreChecked) {
  start();
  const std::string path = "/files/models/models--org--name/config.json";
  EXPECT_EQ(curl(path).status, "401");
  struct Case {
    std::string name;
    std::string token;
    std::string status;
  };
  const std::string good = grant();
  std::string tampered = good;
  // Changes one character of the payload to 'a' or 'b', whichever differs from the current one, so
  // the signature no longer matches.
  tampered[5] = tampered[5] == 'a' ? 'b' : 'a';
  // Failures to authenticate get 401: expired, wrong source, wrong key, altered, padded, a
  // duplicate JSON key, or a blank destination. A valid grant that does not cover this kind,
  // repository or revision gets 403.
  const std::vector<Case> cases = {
      {"expired", grant(R"("hfRepo":"org/name","revision":"rev1")", -1), "401"},
      {"other source", grant(R"("hfRepo":"org/name","revision":"rev1")", 60000, "node-x"), "401"},
      {"wrong key", grant(R"("hfRepo":"org/name","revision":"rev1")", 60000, "node-a", "models", "node-b", "k2"), "401"},
      {"tampered", tampered, "401"},
      {"padded", good + "=", "401"},
      {"duplicate key", grant(R"("hfRepo":"org/name","revision":"rev1","kind":"models")"), "401"},
      {"blank destination", grant(R"("hfRepo":"org/name","revision":"rev1")", 60000, "node-a", "models", " "), "401"},
      {"wrong kind", grant(R"("hfRepo":"org/name","revision":"rev1")", 60000, "node-a", "registry"), "403"},
      {"other repository", grant(R"("hfRepo":"org/other","revision":"rev1")"), "403"},
      {"no revision", grant(R"("hfRepo":"org/name","revision":null)"), "403"},
      {"revision escapes", grant(R"("hfRepo":"org/name","revision":"..")"), "403"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(path, c.token).status, c.status) << c.name;
}

TEST_F(ModelTransferTest, TraversalFormsNeverEscape) {
  start();
  const std::string g = grant();
  const std::vector<std::string> bases = {"/files/models/models--org--name/", "/files/models/"};
  // Each escape is combined with both bases and three tails, which makes 26 × 2 × 3 = 156
  // requests. That total is what the checked counter later compares against 100.
  const std::vector<std::string> escapes = {
      "..", "%2e%2e", "%2E%2E", "%252e%252e", ".%2e", "%2e.", "%c0%ae%c0%ae", "%e0%80%ae%e0%80%ae", "..%5c..",
      "..%2f..", "%2f", "%5c", "%00", "a%00b", "\\..\\..", "..;", "abs-link", "rel-link", "dir-link/secret",
      "adir", "%2Fetc%2Fpasswd", "./config.json", "sub/../../secret", "sub/%2e%2e/%2e%2e/secret",
      "..%252f..%252fsecret", "%ef%bc%8e%ef%bc%8e"};
  int checked = 0;
  for (const auto& base : bases) {
    for (const auto& e : escapes) {
      for (const std::string& tail : {std::string(""), std::string("/secret"), std::string("/../../../secret")}) {
        const auto r = get(base + e + tail, g);
        EXPECT_NE(r.status, "200") << base + e + tail;
        // root/secret contains the word "secret", so finding it in any body means a file outside
        // the cache was served.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << base + e + tail;
        ++checked;
      }
    }
  }
  // A repository directory planted as a link is not followed.
  const auto planted = get("/files/models/models--org--planted/secret", grant(R"("hfRepo":"org/planted","revision":"x")"));
  EXPECT_NE(planted.status, "200");
  EXPECT_GE(checked, 100);
  // The snapshot's own links to its blobs stay servable.
  EXPECT_EQ(get("/files/models/models--org--name/config.json", g).body, content);
}

TEST_F(ModelTransferTest, ServingSwitchesAndSessions) {
  // Starts with one session allowed. Because settings are fetched on every request, each switch
  // below takes effect without a restart.
  start(1);
  const std::string path = "/files/models/models--org--name/config.json";
  {
    std::lock_guard lock(settings_mutex);
    settings.enabled = false;
  }
  EXPECT_EQ(get(path, grant()).status, "403");
  {
    std::lock_guard lock(settings_mutex);
    settings.enabled = true;
    settings.external_rental = true;
  }
  EXPECT_EQ(get(path, grant()).status, "403");
  {
    std::lock_guard lock(settings_mutex);
    settings.external_rental = false;
    manifest_broken = true;
  }
  // A manifest read that fails refuses serving just as the disabled switches do.
  EXPECT_EQ(get(path, grant()).status, "403");
  {
    std::lock_guard lock(settings_mutex);
    manifest_broken = false;
  }
  EXPECT_EQ(get(path, grant()).status, "200");
  // With serving restored, a name missing from the snapshot gets 404.
  EXPECT_EQ(get("/files/models/models--org--name/missing", grant()).status, "404");
}

TEST_F(ModelTransferTest, SecondSessionIsBusyWhileTheFirstStreams) {
  // A file large enough that its paced body is still running.
  const fs::path big = hub / "models--org--name" / "snapshots" / "rev1" / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    f << std::string(3 << 20, 'x');
  }
  // With 3 MiB paced at aggregate_mibps 1, the first transfer is still streaming after 500 ms and
  // holds the only session.
  start(1, 1);
  testing::ProcessSpec spec{.argv = {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + grant(),
                                     "http://127.0.0.1:" + std::to_string(port) +
                                         "/files/models/models--org--name/big.bin"}};
  testing::Child slow(spec);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto other = get("/files/models/models--org--name/config.json",
                         grant(R"("hfRepo":"org/name","revision":"rev1")", 60000, "node-a", "models", "node-c"),
                         {"-D", "-"});
  // Because "-D -" puts the headers ahead of the code, the code is the last three characters. A
  // grant for node-c needs a new session, so it is refused with 429.
  EXPECT_EQ(other.status.substr(other.status.size() - 3), "429");
  EXPECT_NE(other.status.find("Retry-After: 1"), std::string::npos) << other.status;
  // The same destination and revision joins the open session.
  EXPECT_EQ(get("/files/models/models--org--name/config.json", grant()).status, "200");
}

// These counters are incremented by the step hook from listener threads, so they are atomic and
// reset before each case.
std::atomic<int> body_tasks{0};
std::atomic<int> departure_watches{0};

void count_serve_step(std::string_view step) {
  if (step == "body task") ++body_tasks;
  if (step == "departure watch") ++departure_watches;
}

TEST_F(ModelTransferTest, ABodyStartsItsTasksOncePerTransferPacedOrNot) {
  // Five pieces; a budget high enough that pacing never waits long.
  const fs::path big = hub / "models--org--name" / "snapshots" / "rev1" / "big.bin";
  std::string data(5 << 20, 'x');
  // The first byte of each 4096-byte block cycles through 26 letters, so a misplaced, repeated or
  // dropped piece changes the body.
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  testing::write_text(big.string(), data);
  start(4, 4096);
  set_peer_serve_step_hook_for_test(count_serve_step);
  struct Case {
    std::uint32_t mibps;
    std::vector<std::string> range;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{0, {}, data},
                                         {4096, {}, data},
                                         {0, {"-r", "1000000-3500000"}, data.substr(1000000, 2500001)}}) {
    {
      std::lock_guard lock(settings_mutex);
      settings.aggregate_mibps = c.mibps;
    }
    body_tasks = 0;
    departure_watches = 0;
    const auto reply = get("/files/models/models--org--name/big.bin", grant(), c.range);
    EXPECT_TRUE(reply.status == "200" || reply.status == "206") << reply.status;
    EXPECT_TRUE(reply.body == c.expected) << c.mibps;
    // Whether paced, unpaced or ranged, one transfer must start exactly one body task and one
    // departure watch.
    EXPECT_EQ(body_tasks.load(), 1) << c.mibps;
    EXPECT_EQ(departure_watches.load(), 1) << c.mibps;
  }
  // The hook is cleared so that later tests run without counting.
  set_peer_serve_step_hook_for_test(nullptr);
}

TEST_F(ModelTransferTest, AClientThatLeavesAtTheGateReleasesItsSessionAndSlot) {
  gate_open = false;
  // One session is allowed and the gate is closed, so the first client's session would block any
  // other destination if it were never released.
  start(1);
  const std::string request = "GET /files/models/models--org--name/config.json HTTP/1.1\r\nHost: x\r\n"
                              "Authorization: Bearer " + grant() + "\r\n\r\n";
  // The head arrives; the body waits at the closed gate; the client leaves.
  const std::string got = send_and_read(port, request, std::chrono::milliseconds(500));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_EQ(got.find("0123456789"), std::string::npos) << got;
  // Waits up to about 2 seconds (200 × 10 ms) for the client's connection slot to be freed after
  // it leaves.
  for (int i = 0; i < 200 && limit->active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(limit->active(), 0u);
  // Another destination opens a session while the gate is still closed.
  const auto other = get("/files/models/models--org--name/config.json",
                         grant(R"("hfRepo":"org/name","revision":"rev1")", 60000, "node-a", "models", "node-c"),
                         {"--max-time", "1"});
  // curl stops after 1 s with the gate still closed, so the 200 comes from the answer's head
  // alone.
  EXPECT_EQ(other.status, "200");
  gate_open = true;
}

TEST_F(ModelTransferTest, AClientThatSendsItsNextRequestAtTheGateStaysServed) {
  gate_open = false;
  start();
  const int fd = testing::connect_loopback(port, std::chrono::seconds(5));
  ASSERT_GE(fd, 0);
  const std::string file = "GET /files/models/models--org--name/config.json HTTP/1.1\r\nHost: x\r\n"
                           "Authorization: Bearer " + grant() + "\r\n\r\n";
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  std::string got;
  char buf[4096];
  // Reads only the head of the first answer; its body is still held at the closed gate.
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The next request arrives while the body waits at the gate.
  const std::string probe = "GET /__mrvn_model_transfer_probe__ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The probe is pipelined while the body waits. Connection: close makes the listener end the
  // connection after the probe, so the read loop below reaches EOF.
  ASSERT_EQ(::write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate_open = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  const std::size_t body = got.find("0123456789");
  ASSERT_NE(body, std::string::npos) << got;
  // The whole 10-byte body must arrive before the probe's 204, so the pipelined request is neither
  // taken as part of the body nor dropped.
  EXPECT_TRUE(got.substr(body + 10).starts_with("HTTP/1.1 204")) << got;
}

TEST_F(ModelTransferTest, RotatedTokenRefusesOldGrants) {
  start();
  const std::string path = "/files/models/models--org--name/config.json";
  const std::string old_grant = grant();
  EXPECT_EQ(get(path, old_grant).status, "200");
  testing::write_text((id_dir / "model_transfer_token").string(), "mt-key-2");
  // Notifying reload makes the listener read the rotated token file again.
  reload.notify_one();
  std::string s;
  // Polls up to 100 times, 20 ms apart plus each request's time, until the old grant is refused.
  for (int i = 0; i < 100; ++i) {
    s = get(path, old_grant).status;
    if (s == "401") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(s, "401");
  // A grant signed with the new key is accepted.
  EXPECT_EQ(get(path, grant(R"("hfRepo":"org/name","revision":"rev1")", 60000, "node-a", "models", "node-b",
                            "mt-key-2"))
                .status,
            "200");
}

}  // namespace
}  // namespace mrvn::gateway
