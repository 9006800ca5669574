/*
 * Tests the containerd client calls against a fake containerd server on a socket path: image
 * lookup, listing, content info, the content root and streamed content reads. It also checks
 * cancellation, concurrent reads and call deadlines. The fixture's with_channel opens a new
 * channel per call through connect_containerd_to and runs the body on test::run_async, so each
 * check has its own connection. Tests set the fake server's state, such as images, content, chunk
 * size, hold flags and errors, before a call. Afterward they read back what it recorded,
 * namespaces or reads_cancelled, taking the state mutex where the server may be writing.
 */
#include "containerd/containerd_client.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "containerd/fake_containerd_server.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"

namespace mrvn::containerd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeContainerdServer;
using testing::SilentSocket;

class ContainerdClient : public ::testing::Test {
 protected:
  // Runs `body(channel)` against the fake server.
  template <class F>
  auto with_channel(F body, ContainerdLimits limits = {.connect = 5s, .call = 5s, .clock = rt::process_clock()}) {
    using T = typename std::invoke_result_t<F&, ContainerdChannel&>::value_type;
    return test::run_async([&](auto) -> asio::awaitable<T> {
      std::vector<std::string> sockets{server_.socket_path()};
      auto channel = co_await connect_containerd_to(std::move(sockets), limits);
      // A failed connect throws instead of returning, so it can never be mistaken for a result of
      // the body.
      if (!channel) throw std::runtime_error(channel.error());
      auto result = co_await body(*channel);
      co_return result;
    });
  }

  // The copy is taken under the server's mutex; the list holds the namespace header of each call
  // the server saw.
  std::vector<std::string> namespaces() {
    std::lock_guard lock(server_.state().mutex);
    return server_.state().namespaces;
  }

  // One fake server serves every channel opened during a test.
  FakeContainerdServer server_;
};

