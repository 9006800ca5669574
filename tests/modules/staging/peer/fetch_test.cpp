/*
 * Tests the planned-model-file fetch and the helpers around it: source ordering, peer URL escaping
 * and path checks, per-source progress accounting and snapshot size, digest verification, fallback
 * across origin, upstream and peer sources, origin copy resume and reset, the NFS reader hook,
 * grant renewal through the controller channel, and giving up on stalled sources. FetchTest gives
 * each test a fresh temp root and a shared FileFetchContext whose TransferActivity records every
 * snapshot it sends, and its fetch() drives fetch_planned_model_file on the async test runner.
 * Local HttpFixture servers serve, corrupt, reject or stall the content. FakeReplyTable routes
 * grant-refresh replies by request id to the waiting receiver.
 */
#include "modules/staging/peer/fetch.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "lib/text.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/peer/grant_refresh.hpp"
#include "modules/staging/peer/origin_copy.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/peer/verify.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/http_fixture/http_fixture.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FixtureReply;
using testing::FixtureRequest;
using testing::HttpFixture;
using Algorithm = ModelFileIntegrity::Algorithm;

// 1 << 20 = 1048576 bytes.
constexpr std::uint64_t MiB = 1ull << 20;

std::string sha256(std::string_view b) { return testing::digest_hex(b); }
// Goes through unsigned char because std::toupper is undefined for negative char values other than
// EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string read_file(const fs::path& p) { return testing::read_file_bytes(p); }
void write_file(const fs::path& p, std::string_view bytes) { testing::write_file_bytes(p, bytes); }

// The planned size is always the content length; only Sha256 gets a computed digest, so a
// GitBlobSha1 plan built here carries an empty digest.
ModelSourcePlanFile plan_file(std::string rel_path, const std::string& content, std::vector<ModelSourceRef> sources,
                              Algorithm algorithm = Algorithm::Sha256) {
  ModelSourcePlanFile f;
  f.relPath = std::move(rel_path);
  f.sizeBytes = content.size();
  f.integrity.algorithm = algorithm;
  f.integrity.digest = algorithm == Algorithm::Sha256 ? sha256(content) : "";
  f.sources = std::move(sources);
  return f;
}

ModelSourceRef origin() { return ModelSourceRef{OriginSource{}}; }
ModelSourceRef peer(std::string base, std::string grant, std::optional<std::string> node = std::nullopt) {
  return ModelSourceRef{PeerSource{std::move(base), std::move(grant), std::move(node)}};
}
ModelSourceRef upstream(std::string url) { return ModelSourceRef{UpstreamSource{std::move(url)}}; }

