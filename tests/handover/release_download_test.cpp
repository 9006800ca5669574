/*
 * Tests download_artifact against a local HTTP fixture. A body exactly at the size cap is accepted
 * whether the reply states its length or is chunked, and a larger body is refused. Error statuses,
 * redirect loops, cut or stalled bodies, bad URLs and an unwritable directory each produce a
 * message that names the failing step and the URL. The download helper runs the coroutine to its
 * end through test::run_async, and content_of reads the stored file back so it can be compared.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "handover/release_download.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace asio = boost::asio;
using testing::FixtureReply;
using testing::FixtureRequest;
using testing::HttpFixture;

// Every case downloads against this cap, so the expected messages spell out 200000 and, one byte
// over, 200001.
constexpr std::uint64_t kCap = 200'000;

// The byte value depends on the position: i * 31 plus a term that grows by one every 512 bytes. A
// dropped, repeated or reordered block therefore changes the content compared below.
std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31 + (i >> 9));
  return body;
}

// Blocks until the download coroutine ends and returns its result. The timeout defaults to the
// production kReleaseDownloadTimeout.
std::expected<ArtifactFile, std::string> download(const std::string& url, std::uint64_t cap,
                                                  const std::filesystem::path& dir,
                                                  std::chrono::milliseconds timeout = kReleaseDownloadTimeout) {
  return test::run_async([&](auto) -> asio::awaitable<std::expected<ArtifactFile, std::string>> {
    // Local copies are moved into the call, which leaves the caller's arguments untouched.
    std::string u = url;
    std::filesystem::path d = dir;
    co_return co_await download_artifact(std::move(u), cap, std::move(d), timeout);
  });
}

std::string content_of(const ArtifactFile& file) {
  // Reads the downloaded file back. A failed read records a test failure and yields an empty
  // string, so the comparison that follows fails too.
  auto text = read_artifact_text(file);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(DownloadArtifact, TakesBodiesUpToTheCapWithOrWithoutTheirLength) {
  testing::TempDir dir;
  const std::string exact = body_of(kCap);
  const std::string over = body_of(kCap + 1);
  // Routes by target: paths that start with /over get one byte more than the cap, and paths that
  // end in "chunked" are sent without a length.
  HttpFixture server([&](const FixtureRequest& request) {
    FixtureReply reply;
    reply.body = request.target.starts_with("/over") ? over : exact;
    reply.chunked = request.target.ends_with("chunked");
    return reply;
  });

  struct Case {
    std::string path;
    std::string error;  // empty: the exact body arrives
  };
  // With a length, the refusal names the announced size. When chunked, no size is known up front,
  // so the refusal only says that the cap was exceeded.
  const Case cases[] = {
      {"/exact", ""},
      {"/exact-chunked", ""},
      {"/over", "download " + server.url("/over") + ": body announces 200001 bytes, cap is 200000"},
      {"/over-chunked", "download " + server.url("/over-chunked") + ": body exceeds the 200000-byte cap"},
  };
  for (const Case& c : cases) {
    const auto file = download(server.url(c.path), kCap, dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(file.has_value()) << c.path << ": " << file.error();
      EXPECT_EQ(file->size, kCap) << c.path;
      EXPECT_EQ(content_of(*file), exact) << c.path;
    } else {
      ASSERT_FALSE(file.has_value()) << c.path;
      EXPECT_EQ(file.error(), c.error);
    }
  }
  // The temporary files have no names: nothing is left in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DownloadArtifact, ReportsStatusesBrokenBodiesAndStalls) {
  testing::TempDir dir;
  const std::string body = body_of(100'000);
  // Each target picks one outcome: a 404, a redirect to /release, a redirect to itself, a body cut
  // after 40000 bytes, or a body that sends 40000 bytes and then stalls.
  HttpFixture server([&](const FixtureRequest& request) {
    FixtureReply reply;
    reply.body = body;
    const std::string& t = request.target;
    if (t == "/missing") return FixtureReply::status_only(404);
    if (t == "/moved") {
      reply = FixtureReply::status_only(302);
      reply.headers.emplace_back("Location", "/release");
    }
    if (t == "/loop") {
      reply = FixtureReply::status_only(302);
      reply.headers.emplace_back("Location", "/loop");
    }
    if (t.starts_with("/cut")) reply.cut_at = 40'000;
    if (t.starts_with("/stall")) {
      reply.cut_at = 40'000;
      reply.stall = true;
    }
    reply.chunked = t.ends_with("chunked");
    return reply;
  });

  // A single redirect is followed, and the full body of the target is stored.
  const auto moved = download(server.url("/moved"), kCap, dir.path());
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(content_of(*moved), body);

  struct Case {
    std::string url;
    std::string starts;  // the error begins so
  };
  // Where the cause comes from the HTTP or URL layer, only the prefix is fixed. Stalls must report
  // the 1500 ms timeout passed below and be counted against reading the body.
  const Case cases[] = {
      {server.url("/missing"), "download " + server.url("/missing") + ": HTTP 404"},
      {server.url("/loop"), "download " + server.url("/loop") + ": "},
      {server.url("/cut"), "read body " + server.url("/cut") + ": "},
      {server.url("/cut-chunked"), "read body " + server.url("/cut-chunked") + ": "},
      {server.url("/stall"), "read body " + server.url("/stall") + ": request timed out after 1500 ms"},
      {server.url("/stall-chunked"), "read body " + server.url("/stall-chunked") + ": request timed out after 1500 ms"},
      {"not a url", "download not a url: "},
      {"ftp://127.0.0.1/x", "download ftp://127.0.0.1/x: "},
  };
  for (const Case& c : cases) {
    // A short timeout keeps each stall case to 1.5 s instead of the default.
    const auto file = download(c.url, kCap, dir.path(), std::chrono::milliseconds(1500));
    ASSERT_FALSE(file.has_value()) << c.url;
    EXPECT_TRUE(file.error().starts_with(c.starts)) << c.url << ": " << file.error();
    // A prefix that ends in ": " must be followed by some cause text, not left empty.
    if (c.starts.ends_with(": ")) {
      EXPECT_GT(file.error().size(), c.starts.size()) << "no cause named: " << c.url;
    }
  }
}

// The temporary file is created before connecting, so an unwritable directory fails before any
// request is sent.
TEST(DownloadArtifact, NamesADirectoryItCannotWriteIn) {
  HttpFixture server([](const FixtureRequest&) { return FixtureReply(); });
  const auto file = download(server.url("/x"), kCap, "/nonexistent-mrvn-dir");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().starts_with("cannot create a temporary file in /nonexistent-mrvn-dir: ")) << file.error();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace mrvn::handover