TEST_F(ContainerdClient, GetImageGivesTheTargetDigestOrNone) {
  // A std::nullopt target stands for an image record that carries no target digest.
  server_.state().images = {{"docker.io/library/nginx:latest", "sha256:abc"},
                            {"docker.io/library/empty:latest", std::nullopt}};
  struct Case {
    std::string_view name;
    std::string image;
    std::expected<std::optional<std::string>, std::string> expected;
  };
  const Case cases[] = {
      {"with a target", "docker.io/library/nginx:latest", std::optional<std::string>("sha256:abc")},
      {"record without a target", "docker.io/library/empty:latest", std::optional<std::string>()},
      {"unknown image", "docker.io/library/none:1",
       std::unexpected(std::string("image \"docker.io/library/none:1\": not found"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = with_channel([&](ContainerdChannel& ch) { return get_containerd_image(ch, c.image); });
    EXPECT_EQ(got, c.expected);
  }
  // Every call carries the namespace header.
  EXPECT_EQ(namespaces(), (std::vector<std::string>{"moby", "moby", "moby"}));
}

TEST_F(ContainerdClient, ListSucceedsOrGivesTheStatusText) {
  server_.state().images = {{"a:1", "sha256:1"}};
  auto ok = with_channel([](ContainerdChannel& ch) { return list_containerd_images(ch); });
  EXPECT_TRUE(ok);
  // Setting list_error makes the server fail the list with this status text, which reaches the
  // caller as is.
  server_.state().list_error = "namespace moby: locked";
  auto failed = with_channel([](ContainerdChannel& ch) { return list_containerd_images(ch); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "namespace moby: locked");
  EXPECT_EQ(namespaces(), (std::vector<std::string>{"moby", "moby"}));
}

TEST_F(ContainerdClient, ContentInfoGivesTheSizeOrNone) {
  // "sha256:bare" exists without a size; the content's string length, 1234 here, is the size
  // reported.
  server_.state().content = {{"sha256:a", std::string(1234, 'x')}, {"sha256:bare", std::nullopt}};
  auto sized = with_channel([](ContainerdChannel& ch) { return get_containerd_content_info(ch, "sha256:a"); });
  ASSERT_TRUE(sized && *sized);
  EXPECT_EQ((*sized)->size, 1234);
  auto bare = with_channel([](ContainerdChannel& ch) { return get_containerd_content_info(ch, "sha256:bare"); });
  ASSERT_TRUE(bare);
  // Known content without a size gives an empty optional, not an error; only an unknown digest is
  // an error.
  EXPECT_FALSE(*bare);
  auto unknown = with_channel([](ContainerdChannel& ch) { return get_containerd_content_info(ch, "sha256:zz"); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "content digest sha256:zz: not found");
}

TEST_F(ContainerdClient, ContentRootIsTheContentPluginsAbsoluteRootOrNone) {
  struct Case {
    std::string_view name;
    std::optional<std::string> exported;
    std::optional<std::string> expected;
  };
  // Only an absolute root exported by the content plugin is taken; a missing, relative or empty
  // root gives none.
  const Case cases[] = {
      {"content plugin", "/var/lib/containerd/io.containerd.content.v1.content",
       "/var/lib/containerd/io.containerd.content.v1.content"},
      {"no content plugin (the snapshotter's root is not taken)", std::nullopt, std::nullopt},
      {"relative root", "io.containerd.content.v1.content", std::nullopt},
      {"empty root", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Locked because the server's threads read content_root.
      std::lock_guard lock(server_.state().mutex);
      server_.state().content_root = c.exported;
    }
    auto got = with_channel([](ContainerdChannel& ch) { return get_containerd_content_root(ch); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// Drains one content stream: next() yields an error, an empty optional at the end, or the next
// chunk, which is kept in arrival order.
asio::awaitable<std::expected<std::vector<ContentChunk>, std::string>> read_chunks(ContainerdChannel& channel,
                                                                                   std::string digest) {
  auto stream = co_await read_containerd_content(channel, std::move(digest));
  if (!stream) co_return std::unexpected(stream.error());
  std::vector<ContentChunk> chunks;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return chunks;
    chunks.push_back(std::move(**chunk));
  }
}

TEST_F(ContainerdClient, ReadGivesTheMessagesInArrivalOrder) {
  server_.state().content = {{"sha256:a", "0123456789"}, {"sha256:empty", ""}};
  // With 4-byte chunks, 10 bytes arrive as 4, 4 and 2, and the last chunk starts at offset 8.
  server_.state().chunk_size = 4;
  auto chunks = with_channel([](ContainerdChannel& ch) { return read_chunks(ch, "sha256:a"); });
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].data, "0123");
  EXPECT_EQ((*chunks)[1].data, "4567");
  EXPECT_EQ((*chunks)[2].data, "89");
  EXPECT_EQ((*chunks)[2].offset, 8);

  auto empty = with_channel([](ContainerdChannel& ch) { return read_chunks(ch, "sha256:empty"); });
  ASSERT_TRUE(empty) << empty.error();
  // Empty content gives no chunks at all, not one empty chunk.
  EXPECT_TRUE(empty->empty());

  // read_containerd_content_all joins every chunk of the stream into one string.
  auto whole = with_channel([](ContainerdChannel& ch) { return read_containerd_content_all(ch, "sha256:a"); });
  EXPECT_EQ(whole, "0123456789");
}

TEST_F(ContainerdClient, ASlowReaderGetsEveryMessageAfterTheServerFinished) {
  // The server is done long before each next(): its status arrives while a
  // message waits to be taken.
  server_.state().content = {{"sha256:a", "0123456789"}};
  // With 3-byte chunks the 10 bytes come in four messages, each taken after a pause.
  server_.state().chunk_size = 3;
  auto whole = with_channel([](ContainerdChannel& ch) -> asio::awaitable<std::expected<std::string, std::string>> {
    auto stream = co_await read_containerd_content(ch, "sha256:a");
    if (!stream) co_return std::unexpected(stream.error());
    std::string data;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // The 30 ms pause before each next() lets the server finish first, as the comment above
      // says.
      asio::steady_timer pause(ex, std::chrono::milliseconds(30));
      co_await pause.async_wait(asio::use_awaitable);
      auto chunk = co_await stream->next();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) co_return data;
      data += (*chunk)->data;
    }
  });
  EXPECT_EQ(whole, "0123456789");
}

TEST_F(ContainerdClient, ReadOfAnUnknownDigestEndsWithTheStatusText) {
  auto chunks = with_channel([](ContainerdChannel& ch) { return read_chunks(ch, "sha256:zz"); });
  ASSERT_FALSE(chunks);
  EXPECT_EQ(chunks.error(), "content digest sha256:zz: not found");
}

TEST_F(ContainerdClient, CancellingTheTaskStopsAHeldRead) {
  server_.state().hold_reads = true;
  // A read has no time limit of its own: only the cancellation ends it.
  auto outcome = with_channel(
      [](ContainerdChannel& ch) -> asio::awaitable<bool> {
        auto stream = co_await read_containerd_content(ch, "sha256:a");
        if (!stream) co_return false;
        // with_timeout cancels next() after 200 ms. The call limit of 100 ms is shorter, but it
        // does not apply to reads.
        auto next = co_await rt::with_timeout(std::chrono::milliseconds(200), stream->next());
        co_return !next.has_value();  // timed out: the read was cancelled
      },
      {.connect = 5s, .call = 100ms, .clock = rt::process_clock()});
  EXPECT_TRUE(outcome);
  // The server saw the cancellation.
  for (int i = 0; i < 400 && server_.state().reads_cancelled == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_.state().reads_cancelled, 1);
}

TEST_F(ContainerdClient, DroppingAStreamCancelsItsRead) {
  server_.state().hold_reads = true;
  auto& state = server_.state();
  auto started = with_channel([&state](ContainerdChannel& ch) -> asio::awaitable<bool> {
    auto stream = co_await read_containerd_content(ch, "sha256:a");
    auto held = [&state] { return state.reads_held.load() > 0; };
    // Waits until the server is holding the read. The stream is destroyed when the coroutine
    // returns, and that must cancel the read.
    co_await test::eventually(held);
    co_return stream.has_value();
  });
  EXPECT_TRUE(started);
  for (int i = 0; i < 400 && server_.state().reads_cancelled == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_.state().reads_cancelled, 1);
}

TEST_F(ContainerdClient, CancellingTheTaskCancelsAUnaryCall) {
  server_.state().hold_calls = true;
  // The call's own limit is far away: only the cancellation ends it.
  auto timed_out = with_channel([](ContainerdChannel& ch) -> asio::awaitable<bool> {
    // The 200 ms timeout is far below the 5 s call limit, so it alone ends the held call.
    auto listed = co_await rt::with_timeout(std::chrono::milliseconds(200), list_containerd_images(ch));
    co_return !listed.has_value();
  });
  EXPECT_TRUE(timed_out);
}

constexpr int kReads = 16;

TEST_F(ContainerdClient, ConcurrentReadsOnSeveralThreadsEachGetTheirContent) {
  for (int i = 0; i < kReads; ++i) {
    // Each digest i gets 1000 + i copies of one letter; for example i = 3 gives 1003 'd'
    // characters.
    server_.state().content["sha256:" + std::to_string(i)] = std::string(1000 + i, static_cast<char>('a' + i));
  }
  server_.state().chunk_size = 64;
  // One slot per read; each coroutine writes only through its own slot's pointer, and results
  // outlives the run.
  std::vector<std::expected<std::string, std::string>> results(kReads);
  const std::string socket = server_.socket_path();
  test::run_async(
      [&](auto ex) -> asio::awaitable<void> {
        // Shared ownership keeps the counter alive in every coroutine, however long it runs.
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kReads; ++i) {
          // A capture-free lambda whose coroutine takes all its inputs by value, so its frame owns
          // copies of them.
          auto one = [](std::string socket, std::string digest, std::expected<std::string, std::string>* out,
                        std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
            std::vector<std::string> sockets{socket};
            ContainerdLimits limits;
            limits.clock = rt::process_clock();
            auto channel = co_await connect_containerd_to(std::move(sockets), limits);
            if (!channel) {
              *out = std::unexpected(channel.error());
            } else {
              *out = co_await read_containerd_content_all(*channel, digest);
            }
            ++*done;
          };
          // Each read runs on its own strand over four threads, with its own channel, so reads go
          // in parallel.
          asio::co_spawn(asio::make_strand(ex), one(socket, "sha256:" + std::to_string(i), &results[i], done),
                         asio::detached);
        }
        auto all_done = [&done] { return done->load() == kReads; };
        // The outer coroutine stays running until all 16 reads have counted themselves done.
        co_await test::eventually(all_done);
      },
      {.threads = 4});
  for (int i = 0; i < kReads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], std::string(1000 + i, static_cast<char>('a' + i)));
  }
}

// A socket that accepts and never answers cannot hold a call for good.
TEST(ContainerdSilentSocket, UnaryCallsGiveUpWithinTheirLimits) {
  SilentSocket silent;
  // 300 ms limits keep a silent server from holding any call for long.
  const ContainerdLimits limits{.connect = 300ms, .call = 300ms, .clock = rt::process_clock()};
  struct Case {
    std::string_view name;
    // Each call is reduced to success or error text, so one check serves all three kinds.
    std::function<asio::awaitable<std::expected<void, std::string>>(ContainerdChannel&)> call;
  };
  const Case cases[] = {
      {"list", [](ContainerdChannel& ch) { return list_containerd_images(ch); }},
      {"get",
       [](ContainerdChannel& ch) -> asio::awaitable<std::expected<void, std::string>> {
         auto r = co_await get_containerd_image(ch, "docker.io/library/a:1");
         if (!r) co_return std::unexpected(r.error());
         co_return std::expected<void, std::string>();
       }},
      {"info",
       [](ContainerdChannel& ch) -> asio::awaitable<std::expected<void, std::string>> {
         auto r = co_await get_containerd_content_info(ch, "sha256:a");
         if (!r) co_return std::unexpected(r.error());
         co_return std::expected<void, std::string>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run's own deadline (a few seconds) catches a call that hangs.
    auto outcome = test::run_async(
        [&](auto) -> asio::awaitable<std::expected<void, std::string>> {
          std::vector<std::string> sockets{silent.path()};
          auto channel = co_await connect_containerd_to(std::move(sockets), limits);
          // The "connect: " prefix would mark a failure to connect apart from a failure of the
          // call itself.
          if (!channel) co_return std::unexpected("connect: " + channel.error());
          auto result = co_await c.call(*channel);
          co_return result;
        },
        {.deadline = 5s});
    ASSERT_FALSE(outcome);
    // Every call must end with an error starting "containerd service unavailable: ".
    EXPECT_TRUE(outcome.error().starts_with("containerd service unavailable: ")) << outcome.error();
  }
}

TEST_F(ContainerdClient, UnaryCallsEndAtTheirDeadline) {
  server_.state().hold_calls = true;
  // The server holds calls, so the 200 ms call limit must end both the list and the info call.
  const ContainerdLimits limits{.connect = 5s, .call = 200ms, .clock = rt::process_clock()};
  auto listed = with_channel([](ContainerdChannel& ch) { return list_containerd_images(ch); }, limits);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Deadline Exceeded");
  auto info = with_channel([](ContainerdChannel& ch) { return get_containerd_content_info(ch, "sha256:a"); }, limits);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "Deadline Exceeded");
}

}  // namespace
}  // namespace mrvn::containerd