// A stand-in for the controller link's reply table.
class FakeReplyTable {
 public:
  // Each insert makes a capacity-1 channel for the request id, keeps the sender and hands back the
  // receiver; a repeated id replaces the earlier sender. Both lambdas capture this, so the
  // FakeReplyTable must outlive the returned table.
  GrantRefreshTablePtr table() {
    auto t = std::make_shared<GrantRefreshTable>();
    t->insert = [this](const std::string& id) -> std::optional<rt::Receiver<model_transfer::GrantRefreshReply>> {
      auto channel = rt::make_channel<model_transfer::GrantRefreshReply>(1);
      std::lock_guard lock(mutex_);
      senders_.insert_or_assign(id, std::move(channel.sender));
      return std::move(channel.receiver);
    };
    t->remove = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      senders_.erase(id);
    };
    return t;
  }
  // The sender is moved out and erased under the lock and used after it is released, so each id
  // can be answered at most once; an unknown, removed or already answered id gives false, and so
  // does a send that is not queued.
  bool deliver(const std::string& id, model_transfer::GrantRefreshReply reply) {
    std::optional<rt::Sender<model_transfer::GrantRefreshReply>> sender;
    {
      std::lock_guard lock(mutex_);
      auto it = senders_.find(id);
      if (it == senders_.end()) return false;
      sender.emplace(std::move(it->second));
      senders_.erase(it);
    }
    return sender->try_send(std::move(reply)) == rt::TrySendResult::Queued;
  }

 private:
  std::mutex mutex_;
  // Request id to the sender of its pending refresh; guarded by mutex_ because insert, remove and
  // deliver may run on different threads.
  std::map<std::string, rt::Sender<model_transfer::GrantRefreshReply>> senders_;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keep concurrent runs and separate tests from sharing a directory;
    // remove_all first clears what a crashed run left.
    root_ = fs::temp_directory_path() / ("mrvn-fetch-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "staging");
    http::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    ctx_->client = std::make_shared<const http::HttpClient>(*http::HttpClient::create(options));
    ctx_->staging_dir = root_ / "staging";
    ctx_->repo_id = "acme/m";
    ctx_->revision = std::string(40, 'a');
    activity_->total_bytes = 1ull << 40;
    // Snapshots may be sent from whichever thread runs the fetch, hence the lock around the
    // vector.
    activity_->send = [this](json::Value snapshot) {
      std::lock_guard lock(snapshots_mutex_);
      snapshots_.push_back(std::move(snapshot));
    };
    ctx_->activity = activity_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A mounted origin holding `content` at relPath.
  void mount_origin(const std::string& rel_path, const std::string& content) {
    // Lays out root/origin/hub/models--acme--m/snapshots/<revision>/relPath, matching repo_id
    // "acme/m" and the 40-character revision set in SetUp, then points the shared origin at
    // root/origin.
    const fs::path snapshot = root_ / "origin" / "hub" / "models--acme--m" / "snapshots" / ctx_->revision;
    write_file(snapshot / rel_path, content);
    manifest::SharedOrigin o;
    o.value = manifest::SharedOrigin::Path{(root_ / "origin").string()};
    ctx_->shared_origin = o;
  }

  // ctx_ is handed over as a pointer to const, so each call reads whatever fields the test set
  // beforehand; the run has a 180-second deadline.
  std::expected<FetchedFile, StagingError> fetch(ModelSourcePlanFile file) {
    std::shared_ptr<const FileFetchContext> ctx = ctx_;
    return test::run_async(
        [&](auto) -> asio::awaitable<std::expected<FetchedFile, StagingError>> {
          co_return co_await fetch_planned_model_file(file, ctx);
        },
        test::AsyncOptions{std::chrono::seconds(180), 2});
  }

  arrival::FileActivity file_activity(const std::string& rel_path) {
    // operator[] inserts a default entry for a path never seen, so an unknown path reads as an
    // empty activity.
    auto guard = activity_->state.lock_ignoring_poison();
    return (*guard).files[rel_path];
  }

  fs::path root_;
  std::shared_ptr<FileFetchContext> ctx_ = std::make_shared<FileFetchContext>(rt::process_clock());
  arrival::TransferActivityPtr activity_ = std::make_shared<arrival::TransferActivity>(rt::process_clock());
  std::mutex snapshots_mutex_;
  std::vector<json::Value> snapshots_;
};

// The variant indices are origin 0, peer 1, upstream 2, so "012" means origin, then peer, then
// upstream, whichever list each came from.
TEST(FetchSources, OrderUrlAndFailureText) {
  const auto p = peer("http://p", "g");
  auto names = [](const std::vector<ModelSourceRef>& s) {
    std::string out;
    for (const auto& r : s) out += std::to_string(r.value.index());
    return out;
  };
  EXPECT_EQ(names(order_fetch_sources({origin(), upstream("u")}, {p})), "012");
  EXPECT_EQ(names(order_fetch_sources({origin(), p}, {upstream("u")})), "012");
  // The same peer in both lists appears twice in the result.
  EXPECT_EQ(names(order_fetch_sources({origin(), p}, {p})), "011");
  // The base keeps one trailing slash; '-' and '.' in the relative path are percent-encoded while
  // '/' separators stay.
  EXPECT_EQ(build_peer_file_url("http://h:1/abc/", "sub/model-1.bin"), "http://h:1/abc/sub/model%2D1%2Ebin");
  EXPECT_EQ(build_peer_file_url("http://h/x///", "a b/x.bin"), "http://h/x/a%20b/x%2Ebin");
  // Refused: empty, absolute, parent segments, a dot segment, an empty segment and a trailing
  // slash.
  for (std::string_view bad : {"", "/etc/passwd", "a/../../b", "./a", "a//b", "a/"}) {
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
  }
  EXPECT_TRUE(is_plain_relative_path("sub/model.bin"));

  SourceFailure a{"origin", StagingError::of(StagingError::Kind::OriginUnavailable), false};
  SourceFailure b{"upstream", StagingError::of(StagingError::Kind::IntegrityMismatch, "sha256 mismatch"), true};
  // Failures are joined in the order given, separated by "; " inside one pair of parentheses.
  EXPECT_EQ(StagingError::all_sources_failed("config.json", {a, b}).to_string(),
            "all assigned sources failed for config.json (origin: shared origin is unavailable; upstream integrity "
            "check: sha256 mismatch)");
}

