// The model staging pipeline on real files: a referenced cache, a mounted
// shared origin and an upstream HTTP server.
#include "modules/staging/model/stage_model.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "lib/unique_fd.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/eviction.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "modules/weights/manifest.hpp"
#include "modules/weights/marker.hpp"
#include "modules/weights/test_marker_key.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Drives stage_model end to end against real directories. The fixture writes a manifest naming a
// writable primary cache disk, a read-only referenced disk and a path-kind shared origin. stage()
// then runs one request to completion with a fresh context, the fixed operation id, and the shared
// environment unless the request brings its own. Tests fill the sources from the hub fixture's
// repositories or local HTTP fixtures. They check the published files, the ownership marker's
// source, the error texts, and the activity payloads drained from the outbound channel. A few
// tests skip stage() so they can hold a target lock or answer eviction advice themselves.
class StageModel : public ::testing::Test {
 protected:
  StageModel() {
    fs::create_directories(primary_);
    fs::create_directories(referenced_);
    fs::create_directories(origin_);
    testing::write_text(dir_.file("manifest.json"),
                        R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + primary_.string() +
                            R"("},{"hostPath":")" + referenced_.string() +
                            R"(","readOnly":true}],"sharedOrigin":{"kind":"path","hostPath":")" + origin_.string() +
                            R"("}})");
  }

  // Each call gets a new ModuleContext bound to the run_async executor. The outbound sender and
  // operation_ are shared across calls, so events and in-flight counts carry over within a test.
  std::expected<StagedModelRoots, module::ModuleError> stage(ModelStageRequest request) {
    return mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::expected<StagedModelRoots, module::ModuleError>> {
      request.ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
          .node_id = "node-1", .manifest_path = dir_.file("manifest.json"), .outbound = channel_.sender, .executor = ex,
          .clock = rt::process_clock()});
      request.operation_id = "op-1";
      request.operation = operation_;
      // A request that brings its own environment keeps it; otherwise every call shares
      // environment_ and its cache tables.
      if (!request.environment) request.environment = environment_;
      co_return co_await stage_model(std::move(request));
    });
  }

  // With downloadable false, a model absent from the caches and the shared origin is refused, as
  // CopiesFromTheMountedSharedOrigin checks.
  static ModelRef model(std::string repo, bool downloadable) {
    ModelRef m;
    m.hfRepo = std::move(repo);
    m.source = "hf";
    m.downloadable = downloadable;
    return m;
  }

  // Reads the source field of the primary repo's ownership marker; an empty string means there is
  // no marker or the field is missing.
  std::string marker_source(std::string_view repo) {
    const fs::path marker = cache::make_ownership_marker_path(cache::join_hub_repo_dir(primary_, repo));
    if (!fs::exists(marker)) return {};
    return json::Value::parse(testing::read_text(marker.string())).value("source", "");
  }

  // Drains every queued event rather than stopping at the first match. A later call therefore sees
  // only events sent after this one, which LinksFromAReferencedCache relies on for its second
  // stage.
  bool activity_seen(std::string_view detail) {
    bool seen = false;
    while (auto event = channel_.receiver.try_recv()) {
      const json::Value payload = module::payload_of(*event);
      if (payload["activity"].is_object() && payload["activity"].value("detail", "") == detail) seen = true;
    }
    return seen;
  }

  // The activity snapshots sent so far, in order.
  std::vector<json::Value> activities() {
    // Like activity_seen, this consumes the channel, and events without an activity object are
    // dropped.
    std::vector<json::Value> out;
    while (auto event = channel_.receiver.try_recv()) {
      json::Value payload = module::payload_of(*event);
      if (payload["activity"].is_object()) out.push_back(std::move(payload["activity"]));
    }
    return out;
  }

  // Declared first, so it is constructed before and destroyed after every other member of the
  // fixture.
  weights::test::TestMarkerKey marker_key_;
  testing::TempDir dir_;
  // dir_ is declared above these paths, so its directory already exists when they are initialized
  // from it.
  fs::path primary_ = dir_.path() / "primary";
  fs::path referenced_ = dir_.path() / "referenced";
  fs::path origin_ = dir_.path() / "origin";
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(256);
  StageOperationPtr operation_ = std::make_shared<StageOperation>();
  // What the process's stages share, with caches' tables of the test's own.
  std::shared_ptr<const StageModelEnvironment> environment_ = [] {
    // Only the cache tables are set here; census, eviction advice and target locks stay at their
    // defaults unless a test builds its own environment.
    auto environment = std::make_shared<StageModelEnvironment>();
    environment->cache = std::make_shared<cache::CacheTables>(rt::process_clock());
    return environment;
  }();
};

