/*
 * Tests chunked model downloads: planning part counts and byte ranges, Retry-After parsing and the
 * retry window, stall detection, the sidecar that records each part's progress, the hasher that
 * computes the SHA-256 while parts are written, and whole downloads against a local HTTP fixture.
 * Whole-download tests build a ChunkedDownloadRequest in the fixture, run download_file_chunked or
 * download_one_stream to completion, and then check the returned digest, the file's bytes, the
 * Range headers the server saw and the connection budget. Scaled and manual clocks make the retry,
 * pacing and stall timings short and exact.
 */
#include "support/build_paths.hpp"
#include "modules/staging/chunked/chunked_download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "lib/text.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/subprocess.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FixtureReply;
using testing::FixtureRequest;
using testing::HttpFixture;

constexpr std::uint64_t MiB = 1ull << 20;

std::string sha256_hex(std::string_view bytes) { return testing::digest_hex(bytes); }

// Only whole 8-byte words are filled from the seeded generator, so the last size % 8 bytes stay
// zero (80 MiB + 3 ends in three zeros). A given size and seed always yield the same bytes, so the
// server and the expectation agree.
std::string random_content(std::size_t size, unsigned seed = 7) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string read_file(const fs::path& p) { return testing::read_file_bytes(p); }

void write_file(const fs::path& p, std::string_view bytes) { testing::write_file_bytes(p, bytes); }

// Counts what the download reports.
class RecordingSink final : public TransferProgressSink {
 public:
  // Sums every transferred report, so after a download it should equal the file size.
  void record_transferred_bytes(std::uint64_t bytes) override { transferred += bytes; }
  void record_resumed_bytes(std::uint64_t bytes) override {
    // The resumed amount is overwritten, not summed: only the last report is kept, and
    // resumed_calls counts the reports.
    resumed = bytes;
    ++resumed_calls;
  }
  void begin_verifying() override { ++verifying; }
  void mark_verifying() override {}
  bool is_cancelled() const override { return cancelled; }
  TransferAdmission begin_transfer() override {
    TransferAdmission a;
    // Setting cancelled makes every later admission Refused; otherwise a default admission is
    // returned.
    if (cancelled) a.kind = TransferAdmission::Kind::Refused;
    return a;
  }

  std::atomic<std::uint64_t> transferred{0};
  std::atomic<std::uint64_t> resumed{0};
  std::atomic<int> resumed_calls{0};
  std::atomic<int> verifying{0};
  std::atomic<bool> cancelled{false};
};

class ChunkedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes and tests apart; remove_all
    // clears what an earlier aborted run left.
    dir_ = fs::temp_directory_path() / ("mrvn-chunked-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    http::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    // Long enough that parts paused by a loaded machine are not taken for
    // stalled ones; the tests that stall on purpose wait it out.
    options.stall_timeout = std::chrono::seconds(4);
    // One client serves every request the fixture builds, which is what lets a later run reuse a
    // kept-alive connection.
    client_ = std::make_shared<const http::HttpClient>(*http::HttpClient::create(options));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A connection count of zero leaves connection_budget unset; any other count gives the request
  // its own budget of that many connections.
  std::shared_ptr<ChunkedDownloadRequest> request(const std::string& url, std::uint64_t size,
                                                  std::uint64_t connections = 0) {
    auto r = std::make_shared<ChunkedDownloadRequest>(rt::process_clock());
    r->client = client_;
    r->url = url;
    r->destination = dir_ / "model.bin";
    r->size = size;
    r->sink = sink_;
    if (connections > 0) r->connection_budget = std::make_shared<ConnectionBudget>(connections);
    return r;
  }

  // Runs the chunked path or the one-stream path to its result under a 180 s limit.
  ChunkedDownloadResult run(std::shared_ptr<ChunkedDownloadRequest> r, bool chunked = true) {
    return test::run_async(
        [&](auto) -> asio::awaitable<ChunkedDownloadResult> {
          std::shared_ptr<const ChunkedDownloadRequest> req = r;
          if (chunked) co_return co_await download_file_chunked(req);
          co_return co_await download_one_stream(req);
        },
        test::AsyncOptions{std::chrono::seconds(180), 2});
  }

  fs::path dir_;
  std::shared_ptr<const http::HttpClient> client_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST(DownloadPlan, PartCountsAndBoundaries) {
  struct Case {
    std::uint64_t size;
    std::uint64_t connections;
    std::uint64_t parts;
  };
  // Part counts depend on both size and connections. For example, 100 MiB gives 6 parts with 8
  // connections but 3 with 3, 63 MiB stays one part, and 10240 MiB with 8 gives 160.
  const Case cases[] = {
      {100 * MiB, 8, 6},          {100 * MiB, 3, 3},      {64 * MiB, 8, 4},           {64 * MiB, 2, 2},
      {10240 * MiB, 8, 160},      {300ull * 1024 * MiB, 8, 4096}, {63 * MiB, 8, 1},  {100 * MiB, 1, 1},
      {512 * MiB + 1, 9, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_download_part_count(c.size, c.connections), c.parts) << c.size << " " << c.connections;
  }
  // 104857600 / 3 is 34952533 with remainder 1, and the first part takes the extra byte. The parts
  // are contiguous half-open ranges ending exactly at the size.
  const auto parts = cut_download_parts(104857600, 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].length(), 34952534u);
  EXPECT_EQ(parts[1].length(), 34952533u);
  EXPECT_EQ(parts[2].length(), 34952533u);
  EXPECT_EQ(parts[0].end, parts[1].start);
  EXPECT_EQ(parts[1].end, parts[2].start);
  EXPECT_EQ(parts[2].end, 104857600u);
}