TEST(Progress, ResumedSubtractAndResetRules) {
  arrival::TransferActivity activity(rt::process_clock());
  activity.total_bytes = 100 * MiB;
  // Add then SetResumed: received becomes 5 MiB rather than 7, and the earlier "shared" share is
  // replaced by a single "resumed" share.
  record_source_progress(activity, "f", "shared", SourceProgressOp::Add, 2 * MiB);
  record_source_progress(activity, "f", "shared", SourceProgressOp::SetResumed, 5 * MiB);
  {
    auto g = activity.state.lock_ignoring_poison();
    const arrival::FileActivity& f = (*g).files["f"];
    EXPECT_EQ(f.received, 5 * MiB);
    EXPECT_EQ(f.per_source, (std::map<std::string, std::uint64_t>{{"resumed", 5 * MiB}}));
  }
  arrival::TransferActivity other(rt::process_clock());
  other.total_bytes = 100 * MiB;
  record_source_progress(other, "f", "x", SourceProgressOp::SetResumed, 2 * MiB);
  record_source_progress(other, "f", "LAN peer", SourceProgressOp::Add, 4 * MiB);
  // Start at 2 MiB resumed plus 4 MiB from "LAN peer" = 6 MiB; subtracting 3 MiB leaves 3 MiB, and
  // the expected map has it all under "LAN peer" with "resumed" gone.
  record_source_progress(other, "f", "x", SourceProgressOp::Subtract, 3 * MiB);
  {
    auto g = other.state.lock_ignoring_poison();
    EXPECT_EQ((*g).files["f"].per_source, (std::map<std::string, std::uint64_t>{{"LAN peer", 3 * MiB}}));
  }
  // Reset drops every share, so the 7 bytes added next are the only entry.
  record_source_progress(other, "f", "x", SourceProgressOp::Reset, 0);
  record_source_progress(other, "f", "upstream", SourceProgressOp::Add, 7);
  {
    auto g = other.state.lock_ignoring_poison();
    EXPECT_EQ((*g).files["f"].per_source, (std::map<std::string, std::uint64_t>{{"upstream", 7}}));
  }
  // A sink with no activity records nothing, is never cancelled and admits every transfer as
  // NoOperation.
  FileProgressSink detached(nullptr, "f", "upstream");
  detached.record_transferred_bytes(5);
  EXPECT_FALSE(detached.is_cancelled());
  EXPECT_EQ(detached.begin_transfer().kind, TransferAdmission::Kind::NoOperation);
}

// Thousands of small files give a number of events and bytes that grow with
// the files, not with their square: every snapshot lists at most 40 files.
TEST(Progress, ManySmallFilesGiveSmallSnapshots) {
  constexpr int kFiles = 2000;
  constexpr std::uint64_t kSize = 5;
  // The manual clock only moves when advanced, 10 ms per file, so 2000 files span 20 s and the
  // once-a-second unforced snapshots come to at most 20.
  auto clock = std::make_shared<rt::ManualClock>();
  auto activity = std::make_shared<arrival::TransferActivity>(clock);
  activity->name = "acme/many";
  activity->total_bytes = kFiles * kSize;
  activity->total_files = kFiles;
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::size_t largest = 0;
  json::Value last;
  activity->send = [&](json::Value v) {
    const std::size_t n = v.dump().size();
    ++events;
    bytes += n;
    largest = std::max(largest, n);
    last = std::move(v);
  };
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    char path[40];
    std::snprintf(path, sizeof path, "shards/part-%05d.bin", i);
    paths.emplace_back(path);
    arrival::plan_file_activity(*activity, path, kSize, 0);
  }
  // The calls the planned-file fetch makes for each file.
  for (const auto& path : paths) {
    // The same per-file sequence as a real fetch: pick the source, transfer, verify, finish.
    set_file_source(*activity, path, "upstream");
    make_file_progress_sink(activity, path, "upstream")->record_transferred_bytes(kSize);
    begin_file_verifying(*activity, path, false);
    arrival::mark_file_verifying(*activity, path);
    arrival::finish_file_activity(*activity, path, "upstream");
    clock->advance(std::chrono::milliseconds(10));
  }
  // Two forced snapshots per file, and an unforced one at most each second.
  EXPECT_LE(events, std::size_t{2 * kFiles + kFiles / 100 + 1});
  EXPECT_LE(largest, std::size_t{6 * 1024});
  EXPECT_LE(bytes, std::size_t{24} << 20);
  EXPECT_EQ(last["kind"], "model");
  EXPECT_EQ(last["name"], "acme/many");
  EXPECT_EQ(last["detail"], "2000/2000 files transferred");
  EXPECT_EQ(last["transferredBytes"], kFiles * kSize);
  EXPECT_EQ(last["sources"], json::Value::parse(R"([{"source":"upstream","files":2000,"bytes":10000}])"));
  ASSERT_EQ(last["files"].size(), arrival::kActivitySnapshotFiles);
  // Files are listed newest first: the last finished, part-01999, leads and part-01960 is the
  // 40th.
  EXPECT_EQ(last["files"][0], json::Value::parse(R"({"path":"shards/part-01999.bin","sizeBytes":5,"receivedBytes":5,
                                                    "source":"upstream","state":"done"})"));
  EXPECT_EQ(last["files"][39]["path"], "shards/part-01960.bin");
}