TEST_F(StageModel, LinksFromAReferencedCache) {
  const std::string revision = cache::test::revision_of('a');
  // The repo exists only on the read-only referenced disk, so staging must link it into primary.
  cache::test::make_repo(referenced_, "acme/ref", revision, {{"w.gguf", 100}});
  ModelStageRequest request;
  request.model = model("acme/ref", true);
  auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->host_root, primary_);
  const fs::path repo = cache::join_hub_repo_dir(primary_, "acme/ref");
  EXPECT_EQ(fs::file_size(repo / "snapshots" / revision / "w.gguf"), 100u);
  // A repo taken from a referenced cache is marked with source "extra".
  EXPECT_EQ(marker_source("acme/ref"), "extra");
  EXPECT_TRUE(activity_seen("linking from referenced cache"));
  // Nothing is left counted in flight on the shared operation once the stage returns.
  EXPECT_EQ(operation_->in_flight(), 0u);

  // Present now: answered at once without a transfer. The copy a link
  // killed after its swap left beside it goes, and so does what a killed
  // removal left.
  const std::vector<fs::path> leftovers = {cache::append_path_suffix(repo, cache::kStagingSuffix),
                                           cache::append_path_suffix(repo, cache::kReplacedSuffix),
                                           cache::removed_dir_path(repo)};
  // Plants three leftovers beside the finished repo, each shaped like a repo with a snapshot
  // directory and a refs-main file.
  for (const auto& leftover : leftovers) {
    fs::create_directories(leftover / "snapshots" / revision);
    testing::write_text((leftover / "refs-main").string(), revision);
  }
  auto again = stage(request);
  ASSERT_TRUE(again) << again.error().text();
  // activity_seen already drained the first stage's events, so a match here could only come from
  // the second call.
  EXPECT_FALSE(activity_seen("linking from referenced cache"));
  // All three leftovers are removed, while the published snapshot stays intact.
  for (const auto& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
  EXPECT_EQ(fs::file_size(repo / "snapshots" / revision / "w.gguf"), 100u);
}

TEST_F(StageModel, CopiesFromTheMountedSharedOrigin) {
  // This revision lives only in the shared origin, as a 3000-byte file in a subfolder.
  cache::test::make_repo(origin_, "acme/orig", cache::test::revision_of('b'), {{"a/w.bin", 3000}});
  ModelStageRequest request;
  // Not downloadable, so the origin copy is the only source.
  request.model = model("acme/orig", false);
  auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(fs::file_size(cache::join_hub_repo_dir(primary_, "acme/orig") / "snapshots" / cache::test::revision_of('b') /
                          "a/w.bin"),
            3000u);
  EXPECT_EQ(marker_source("acme/orig"), "copy");
  // Each file counted once, though the snapshot links to its blob.
  std::optional<json::Value> copy;
  // Keeps the last copy activity that carries a sources list; each later one overwrites the
  // earlier.
  for (auto& a : activities()) {
    if (a.value("detail", "") == "copying from shared cache" && a.contains("sources")) copy = std::move(a);
  }
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)["kind"], "model");
  EXPECT_EQ((*copy)["name"], "acme/orig");
  EXPECT_EQ((*copy)["totalBytes"], 3000u);
  EXPECT_EQ((*copy)["transferredBytes"], 3000u);
  // One file and 3000 bytes, matching totalBytes, even though the hub layout also reaches the file
  // through the snapshot link.
  EXPECT_EQ((*copy)["sources"], json::Value::parse(R"([{"source":"shared","files":1,"bytes":3000}])"));
  // The copy activity gives a per-source summary but no per-file list, unlike the planned
  // transfers below.
  EXPECT_FALSE(copy->contains("files"));

  ModelStageRequest absent;
  absent.model = model("acme/none", false);
  auto refused = stage(absent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Model \"acme/none\" (source hf) cannot be downloaded by this worker and is absent from the shared origin "
            "cache. Stage it on the controller (Models → Import / Download) so the shared cache holds it, then "
            "relaunch.");
  // Made downloadable, the absent model fails for another reason: no source plan was given.
  absent.model.downloadable = true;
  EXPECT_EQ(stage(absent).error().text(),
            "Model \"acme/none\" is absent from the shared origin and no immutable source plan was supplied");
}

// Builds a plan entry with a single upstream source. Its size and digest come from the given bytes
// via testing::digest_hex. Callers may override the integrity algorithm or replace the sources.
ModelSourcePlanFile upstream_file(const std::string& rel_path, const std::string& bytes, const std::string& url) {
  ModelSourcePlanFile f;
  f.relPath = rel_path;
  f.sizeBytes = bytes.size();
  f.integrity.digest = testing::digest_hex(bytes);
  f.sources.push_back(ModelSourceRef{UpstreamSource{url}});
  return f;
}