TEST(RangeRetries, RetryAfterAndWindow) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // An integer Retry-After is capped at 5 s. A fraction, an HTTP date, an absent header or a
  // number too large to parse all fall back to 100 ms.
  EXPECT_EQ(retry_after_wait("120"), seconds(5));
  EXPECT_EQ(retry_after_wait("2"), seconds(2));
  EXPECT_EQ(retry_after_wait("1.5"), milliseconds(100));
  EXPECT_EQ(retry_after_wait("Wed, 21 Oct 2015 07:28:00 GMT"), milliseconds(100));
  EXPECT_EQ(retry_after_wait(std::nullopt), milliseconds(100));
  EXPECT_EQ(retry_after_wait("99999999999999999999999"), milliseconds(100));

  auto clock = std::make_shared<rt::ManualClock>();
  RetryWindow window(clock);
  // Each failure without progress doubles the base from 200 ms up to an 800 ms cap. Each delay is
  // jittered to within 25% either side of its base.
  const rt::Duration bases[] = {milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(800),
                                milliseconds(800)};
  for (const rt::Duration base : bases) {
    ASSERT_TRUE(allow_retry(window, false));
    const rt::Duration d = backoff_delay(window);
    EXPECT_GE(d, base * 3 / 4);
    EXPECT_LE(d, base * 5 / 4);
  }
  // Five failures in a row are retried; the sixth is refused.
  EXPECT_FALSE(allow_retry(window, false)) << "the sixth failure in a row ends the transfer";
  // A retry after progress is always allowed and resets the failure count to zero.
  EXPECT_TRUE(allow_retry(window, true));
  EXPECT_EQ(window.count, 0u);
  // The window also has a time limit: after 300 s without progress a retry is refused even with
  // the count at zero.
  clock->advance(std::chrono::seconds(300));
  EXPECT_FALSE(allow_retry(window, false)) << "300 s without progress end the transfer";
}

TEST(RangeRetries, UsefulProgressAndTheStallLimit) {
  using std::chrono::seconds;
  auto clock = std::make_shared<rt::ManualClock>();
  ProgressWatch watch(clock, seconds(60));
  EXPECT_EQ(watch.left(), seconds(60));
  // The next look is 6 s here and never more than the time left (1 s when 1 s remains, further
  // down).
  EXPECT_EQ(watch.next_look(), seconds(6));
  clock->advance(seconds(50));
  // 4096 bytes are below kUsefulProgressBytes, so the deadline keeps running: 10 s left after 50
  // s.
  watch.add(4096);
  EXPECT_EQ(watch.progress_count(), 0u) << "a few KiB are no progress";
  EXPECT_EQ(watch.left(), seconds(10));
  EXPECT_EQ(watch.next_look(), seconds(6));
  // The bytes add up since the last progress: 4096 plus the rest reach kUsefulProgressBytes, count
  // one progress and restart the full 60 s.
  watch.add(kUsefulProgressBytes - 4096);
  EXPECT_EQ(watch.progress_count(), 1u) << "64 KiB since the last progress are";
  EXPECT_EQ(watch.left(), seconds(60));
  // Time between hold() and release() is excluded, so the 600 s here use none of the limit.
  watch.hold();
  clock->advance(seconds(600));
  watch.release();
  EXPECT_EQ(watch.left(), seconds(60)) << "the download's own waits do not count";
  clock->advance(seconds(59));
  EXPECT_FALSE(watch.stalled());
  EXPECT_EQ(watch.next_look(), seconds(1));
  clock->advance(seconds(1));
  // The stall comes at exactly 60 s without useful progress, and left() clamps to zero.
  EXPECT_TRUE(watch.stalled());
  EXPECT_EQ(watch.left(), rt::Duration::zero());
  EXPECT_EQ(watch.stalled_text(), "source stalled: less than 64 KiB received in 60s");

  // A zero limit means no stall ever, yet useful progress is still counted.
  ProgressWatch unlimited(clock, rt::Duration::zero());
  clock->advance(std::chrono::hours(24));
  EXPECT_FALSE(unlimited.stalled());
  unlimited.add(kUsefulProgressBytes);
  EXPECT_EQ(unlimited.progress_count(), 1u) << "useful progress counts without a limit too";
}

TEST(Sidecar, DecodingRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool usable;
  };
  // Decoding accepts the object form and the array form, with keys in any order and unknown keys
  // ignored. It rejects a size other than the expected one, an empty part list, done past its
  // part, end before start, broken or trailing text, duplicate keys, negative or fractional
  // numbers, and missing keys.
  const Case cases[] = {
      {"object", R"({"size":10,"parts":[{"start":0,"end":5,"done":5},{"start":5,"end":10,"done":1}]})", true},
      {"keys in any order, unknown key", R"({"parts":[{"done":1,"end":10,"start":0,"x":1}],"size":10,"v":2})", true},
      {"array forms", R"([10,[[0,5,5],[5,10,0]]])", true},
      {"other size", R"({"size":11,"parts":[{"start":0,"end":10,"done":1}]})", false},
      {"no parts", R"({"size":10,"parts":[]})", false},
      {"done beyond its part", R"({"size":10,"parts":[{"start":0,"end":5,"done":6}]})", false},
      {"end before start", R"({"size":10,"parts":[{"start":5,"end":0,"done":1}]})", false},
      {"broken", R"({"size":10,"parts":[)", false},
      {"trailing garbage", R"({"size":10,"parts":[{"start":0,"end":10,"done":1}]}x)", false},
      {"duplicate key", R"({"size":10,"size":10,"parts":[{"start":0,"end":10,"done":1}]})", false},
      {"negative", R"({"size":10,"parts":[{"start":0,"end":10,"done":-1}]})", false},
      {"fraction", R"({"size":10,"parts":[{"start":0,"end":10,"done":1.5}]})", false},
      {"missing key", R"({"size":10,"parts":[{"start":0,"end":10}]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_download_sidecar(c.text, 10).has_value(), c.usable) << c.name;
  }
  SidecarState state{10, {{0, 5, 5}, {5, 10, 1}}};
  // Encoding always writes the object form with size first; decoding its output gives back the
  // same state.
  EXPECT_EQ(encode_download_sidecar(state),
            R"({"size":10,"parts":[{"start":0,"end":5,"done":5},{"start":5,"end":10,"done":1}]})");
  EXPECT_EQ(decode_download_sidecar(encode_download_sidecar(state), 10), state);
  // The sidecar is a hidden file next to the destination, ".<name>.mrvn-parts", written through a
  // ".tmp" sibling. A destination with an empty file name uses "file".
  EXPECT_EQ(download_sidecar_path("/d/config.json"), fs::path("/d/.config.json.mrvn-parts"));
  EXPECT_EQ(download_sidecar_tmp_path("/d/config.json"), fs::path("/d/.config.json.mrvn-parts.tmp"));
  EXPECT_EQ(download_sidecar_path("/d/"), fs::path("/d/.file.mrvn-parts"));
}