TEST_F(FetchTest, VerificationRules) {
  const fs::path path = root_ / "v.bin";
  struct Case {
    std::string_view name;
    std::string content;
    ModelFileIntegrity integrity;
    std::uint64_t size;
    std::optional<std::string> transfer_digest;
    std::string error;  // empty: verified
  };
  // A Sha256 transfer digest is compared with the plan instead of hashing the file, which is why
  // content "abc" passes against the digest of "xyz"; a git-blob plan ignores any transfer digest
  // and hashes the file; a size differing from the plan fails with the size message.
  const Case cases[] = {
      {"upper-case plan digest", "abc", {Algorithm::Sha256, upper(sha256("abc"))}, 3, std::nullopt, ""},
      {"git blob of nothing", "", {Algorithm::GitBlobSha1, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"}, 0, std::nullopt, ""},
      {"git blob of abc", "abc", {Algorithm::GitBlobSha1, "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"}, 3, std::nullopt, ""},
      {"git blob read despite a transfer digest", "abc", {Algorithm::GitBlobSha1, "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"}, 3,
       sha256("other"), ""},
      {"transfer digest trusted", "abc", {Algorithm::Sha256, sha256("xyz")}, 3, sha256("xyz"), ""},
      {"transfer digest differs", "abc", {Algorithm::Sha256, sha256("abc")}, 3, sha256("xyz"), "sha256 mismatch"},
      {"computed digest differs", "abd", {Algorithm::Sha256, sha256("abc")}, 3, std::nullopt, "sha256 mismatch"},
      {"git blob differs", "abd", {Algorithm::GitBlobSha1, "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"}, 3, std::nullopt,
       "git blob sha1 mismatch"},
      {"one byte short", "ab", {Algorithm::Sha256, sha256("abc")}, 3, std::nullopt, "file size differs from the plan"},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    ModelSourcePlanFile f;
    f.relPath = "v.bin";
    f.sizeBytes = c.size;
    f.integrity = c.integrity;
    // No activity is passed, so nothing can cancel the hashing.
    auto r = test::run_async([&](auto) -> asio::awaitable<StagingResult> {
      co_return co_await verify_received_file(path, f, c.transfer_digest, nullptr);
    });
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error) << c.name;
  }
  // A cancelled operation refuses the hashing.
  write_file(path, "abc");
  // The operation is cancelled before verification starts, so verify_received_file refuses with
  // TransferRefused and the blocking digest check reports the operator cancel.
  auto activity = std::make_shared<arrival::TransferActivity>(rt::process_clock());
  activity->operation = std::make_shared<StageOperation>();
  activity->operation->cancel();
  ModelSourcePlanFile f;
  f.relPath = "v.bin";
  f.sizeBytes = 3;
  f.integrity = {Algorithm::Sha256, sha256("abc")};
  auto refused = test::run_async([&](auto) -> asio::awaitable<StagingResult> {
    co_return co_await verify_received_file(path, f, std::nullopt, activity);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StagingError::Kind::TransferRefused);
  auto cancelled = verify_file_digest_blocking(path, ExpectedDigest{Algorithm::Sha256, sha256("abc"), 3}, nullptr,
                                               "v.bin", activity->operation, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "Model transfer cancelled by the operator");
}

TEST_F(FetchTest, FallsBackThroughSourcesAndReportsEveryFailure) {
  const std::string content(300 * 1024, 'c');
  // Each reply longer than 10 bytes has its 11th byte changed, so every copy from this server
  // fails the sha256 check.
  HttpFixture upstream_server([&](const FixtureRequest& r) {
    FixtureReply reply = HttpFixture::serve_range(content, r);
    if (reply.body.size() > 10) reply.body[10] = 'X';  // a corrupted copy
    return reply;
  });
  // No shared origin is configured in SetUp, so the origin source fails as unavailable.
  auto file = plan_file("config.json", content, {origin(), upstream(upstream_server.url("/c"))});
  auto result = fetch(file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "all assigned sources failed for config.json (origin: shared origin is unavailable; upstream integrity "
            "check: sha256 mismatch)");
  EXPECT_FALSE(fs::exists(ctx_->staging_dir / "config.json")) << "a file failing its check is removed";

  HttpFixture peer_server([&](const FixtureRequest& r) { return HttpFixture::serve_range(content, r); });
  // The first two sources still fail; the peer is the one that succeeds, hence kind 1.
  file.sources.push_back(peer(peer_server.url("/files/models/x/"), "grant-1", "node-9"));
  result = fetch(file);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->kind, 1);
  EXPECT_EQ(result->bytes, content.size());
  EXPECT_EQ(read_file(ctx_->staging_dir / "config.json"), content);
  // The URL is the peer base plus the escaped relative path, and the grant travels as a bearer
  // token.
  EXPECT_EQ(peer_server.requests()[0].target, "/files/models/x/config%2Ejson");
  EXPECT_EQ(peer_server.requests()[0].header("authorization"), "Bearer grant-1");
  const arrival::FileActivity a = file_activity("config.json");
  // With a node id given, completion and per-source bytes are credited to "node-9".
  EXPECT_EQ(a.completed_from, "node-9");
  EXPECT_EQ(a.per_source.at("node-9"), content.size());
}

TEST_F(FetchTest, OriginCopyResumesAndResetsAChunkedLeftover) {
  const std::string content(2 * MiB + 3, 'o');
  mount_origin("sub/w.bin", content);
  const fs::path dest = ctx_->staging_dir / "sub" / "w.bin";
  // A chunked download that failed: full length, zeros, its sidecar beside it.
  write_file(dest, std::string(content.size(), '\0'));
  write_file(download_sidecar_path(dest), R"({"size":1,"parts":[{"start":0,"end":1,"done":0}]})");
  auto result = fetch(plan_file("sub/w.bin", content, {origin()}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->kind, 0);
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(download_sidecar_path(dest)));

  // A partial copy resumes from its length.
  write_file(dest, std::string_view(content).substr(0, MiB));
  result = fetch(plan_file("sub/w.bin", content, {origin()}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read_file(dest), content);
  // The activity accumulates over both fetches: (2 MiB + 3) from the first plus (2 MiB + 3 − 1
  // MiB) from the resume = 3145734 bytes.
  EXPECT_EQ(file_activity("sub/w.bin").per_source.at("shared"), content.size() + content.size() - MiB);

  // An origin file of another size is a plan mismatch before anything is copied.
  auto bigger = plan_file("sub/w.bin", content + "x", {origin()});
  result = fetch(bigger);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "all assigned sources failed for sub/w.bin (origin: origin file size differs from the plan)");
}

TEST_F(FetchTest, NfsOriginGoesThroughTheNfsReader) {
  const std::string content = "nfs-bytes";
  manifest::SharedOrigin o;
  o.value = manifest::SharedOrigin::Nfs{"127.0.0.1", "/export"};
  ctx_->shared_origin = o;
  auto result = fetch(plan_file("n.bin", content, {origin()}));
  // No nfs_reader is set yet, so the NFS origin reports the reader as unavailable.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "all assigned sources failed for n.bin (origin: nfs origin: reader unavailable)");

  // A chunked leftover is reset before the reader sees the destination.
  const fs::path dest = ctx_->staging_dir / "n.bin";
  write_file(dest, std::string(content.size(), '\0'));
  write_file(download_sidecar_path(dest), "{}");
  // The reader fails if the destination exists, so success proves the fetch removed the zeroed
  // leftover and its sidecar before calling it.
  ctx_->nfs_reader = [](std::shared_ptr<const OriginFileCopy> copy)
      -> asio::awaitable<std::expected<void, cache::TransferError>> {
    if (fs::exists(copy->destination)) co_return std::unexpected(cache::TransferError::message("stale partial", module::FailureKind::Origin));
    write_file(copy->destination, "nfs-bytes");
    co_return std::expected<void, cache::TransferError>{};
  };
  result = fetch(plan_file("n.bin", content, {origin()}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(download_sidecar_path(dest)));
}

TEST_F(FetchTest, EmptyPlannedFileIsCreatedAndVerified) {
  // Fails until an origin is mounted; afterwards a zero-byte file is staged as a regular file.
  auto result = fetch(plan_file("empty.txt", "", {origin()}));
  EXPECT_FALSE(result) << "no origin configured";
  mount_origin("empty.txt", "");
  result = fetch(plan_file("empty.txt", "", {origin()}));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(ctx_->staging_dir / "empty.txt"));
}

TEST_F(FetchTest, UnsafeRelativePathIsRefused) {
  // A relPath with a parent segment is refused as InvalidRequest before anything is written
  // outside the staging directory.
  auto result = fetch(plan_file("../escape.bin", "x", {origin()}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StagingError::Kind::InvalidRequest);
  EXPECT_FALSE(fs::exists(root_ / "escape.bin"));
}

TEST_F(FetchTest, RejectedGrantIsRenewedOnceThroughTheController) {
  const std::string content(64 * 1024, 'p');
  std::atomic<bool> accept_new{true};
  HttpFixture server([&](const FixtureRequest& r) {
    // Only the renewed grant "new" is accepted while accept_new holds; anything else gets 401.
    if (accept_new && r.header("authorization") == "Bearer new") return HttpFixture::serve_range(content, r);
    return FixtureReply::status_only(401);
  });
  auto channel = rt::make_channel<module::WsMessage>(16);
  // Outbound controller messages go to channel.sender, read by the controller task below.
  ctx_->module_context = std::make_shared<const module::ModuleContext>(
      module::ModuleContext{"node-1", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {},
                            rt::process_clock()});
  FakeReplyTable replies;
  ctx_->grant_refresh_table = replies.table();
  auto cache = std::make_shared<PeerGrantCache>();
  // The grant cache maps the plan's grant "old" to its refresh entry; only grants found here are
  // renewed after a 401.
  cache->emplace("old", std::make_shared<GrantRefreshEntry>("node-2", "models", "acme/m", ctx_->revision, "old"));
  ctx_->grant_cache = cache;
  auto file = plan_file("w.bin", content, {peer(server.url("/f"), "old", "node-2")});

  std::vector<module::WsMessage> events;
  auto run = [&] {
    return test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::expected<FetchedFile, StagingError>> {
          std::shared_ptr<const FileFetchContext> ctx = ctx_;
          // The controller answers each outbound request with an accepted "new" grant by its
          // request id; it is aborted after the fetch because its receive loop would otherwise
          // wait forever.
          auto controller = rt::spawn(
              ex,
              [](rt::Receiver<module::WsMessage>& rx, FakeReplyTable& table,
                 std::vector<module::WsMessage>& seen) -> asio::awaitable<void> {
                while (auto message = co_await rx.recv()) {
                  seen.push_back(*message);
                  model_transfer::GrantRefreshReply reply{true, "new"};
                  table.deliver(module::payload_of(*message)["requestId"].get<std::string>(), reply);
                }
              }(channel.receiver, replies, events),
              "controller");
          auto out = co_await fetch_planned_model_file(file, ctx);
          controller.abort();
          co_return out;
        },
        test::AsyncOptions{std::chrono::seconds(180), 1});
  };
  auto result = run();
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "worker:transfer_grant_refresh_request");
  EXPECT_EQ(module::payload_of(events[0]).dump(),
            R"({"requestId":")" + module::payload_of(events[0])["requestId"].get<std::string>() +
                R"(","sourceNodeId":"node-2","kind":"models","hfRepo":"acme/m","revision":")" + ctx_->revision + R"("})");
  EXPECT_TRUE(module::payload_of(events[0])["requestId"].get<std::string>().starts_with("node-1-grant-"));
  // The cache entry now holds the renewed grant.
  EXPECT_EQ(cache->at("old")->current(), "new");

  // Rejected again after a renewal: one more request, then the source fails.
  accept_new = false;
  cache->at("old")->replace("old");
  fs::remove(ctx_->staging_dir / "w.bin");
  events.clear();
  result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(result.error().to_string(), "all assigned sources failed for w.bin (peer: peer transfer grant rejected)");
  EXPECT_EQ(result.error().failures[0].error.kind, StagingError::Kind::GrantRejected);

  // Without a cache entry a 401 is not renewed.
  ctx_->grant_cache = nullptr;
  events.clear();
  result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(result.error().failures[0].error.kind, StagingError::Kind::TransferFailed);
}