TEST_F(StageModel, FetchesThePlanFromUpstreamAndVerifiesIt) {
  const std::string bytes(200000, 'q');
  // Answers every request with the same body, whatever its target.
  testing::HttpFixture server([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    return reply;
  });
  const std::string revision(40, 'c');
  ModelStageRequest request;
  request.model = model("acme/up", true);
  request.model.revision = revision;
  // A one-file manifest whose digest, size and root digest match the planned file, so the check
  // after publication agrees.
  cache::WeightsManifest manifest;
  manifest.version = 1;
  manifest.files.push_back(cache::ManifestFile{"model/w.safetensors", testing::digest_hex(bytes), bytes.size()});
  manifest.total_size = bytes.size();
  manifest.root_sha256 = cache::compute_manifest_root_sha256(manifest.files);
  request.model.manifest = manifest;
  request.source_plan = ModelSourcePlan{{upstream_file("model/w.safetensors", bytes, server.url("/w"))}};
  auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text();
  const fs::path repo = cache::join_hub_repo_dir(primary_, "acme/up");
  EXPECT_EQ(testing::read_file_bytes(repo / "snapshots" / revision / "model/w.safetensors"), bytes);
  EXPECT_EQ(marker_source("acme/up"), "upstream");
  EXPECT_TRUE(activity_seen("verifying weights"));
  // Nothing of the downloads is left, not even the repository's empty area.
  EXPECT_FALSE(fs::exists(cache::join_hub_dir(primary_) / cache::kHubStagingDirName / "models--acme--up"));
}

// A first publication killed before its end: after writing the next
// refs/main (not yet renamed), or after the rename but before the ownership
// marker. The repository is unfinished (it still carries the pending
// ownership mark) and the next stage finishes it from the files in place,
// without fetching anything.
TEST_F(StageModel, FinishesAPublicationKilledBeforeItsMarker) {
  const std::string bytes(1000, 'k');
  testing::HttpFixture server([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    return reply;
  });
  const std::string revision(40, 'd');
  // Runs once with the next-main ref left unrenamed and once with refs/main already in place.
  for (const std::string& ref : {std::string(cache::kNextMainRefName), std::string("main")}) {
    SCOPED_TRACE(ref);
    const fs::path repo = cache::join_hub_repo_dir(primary_, "acme/cut");
    // Each pass starts from scratch, because the first pass leaves a finished repo and its marker
    // behind.
    fs::remove_all(repo);
    fs::remove(cache::make_ownership_marker_path(repo));
    fs::create_directories(repo / "snapshots" / revision);
    testing::write_text((repo / "snapshots" / revision / "w.safetensors").string(), bytes);
    fs::create_directories(repo / "refs");
    testing::write_text((repo / "refs" / ref).string(), revision);
    testing::write_text(cache::make_pending_ownership_path(repo).string(), "");
    const fs::path staging = cache::join_hub_dir(primary_) / cache::kHubStagingDirName / "models--acme--cut" / revision;
    // An empty staging directory for the revision; the stage must remove it together with its
    // parent.
    fs::create_directories(staging);

    ModelStageRequest request;
    request.model = model("acme/cut", true);
    request.model.revision = revision;
    request.source_plan = ModelSourcePlan{{upstream_file("w.safetensors", bytes, server.url("/w"))}};
    auto staged = stage(request);
    ASSERT_TRUE(staged) << staged.error().text();
    // The server saw no request, so the snapshot file already on disk was used.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(testing::read_text((repo / "refs" / "main").string()), revision);
    // Whichever ref was left, only refs/main remains afterwards.
    EXPECT_FALSE(fs::exists(repo / "refs" / std::string(cache::kNextMainRefName)));
    EXPECT_FALSE(fs::exists(cache::make_pending_ownership_path(repo)));
    EXPECT_EQ(marker_source("acme/cut"), "upstream");
    EXPECT_FALSE(fs::exists(staging.parent_path()));
  }
}