TEST(Sidecar, FrontierStopsAtTheFirstUnfinishedPart) {
  const auto ranges = cut_download_parts(30, 3);
  PartCounters counters(3);
  counters[0] = 10;
  counters[1] = 5;
  counters[2] = 10;
  // Three parts of 10 bytes: part 0 is whole and part 1 has 5, so the frontier is 10 + 5 = 15.
  // Part 2's finished bytes lie beyond the gap and do not count until part 1 completes, giving 30.
  EXPECT_EQ(hash_frontier(ranges, counters), 15u);
  counters[1] = 10;
  EXPECT_EQ(hash_frontier(ranges, counters), 30u);
}

// The part hasher over a file of `size` random bytes cut into `parts`,
// while the test records what the parts write.
class PartHasherRun {
 public:
  // The file gets the whole content up front, so whatever the hasher reads back matches what
  // record() reports. ranges, counters and state are shared with the hasher task.
  PartHasherRun(std::size_t size, std::size_t parts)
      : content(random_content(size)),
        ranges(std::make_shared<const std::vector<PartRange>>(cut_download_parts(size, parts))),
        counters(std::make_shared<PartCounters>(parts)),
        state(std::make_shared<PartHasherState>(rt::process_clock())),
        file_(fs::temp_directory_path() / ("mrvn-hasher-" + std::to_string(::getpid()))) {
    write_file(file_, content);
  }
  ~PartHasherRun() { fs::remove(file_); }

  /// Part `part` writes `length` bytes at `at`.
  void record(std::size_t part, std::uint64_t at, std::uint64_t length) {
    // Reports `length` bytes of part `part` at offset `at` to the shared hasher state, taking the
    // bytes from the in-memory content.
    record_part_bytes(*state, (*counters)[part], at, std::string_view(content).substr(at, length));
  }
  /// Runs the hasher while `feed` records; `feed` ends the download. None
  /// when the hasher's task failed.
  std::optional<HasherResult> run(const std::function<asio::awaitable<void>()>& feed) {
    return test::run_async(
        [&](auto executor) -> asio::awaitable<std::optional<HasherResult>> {
          // The hasher gets the counters read-only; only the test's record() calls change them.
          std::shared_ptr<const PartCounters> read_only = counters;
          TransferProgressSinkPtr sink = std::make_shared<NullProgressSink>();
          auto hasher =
              rt::spawn(executor, run_part_hasher(file_, ranges, read_only, content.size(), sink, state), "hasher");
          co_await feed();
          auto joined = co_await std::move(hasher).join();
          // An empty join means the hasher task failed, which the caller sees as nullopt.
          if (!joined) co_return std::nullopt;
          co_return std::move(*joined);
        },
        test::AsyncOptions{std::chrono::seconds(180), 2});
  }

  const std::string content;
  const std::shared_ptr<const std::vector<PartRange>> ranges;
  const std::shared_ptr<PartCounters> counters;
  const std::shared_ptr<PartHasherState> state;

 private:
  fs::path file_;
};