// How a misbehaving source treats every request.
enum class Misbehaviour : std::uint8_t {
  Stall,    // the head, then nothing
  Silence,  // not even the head
  Trickle,  // the head and 4 KiB, then nothing
};

// A source that misbehaves, noting on `clock` when each request came.
class BadSource {
 public:
  // Every reply stalls: Silence sends no head, Trickle cuts after 4096 body bytes, Stall sends the
  // head only.
  BadSource(Misbehaviour how, std::string content, rt::ClockPtr clock)
      : server_([this, how, content = std::move(content), clock](const FixtureRequest&) {
          {
            std::lock_guard lock(mutex_);
            asked_.push_back(clock->now());
          }
          FixtureReply reply;
          reply.body = content;
          reply.silent = how == Misbehaviour::Silence;
          reply.stall = true;
          reply.cut_at = how == Misbehaviour::Trickle ? 4096 : 0;
          return reply;
        }) {}

  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<rt::TimePoint> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<rt::TimePoint> asked_;
  // Declared last, so the server is destroyed before mutex_ and asked_, which its handler uses.
  HttpFixture server_;
};

class StalledSourceTest : public FetchTest {
 protected:
  // The daemon's stall limit, on a clock thirty times faster.
  static constexpr rt::Duration kLimit = std::chrono::seconds(60);