// Bytes an earlier attempt left in the staging directory are shown as
// "resumed" from the first snapshot of the transfer on.
TEST_F(StageModel, PlannedTransferShowsBytesKeptFromAnEarlierAttemptAsResumed) {
  const std::string bytes(200000, 'r');
  testing::HttpFixture server([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    return reply;
  });
  const std::string revision(40, 'd');
  // The staging path for m/w.bin under this revision, where the earlier attempt's bytes sit.
  const fs::path partial = cache::join_hub_dir(primary_) / cache::kHubStagingDirName / cache::format_repo_dir_name("acme/res") / revision /
                           "m/w.bin";
  fs::create_directories(partial.parent_path());
  // The first 1000 of the 200000 bytes, a valid prefix of what the server sends.
  testing::write_text(partial.string(), bytes.substr(0, 1000));
  ModelStageRequest request;
  request.model = model("acme/res", true);
  request.model.revision = revision;
  // Two files of 200000 bytes each, so totalBytes is 400000.
  request.source_plan = ModelSourcePlan{{upstream_file("m/w.bin", bytes, server.url("/w")),
                                         upstream_file("n.bin", bytes, server.url("/n"))}};
  auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text();
  std::vector<json::Value> transfer;
  for (auto& a : activities()) {
    // Only planned-transfer activities carry a files list.
    if (a.contains("files")) transfer.push_back(std::move(a));
  }
  ASSERT_FALSE(transfer.empty());
  const json::Value& first = transfer.front();
  EXPECT_EQ(first["kind"], "model");
  EXPECT_EQ(first["name"], "acme/res");
  EXPECT_EQ(first["totalBytes"], 2 * bytes.size());
  // The first snapshot already counts the 1000 kept bytes as transferred, out of 400000, and as
  // received for m/w.bin.
  EXPECT_EQ(first["transferredBytes"], 1000u);
  ASSERT_EQ(first["files"].size(), 2u);
  EXPECT_EQ(first["files"][0]["path"], "m/w.bin");
  EXPECT_EQ(first["files"][0]["receivedBytes"], 1000u);
  EXPECT_EQ(first["files"][0]["state"], "transferring");
  EXPECT_EQ(first["files"][1]["path"], "n.bin");
  EXPECT_EQ(first["files"][1]["state"], "pending");
  // The resumed source counts the 1000 kept bytes but no whole file.
  EXPECT_EQ(first["sources"][0], json::Value::parse(R"({"source":"resumed","files":0,"bytes":1000})"));
  EXPECT_EQ(transfer.back()["detail"], "2/2 files transferred");
  EXPECT_EQ(transfer.back()["transferredBytes"], 2 * bytes.size());
}

// Peer and upstream downloads name the worker as their user agent.
TEST_F(StageModel, DownloadsNameTheWorkerAsTheirUserAgent) {
  const std::string bytes(4000, 'u');
  testing::HttpFixture server([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    return reply;
  });
  const std::string revision(40, 'a');
  ModelStageRequest request;
  request.model = model("acme/agent", true);
  request.model.revision = revision;
  // The peer file starts as an upstream entry to get its size and digest. Its sources are then
  // replaced by a single peer source on the same server.
  ModelSourcePlanFile from_peer = upstream_file("peer.bin", bytes, "");
  from_peer.sources = {ModelSourceRef{PeerSource{server.url("/files/"), "grant-1", std::nullopt}}};
  request.source_plan = ModelSourcePlan{{from_peer, upstream_file("upstream.bin", bytes, server.url("/up"))}};
  auto staged = stage(request);
  ASSERT_TRUE(staged) << staged.error().text();
  const auto requests = server.requests();
  // Exactly one request per file, and each is checked; the target is printed to show which one
  // failed.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.header("user-agent"), "gpu-morvane-worker") << r.target;
}