TEST(Sidecar, HasherHandsTheFrontierToThePartWritingThere) {
  // 6 MiB in two 3 MiB parts, recorded in 64 KiB pieces.
  PartHasherRun h(6 * MiB, 2);
  const std::uint64_t piece = 64 * 1024;
  const PartRange part0 = (*h.ranges)[0];
  const PartRange part1 = (*h.ranges)[1];
  const auto result = h.run([&]() -> asio::awaitable<void> {
    // Part 1 arrives whole first: it can only be read back later.
    h.record(1, part1.start, part1.length());
    // Part 1 lies past the frontier at offset 0, so nothing is hashed yet.
    EXPECT_EQ(h.state->hashed.load(), 0u);
    // A first stretch of part 0 is read back; once the hasher caught up
    // with it, part 0's next bytes are hashed as they are recorded.
    std::uint64_t at = 0;
    for (; at < MiB; at += piece) h.record(0, at, piece);
    while (h.state->hashed.load() != at) co_await rt::sleep_for(std::chrono::milliseconds(10));
    for (; at < part0.end; at += piece) {
      h.record(0, at, piece);
      // From here each piece lands exactly at the frontier and is hashed inside record(), before
      // it returns.
      EXPECT_EQ(h.state->hashed.load(), at + piece) << "bytes at the frontier are hashed at once";
    }
    // Marking the download finished lets the hasher end with a digest instead of waiting for more
    // bytes.
    h.state->finished.store(true);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->end, HasherEnd::Digest);
  EXPECT_EQ(result->digest, sha256_hex(h.content));
}

// With the clock stopped the hasher's poll never fires: only the wake that
// the download sends when a part completes or the download ends makes it
// read back what the frontier's jump exposed.
TEST(Sidecar, WokenHasherReadsBackWithoutWaitingForItsPoll) {
  auto clock = std::make_shared<rt::ManualClock>();
  PartHasherRun h(3 * MiB, 3);
  h.state->clock = clock;
  const auto result = h.run([&]() -> asio::awaitable<void> {
    while (clock->sleeper_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Parts 2 and 1 arrive whole, then part 0: it is hashed as it is
    // recorded, and the frontier jumps to the end of the file.
    for (const std::size_t i : {2u, 1u, 0u}) h.record(i, (*h.ranges)[i].start, (*h.ranges)[i].length());
    // Part 0 is hashed while it is recorded, but parts 1 and 2 were not, so hashed stops at part
    // 0's end.
    EXPECT_EQ(h.state->hashed.load(), (*h.ranges)[0].end);
    // finish() wakes the parked hasher, which reads back parts 1 and 2 from the file and produces
    // the full digest.
    h.state->finish();
    co_return;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->end, HasherEnd::Digest);
  EXPECT_EQ(result->digest, sha256_hex(h.content));
}

TEST_F(ChunkedDownloadTest, PacedTransfersGiveTheFileTheDigestAndEveryByteCounted) {
  struct Case {
    std::string_view name;
    std::uint64_t size;
    bool chunked;
  };
  const Case cases[] = {{"parallel parts", 80 * MiB + 3, true}, {"one stream", 5 * MiB + 1, false}};
  // 64 MiB/s on a clock a thousand times faster: the pacer waits, briefly.
  auto clock = std::make_shared<rt::ScaledClock>(0.001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "model.bin");
    // The sink is shared across cases, so its count is reset before each one.
    sink_->transferred = 0;
    const std::string content = random_content(c.size);
    HttpFixture server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
    auto r = request(server.url("/m.bin"), content.size(), 8);
    r->clock = clock;
    // The pacer limits the transfer to 64 MiB per second of the scaled clock, through a traffic
    // gate with an empty route table.
    r->pacer = bandwidth::new_transfer_pacer(
        std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                               std::make_shared<gateway::EngineRelayCounter>(), clock),
        64 * MiB);
    auto result = run(r, c.chunked);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, sha256_hex(content));
    EXPECT_EQ(read_file(r->destination), content);
    // Paced or not, every byte is reported to the sink exactly once.
    EXPECT_EQ(sink_->transferred, content.size());
  }
}

TEST_F(ChunkedDownloadTest, OneStreamFromEmptyGivesTheDigestAndResumesWithoutIt) {
  const std::string content = random_content(3 * MiB + 17);
  HttpFixture server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
  auto r = request(server.url("/m.bin"), content.size());
  r->authorization = "Bearer grant";
  auto result = run(r, false);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, sha256_hex(content));
  EXPECT_EQ(read_file(r->destination), content);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A download from an empty file sends no Range header and passes the authorization through.
  EXPECT_EQ(requests[0].header("range"), std::nullopt);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer grant");

  // A 10 KiB partial file makes the next run resume with bytes=10240-. Because the earlier bytes
  // were not hashed from the stream, no digest is returned.
  write_file(r->destination, std::string_view(content).substr(0, 10 * 1024));
  result = run(r, false);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, std::nullopt) << "a resumed file gives no digest";
  EXPECT_EQ(read_file(r->destination), content);
  requests = server.requests();
  EXPECT_EQ(requests.back().header("range"), "bytes=10240-");
  EXPECT_EQ(server.connections(), 1u) << "the second request reuses the kept-alive connection";
}

TEST_F(ChunkedDownloadTest, OneStreamFailures) {
  const std::string content = random_content(MiB);
  struct Case {
    std::string_view name;
    HttpFixture::Handler handler;
    std::optional<std::string> prefix;  // partial file before the call
    std::string error;
    bool removed;  // the partial file is gone afterwards
  };
  const Case cases[] = {
      {"401", [](const FixtureRequest&) { return FixtureReply::status_only(401); }, std::nullopt,
       "peer transfer grant rejected", false},
      {"503 is not retried", [](const FixtureRequest&) { return FixtureReply::status_only(503); }, std::nullopt,
       "source returned HTTP 503", false},
      {"one byte too many",
       [&](const FixtureRequest&) {
         FixtureReply r;
         r.body = content + "x";
         return r;
       },
       std::nullopt, "source sent more bytes than planned", true},
      {"416 restarts every time", [](const FixtureRequest&) { return FixtureReply::status_only(416); },
       std::nullopt, "source keeps restarting the file", true},
      {"short bodies without progress",
       [&](const FixtureRequest& req) {
         FixtureReply r = HttpFixture::serve_range(content, req);
         r.body.clear();
         return r;
       },
       std::string("abc"), "source ended before the planned file size", false},
  };
  auto clock = std::make_shared<rt::ScaledClock>(0.001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "model.bin");
    HttpFixture server(c.handler);
    auto r = request(server.url("/m.bin"), content.size());
    r->clock = clock;
    if (c.prefix) write_file(r->destination, *c.prefix);
    auto result = run(r, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    // The partial file survives only when one was written before the call and the case does not
    // remove it. Cases without a prefix must leave nothing.
    EXPECT_EQ(fs::exists(r->destination), !c.removed && c.prefix.has_value());
  }
}