  void SetUp() override {
    FetchTest::SetUp();
    http::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    // 60000 ms, the same limit the fetch is expected to enforce.
    options.stall_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit);
    ctx_->client = std::make_shared<const http::HttpClient>(*http::HttpClient::create(options));
    // The fetch and the module context share the scaled clock, so limits measured by the fetch
    // line up with the times BadSource records.
    ctx_->clock = clock_;
    ctx_->module_context = std::make_shared<const module::ModuleContext>(
        module::ModuleContext{.node_id = "node-1", .outbound = channel_.sender, .clock = clock_});
  }

  std::shared_ptr<rt::ScaledClock> clock_ = std::make_shared<rt::ScaledClock>(1.0 / 30);
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(16);
};

// A source that stalls, stays silent or trickles is given up at the stall
// limit, once, and the plan's next source is asked within 1.2 limits; what
// the trickle sent is resumed from.
TEST_F(StalledSourceTest, NextSourceIsAskedWithinTheStallLimit) {
  const std::string content(MiB, 'w');
  struct Case {
    std::string_view name;
    Misbehaviour how;
    bool peer;
  };
  const Case cases[] = {
      {"upstream stalls", Misbehaviour::Stall, false},   {"upstream is silent", Misbehaviour::Silence, false},
      {"upstream trickles", Misbehaviour::Trickle, false}, {"peer stalls", Misbehaviour::Stall, true},
      {"peer is silent", Misbehaviour::Silence, true},     {"peer trickles", Misbehaviour::Trickle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ctx_->staging_dir / "w.bin");
    BadSource bad(c.how, content, clock_);
    std::mutex mutex;
    std::vector<rt::TimePoint> good_asked;
    HttpFixture good([&](const FixtureRequest& r) {
      {
        std::lock_guard lock(mutex);
        good_asked.push_back(clock_->now());
      }
      return HttpFixture::serve_range(content, r);
    });
    // The bad source comes first and a well-behaved upstream second, so success must come from
    // upstream, kind 2.
    const ModelSourceRef first = c.peer ? peer(bad.url("/files/"), "grant-1") : upstream(bad.url("/w.bin"));
    const rt::TimePoint started = clock_->now();
    auto result = fetch(plan_file("w.bin", content, {first, upstream(good.url("/w.bin"))}));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->kind, 2);
    EXPECT_EQ(read_file(ctx_->staging_dir / "w.bin"), content);
    const auto asked = bad.asked();
    ASSERT_EQ(asked.size(), 1u) << "a stalled source is not asked again";
    ASSERT_FALSE(good_asked.empty());
    EXPECT_GE(good_asked.front() - started, kLimit) << "given up before its limit";
    // At most 1.2 × 60 s = 72 s between the bad source's only request and the good source's first.
    EXPECT_LE(good_asked.front() - asked.front(), kLimit * 6 / 5);
    // After a trickle the good source is asked from byte 4096 on, keeping what already arrived;
    // otherwise it gets no Range header.
    EXPECT_EQ(good.requests().front().header("range"),
              c.how == Misbehaviour::Trickle ? std::optional<std::string>("bytes=4096-") : std::nullopt);
  }
}