// A listener that takes connections (the kernel completes them) but never
// reads a request nor answers.
class SilentListener {
 public:
  // Binds loopback with port zero so the kernel picks a free port, then reads the chosen port back
  // with getsockname. Since accept is never called, the backlog of 64 holds the connections the
  // kernel completes.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_.get(), 64) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "silent listener: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Owns the listening socket, which stays open for the listener's lifetime so connections keep
  // completing.
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A source that stops sending ends its attempts at the stall limit; after
// the retries the file's next source delivers it.
TEST_F(StageModel, StalledSourceGivesWayToTheNextSource) {
  const std::string bytes(70000, 's');
  testing::HttpFixture good([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    return reply;
  });
  testing::HttpFixture stalls_after_head([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    // Headers go out, then the body stops at byte zero and the connection is held open.
    reply.cut_at = 0;
    reply.stall = true;
    return reply;
  });
  SilentListener never_answers;
  struct Case {
    std::string name;
    std::string stalled_url;
  };
  const std::vector<Case> cases = {
      {"headers then nothing", stalls_after_head.url("/w")},
      {"never answers", never_answers.url("/w")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repo id per case, so the second case is not answered from the repo the first case
    // published.
    const std::string repo_id = "acme/stall" + std::to_string(n++);
    const std::string revision(40, 'd');
    ModelStageRequest request;
    request.model = model(repo_id, true);
    request.model.revision = revision;
    // One second without progress ends an attempt, which keeps the test short.
    request.download_stall_limit = std::chrono::seconds(1);
    ModelSourcePlanFile file = upstream_file("w.bin", bytes, c.stalled_url);
    // The good server is the file's second source, reached only after the stalled one gives way.
    file.sources.push_back(ModelSourceRef{UpstreamSource{good.url("/w")}});
    request.source_plan = ModelSourcePlan{{file}};
    auto staged = stage(request);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(testing::read_file_bytes(cache::join_hub_repo_dir(primary_, repo_id) / "snapshots" / revision / "w.bin"),
              bytes);
  }
  // One request to the good server per case, so each file is fetched from it exactly once.
  EXPECT_EQ(good.requests().size(), 2u);
}

// Links planted in the per-file staging tree (engines may write to the
// cache) are removed, never followed: nothing lands outside the cache, and
// the stage completes.
TEST_F(StageModel, PlantedStagingLinksAreReplacedNotWrittenThrough) {
  const std::string bytes(150000, 'z');
  testing::HttpFixture server([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    return reply;
  });
  struct Case {
    std::string name;
    std::string repo;
    // Below the revision's staging directory: where the link goes ("" the
    // directory itself) and whether it points at a file.
    std::string at;
    bool to_file;
  };
  const std::vector<Case> cases = {
      {"revision directory", "acme/linkrev", "", false},
      {"inner folder", "acme/linkdir", "model", false},
      {"partial file", "acme/linkfile", "model/w.safetensors", true},
  };
  const std::string revision(40, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // substr(5) drops the five-character "acme/" prefix, giving for example outside-linkrev.
    const fs::path outside = dir_.path() / ("outside-" + c.repo.substr(5));
    fs::create_directories(outside);
    const fs::path outside_file = outside / "keep.bin";
    testing::write_text(outside_file.string(), "keep");
    const fs::path staging = cache::join_hub_dir(primary_) / cache::kHubStagingDirName /
                             cache::format_repo_dir_name(c.repo) / revision;
    // An empty at places the link on the revision's staging directory itself.
    const fs::path link = c.at.empty() ? staging : staging / c.at;
    fs::create_directories(link.parent_path());
    // The link points at the outside file or directory that the stage must not write through.
    fs::create_symlink(c.to_file ? outside_file : outside, link);

    ModelStageRequest request;
    request.model = model(c.repo, true);
    request.model.revision = revision;
    request.source_plan = ModelSourcePlan{{upstream_file("model/w.safetensors", bytes, server.url("/w"))}};
    auto staged = stage(request);
    std::vector<fs::path> outside_entries;
    // Only keep.bin may be present under outside, and its text must still be "keep".
    for (const auto& e : fs::recursive_directory_iterator(outside)) outside_entries.push_back(e.path());
    EXPECT_EQ(outside_entries, std::vector<fs::path>{outside_file});
    EXPECT_EQ(testing::read_text(outside_file.string()), "keep");
    // Checked after the outside checks, so a failed stage still reports whether anything leaked.
    EXPECT_TRUE(staged) << staged.error().text();
    const fs::path repo = cache::join_hub_repo_dir(primary_, c.repo);
    EXPECT_TRUE(testing::read_file_bytes(repo / "snapshots" / revision / "model/w.safetensors") == bytes);
  }
}

// Files the verification after publication read to hash them.
std::mutex g_hashed_mutex;
// Cleared before each case and read only after stage() returns.
std::set<std::string> g_hashed;
// Installed as the verification hash hook; the mutex guards the set against calls from whichever
// thread does the hashing.
void record_hashed(std::string_view path) {
  std::lock_guard lock(g_hashed_mutex);
  g_hashed.emplace(path);
}

// The check after publication compares a file whose SHA-256 the transfer
// proved instead of reading it again; every other file is still hashed:
// one planned with a git blob digest, one already present before the stage,
// one whose proven digest is not the manifest's (refused).
TEST_F(StageModel, TheCheckAfterPublicationReadsOnlyUnprovenFiles) {
  // Bodies keyed by request target; any other target makes at() throw.
  const std::map<std::string, std::string> bodies = {
      {"/proven", std::string(300000, 'p')}, {"/blob", std::string(1000, 'b')}, {"/other", std::string(2000, 'o')}};
  testing::HttpFixture server([&bodies](const testing::FixtureRequest& request) {
    testing::FixtureReply reply;
    reply.body = bodies.at(request.target);
    return reply;
  });
  const std::string present_bytes(5, 'x');  // as make_repo writes it
  // Builds a version-1 manifest from path and content pairs, summing the sizes and computing the
  // root digest.
  const auto manifest_of = [](const std::vector<std::pair<std::string, std::string>>& files) {
    cache::WeightsManifest manifest;
    manifest.version = 1;
    for (const auto& [path, bytes] : files) {
      manifest.files.push_back(cache::ManifestFile{path, testing::digest_hex(bytes), bytes.size()});
      manifest.total_size += bytes.size();
    }
    manifest.root_sha256 = cache::compute_manifest_root_sha256(manifest.files);
    return manifest;
  };
  struct Case {
    std::string name;
    std::string repo;
    bool other_differs;  // the manifest states another digest for "o.bin"
    std::set<std::string> hashed;  // all that are read (on failure: at least these)
    std::string error;
  };
  // In the first case, m/proven.bin and o.bin have their SHA-256 proven by the plan and are not
  // read again. b.bin, planned with a git blob digest, and present.bin, already on disk, are read.
  const std::vector<Case> cases = {
      {"all agree", "acme/proven", false, {"b.bin", "present.bin"}, ""},
      {"manifest differs from the plan",
       "acme/differs",
       true,
       {"o.bin"},
       "Model \"acme/differs\" failed manifest verification after staging: file \"o.bin\" content does not match its "
       "sha256"},
  };
  weights::set_verify_hash_hook_for_test(&record_hashed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_hashed.clear();
    const std::string revision(40, 'f');
    // The repo already holds present.bin at this revision before the stage runs.
    const fs::path repo = cache::test::make_repo(primary_, c.repo, revision, {{"present.bin", 5}});
    // With this marker present, the failing case expects the whole repo to be gone afterwards.
    testing::write_text(cache::make_ownership_marker_path(repo).string(), "{}");
    ModelStageRequest request;
    request.model = model(c.repo, true);
    request.model.revision = revision;
    request.model.manifest = manifest_of({{"m/proven.bin", bodies.at("/proven")},
                                          {"b.bin", bodies.at("/blob")},
                                          {"o.bin", c.other_differs ? std::string(2000, 'X') : bodies.at("/other")},
                                          {"present.bin", present_bytes}});
    ModelSourcePlanFile blob = upstream_file("b.bin", bodies.at("/blob"), server.url("/blob"));
    Digest sha1(Digest::Kind::Sha1);
    // Git's blob hash covers the header "blob <size>" and a NUL byte before the content. The
    // explicit length 10 keeps the NUL, which a string_view built from the literal alone would cut
    // off.
    sha1.update(std::string_view("blob 1000\0", 10));
    sha1.update(bodies.at("/blob"));
    blob.integrity.algorithm = ModelFileIntegrity::Algorithm::GitBlobSha1;
    blob.integrity.digest = sha1.finish_hex();
    request.source_plan = ModelSourcePlan{{upstream_file("m/proven.bin", bodies.at("/proven"), server.url("/proven")),
                                           blob, upstream_file("o.bin", bodies.at("/other"), server.url("/other")),
                                           upstream_file("present.bin", present_bytes, "http://127.0.0.1:9/never")}};
    auto staged = stage(request);
    if (c.error.empty()) {
      // On success, exactly the unproven files are hashed.
      EXPECT_EQ(g_hashed, c.hashed);
      ASSERT_TRUE(staged) << staged.error().text();
      // The marker records every file, proven ones included.
      EXPECT_TRUE(weights::check_verification_marker(repo, repo / "snapshots" / revision, *request.model.manifest));
    } else {
      // The failing file stops the files after it.
      for (const auto& path : c.hashed) EXPECT_TRUE(g_hashed.contains(path)) << path;
      // m/proven.bin stays unread in the failing case too.
      EXPECT_FALSE(g_hashed.contains("m/proven.bin"));
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().text(), c.error);
      EXPECT_FALSE(fs::exists(repo));
    }
  }
  // Clears the hook so later tests hash without recording.
  weights::set_verify_hash_hook_for_test(nullptr);
}

// The plan's texts are checked before any of them names a path.
TEST_F(StageModel, RefusesAnUnsafePlanBeforeTouchingTheCache) {
  struct Case {
    std::optional<std::string> revision;
    std::string rel_path;
    std::string error;
  };
  const std::string prefix = "Model \"acme/bad\" immutable source plan failed: ";
  // The revision must be present and be 40 or 64 hex characters. Upper-case hex passes the
  // revision check: the fourth case fails only on its path.
  const std::vector<Case> cases = {
      {std::nullopt, "w.bin", "a per-file source plan requires an exact model revision"},
      {"../../../../etc", "w.bin", "source plan revision must be a 40- or 64-character hexadecimal value"},
      {std::string(41, 'a'), "w.bin", "source plan revision must be a 40- or 64-character hexadecimal value"},
      {std::string(40, 'A'), "../w.bin", "invalid source plan file path: expected a canonical relative path"},
      {std::string(64, 'a'), "/etc/passwd", "invalid source plan file path: expected a canonical relative path"},
      {std::string(40, 'a'), std::string("a\0b", 3), "invalid source plan file path: expected a canonical relative path"},
  };
  for (const auto& c : cases) {
    ModelStageRequest request;
    request.model = model("acme/bad", true);
    request.model.revision = c.revision;
    request.source_plan = ModelSourcePlan{{upstream_file(c.rel_path, "x", "http://127.0.0.1:9/x")}};
    auto staged = stage(request);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), prefix + c.error);
  }
  // None of the refused plans created the hub directory on the primary disk.
  EXPECT_FALSE(fs::exists(cache::join_hub_dir(primary_)));
}