TEST_F(ChunkedDownloadTest, OneStreamRetriesThrottlingCutsAndIgnoredRanges) {
  const std::string content = random_content(2 * MiB + 5);
  std::atomic<int> calls{0};
  HttpFixture server([&](const FixtureRequest& req) {
    // Four answers in turn: throttled, cut short at 1 MiB, a resume answered with the whole file,
    // then a normal answer.
    switch (calls++) {
      case 0: {
        FixtureReply r = FixtureReply::status_only(429);
        r.headers.emplace_back("Retry-After", "120");
        return r;
      }
      case 1: {
        FixtureReply r = HttpFixture::serve_range(content, req);
        r.cut_at = MiB;  // the body ends short: an error, never a complete file
        return r;
      }
      case 2: {
        FixtureReply r;  // a resume answered with the whole file
        r.body = content;
        return r;
      }
      default:
        return HttpFixture::serve_range(content, req);
    }
  });
  // A hundred times faster: the retry window (3 s here) outlasts a slowed machine.
  auto clock = std::make_shared<rt::ScaledClock>(0.01);
  auto r = request(server.url("/m.bin"), content.size());
  r->clock = clock;
  // The 429's Retry-After of 120 is waited as the 5 s cap on the scaled clock.
  auto result = run(r, false);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read_file(r->destination), content);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].header("range"), "bytes=1048576-");
  EXPECT_EQ(requests[3].header("range"), std::nullopt) << "after an ignored range the file starts over";
  // The file was finally fetched from byte zero, so a digest is returned despite the earlier
  // resume.
  EXPECT_EQ(*result, sha256_hex(content));
}

TEST_F(ChunkedDownloadTest, ParallelPartsOverKeptAliveConnectionsGiveTheDigest) {
  const std::string content = random_content(80 * MiB + 3);
  HttpFixture server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
  auto r = request(server.url("/m.bin"), content.size(), 8);
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, sha256_hex(content));
  EXPECT_EQ(read_file(r->destination), content);
  EXPECT_FALSE(fs::exists(download_sidecar_path(r->destination)));
  const auto requests = server.requests();
  // 80 MiB + 3 on 8 connections is planned as 5 parts, each fetched with a single ranged request.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& q : requests) EXPECT_TRUE(q.header("range").has_value());
  // On success the sidecar is removed and every lent connection is returned.
  EXPECT_EQ(r->connection_budget->in_use(), 0u) << "connections go back to the budget";
}

// A hasher slower than the transfer: every chunk it reads back takes a
// while (long enough for a loaded machine's transfer to finish first).
// Records what the budget lends out when the download waits for it.
class LaggingHashSink final : public TransferProgressSink {
 public:
  explicit LaggingHashSink(ConnectionBudgetPtr budget) : budget_(std::move(budget)) {}
  void record_transferred_bytes(std::uint64_t) override {}
  void record_resumed_bytes(std::uint64_t) override {}
  // Records how many connections are still lent when verification starts.
  void begin_verifying() override {
    ++verifying;
    in_use_at_verifying = budget_->in_use();
  }
  // Blocks 300 ms per read-back chunk so the hasher falls behind the transfer.
  void mark_verifying() override { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  bool is_cancelled() const override { return false; }
  TransferAdmission begin_transfer() override { return {}; }

  std::atomic<int> verifying{0};
  // UINT64_MAX stays if begin_verifying never runs, which fails the zero check below.
  std::atomic<std::uint64_t> in_use_at_verifying{UINT64_MAX};

 private:
  ConnectionBudgetPtr budget_;
};

// Once every part is in, the connections go back to the budget (another
// file may use them) while the hasher still reads the file back.
TEST_F(ChunkedDownloadTest, ConnectionsGoBackBeforeTheHasherCatchesUp) {
  const std::string content = random_content(80 * MiB + 3);
  HttpFixture server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
  auto r = request(server.url("/m.bin"), content.size(), 8);
  auto sink = std::make_shared<LaggingHashSink>(r->connection_budget);
  r->sink = sink;
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, sha256_hex(content));
  ASSERT_EQ(sink->verifying.load(), 1) << "the hasher was expected to lag behind the parts";
  // Zero lent at the start of verification shows that the parts gave their connections back before
  // the hasher caught up.
  EXPECT_EQ(sink->in_use_at_verifying.load(), 0u);
}

TEST_F(ChunkedDownloadTest, FailedPartKeepsTheOthersAndTheNextCallFetchesOnlyWhatIsMissing) {
  struct Case {
    std::uint64_t size;
    std::size_t parts;
    std::size_t failing;
    std::uint64_t connections;
  };
  // 80 MiB in 5 parts with part 3 failing on 8 connections; 144 MiB in 9 parts with part 1 failing
  // on 64 connections.
  const Case cases[] = {
      {80 * MiB, 5, 3, 8},
      // More parts than run at once: the parts after the failed one still start.
      {144 * MiB, 9, 1, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    fs::remove(dir_ / "model.bin");
    const std::string content = random_content(c.size);
    const auto parts = cut_download_parts(content.size(), c.parts);
    const std::string failing = "bytes=" + std::to_string(parts[c.failing].start) + "-";
    std::atomic<bool> broken{true};
    HttpFixture server([&](const FixtureRequest& req) {
      // Chunked requests always carry a Range, so the header is dereferenced directly. Only a
      // request starting at the failing part's first byte gets a 500.
      if (broken && req.header("range")->starts_with(failing)) return FixtureReply::status_only(500);
      return HttpFixture::serve_range(content, req);
    });
    auto r = request(server.url("/m.bin"), content.size(), c.connections);
    auto result = run(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "source returned HTTP 500");
    const auto sidecar = read_download_sidecar_blocking(r->destination, content.size());
    ASSERT_TRUE(sidecar);
    ASSERT_EQ(sidecar->parts.size(), c.parts);
    for (std::size_t i = 0; i < c.parts; ++i) {
      // The sidecar keeps every other part complete and the failed one at zero, ready for the next
      // call.
      EXPECT_EQ(sidecar->parts[i].done, i == c.failing ? 0 : parts[i].length()) << i;
    }

    broken = false;
    const std::size_t before = server.requests().size();
    result = run(r);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(read_file(r->destination), content);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1) << "only the unfinished part is fetched again";
    // The retry asks only for the failed part's closed range, start to end - 1.
    EXPECT_EQ(requests.back().header("range"), failing + std::to_string(parts[c.failing].end - 1));
    // Every byte of the other parts is reported as resumed, i.e. the size minus the failed part's
    // length.
    EXPECT_EQ(sink_->resumed, content.size() - parts[c.failing].length());
  }
}

