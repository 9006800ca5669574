/*
 * Tests HttpClient against local servers: a fake server that records requests and can hang or
 * stream chunks, and HttpFixture, whose handler builds each reply and can cut or stall the body.
 * One-shot get and get_blocking are checked for status, headers, body caps, time limits, error
 * kinds and cancellation. open_stream is checked for feeding a BodySink in order, pausing a paced
 * sink without credit, detaching when dropped and failing after the stall limit. Async calls run
 * inside test::run_async, and errors are compared by kind and exact message.
 */
#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "docker/fake_docker_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/http_fixture.hpp"

namespace mrvn::http {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

HttpClient client_with(milliseconds timeout) {
  HttpClientOptions options;
  // Only the client-wide timeout differs from the default options; a request can still set its
  // own.
  options.timeout = timeout;
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// Reads the request and never answers.
FakeResponse silent(const RecordedRequest&) {
  FakeResponse r;
  // hang keeps the connection open after reading the request, without ever replying.
  r.hang = true;
  return r;
}

std::string url_of(const FakeDockerServer& server, std::string_view path) {
  // Builds a loopback URL on the server's bound port; the path, including any query, is appended
  // as given.
  return "http://127.0.0.1:" + std::to_string(server.endpoint().port) + std::string(path);
}

HttpResult<HttpResponse> get(const HttpClient& client, HttpRequest request) {
  // run_async returns the coroutine's result, so each call blocks the test until the get has
  // completed.
  return test::run_async([&](auto) -> asio::awaitable<HttpResult<HttpResponse>> {
    auto answer = client.get(request);
    co_return co_await std::move(answer);
  });
}

TEST(HttpClient, GetGivesStatusHeadersAndBodyAndSendsHeaders) {
  FakeDockerServer server(
      [](const RecordedRequest& r) {
        FakeResponse answer = FakeResponse::json(503, R"({"busy":true})");
        // The request set X-Token but the lookup uses x-token, so recorded header names match in
        // lower case. Echoing the value lets the test see that it arrived.
        answer.headers.emplace_back("X-Seen", r.headers.contains("x-token") ? r.headers.at("x-token") : "none");
        return answer;
      },
      FakeDockerServer::Transport::Tcp);
  HttpRequest request;
  request.url = url_of(server, "/metrics?x=1");
  request.headers = {{"X-Token", "abc"}};
  const auto answer = get(client_with(milliseconds(5000)), request);
  ASSERT_TRUE(answer) << answer.error().message;
  // A 503 status still comes back as a successful result carrying that status, not as an error.
  EXPECT_EQ(answer->status, 503u);
  EXPECT_EQ(answer->body, R"({"busy":true})");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(answer->header("x-seen"), "abc");
  // header returns nullopt for a name the response does not carry.
  EXPECT_EQ(answer->header("absent"), std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/metrics?x=1");
}

TEST(HttpClient, BodyCapAbortsTheTransfer) {
  struct Case {
    std::string_view name;
    FakeResponse answer;
  };
  // With max_body 100: a declared 101-byte body, chunks of 60 and 60 that pass 100 on the second,
  // and one 101-byte chunk followed by a connection that never ends.
  const Case cases[] = {
      {"announced length", FakeResponse::json(200, std::string(101, 'x'))},
      {"chunked", FakeResponse::stream({std::string(60, 'x'), std::string(60, 'y')})},
      // The second chunk never comes: the cap ends the transfer, not the limit.
      {"chunked and held open", FakeResponse::stream({std::string(101, 'x')}, /*keep_open=*/true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, whose handler returns a copy of that case's answer.
    FakeDockerServer server([&c](const RecordedRequest&) { return c.answer; }, FakeDockerServer::Transport::Tcp);
    HttpRequest request;
    request.url = url_of(server, "/");
    request.max_body = 100;
    // The 20 s limit is far longer than the test should take, so the held-open case only passes if
    // the cap, not the timeout, ends it.
    const auto answer = get(client_with(milliseconds(20000)), request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpErrorKind::BodyTooLarge) << answer.error().message;
    EXPECT_EQ(answer.error().message, "response body exceeds 100 bytes");
    // The error carries the 200 status from the response head that had already arrived.
    EXPECT_EQ(answer.error().status, 200u);
  }
}

TEST(HttpClient, BodyAtTheCapIsKept) {
  FakeDockerServer server([](const RecordedRequest&) { return FakeResponse::stream({std::string(50, 'a'), "bb"}); },
                          FakeDockerServer::Transport::Tcp);
  HttpRequest request;
  request.url = url_of(server, "/");
  // 50 + 2 bytes land exactly on the cap of 52, and the body is kept whole, so the cap is
  // inclusive.
  request.max_body = 52;
  const auto answer = get(client_with(milliseconds(5000)), request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body.size(), 52u);
}

// The descriptors above 2 a program started now would inherit.
std::vector<std::string> inheritable_descriptors() {
  std::vector<std::string> out;
  std::vector<int> fds;
  // Names are collected before any fcntl call because the iterator holds a descriptor of its own.
  // That descriptor is closed by the second loop, so fcntl fails on it and it is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename()));
  }
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    // Skips standard streams, descriptors that fail fcntl and those marked close-on-exec.
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code ec;
    // Each entry is "fd target"; with the error_code overload, a failed read_symlink leaves the
    // target empty instead of throwing.
    out.push_back(std::to_string(fd) + " " + std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
  }
  return out;
}

// While a blocking GET runs (its answer held back until the server has
// looked), the process holds no descriptor a started program would inherit
// beyond those it inherited itself.
TEST(HttpClient, ABlockingGetOpensNothingAStartedProgramInherits) {
  // A baseline taken before any server exists, so only descriptors opened later count.
  const std::vector<std::string> inherited = inheritable_descriptors();
  std::vector<std::string> during;
  testing::HttpFixture server([&](const testing::FixtureRequest&) {
    // The handler runs while get_blocking is waiting for its reply, so it sees the client's
    // descriptors during the transfer.
    for (auto& fd : inheritable_descriptors()) {
      if (std::ranges::count(inherited, fd) == 0) during.push_back(fd);
    }
    testing::FixtureReply reply;
    reply.body = "ok";
    return reply;
  });
  auto client = client_with(milliseconds(10000));
  HttpRequest request;
  request.url = server.url("/x");
  // A null cancel flag means nothing can cancel this call.
  auto answer = client.get_blocking(request, nullptr);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(during, std::vector<std::string>{});
}

TEST(HttpClient, TimeLimitEndsASilentServer) {
  FakeDockerServer server(silent, FakeDockerServer::Transport::Tcp);
  HttpRequest request;
  request.url = url_of(server, "/");
  const auto client = client_with(milliseconds(5000));
  // The message reports 150, the request's own limit, not the client's 5000.
  request.timeout = milliseconds(150);  // the request's own limit wins
  const auto answer = get(client, request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(answer.error().message, "request timed out after 150 ms");
}

TEST(HttpClient, FailuresBeforeAnAnswer) {
  // A port that was just free: nothing listens there.
  std::uint16_t closed_port = 0;
  {
    // An empty handler is enough; the server's destruction at the end of the block frees the port.
    FakeDockerServer gone({}, FakeDockerServer::Transport::Tcp);
    closed_port = gone.endpoint().port;
  }
  struct Case {
    std::string_view name;
    std::string url;
    HttpErrorKind kind;
  };
  // A refused connection is a Transport error. The non-HTTP scheme and the unclosed bracket are
  // rejected as InvalidRequest.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", HttpErrorKind::Transport},
      {"other scheme", "file:///etc/passwd", HttpErrorKind::InvalidRequest},
      {"malformed", "http://[::1/", HttpErrorKind::InvalidRequest},
  };
  const auto client = client_with(milliseconds(5000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    const auto answer = get(client, request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().message;
    EXPECT_FALSE(answer.error().message.empty());
  }
}

TEST(HttpClient, CancellingTheTaskAbortsTheTransfer) {
  FakeDockerServer server(silent, FakeDockerServer::Transport::Tcp);
  const auto client = client_with(milliseconds(60000));
  const auto started = std::chrono::steady_clock::now();
  test::run_async([&](auto) -> asio::awaitable<void> {
    HttpRequest request;
    request.url = url_of(server, "/");
    auto answer = client.get(std::move(request));
    // with_timeout races 100 ms against the get; when the limit wins, the get is cancelled and no
    // value is produced.
    auto raced = rt::with_timeout(milliseconds(100), std::move(answer));
    auto outcome = co_await std::move(raced);
    EXPECT_FALSE(outcome.has_value());  // the limit won and cancelled the get
  });
  // The transfer on the pool thread stops soon after, closing its socket,
  // long before its own 60 s limit.
  while (server.connections_open() != 0 || server.connections_accepted() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST(HttpClient, BlockingGetHonoursACancelFlagSetBeforehand) {
  FakeDockerServer server(silent, FakeDockerServer::Transport::Tcp);
  HttpRequest request;
  request.url = url_of(server, "/");
  // The flag is already true, so the call must return Cancelled without waiting on the silent
  // server or on the 60 s limit.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const auto answer = client_with(milliseconds(60000)).get_blocking(request, cancel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Cancelled);
}

// ---- Streams delivering into a sink ----

std::string random_body(std::size_t size) {
  std::string out(size, '\0');
  // The fixed seed gives the same bytes on every run. The values cover the whole byte range, so
  // any reordering or corruption shows in the comparison.
  std::mt19937 rng(11);
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Keeps what it takes; optionally slow, to hold a transfer open.
class CollectingSink final : public BodySink {
 public:
  // The delay runs outside the lock. The body is appended under the mutex because take can run on
  // the transfer's thread while the test reads taken or take_count.
  bool take(std::string_view bytes) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex);
    body.append(bytes);
    ++takes;
    // Bytes taken on the thread stored in reader are counted separately, to tell queued pieces
    // delivered by the reader from pieces delivered by the transfer.
    if (std::this_thread::get_id() == reader) on_reader += bytes.size();
    return true;
  }
  std::size_t taken() {
    std::lock_guard lock(mutex);
    return body.size();
  }
  std::size_t take_count() {
    std::lock_guard lock(mutex);
    return takes;
  }

  std::mutex mutex;
  std::string body;
  std::size_t takes = 0;
  milliseconds delay{0};
  // Bytes taken on this thread (the one that hands the sink the stream).
  std::thread::id reader;
  std::size_t on_reader = 0;
};

// Answers every request with `content`.
testing::HttpFixture::Handler serve_body(const std::string& content) {
  // content is captured by reference, so it must outlive the server. In these tests it is a local
  // declared before the server and is destroyed after it.
  return [&content](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = content;
    return reply;
  };
}

HttpClient stream_client() {
  auto client = HttpClient::create();
  EXPECT_TRUE(client) << client.error();
  return *client;
}

TEST(HttpStreamSink, TakesEveryByteInOrderIncludingPiecesQueuedBeforehand) {
  // A 6 MiB body, large enough to pass the stream's queue limit.
  const std::string content = random_body(6u << 20);
  testing::HttpFixture server(serve_body(content));
  const auto client = stream_client();
  auto sink = std::make_shared<CollectingSink>();
  test::run_async([&](auto) -> asio::awaitable<void> {
    HttpRequest request;
    request.url = server.url("/m");
    auto opened = co_await client.open_stream(std::move(request));
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto stream = std::move(*opened);
    // Let the queue fill up to its limit before the sink takes over.
    co_await rt::sleep_for(milliseconds(300));
    sink->reader = std::this_thread::get_id();
    // Passing false, unlike the paced test below, lets the sink take bytes without any credit.
    stream->deliver_to(sink, false);
    for (;;) {
      auto state = co_await stream->next_delivery();
      EXPECT_TRUE(state) << state.error().message;
      if (!state || *state == DeliveryState::Ended) break;
    }
    EXPECT_EQ(stream->delivered(), content.size());
  });
  EXPECT_TRUE(sink->body == content) << "took " << sink->body.size() << " of " << content.size() << " bytes";
  // The queued pieces went first, on the reader's thread; an unread stream
  // queues little (the limit plus the piece that found it full), so that the
  // rest is taken on the transfer's thread without the queue's copy.
  EXPECT_GT(sink->on_reader, 0u);
  // At most 512 KiB may reach the sink on the reader's thread.
  EXPECT_LE(sink->on_reader, 512u << 10);
}

TEST(HttpStreamSink, PacedSinkTakesNothingWithoutCreditAndResumesWhenGranted) {
  const std::string content = random_body(8u << 20);
  testing::HttpFixture server(serve_body(content));
  const auto client = stream_client();
  auto sink = std::make_shared<CollectingSink>();
  test::run_async([&](auto) -> asio::awaitable<void> {
    HttpRequest request;
    request.url = server.url("/m");
    auto opened = co_await client.open_stream(std::move(request));
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto stream = std::move(*opened);
    stream->deliver_to(sink, true);
    // An initial grant of 64 KiB, after which the first delivery state must be NeedsCredit.
    stream->grant(64u << 10);
    auto state = co_await stream->next_delivery();
    EXPECT_TRUE(state && *state == DeliveryState::NeedsCredit);
    // Out of credit the transfer is paused: however long we wait, the sink
    // takes nothing more than the last piece it was granted.
    co_await rt::sleep_for(milliseconds(300));
    const std::size_t held = sink->taken();
    EXPECT_LT(held, content.size());
    co_await rt::sleep_for(milliseconds(200));
    // Two samples taken 200 ms apart must match, showing that no bytes move without credit.
    EXPECT_EQ(sink->taken(), held);
    std::uint64_t granted = 64u << 10;
    for (;;) {
      state = co_await stream->next_delivery();
      EXPECT_TRUE(state) << state.error().message;
      if (!state || *state == DeliveryState::Ended) break;
      if (*state == DeliveryState::NeedsCredit) {
        // Raises the total granted to delivered + 2 MiB. For example, with 64 KiB delivered and 64
        // KiB granted, owed is 2 MiB and granted becomes 2 MiB + 64 KiB.
        const std::uint64_t owed = stream->delivered() + (2u << 20) - granted;
        stream->grant(owed);
        granted += owed;
      }
    }
  });
  EXPECT_TRUE(sink->body == content) << "took " << sink->body.size() << " of " << content.size() << " bytes";
}

TEST(HttpStreamSink, DroppingTheStreamDetachesTheSinkAtOnce) {
  // A 32 MiB body with 5 ms per take, so the transfer is still running when the stream is dropped.
  const std::string content = random_body(32u << 20);
  testing::HttpFixture server(serve_body(content));
  const auto client = stream_client();
  auto sink = std::make_shared<CollectingSink>();
  sink->delay = milliseconds(5);  // at most 50 MB/s: the body outlasts the test
  test::run_async([&](auto) -> asio::awaitable<void> {
    HttpRequest request;
    request.url = server.url("/m");
    auto opened = co_await client.open_stream(std::move(request));
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto stream = std::move(*opened);
    stream->deliver_to(sink, false);
    auto state = co_await stream->next_delivery();
    EXPECT_TRUE(state) << state.error().message;
    // Releasing the stream while the transfer is still running must detach the sink at once.
    stream.reset();
  });
  // take_count is sampled after run_async returns and must not change during the next 200 ms.
  const std::size_t takes = sink->take_count();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(sink->take_count(), takes) << "a dropped stream's sink took more bytes";
  // The sink holding fewer bytes than the body shows the transfer was cut short rather than
  // completed.
  EXPECT_LT(sink->taken(), content.size());
}

// The client's user agent goes with plain requests and streams alike;
// without one no User-Agent is sent.
TEST(HttpClient, UserAgentOfTheOptionsOnEveryRequest) {
  struct Case {
    std::string user_agent;
    std::optional<std::string> sent;
  };
  // The second case expects no User-Agent header at all when the option is empty.
  const std::vector<Case> cases = {{"gpu-morvane-worker", "gpu-morvane-worker"}, {"", std::nullopt}};
  const std::string body = "ok";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_agent);
    testing::HttpFixture server(serve_body(body));
    HttpClientOptions options;
    options.user_agent = c.user_agent;
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client) << client.error();
    test::run_async([&](auto) -> asio::awaitable<void> {
      HttpRequest plain;
      plain.url = server.url("/plain");
      auto answer = co_await client->get(std::move(plain));
      EXPECT_TRUE(answer) << answer.error().message;
      HttpRequest streamed;
      streamed.url = server.url("/stream");
      auto opened = co_await client->open_stream(std::move(streamed));
      // The streamed request only needs to be opened, not read, to be recorded by the server.
      EXPECT_TRUE(opened) << opened.error().message;
    });
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // header on the recorded request yields an optional, which is compared with the expected value
    // or nullopt.
    for (const auto& request : requests) EXPECT_EQ(request.header("user-agent"), c.sent) << request.target;
  }
}

// A stream that receives nothing for the stall limit fails, whether the
// server stops after the head or never answers at all.
TEST(HttpStream, StallLimitEndsASilentStream) {
  testing::HttpFixture stalls([](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = std::string(1000, 'x');
    reply.cut_at = 1;
    // Only the first byte of the 1000-byte body is sent, and then the connection is held open with
    // nothing more.
    reply.stall = true;
    return reply;
  });
  FakeDockerServer never_answers(&silent, FakeDockerServer::Transport::Tcp);
  HttpClientOptions options;
  // A 1000 ms stall limit; error messages report it as 1 s.
  options.stall_timeout = milliseconds(1000);
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client) << client.error();
  test::run_async([&](auto) -> asio::awaitable<void> {
    HttpRequest silent_request;
    silent_request.url = url_of(never_answers, "/x");
    // This server never sends a head, so opening the stream itself fails with Timeout.
    auto refused = co_await client->open_stream(std::move(silent_request));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind, HttpErrorKind::Timeout);
      EXPECT_EQ(refused.error().message, "nothing received for 1 s");
    }
    HttpRequest stalled_request;
    stalled_request.url = stalls.url("/m");
    auto opened = co_await client->open_stream(std::move(stalled_request));
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) co_return;
    std::string body;
    for (;;) {
      auto chunk = co_await (*opened)->next_chunk();
      if (!chunk) {
        EXPECT_EQ(chunk.error().message, "nothing received for 1 s");
        break;
      }
      // An empty chunk would mean the body ended cleanly; a stall limit failure is expected
      // instead.
      EXPECT_FALSE(chunk->empty()) << "the stalled body ended instead of failing";
      if (chunk->empty()) break;
      body += *chunk;
    }
    // Only the one byte sent before the stall reaches the body.
    EXPECT_EQ(body, "x");
  });
}

}  // namespace
}  // namespace mrvn::http