// Only a safe repository id reaches a cache.
TEST_F(StageModel, RefusesAnUnsafeRepositoryIdBeforeTouchingTheCache) {
  // Each id either contains .. or has more than one slash.
  for (const std::string repo_id : {"../../../tmp/evil", "..", "acme/m/x", "acme/.."}) {
    SCOPED_TRACE(repo_id);
    ModelStageRequest request;
    request.model = model(repo_id, true);
    // The revision and plan are valid, so only the id can cause the refusal.
    request.model.revision = std::string(40, 'a');
    request.source_plan = ModelSourcePlan{{upstream_file("w.bin", "x", "http://127.0.0.1:9/x")}};
    auto staged = stage(request);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "invalid repository id \"" + repo_id + "\"");
  }
  EXPECT_FALSE(fs::exists(cache::join_hub_dir(primary_)));
}

// A failed stage into an existing repository directory that the worker
// does not own leaves the directory and its other revisions in place.
TEST_F(StageModel, FailedStageKeepsADirectoryItDoesNotOwn) {
  const std::string bytes = "payload";
  testing::HttpFixture server([&bytes](const testing::FixtureRequest&) {
    testing::FixtureReply reply;
    reply.body = bytes;
    return reply;
  });
  // An existing repo at revision d; the test writes no ownership marker for it.
  const fs::path repo = cache::test::make_repo(primary_, "acme/keep", cache::test::revision_of('d'), {{"old.bin", 5}});
  const std::string revision(40, 'e');
  ModelStageRequest request;
  request.model = model("acme/keep", true);
  request.model.revision = revision;
  cache::WeightsManifest manifest;
  manifest.version = 1;
  manifest.files.push_back(cache::ManifestFile{"w.bin", std::string(64, '0'), bytes.size()});
  manifest.total_size = bytes.size();
  manifest.root_sha256 = cache::compute_manifest_root_sha256(manifest.files);
  request.model.manifest = manifest;
  request.source_plan = ModelSourcePlan{{upstream_file("w.bin", bytes, server.url("/w"))}};
  // The stage of revision e fails, and only the error's model prefix is checked.
  auto staged = stage(request);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().text().starts_with("Model \"acme/keep\" ")) << staged.error().text();
  // Revision d's file survives the failure, and refs/main still names it.
  EXPECT_TRUE(fs::exists(repo / "snapshots" / cache::test::revision_of('d') / "old.bin"));
  EXPECT_EQ(cache::read_main_ref_revision(repo), cache::test::revision_of('d'));

}