// Nine parts of 16 MiB, at most eight running at once, started in file
// order; the budget lends a connection only to each part that runs.
TEST_F(ChunkedDownloadTest, PartsStartInFileOrderAtMostEightAtOnce) {
  // 144 MiB cut into 9 parts of 16 MiB, under a budget of 64 connections.
  const std::string content = random_content(144 * MiB, 5);
  const auto parts = cut_download_parts(content.size(), 9);
  ConnectionBudgetPtr budget;
  std::atomic<std::uint64_t> most_lent{0};
  HttpFixture server([&](const FixtureRequest& r) {
    std::uint64_t seen = most_lent.load();
    // Keeps the highest in_use seen by any request. compare_exchange_weak reloads `seen` when it
    // fails, and the loop stops once `seen` is no lower than the current value.
    while (seen < budget->in_use() && !most_lent.compare_exchange_weak(seen, budget->in_use())) {
    }
    return HttpFixture::serve_range(content, r);
  });
  auto r = request(server.url("/m.bin"), content.size(), 64);
  budget = r->connection_budget;
  auto result = run(r);
  // At most 8 parts run at once, even though the budget could lend 64.
  EXPECT_EQ(most_lent.load(), 8u);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, sha256_hex(content));
  EXPECT_EQ(read_file(r->destination), content);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 9u);
  // Parts start in file order, so the ninth part is the last to be requested.
  EXPECT_EQ(requests.back().header("range"),
            "bytes=" + std::to_string(parts[8].start) + "-" + std::to_string(parts[8].end - 1))
      << "the last part starts only once an earlier one has ended";
  EXPECT_LE(server.connections(), 8u) << "the last part reuses a kept-alive connection";
  EXPECT_EQ(r->connection_budget->in_use(), 0u);
}

// Three parts of 48 MiB under a budget of two: the parts run two at a time
// on the two connections instead of the file coming in one stream.
TEST_F(ChunkedDownloadTest, MorePartsThanConnectionsRunOnTheConnectionsThereAre) {
  const std::string content = random_content(144 * MiB, 6);
  const auto parts = cut_download_parts(content.size(), 3);
  ConnectionBudgetPtr budget;
  std::atomic<std::uint64_t> most_lent{0};
  HttpFixture server([&](const FixtureRequest& r) {
    std::uint64_t seen = most_lent.load();
    while (seen < budget->in_use() && !most_lent.compare_exchange_weak(seen, budget->in_use())) {
    }
    return HttpFixture::serve_range(content, r);
  });
  auto r = request(server.url("/m.bin"), content.size(), 2);
  budget = r->connection_budget;
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, sha256_hex(content));
  EXPECT_TRUE(read_file(r->destination) == content);
  std::set<std::string> ranges;
  // A request without Range would show as "none" and break the equality with the planned ranges.
  for (const auto& request : server.requests()) ranges.insert(request.header("range").value_or("none"));
  std::set<std::string> planned;
  for (const auto& part : parts) planned.insert("bytes=" + std::to_string(part.start) + "-" + std::to_string(part.end - 1));
  EXPECT_EQ(ranges, planned);
  // Both connections were lent at once, so two parts ran in parallel.
  EXPECT_EQ(most_lent.load(), 2u);
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST_F(ChunkedDownloadTest, ResumeRewindsUnfinishedPartsAndDiscardsForeignSidecars) {
  const std::string content = random_content(80 * MiB);
  const auto parts = cut_download_parts(content.size(), 5);
  HttpFixture server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
  auto r = request(server.url("/m.bin"), content.size(), 8);
  // Part 0 done, part 1 holds 10 MiB, the rest nothing.
  std::string partial(content.size(), '\0');
  // Copies all of part 0 and the first 10 MiB of part 1; the rest of the file stays zero.
  std::memcpy(partial.data(), content.data(), parts[1].start + 10 * MiB);
  write_file(r->destination, partial);
  SidecarState state;
  state.size = content.size();
  for (std::size_t i = 0; i < 5; ++i) {
    state.parts.push_back(PartState{parts[i].start, parts[i].end, i == 0 ? parts[0].length() : i == 1 ? 10 * MiB : 0});
  }
  write_file(download_sidecar_path(r->destination), encode_download_sidecar(state));
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read_file(r->destination), content);
  auto requests = server.requests();
  // Part 0 is complete, so only parts 1 to 4 are requested.
  ASSERT_EQ(requests.size(), 4u);
  bool saw_part1 = false;
  for (const auto& q : requests) {
    // The 10 MiB recorded for part 1, less the 8 MiB rewind, gives a restart at part start + 2
    // MiB.
    if (*q.header("range") == "bytes=" + std::to_string(parts[1].start + 2 * MiB) + "-" + std::to_string(parts[1].end - 1)) {
      saw_part1 = true;
    }
  }
  EXPECT_TRUE(saw_part1) << "part 1 restarts 8 MiB before its recorded progress";

  // A sidecar whose parts overlap the plan is not trusted: the file starts over.
  write_file(r->destination, partial);
  // Part 0's end now reaches 1 MiB into part 1, so the sidecar no longer matches the plan.
  state.parts[0].end = parts[0].end + MiB;
  write_file(download_sidecar_path(r->destination), encode_download_sidecar(state));
  const std::size_t before = server.requests().size();
  result = run(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read_file(r->destination), content);
  // The sidecar is discarded and all 5 parts are fetched again.
  EXPECT_EQ(server.requests().size(), before + 5);
}

