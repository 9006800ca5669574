/*
 * Tests for staging a prompt corpus by calling stage_prompt_corpus_in through a helper that builds
 * a minimal module context. Each test lays out files under two temporary roots and can point
 * MRVN_CONTROLLER_RELEASE_URL at a local HTTP fixture that serves the corpus. The cases cover
 * refusing malformed hashes and profile names, finding a copy that is already staged, and
 * downloading into the first root. They also check that failed downloads leave no file behind and
 * that staging falls back to the next root when a root cannot be created.
 */
#include "modules/bench/corpus/corpus.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/build_info.hpp"
#include "lib/files.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Staged = std::expected<fs::path, std::string>;

// A two-line JSONL body of 38 bytes; its sha256 is the hash the tests expect.
const std::string kCorpus = "{\"prompt\":\"hello\"}\n{\"prompt\":\"again\"}\n";

// Two candidate roots under one temporary base; tests may replace the list before staging.
struct Roots {
  testing::TempDir base;
  test::ScopedEnv env;
  std::vector<fs::path> roots = {base.path() / "first", base.path() / "second"};
  Roots() {
    // With the variable and the controller release base both cleared, nothing is downloaded unless
    // a test sets the URL itself.
    env.unset("MRVN_CONTROLLER_RELEASE_URL");
    get_controller_release_base().set(std::nullopt);
  }
  /// Every regular file under the roots.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // Walks the whole base rather than only the roots, so a stray or partial file anywhere counts.
    for (const auto& e : fs::recursive_directory_iterator(base.path())) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
};

// Runs staging to completion on the test executor; the default 30 s timeout is long enough that
// only the stall case, which passes its own timeout, depends on it.
Staged stage(const Roots& roots, std::string profile, CorpusSpec spec, std::chrono::milliseconds timeout = 30s) {
  return test::run_async([&](auto) -> asio::awaitable<Staged> {
    auto channel = rt::make_channel<module::WsMessage>(1);
    config::WorkerConfig config;
    auto ctx = std::make_shared<module::ModuleContext>(
        module::ModuleContext{"node", config, {}, "/nonexistent-runtime", {}, channel.sender, nullptr, {},
                              rt::process_clock()});
    // Copies the arguments into the coroutine before moving them into the call, so the moved
    // values belong to the coroutine frame rather than to the referenced caller state.
    std::string p = profile;
    CorpusSpec s = spec;
    std::vector<fs::path> r = roots.roots;
    co_return co_await stage_prompt_corpus_in(ctx, std::move(p), std::move(s), std::move(r), timeout);
  });
}

void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(PromptCorpus, RefusesMalformedHashesAndProfiles) {
  Roots roots;
  const std::string hash = sha256_hex(kCorpus);
  struct Case {
    std::string profile;
    std::string sha;
    std::string error;
  };
  // Both checks are covered: the first two entries fail the hash check (63 characters, then a
  // non-hex 'g'), and the last three fail the profile-name check (a hyphen, an upper-case letter,
  // empty); each error echoes the rejected value.
  const Case cases[] = {
      {"chat", hash.substr(1), "controller sent a malformed corpus sha256 (" + hash.substr(1) + ")"},
      {"chat", "g" + hash.substr(1), "controller sent a malformed corpus sha256 (g" + hash.substr(1) + ")"},
      {"long-context", hash, "invalid corpus profile name (long-context)"},
      {"Chat", hash, "invalid corpus profile name (Chat)"},
      {"", hash, "invalid corpus profile name ()"},
  };
  // No release URL is set, so the validation error is the only way each case can fail.
  for (const Case& c : cases) EXPECT_EQ(stage(roots, c.profile, {c.sha, std::nullopt}).error(), c.error);
}

TEST(PromptCorpus, FindsAStagedCopyByHashAndProfile) {
  Roots roots;
  const std::string hash = sha256_hex(kCorpus);
  // A staged copy lives in a directory named by the first 16 hex characters of the hash.
  const fs::path second = roots.roots[1] / hash.substr(0, 16);
  // The first root has the right file name but the wrong bytes, so the lookup must check content
  // and go on to the second root.
  put(roots.roots[0] / hash.substr(0, 16) / "chat.jsonl", "divergent");
  put(second / "chat.jsonl", kCorpus);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An upper-case hash with a trailing newline still matches, and a size of 3 (the corpus is 38
  // bytes) does not stop the local copy from being used.
  const auto found = stage(roots, "chat", {upper + "\n", 3});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, second);
  // The same bytes under another profile's name are not this corpus.
  EXPECT_EQ(stage(roots, "code", {hash, std::nullopt}).error(),
            "corpus code.jsonl not staged locally and no controller release endpoint to fetch it from");
}