// A launch stages under the model's primary target lock: it waits while a
// stage or an import of the model holds it.
TEST_F(StageModel, LaunchStageWaitsForTheTargetLock) {
  cache::test::make_repo(referenced_, "acme/ref", cache::test::revision_of('a'), {{"w.gguf", 10}});
  model_target::ModelTargetLockRegistry locks;
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Takes the primary-store lock for the model before launching, as a concurrent stage or import
    // would.
    auto mutex = *locks.get_model_target_lock({"acme/ref", model_target::ModelTargetStore::Primary});
    auto held = model_target::try_lock_model_target(mutex);
    ModelStageRequest request;
    request.model = model("acme/ref", true);
    request.ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = dir_.file("manifest.json"), .outbound = channel_.sender, .executor = ex,
        .clock = rt::process_clock()});
    request.environment = environment_;
    auto launch = rt::spawn(ex, stage_model_with_target_lock(locks, std::move(request)), "launch-stage");
    // Gives the spawned stage turns to run, so it reaches the lock and waits there.
    co_await mrvn::test::settle();
    EXPECT_FALSE(launch.is_finished());
    // Nothing was written to primary while the lock was held.
    EXPECT_FALSE(fs::exists(cache::join_hub_repo_dir(primary_, "acme/ref")));
    // Releasing the lock lets the waiting stage take it and link from the referenced cache.
    held->release();
    auto staged = co_await std::move(launch).join();
    EXPECT_TRUE(staged && *staged);
  });
}