TEST_F(ChunkedDownloadTest, SourceIgnoringRangesFallsBackToOneStream) {
  const std::string content = random_content(70 * MiB);
  // Every answer is a 200 with the whole file, whatever Range was asked for.
  HttpFixture server([&](const FixtureRequest&) {
    FixtureReply r;
    r.body = content;
    return r;
  });
  auto r = request(server.url("/m.bin"), content.size(), 8);
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, sha256_hex(content));
  EXPECT_EQ(read_file(r->destination), content);
  EXPECT_FALSE(fs::exists(download_sidecar_path(r->destination)));
  // The last request has no Range: the file was taken in one stream, and no sidecar remains.
  EXPECT_EQ(server.requests().back().header("range"), std::nullopt);
}

TEST_F(ChunkedDownloadTest, GrantRejectedAfterAllParts) {
  HttpFixture server([](const FixtureRequest&) { return FixtureReply::status_only(401); });
  auto r = request(server.url("/m.bin"), 70 * MiB, 8);
  auto result = run(r);
  ASSERT_FALSE(result);
  // A 401 on every part is reported as GrantRejected rather than as a plain HTTP status.
  EXPECT_EQ(result.error().kind, ChunkedDownloadError::Kind::GrantRejected);
}

TEST_F(ChunkedDownloadTest, RedirectToAnotherHostDropsTheAuthorization) {
  const std::string content = random_content(MiB);
  HttpFixture storage([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); }, "127.0.0.2");
  HttpFixture hub([&](const FixtureRequest&) {
    FixtureReply r = FixtureReply::status_only(302);
    r.headers.emplace_back("Location", storage.url("/blob"));
    return r;
  });
  auto r = request(hub.url("/m.bin"), content.size());
  r->authorization = "Bearer secret";
  auto result = run(r, false);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read_file(r->destination), content);
  ASSERT_EQ(storage.requests().size(), 1u);
  // After the cross-host redirect the Authorization header is dropped; only the hub received it.
  EXPECT_EQ(storage.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(hub.requests()[0].header("authorization"), "Bearer secret");
}

TEST_F(ChunkedDownloadTest, DestinationReplacedByALinkIsNeverFollowed) {
  const std::string content = random_content(MiB);
  HttpFixture server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
  const fs::path outside = dir_ / "outside";
  write_file(outside, "keep");
  auto r = request(server.url("/m.bin"), content.size());
  // The destination is a symlink to a file outside the download.
  fs::create_symlink(outside, r->destination);
  auto result = run(r, false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().to_string().starts_with("open partial file: ")) << result.error().to_string();
  // Opening the partial file fails instead of following the link, and the target's bytes stay as
  // they were.
  EXPECT_EQ(read_file(outside), "keep");
}

// The stall limit as the daemon sets it, on a clock thirty times faster.
constexpr rt::Duration kStallLimit = std::chrono::seconds(60);
// The 60 s limit passes in 2 s of wall time.
std::shared_ptr<rt::ScaledClock> stall_clock() { return std::make_shared<rt::ScaledClock>(1.0 / 30); }

// An attempt that ends at the stall limit ends the download (the plan's
// next source takes over) instead of being retried; what came stays for the
// next call, which resumes from it.
TEST_F(ChunkedDownloadTest, StalledSourceEndsTheDownloadAndTheNextCallResumes) {
  const std::string content = random_content(MiB);
  std::atomic<bool> stall{true};
  HttpFixture server([&](const FixtureRequest& req) {
    FixtureReply r = HttpFixture::serve_range(content, req);
    if (stall) {
      // Each answer sends 1000 bytes and then holds the connection open without sending more.
      r.cut_at = 1000;
      r.stall = true;
    }
    return r;
  });
  auto clock = stall_clock();
  auto r = request(server.url("/m.bin"), content.size());
  r->clock = clock;
  r->stall_limit = kStallLimit;
  const rt::TimePoint started = clock->now();
  auto result = run(r, false);
  const rt::Duration took = clock->now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ChunkedDownloadError::Kind::Stalled);
  EXPECT_EQ(result.error().to_string(), "source stalled: less than 64 KiB received in 60s");
  // A stall ends the download without a retry, so only one request is made.
  EXPECT_EQ(server.requests().size(), 1u) << "a stalled source is not asked again";
  EXPECT_GE(took, kStallLimit);
  // The stall is detected between 60 s and 72 s (six fifths of the limit) on the scaled clock.
  EXPECT_LE(took, kStallLimit * 6 / 5);
  // The 1000 bytes received stay on disk, and the next run resumes at bytes=1000-.
  EXPECT_EQ(fs::file_size(r->destination), 1000u);

  stall = false;
  result = run(r, false);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read_file(r->destination), content);
  EXPECT_EQ(server.requests().back().header("range"), "bytes=1000-");
}

