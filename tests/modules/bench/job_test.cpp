/*
 * Tests for the bench job pipeline. They check that job_file_json writes members in order and
 * leaves out unset optional ones, and that write_job_file creates a private file and refuses
 * symlinks. Bench output is classified line by line by parse_bench_output_line and split into
 * lines by OutputLines. OutputTail keeps a bounded tail of the output, and collect_output_tail
 * reads a pipe to its end.
 */
#include "modules/bench/pipeline/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"

namespace mrvn::bench {
namespace {

namespace fs = std::filesystem;

// A unique directory from mkdtemp, removed recursively on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/bench-job-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

RunBenchmarkPayload sample_payload() {
  RunBenchmarkPayload p;
  p.model.hfRepo = "acme/tiny";
  p.maxParallelRequests = 6;
  return p;
}

TEST(BenchJobFile, MembersInOrderAndOptionalOnesLeftOut) {
  const auto payload = sample_payload();
  BenchRun run;
  run.resultId = 12;
  run.loadProfile = "chat";
  // With no params and no corpus dir, those keys are left out entirely, while objective and
  // pruning are always written as null.
  JobFileContent c{"127.0.0.1", 8001, &payload, &run, {0, 5}, {}, std::nullopt};
  EXPECT_EQ(json::write_compact(job_file_json(c)).value(),
            R"({"baseUrl":"http://127.0.0.1:8001","model":"acme/tiny","profile":"chat","objective":null,)"
            R"("pruning":null,"maxParallel":6,"gpuIds":[0,5]})");
  // The five values map in order to lockedClockMhz, cpuPhysicalCores, pcieMinGen, pcieMinWidth and
  // pcieBandwidthGbps, which are appended after gpuIds and before corpusDir.
  c.params = BenchJobParams{1800, 16, 4, 16, 25.5};
  c.corpus_dir = "/var/lib/gpu-morvane/prompt-corpus/0123456789abcdef";
  EXPECT_EQ(json::write_compact(job_file_json(c)).value(),
            R"({"baseUrl":"http://127.0.0.1:8001","model":"acme/tiny","profile":"chat","objective":null,)"
            R"("pruning":null,"maxParallel":6,"gpuIds":[0,5],"lockedClockMhz":1800,"cpuPhysicalCores":16,)"
            R"("pcieMinGen":4,"pcieMinWidth":16,"pcieBandwidthGbps":25.5,)"
            R"("corpusDir":"/var/lib/gpu-morvane/prompt-corpus/0123456789abcdef"})");
}

TEST(BenchJobFile, WrittenPrivatelyAndNeverThroughALink) {
  TempDir dir;
  const auto payload = sample_payload();
  BenchRun run;
  run.resultId = 4;
  const JobFileContent c{"h", 1, &payload, &run, {0}, {}, std::nullopt};
  const auto path = job_file_path(dir.path, 4);
  // The name carries the result id, here 4, after "bench-job-".
  EXPECT_TRUE(path.filename().string().starts_with("bench-job-4-"));
  ::umask(0);
  auto written = write_job_file(path, c);
  ::umask(022);
  ASSERT_TRUE(written.has_value()) << written.error();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_TRUE(json::parse(files::read_file(path).value()).has_value());

  // A planted link at the name is refused, and its target left alone.
  const fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path planted = dir.path / "bench-job-5-1.json";
  fs::create_symlink(victim, planted);
  // Writing to a path that is a symlink fails, leaving both the link and its target untouched.
  EXPECT_FALSE(write_job_file(planted, c).has_value());
  EXPECT_EQ(files::read_file(victim).value(), "keep");
  EXPECT_TRUE(fs::is_symlink(planted));
}

TEST(BenchOutput, Lines) {
  struct Case {
    std::string line;
    BenchOutputEvent event;
  };
  // Point events carry a non-negative concurrency; a negative one becomes nullopt. Phase events
  // ignore concurrency. A missing or non-string phase, a non-string or unknown event, a top-level
  // array, or text that is not JSON all give monostate. A result event keeps the whole parsed
  // object.
  const Case cases[] = {
      {R"({"event":"point","phase":"sweep","concurrency":8})", PhaseUpdate{"sweep", 8U}},
      {R"({"event":"phase","phase":"warmup","concurrency":8})", PhaseUpdate{"warmup", std::nullopt}},
      {R"({"event":"point","phase":"sweep","concurrency":-1})", PhaseUpdate{"sweep", std::nullopt}},
      {R"({"event":"phase"})", std::monostate{}},
      {R"({"event":"phase","phase":3})", std::monostate{}},
      {R"({"phase":"x"})", std::monostate{}},
      {R"({"event":7})", std::monostate{}},
      {R"({"event":"other"})", std::monostate{}},
      {R"([{"event":"result"}])", std::monostate{}},
      {"not json", std::monostate{}},
      {R"({"event":"result","status":"ok"})", ResultEvent{json::parse(R"({"event":"result","status":"ok"})").value()}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bench_output_line(c.line), c.event) << c.line;
}

TEST(BenchOutput, SplitsCrLfReplacesBadBytesAndDropsOverlongLines) {
  // Lines longer than 64 bytes are dropped.
  OutputLines lines(64);
  std::vector<std::string> got;
  auto take = [&](std::string_view l) { got.emplace_back(l); };
  // The CR before LF is stripped and 0xFF becomes U+FFFD; "long " starts a line that grows to
  // about 5000 bytes.
  lines.feed("{\"event\":\"point\",\"phase\":\"a\",\"concurrency\":8}\r\nbad \xFF byte\nlong ", take);
  for (int i = 0; i < 100; ++i) lines.feed(std::string(50, 'x'), take);  // 5000 bytes on one line
  lines.feed("end\nnext\nlast", take);
  lines.finish(take);
  // The overlong line is dropped together with its "end" suffix, and "last" has no newline, so
  // only finish delivers it.
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(parse_bench_output_line(got[0]), BenchOutputEvent(PhaseUpdate{"a", 8U}));
  EXPECT_EQ(got[1], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(got[2], "next");
  EXPECT_EQ(got[3], "last");
}

TEST(BenchOutput, TailOfALongLine) {
  OutputTail tail;
  tail.feed("first\n");
  std::string body(20000, 'a');
  // Puts a two-byte é exactly where an 8192-byte tail would begin. The tail then starts on a
  // character boundary, which is why its size may drop as low as 8188.
  body.replace(20000 - 8192, 2, "\xC3\xA9");  // a character across the cut
  tail.feed(body);
  tail.feed("\r\n");
  const std::string text = tail.finish();
  EXPECT_LE(text.size(), 8192U);
  EXPECT_GE(text.size(), 8188U);
  EXPECT_TRUE(text.ends_with("aaa\n"));
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(static_cast<unsigned char>(text[0]) & 0xC0U, 0x80U);

  OutputTail small;
  small.feed("one\r\ntwo");
  // CRLF becomes LF, and finish ends an unterminated last line with a newline.
  EXPECT_EQ(small.finish(), "one\ntwo\n");
}

TEST(BenchOutput, CollectorReadsPastInvalidBytesToTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Writes from a separate thread, because 300000 bytes would block a single-threaded write once
  // the pipe buffer fills.
  std::thread writer([w = fds[1]] {
    std::string chunk = "ok\n\xFF\xFE broken\n";
    chunk.append(std::string(300000, 'z'));  // more than a pipe holds
    chunk.append("\nfinal line\n");
    (void)files::write_all(w, chunk);
    ::close(w);
  });
  const std::string text = collect_output_tail(UniqueFd(fds[0]));
  writer.join();
  // Reading goes past the invalid bytes and on to end of file.
  EXPECT_TRUE(text.ends_with("final line\n"));
}

}  // namespace
}  // namespace mrvn::bench