// A budgeted primary disk too small for the incoming model: the stage asks
// the controller which models may go, removes what it allows, then copies.
TEST_F(StageModel, MakesRoomThroughTheControllerBeforeCopying) {
  // 1 << 20 is 1048576 bytes.
  constexpr std::size_t kMiB = 1 << 20;
  const fs::path old_repo =
      cache::test::make_repo(primary_, "acme/old", cache::test::revision_of('1'), {{"w.gguf", 2 * kMiB}});
  ASSERT_TRUE(cache::write_ownership_marker(old_repo, "acme/old", cache::test::revision_of('1'), "node-1", "hub"));
  const fs::path kept = cache::test::make_repo(primary_, "acme/kept", cache::test::revision_of('2'), {{"w.gguf", 10}});
  ASSERT_TRUE(cache::write_ownership_marker(kept, "acme/kept", cache::test::revision_of('2'), "node-1", "hub"));
  cache::test::make_repo(origin_, "acme/new", cache::test::revision_of('3'), {{"w.gguf", 2 * kMiB}});
  // Rewrites the manifest with primary as the only cache disk, budgeted at 3/1024 GB (about 3
  // MiB), and the same origin. The old 2 MiB repo plus the new 2 MiB one exceed that budget.
  testing::write_text(dir_.file("manifest.json"),
                      R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + primary_.string() +
                          R"(","budgetGb":)" + std::to_string(3.0 / 1024) +
                          R"(}],"sharedOrigin":{"kind":"path","hostPath":")" + origin_.string() + R"("}})");
  auto environment = std::make_shared<StageModelEnvironment>();
  // The census reports no model names.
  environment->census = []() -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
    co_return std::vector<std::string>{};
  };
  environment->eviction_advice = std::make_shared<cache::EvictionAdviceWaiters>();
  environment->target_locks = std::make_shared<model_target::ModelTargetLockRegistry>();
  environment->cache = std::make_shared<cache::CacheTables>(rt::process_clock());

  std::vector<std::string> proposed;
  std::vector<std::string> reasons;
  auto staged = mrvn::test::run_async([&](asio::any_io_executor ex)
                                          -> asio::awaitable<std::expected<StagedModelRoots, module::ModuleError>> {
    // The controller allows acme/old only.
    auto controller = rt::spawn(
        ex,
        [](rt::Receiver<module::WsMessage>* events, std::shared_ptr<cache::EvictionAdviceWaiters> advice,
           std::vector<std::string>* proposed, std::vector<std::string>* reasons) -> asio::awaitable<void> {
          // This coroutine takes the fixture channel's events, so the activity helpers cannot be
          // used in this test.
          while (auto event = co_await events->recv()) {
            const json::Value payload = module::payload_of(*event);
            // Records the reason of each models event, so the test can later check that an
            // eviction was reported.
            if (event->type == "worker:models_event") reasons->push_back(payload.value("reason", ""));
            if (event->type != cache::kEvictionAdviceRequestEvent) continue;
            for (const auto& c : payload["candidates"]) proposed->push_back(c["hfRepo"].get<std::string>());
            std::vector<cache::EvictionAllowedModel> allowed;
            allowed.push_back(cache::EvictionAllowedModel{"acme/old", std::nullopt});
            // Answers the request id with acme/old as the only allowed model, so acme/kept must
            // survive.
            advice->deliver(payload["requestId"].get<std::string>(), allowed);
          }
        }(&channel_.receiver, environment->eviction_advice, &proposed, &reasons),
        "controller");
    ModelStageRequest request;
    // Not downloadable, so the 2 MiB file must come from the shared origin.
    request.model = model("acme/new", false);
    request.environment = environment;
    request.ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = dir_.file("manifest.json"), .outbound = channel_.sender, .executor = ex,
        .clock = rt::process_clock()});
    auto out = co_await stage_model(std::move(request));
    // Gives the controller turns to read events still queued. It is then aborted, since its recv
    // loop does not end while the channel stays open.
    co_await mrvn::test::settle();
    controller.abort();
    co_return out;
  });
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_FALSE(proposed.empty());
  EXPECT_FALSE(fs::exists(old_repo));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(fs::file_size(cache::join_hub_repo_dir(primary_, "acme/new") / "snapshots" / cache::test::revision_of('3') /
                          "w.gguf"),
            2 * kMiB);
  // At least one models event reported the reason "evicted".
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "evicted"), reasons.end());
}

}  // namespace
}  // namespace mrvn::staging