TEST(PromptCorpus, DownloadsIntoTheFirstRoot) {
  Roots roots;
  const std::string hash = sha256_hex(kCorpus);
  put(roots.roots[0] / hash.substr(0, 16) / "chat.jsonl", "divergent");
  testing::HttpFixture server([&](const testing::FixtureRequest& request) {
    testing::FixtureReply reply;
    // The file is fetched at the release base plus /corpus/<profile>.jsonl; any other target gets
    // a 404.
    if (request.target == "/rel/corpus/chat.jsonl") {
      reply.body = kCorpus;
    } else {
      reply.status = 404;
    }
    return reply;
  });
  roots.env.set("MRVN_CONTROLLER_RELEASE_URL", server.url("/rel"));
  const auto staged = stage(roots, "chat", {hash, kCorpus.size()});
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(*staged, roots.roots[0] / hash.substr(0, 16));
  EXPECT_EQ(files::read_file(*staged / "chat.jsonl").value(), kCorpus);
  // Only the downloaded file remains, so the divergent file at the same path was replaced rather
  // than kept next to it.
  EXPECT_EQ(roots.files(), std::vector<fs::path>{*staged / "chat.jsonl"});
}

TEST(PromptCorpus, ServerFailuresLeaveNoFile) {
  Roots roots;
  const std::string hash = sha256_hex(kCorpus);
  const std::string big(5000, 'x');
  testing::HttpFixture server([&](const testing::FixtureRequest& request) {
    testing::FixtureReply reply;
    const std::string& t = request.target;
    // The first path segment picks how the fixture fails: 404, oversize body, chunked oversize
    // body, cut connection, stall after 10 bytes, or the wrong content.
    if (t.starts_with("/missing/")) return testing::FixtureReply::status_only(404);
    reply.body = t.starts_with("/big") ? big : kCorpus;
    reply.chunked = t.starts_with("/bigchunked/");
    if (t.starts_with("/cut/")) reply.cut_at = 10;
    if (t.starts_with("/slow/")) {
      reply.cut_at = 10;
      reply.stall = true;
    }
    if (t.starts_with("/other/")) reply.body = "other corpus\n";
    return reply;
  });
  struct Case {
    std::string base;
    std::string error;
  };
  const std::string url = "/corpus/chat.jsonl";
  // The second field of the spec acts as a 100-byte cap. A declared length over the cap is refused
  // at once, and a chunked body is refused once it passes the cap. The cut case matches only the
  // prefix, because the socket error text varies.
  const Case cases[] = {
      {"/missing", "download " + server.url("/missing" + url) + ": HTTP 404"},
      {"/big", "download " + server.url("/big" + url) + ": body announces 5000 bytes, cap is 100"},
      {"/bigchunked", "download " + server.url("/bigchunked" + url) + ": body exceeds the 100-byte cap"},
      {"/cut", "read body " + server.url("/cut" + url) + ": "},
      {"/slow", "read body " + server.url("/slow" + url) + ": request timed out after 1500 ms"},
      {"/other", "corpus chat.jsonl download hash mismatch (expected " + hash + ", got " +
                     sha256_hex("other corpus\n") + ") — refusing to bench on a divergent corpus"},
  };
  for (const Case& c : cases) {
    roots.env.set("MRVN_CONTROLLER_RELEASE_URL", server.url(c.base));
    const auto staged = stage(roots, "chat", {hash, 100}, 1500ms);
    ASSERT_FALSE(staged.has_value()) << c.base;
    EXPECT_TRUE(staged.error().starts_with(c.error)) << c.base << ": " << staged.error();
    // Every failure, including a partly read body, must leave no file under any root.
    EXPECT_TRUE(roots.files().empty()) << c.base;
  }
}

TEST(PromptCorpus, StoresInTheNextRootWhenOneCannotBeMade) {
  Roots roots;
  const std::string hash = sha256_hex(kCorpus);
  // A regular file at "blocked" makes blocked/root impossible to create, which forces staging on
  // to the second root.
  put(roots.base.path() / "blocked", "a file where a folder should be");
  roots.roots = {roots.base.path() / "blocked" / "root", roots.base.path() / "good"};
  testing::HttpFixture server([&](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = kCorpus;
    return reply;
  });
  roots.env.set("MRVN_CONTROLLER_RELEASE_URL", server.url(""));
  const auto staged = stage(roots, "chat", {hash, std::nullopt});
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(*staged, roots.base.path() / "good" / hash.substr(0, 16));
}

}  // namespace
}  // namespace mrvn::bench