// The stalled source is the plan's last: the fetch fails at the stall limit
// with the reason, instead of asking it again.
TEST_F(StalledSourceTest, StalledLastSourceFailsTheFetchAtTheStallLimit) {
  const std::string content(MiB, 'w');
  BadSource bad(Misbehaviour::Trickle, content, clock_);
  const rt::TimePoint started = clock_->now();
  // The only source trickles 4096 bytes, below the 64 KiB the stall message names, so the fetch
  // fails after one request and within 72 s.
  auto result = fetch(plan_file("w.bin", content, {upstream(bad.url("/w.bin"))}));
  const rt::Duration took = clock_->now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "all assigned sources failed for w.bin (upstream: source stalled: less than 64 KiB received in 60s)");
  EXPECT_EQ(bad.asked().size(), 1u);
  EXPECT_LE(took, kLimit * 6 / 5);
}

TEST_F(FetchTest, GrantRefreshIsSingleFlightAndTimesOut) {
  auto clock = std::make_shared<rt::ScaledClock>(0.001);
  auto channel = rt::make_channel<module::WsMessage>(16);
  auto context = std::make_shared<const module::ModuleContext>(
      module::ModuleContext{"node-1", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {}, clock});
  FakeReplyTable replies;
  auto table = replies.table();
  // A registry entry with no repo or revision, so the request payload omits hfRepo and revision.
  auto entry = std::make_shared<GrantRefreshEntry>("node-2", "registry", std::nullopt, std::nullopt, "g0");
  // Nobody answers: both callers wait in turn; the first times out, the second
  // sends its own request and times out too.
  auto outcome = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
    // Both callers refresh the same rejected grant "g0"; b waits for a's attempt and sends its own
    // request after a times out.
    auto a = rt::spawn(ex, refresh_transfer_grant(entry, "g0", context, table), "a");
    auto b = rt::spawn(ex, refresh_transfer_grant(entry, "g0", context, table), "b");
    auto ra = co_await std::move(a).join();
    auto rb = co_await std::move(b).join();
    co_return std::make_pair(ra->error().to_string(), rb->error().to_string());
  });
  EXPECT_EQ(outcome.first, "controller timed out refreshing the peer grant");
  EXPECT_EQ(outcome.second, "controller timed out refreshing the peer grant");
  auto first = channel.receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(module::payload_of(*first).dump(), R"({"requestId":")" + module::payload_of(*first)["requestId"].get<std::string>() +
                                       R"(","sourceNodeId":"node-2","kind":"registry"})");

  // A stale rejected grant: the current one comes back without a request.
  (void)channel.receiver.try_recv();
  // The entry now holds "g1", so a refresh of the stale "g0" returns it without asking the
  // controller.
  entry->replace("g1");
  auto stale = test::run_async([&](auto) -> asio::awaitable<std::expected<std::string, StagingError>> {
    co_return co_await refresh_transfer_grant(entry, "g0", context, table);
  });
  EXPECT_EQ(stale, "g1");
  EXPECT_FALSE(channel.receiver.try_recv());

  // Answered once: the waiting second caller sees the renewed grant.
  auto both = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto a = rt::spawn(ex, refresh_transfer_grant(entry, "g1", context, table), "a");
    auto b = rt::spawn(ex, refresh_transfer_grant(entry, "g1", context, table), "b");
    // The single request is answered with "g2"; both callers return it.
    auto message = co_await channel.receiver.recv();
    model_transfer::GrantRefreshReply reply{true, "g2"};
    replies.deliver(module::payload_of(*message)["requestId"].get<std::string>(), reply);
    auto ra = co_await std::move(a).join();
    auto rb = co_await std::move(b).join();
    co_return std::make_pair(**ra, **rb);
  });
  EXPECT_EQ(both.first, "g2");
  EXPECT_EQ(both.second, "g2");
  EXPECT_FALSE(channel.receiver.try_recv()) << "one request for both";
}

}  // namespace
}  // namespace mrvn::staging