// Three parts on two connections from a source that answers no request: the
// two running parts end at the stall limit together, the third never
// starts, and the sidecar stays for the next source.
TEST_F(ChunkedDownloadTest, StalledPartsEndTogetherAndNoFurtherPartStarts) {
  const std::uint64_t size = 192 * MiB;
  // 192 MiB on 2 connections is planned as 3 parts, so one part must wait for a connection.
  ASSERT_EQ(plan_download_part_count(size, 2), 3u);
  HttpFixture server([](const FixtureRequest&) {
    FixtureReply r;
    r.silent = true;
    return r;
  });
  auto clock = stall_clock();
  auto r = request(server.url("/m.bin"), size, 2);
  r->clock = clock;
  r->stall_limit = kStallLimit;
  const rt::TimePoint started = clock->now();
  auto result = run(r);
  const rt::Duration took = clock->now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ChunkedDownloadError::Kind::Stalled);
  // Only the two running parts made a request; the third never started.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_GE(took, kStallLimit);
  EXPECT_LE(took, kStallLimit * 6 / 5);
  // The sidecar remains for the next source, and no connection is left lent.
  EXPECT_TRUE(read_download_sidecar_blocking(r->destination, size));
  EXPECT_EQ(r->connection_budget->in_use(), 0u);
}

// The download's own pacing is not the source's time: a file paced over
// longer than the stall limit (64 s of slots) is not given up.
TEST_F(ChunkedDownloadTest, PacingLongerThanTheStallLimitIsNoStall) {
  const std::string content = random_content(5 * MiB + 1);
  HttpFixture server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
  auto clock = stall_clock();
  auto r = request(server.url("/m.bin"), content.size());
  r->clock = clock;
  r->stall_limit = kStallLimit;
  r->pacer = bandwidth::new_transfer_pacer(
      std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                             std::make_shared<gateway::EngineRelayCounter>(), clock),
      64 * 1024);
  const rt::TimePoint started = clock->now();
  auto result = run(r, false);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_GE(clock->now() - started, kStallLimit) << "the pacing was expected to outlast the limit";
  EXPECT_EQ(read_file(r->destination), content);
  // The pacing waits are held out of the stall watch, so the file completes in one request.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Only useful progress starts the retry window afresh: a source that ends
// every answer after 4 KiB is given up at the sixth answer in a row, while
// one that gives 64 KiB each time is followed to the end of the file.
TEST_F(ChunkedDownloadTest, AFewKilobytesDoNotStartTheRetryWindowAfresh) {
  const std::string content = random_content(MiB);
  struct Case {
    std::string_view name;
    std::size_t per_answer;
    std::optional<std::size_t> requests;  // none: the download completes
  };
  // 4 KiB answers stay below kUsefulProgressBytes, so the retry window never restarts and the
  // sixth answer in a row ends the download. 64 KiB answers each count as progress, so the 1 MiB
  // file arrives in 16 of them.
  const Case cases[] = {{"4 KiB per answer", 4096, 6}, {"64 KiB per answer", 64 * 1024, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "model.bin");
    HttpFixture server([&](const FixtureRequest& req) {
      FixtureReply r = HttpFixture::serve_range(content, req);
      r.cut_at = c.per_answer;
      return r;
    });
    auto r = request(server.url("/m.bin"), content.size());
    // A hundred times faster, so the backoff delays between answers pass quickly.
    r->clock = std::make_shared<rt::ScaledClock>(0.01);
    auto result = run(r, false);
    if (c.requests) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().to_string().starts_with("response stream failed: ")) << result.error().to_string();
      EXPECT_EQ(server.requests().size(), *c.requests);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(read_file(r->destination), content);
    }
  }
}

TEST_F(ChunkedDownloadTest, ResumesAfterTheDownloadingProcessIsKilled) {
  const std::string content = random_content(80 * MiB, 11);
  const auto parts = cut_download_parts(content.size(), 5);
  // Requests for part 3 send 1 MiB and then stall, so that part never completes while the child
  // runs.
  const std::string stalled = "bytes=" + std::to_string(parts[3].start) + "-";
  std::atomic<bool> stall{true};
  HttpFixture server([&](const FixtureRequest& req) {
    FixtureReply reply = HttpFixture::serve_range(content, req);
    if (stall && req.header("range")->starts_with(stalled)) {
      reply.cut_at = MiB;
      reply.stall = true;
    }
    return reply;
  });
  const fs::path destination = dir_ / "model.bin";
  testing::ProcessSpec spec;
  // A separate child process downloads the file on 8 connections, so it can be killed in the
  // middle of the download.
  spec.argv = {mrvn::build_paths::download_child, server.url("/m.bin"), destination.string(), std::to_string(content.size()), "8"};
  testing::Child child(spec);
  // Wait until the sidecar shows every part but the stalled one complete.
  bool ready = false;
  // Polls the sidecar every 50 ms for at most 400 rounds, about 20 s.
  for (int i = 0; i < 400 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto state = read_download_sidecar_blocking(destination, content.size());
    ready = state && state->parts.size() == 5;
    for (std::size_t p = 0; ready && p < 5; ++p) {
      // Ready means every part except 3 is complete and part 3 has at least 1 MiB recorded.
      ready = p == 3 ? state->parts[p].done >= MiB : state->parts[p].done == parts[p].length();
    }
  }
  ASSERT_TRUE(ready) << child.err_so_far();
  // SIGKILL gives the child no chance to clean up; the sidecar and partial file stay as it last
  // wrote them.
  child.signal(SIGKILL);
  ASSERT_TRUE(child.wait());

  stall = false;
  const std::size_t before = server.requests().size();
  auto r = request(server.url("/m.bin"), content.size(), 8);
  // A fresh in-process download on the same destination resumes from the sidecar the killed child
  // left.
  auto result = run(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, sha256_hex(content));
  EXPECT_EQ(read_file(destination), content);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 1) << "only the part that was not done is fetched again";
  // Its 1 MiB is taken back by the resume rewind.
  EXPECT_EQ(requests.back().header("range"), stalled + std::to_string(parts[3].end - 1));
}

}  // namespace
}  // namespace mrvn::staging
