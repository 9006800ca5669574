// The NFS origin's calls, walks and session opening over a scripted server
// behind the client's call seam: the replies a real server cannot be made
// to give (no progress, missing attributes or handles, short writes,
// hostile names, silence).
#include <deque>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/remove.hpp"
#include "modules/cache/origin/nfs/reply_decode.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/stopped_clock.hpp"
#include "modules/cache/origin/nfs/upload.hpp"
#include "support/subprocess.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"

namespace mrvn::cache::origin::nfs {
namespace {

namespace asio = boost::asio;

template <class E>
std::string error_of(const E& e) {
  // Returns the empty string on success and the error text otherwise, so each test compares
  // success and failure with one EXPECT_EQ.
  return e ? std::string() : std::string(e.error());
}

/// A server answering from tables; every call is recorded as "op name".
class ScriptedTransport final : public NfsTransport {
 public:
  // Every call is appended in order; tests compare the whole sequence to check call order and the
  // absence of extra calls.
  std::vector<std::string> calls;
  // Keyed by directory handle and name; an unscripted pair answers NFS3ERR_NOENT.
  std::map<std::pair<FileHandle, std::string>, LookupReply> lookups;
  // Each directory's pages are served in order. Once they are drained, the next reply is an empty
  // eof page.
  std::map<FileHandle, std::deque<ReaddirplusReply>> pages;
  // Link targets by handle; readlink of an unscripted handle throws through at().
  std::map<FileHandle, std::string> links;
  std::map<FileHandle, GetattrReply> attrs;
  // One queued reply per WRITE. When the queue is empty, the whole buffer is accepted with
  // FILE_SYNC.
  std::deque<WriteReply> writes;
  // When unset, CREATE succeeds with handle "fh-" plus the name.
  std::optional<CreateReply> create_reply;
  // Status per removed name; names not listed are removed with NFS3_OK.
  std::map<std::string, std::uint32_t> remove_status;
  FsinfoReply fsinfo_reply;
  // When set, lookup and readdirplus sleep 1000 hours before answering, so only a call time limit
  // ends them.
  bool silent = false;
  // A server that keeps unstable writes in memory until COMMIT. A restart
  // before COMMIT number n (from 1) when `restarts(n)` drops them and
  // changes the write verifier.
  struct Volatile {
    // Called with the number of the COMMIT about to be answered, counted from 1.
    std::function<bool(int)> restarts;
    // stable holds what survived the last COMMIT; pending holds every byte written since, with
    // later writes overwriting earlier ones.
    std::string stable;
    std::string pending;
    // Returned with every WRITE and COMMIT; a restart replaces it.
    std::string verifier = "boot0000";
    int commits = 0;
  };
  std::optional<Volatile> memory;

  CallResult<LookupReply> lookup(FileHandle dir, std::string name) override {
    calls.push_back("lookup " + name);
    if (silent) co_await rt::sleep_for(std::chrono::hours(1000));
    auto it = lookups.find({dir, name});
    if (it == lookups.end()) co_return LookupReply{kNfs3ErrNoent, {}, {}};
    co_return it->second;
  }
  CallResult<GetattrReply> getattr(FileHandle object) override {
    calls.push_back("getattr " + object);
    co_return attrs.at(object);
  }
  CallResult<ReadlinkReply> readlink(FileHandle link) override {
    calls.push_back("readlink " + link);
    co_return ReadlinkReply{kNfs3Ok, links.at(link)};
  }
  CallResult<ReadReply> read(FileHandle, std::uint64_t, std::uint32_t) override {
    co_return std::unexpected(std::string("not scripted"));
  }
  CallResult<ReaddirplusReply> readdirplus(FileHandle dir, std::uint64_t cookie, std::string, std::uint32_t,
                                           std::uint32_t) override {
    calls.push_back("readdirplus " + dir + " " + std::to_string(cookie));
    if (silent) co_await rt::sleep_for(std::chrono::hours(1000));
    auto& queue = pages[dir];
    if (queue.empty()) co_return ReaddirplusReply{kNfs3Ok, {}, std::string(8, '\0'), true};
    auto page = queue.front();
    queue.pop_front();
    co_return page;
  }
  CallResult<FsinfoReply> fsinfo(FileHandle) override { co_return fsinfo_reply; }
  CallResult<FsstatReply> fsstat(FileHandle) override { co_return FsstatReply{}; }
  CallResult<CreateReply> create(FileHandle, std::string name) override {
    calls.push_back("create " + name);
    co_return create_reply.value_or(CreateReply{kNfs3Ok, FileHandle("fh-" + name)});
  }
  CallResult<WriteReply> write(FileHandle, std::uint64_t offset, std::string data, std::uint32_t stable) override {
    calls.push_back("write " + std::to_string(offset) + "+" + std::to_string(data.size()) + " stable " +
                    std::to_string(stable));
    if (memory) {
      // The pending buffer is grown with NULs to cover the write before the bytes are placed, so
      // rewriting an offset overwrites it.
      if (memory->pending.size() < offset + data.size()) memory->pending.resize(offset + data.size(), '\0');
      memory->pending.replace(offset, data.size(), data);
      // Every write is reported UNSTABLE, so the client must COMMIT and compare verifiers.
      co_return WriteReply{kNfs3Ok, static_cast<std::uint32_t>(data.size()), kUnstable, memory->verifier};
    }
    auto reply = writes.empty() ? WriteReply{kNfs3Ok, static_cast<std::uint32_t>(data.size()), kFileSync} : writes.front();
    if (!writes.empty()) writes.pop_front();
    co_return reply;
  }
  CallResult<CommitReply> commit(FileHandle) override {
    calls.push_back("commit");
    if (!memory) co_return CommitReply{};
    // The counter is bumped before restarts() is asked, so the first COMMIT is number 1.
    if (memory->restarts(++memory->commits)) {
      // A restart drops the uncommitted bytes. The verifier becomes "boot000" plus the last digit
      // of the commit count, e.g. "boot0001" at commit 1, which differs from the writes'
      // "boot0000".
      memory->pending = memory->stable;
      memory->verifier = "boot" + std::string(3, '0') + std::to_string(memory->commits % 10);
    }
    // Whatever is pending after that point becomes stable. After a restart this is only the old
    // stable content.
    memory->stable = memory->pending;
    co_return CommitReply{kNfs3Ok, memory->verifier};
  }
  CallResult<CreateReply> mkdir(FileHandle, std::string) override { co_return CreateReply{}; }
  CallResult<StatusReply> symlink(FileHandle, std::string, std::string) override { co_return StatusReply{}; }
  CallResult<StatusReply> remove(FileHandle dir, std::string name) override {
    calls.push_back("remove " + dir + "/" + name);
    co_return StatusReply{remove_status.contains(name) ? remove_status[name] : kNfs3Ok};
  }
  CallResult<StatusReply> rmdir(FileHandle dir, std::string name) override {
    calls.push_back("rmdir " + dir + "/" + name);
    co_return StatusReply{};
  }
  CallResult<StatusReply> rename(FileHandle, std::string, FileHandle, std::string) override { co_return StatusReply{}; }
  asio::awaitable<void> unmount() override { co_return; }
};

// A nullopt type leaves the entry without attributes (size is then ignored), and a nullopt handle
// leaves it without a handle.
RawDirEntry entry(std::string name, std::uint64_t cookie, std::optional<FileType> type, std::optional<FileHandle> fh,
                  std::uint64_t size = 0) {
  RawDirEntry e;
  e.name = std::move(name);
  e.cookie = cookie;
  if (type) e.attributes = Attributes{*type, size};
  e.handle = std::move(fh);
  return e;
}

ReaddirplusReply page(std::vector<RawDirEntry> entries, bool eof) {
  // Every scripted page succeeds and carries a non-zero cookie verifier.
  return ReaddirplusReply{kNfs3Ok, std::move(entries), std::string(8, 'v'), eof};
}

struct Scripted {
  ScriptedTransport* server;
  NfsOriginSession session;
};

// The session owns the transport; the returned raw pointer lets the test script and inspect it
// afterwards.
Scripted scripted() {
  auto transport = std::make_unique<ScriptedTransport>();
  Scripted out{transport.get(), NfsOriginSession(rt::process_clock())};
  out.session.connection = std::move(transport);
  out.session.root_handle = "root";
  // A write size of 4 splits "abcdef" into writes of 4 and 2 bytes, giving the two-call sequences
  // expected below.
  out.session.write_size = 4;
  return out;
}

template <class T>
T run(auto body) {
  return mrvn::test::run_async(std::move(body));
}

TEST(NfsOriginCalls, ListingPagesDropsDotsAndStopsWithoutProgress) {
  auto s = scripted();
  // The first page ends at cookie 2, so the empty second page leaves the next request at cookie 2.
  // The listing fails rather than repeating it, and the third page is never asked for.
  s.server->pages["root"] = {page({entry(".", 1, FileType::Dir, "r"), entry("a", 2, std::nullopt, std::nullopt)}, false),
                             page({}, false),  // a new cookie is not due: same cookie 2 → no progress
                             page({entry("never", 9, FileType::Reg, "n")}, true)};
  auto listed = run<std::expected<std::vector<NfsDirEntry>, std::string>>(
      [&](auto) { return list_nfs_dir(s.session, "root"); });
  EXPECT_EQ(error_of(listed), "nfs origin readdir: server made no progress");

  auto t = scripted();
  ReaddirplusReply moved = page({}, false);
  // ".." is dropped from the result, but its cookie 3 still sets where the next page starts.
  t.server->pages["root"] = {page({entry("a", 2, std::nullopt, std::nullopt), entry("..", 3, FileType::Dir, "p")}, false),
                             page({entry("b", 7, FileType::Lnk, "hb", 12)}, true)};
  auto ok = run<std::expected<std::vector<NfsDirEntry>, std::string>>(
      [&](auto) { return list_nfs_dir(t.session, "root"); });
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  // Without attributes: size 0, a regular file.
  EXPECT_EQ((*ok)[0].name, "a");
  EXPECT_EQ((*ok)[0].kind, FileType::Reg);
  EXPECT_EQ((*ok)[0].size, 0u);
  EXPECT_EQ((*ok)[1].kind, FileType::Lnk);
  // The second page was asked from the last cookie of the first, ".." included.
  EXPECT_EQ(t.server->calls, (std::vector<std::string>{"readdirplus root 0", "readdirplus root 3"}));
}

TEST(NfsOriginCalls, LookupStatusesAndMissingAttributes) {
  auto s = scripted();
  s.server->lookups[{"root", "noattr"}] = LookupReply{kNfs3Ok, "h1", std::nullopt};
  s.server->lookups[{"root", "file"}] = LookupReply{kNfs3Ok, "h2", Attributes{FileType::Reg, 3}};
  s.server->lookups[{"root", "denied"}] = LookupReply{13, {}, {}};
  auto outcome = run<std::vector<std::string>>([&](auto) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (std::string name : {"noattr", "file", "missing", "denied"}) {
      auto found = co_await lookup_nfs_entry(s.session, "root", name);
      // An error prints its text, an empty optional prints "absent", and a found entry prints its
      // handle.
      out.push_back(found ? (*found ? **found : std::string("absent")) : found.error());
    }
    co_return out;
  });
  // NOENT for "missing" is absence, not an error. Status 13 is named NFS3ERR_ACCES and raises an
  // error.
  EXPECT_EQ(outcome, (std::vector<std::string>{"h1", "absent", "absent", "nfs origin lookup denied: NFS3ERR_ACCES"}));
}

TEST(NfsOriginCalls, UploadCommitsUnstableWritesAndContinuesShortOnes) {
  struct Case {
    std::deque<WriteReply> replies;
    std::vector<std::string> calls;
    std::string error;
  };
  // The stable value requested is always 2 (FILE_SYNC). A reply that is not FILE_SYNC is followed
  // by a COMMIT. A one-byte short write makes the next write resume at offset 1. Zero bytes
  // accepted and status 28 both fail at once.
  const std::vector<Case> cases{
      {{}, {"create f", "write 0+4 stable 2", "write 4+2 stable 2"}, ""},
      {{{kNfs3Ok, 4, kUnstable}, {kNfs3Ok, 2, kDataSync}},
       {"create f", "write 0+4 stable 2", "commit", "write 4+2 stable 2", "commit"},
       ""},
      {{{kNfs3Ok, 1, kFileSync}}, {"create f", "write 0+4 stable 2", "write 1+4 stable 2", "write 5+1 stable 2"}, ""},
      {{{kNfs3Ok, 0, kFileSync}}, {"create f", "write 0+4 stable 2"}, "nfs origin write: server accepted zero bytes"},
      {{{28, 0, kFileSync}}, {"create f", "write 0+4 stable 2"}, "nfs origin write: NFS3ERR_NOSPC"},
  };
  for (const auto& c : cases) {
    auto s = scripted();
    s.server->writes = c.replies;
    auto up = run<std::expected<void, std::string>>([&](auto) { return upload_nfs_file(s.session, "root", "f", "abcdef"); });
    EXPECT_EQ(error_of(up), c.error);
    EXPECT_EQ(s.server->calls, c.calls);
  }
  // CREATE without a handle: LOOKUP of the name; nothing there fails.
  auto s = scripted();
  s.server->create_reply = CreateReply{kNfs3Ok, std::nullopt};
  auto up = run<std::expected<void, std::string>>([&](auto) { return upload_nfs_file(s.session, "root", "f", ""); });
  EXPECT_EQ(error_of(up), "nfs origin create f: no handle returned");
}

// Unstable writes are committed and the COMMIT's verifier checked against
// the WRITE's: after a server restart in between, the lost bytes are
// written again; a verifier that never settles fails instead of looping.
// Both write paths: the in-memory upload and the tree upload.
TEST(NfsOriginCalls, WritesAgainWhatARestartBeforeTheCommitLost) {
  mrvn::testing::TempDir local;
  mrvn::testing::write_text(local.file("f"), "abcdef");
  struct Case {
    const char* name;
    std::function<bool(int)> restarts;
    std::vector<std::string> calls;  // WRITEs and COMMITs
    std::string error;
  };
  // Four tries of the same range with a new verifier each time, then failure.
  const std::string unsettled =
      "nfs origin commit: write verifier changed 4 times at offset 0; the data is not known to be stable";
  // Restart at commit 1: the verifier differs from the write's, so 0+4 is written and committed
  // again. Restart at commit 2: only the 4+2 range since the previous settled commit is resent.
  // Restarting every time stops after four tries.
  const std::vector<Case> cases{
      {"no restart", [](int) { return false; },
       {"write 0+4 stable 2", "commit", "write 4+2 stable 2", "commit"}, ""},
      {"restart before the first commit", [](int n) { return n == 1; },
       {"write 0+4 stable 2", "commit", "write 0+4 stable 2", "commit", "write 4+2 stable 2", "commit"}, ""},
      {"restart before the last commit", [](int n) { return n == 2; },
       {"write 0+4 stable 2", "commit", "write 4+2 stable 2", "commit", "write 4+2 stable 2", "commit"}, ""},
      {"restarts before every commit", [](int) { return true; },
       {"write 0+4 stable 2", "commit", "write 0+4 stable 2", "commit", "write 0+4 stable 2", "commit",
        "write 0+4 stable 2", "commit"},
       unsettled},
  };
  // The same cases run through both the in-memory file upload and the tree upload from a local
  // directory.
  for (const bool tree : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tree ? " (tree upload)" : " (file upload)"));
      auto s = scripted();
      s.server->memory.emplace();
      s.server->memory->restarts = c.restarts;
      std::string error;
      if (tree) {
        auto up = run<std::expected<void, TransferError>>(
            [&](auto) { return upload_tree_to_nfs(s.session, local.path(), "root", nullptr, 0); });
        if (!up) error = up.error().to_string();
      } else {
        auto up = run<std::expected<void, std::string>>(
            [&](auto) { return upload_nfs_file(s.session, "root", "f", "abcdef"); });
        error = error_of(up);
      }
      EXPECT_EQ(error, c.error);
      std::vector<std::string> sent;
      for (const auto& call : s.server->calls) {
        if (call.starts_with("write") || call == "commit") sent.push_back(call);
      }
      EXPECT_EQ(sent, c.calls);
      if (c.error.empty()) {
        // On success the server's committed bytes equal the file, so the rewritten ranges reached
        // stable storage.
        EXPECT_EQ(s.server->memory->stable, "abcdef");
      }
    }
  }
}

TEST(NfsOriginCalls, WalksRefuseHostileNamesAndMissingHandles) {
  struct Case {
    RawDirEntry entry;
    std::string error;
  };
  // A name containing "/" is refused, and each entry kind reports its own message when its handle
  // is missing.
  const std::vector<Case> cases{
      {entry("a/b", 1, FileType::Reg, "h"), "nfs origin: server returned an unusable entry name \"a/b\""},
      {entry("f", 1, FileType::Reg, std::nullopt), "nfs origin: server returned no file handle"},
      {entry("d", 1, FileType::Dir, std::nullopt), "nfs origin: server returned no dir handle"},
      {entry("l", 1, FileType::Lnk, std::nullopt), "nfs origin: server returned no link handle"},
  };
  for (const auto& c : cases) {
    auto s = scripted();
    s.server->pages["repo"] = {page({c.entry}, true)};
    auto walked = run<std::expected<void, std::string>>([&](auto) -> asio::awaitable<std::expected<void, std::string>> {
      NfsRepoTree tree;
      co_return co_await walk_nfs_repo_tree(s.session, "repo", "", tree, 0);
    });
    EXPECT_EQ(error_of(walked), c.error);
  }
  // The snapshot walk skips what it cannot use but refuses bad names too.
  auto s = scripted();
  // ".." is passed over silently, but the slash name still fails the walk.
  s.server->pages["rev"] = {page({entry("..", 1, FileType::Dir, "x"), entry("x/y", 2, FileType::Reg, "h")}, true)};
  auto walked = run<std::expected<void, std::string>>([&](auto) -> asio::awaitable<std::expected<void, std::string>> {
    std::vector<NfsSnapshotFile> files;
    std::vector<FileHandle> stack;
    // Handles from the repository down to the revision, so relative link targets can climb this
    // stack instead of looking up "..".
    for (const char* h : {"repo", "snaps", "rev"}) stack.emplace_back(h);
    co_return co_await walk_nfs_snapshot_files(s.session, std::move(stack), "", files, 0);
  });
  EXPECT_EQ(error_of(walked), "nfs origin: server returned an unusable entry name \"x/y\"");
}

// Links listed with their handles are read at once, and the directories
// their targets pass (blobs) are looked up once per walk, not per file.
TEST(NfsOriginCalls, SnapshotWalkLooksUpSharedDirectoriesOncePerWalk) {
  auto s = scripted();
  s.server->pages["rev"] = {page({entry("a", 1, FileType::Lnk, "la"), entry("sub", 2, FileType::Dir, "sub"),
                                  entry("b", 3, FileType::Lnk, "lb"), entry("c", 4, FileType::Lnk, std::nullopt)},
                                 true)};
  s.server->pages["sub"] = {page({entry("d", 1, FileType::Lnk, "ld")}, true)};
  s.server->links = {{"la", "../../blobs/x"}, {"lb", "../../blobs/y"}, {"ld", "../../../blobs/x"},
                     {"lc", "../../blobs/gone"}};
  // Link targets are resolved from the stack's first handle, so "blobs" is looked up under "repo".
  s.server->lookups[{"repo", "blobs"}] = LookupReply{kNfs3Ok, "blobs", Attributes{FileType::Dir, 0}};
  s.server->lookups[{"blobs", "x"}] = LookupReply{kNfs3Ok, "bx", Attributes{FileType::Reg, 7}};
  s.server->lookups[{"blobs", "y"}] = LookupReply{kNfs3Ok, "by", Attributes{FileType::Reg, 9}};
  // A link listed without its handle is looked up as before.
  s.server->lookups[{"rev", "c"}] = LookupReply{kNfs3Ok, "lc", Attributes{FileType::Lnk, 0}};
  auto walk = [&] {
    return run<std::expected<std::vector<NfsSnapshotFile>, std::string>>(
        [&](auto) -> asio::awaitable<std::expected<std::vector<NfsSnapshotFile>, std::string>> {
          std::vector<NfsSnapshotFile> files;
          std::vector<FileHandle> stack;
          for (const char* h : {"repo", "snaps", "rev"}) stack.emplace_back(h);
          auto walked = co_await walk_nfs_snapshot_files(s.session, std::move(stack), "", files, 0);
          if (!walked) co_return std::unexpected(walked.error());
          co_return files;
        });
  };
  auto files = walk();
  ASSERT_TRUE(files.has_value()) << files.error();
  // Each file reports its blob's size, and the path under sub is joined with "/". c is missing
  // because its target "gone" does not exist.
  const std::vector<NfsSnapshotFile> expected{{"a", 7}, {"sub/d", 7}, {"b", 9}};
  EXPECT_EQ(*files, expected);
  // "lookup blobs" happens once for the whole walk while each file name is still looked up. Link
  // c, listed without a handle, is first looked up by name and then read.
  const std::vector<std::string> calls{"readdirplus rev 0", "readlink la", "lookup blobs", "lookup x",
                                       "readdirplus sub 0", "readlink ld", "lookup x",
                                       "readlink lb", "lookup y",
                                       "lookup c", "readlink lc", "lookup gone"};
  EXPECT_EQ(s.server->calls, calls);
  // Nothing is kept between walks.
  s.server->calls.clear();
  // A second walk over a smaller page looks "blobs" up again, so the cache lives for one walk
  // only.
  s.server->pages["rev"] = {page({entry("a", 1, FileType::Lnk, "la")}, true)};
  files = walk();
  ASSERT_TRUE(files.has_value()) << files.error();
  EXPECT_EQ(s.server->calls, (std::vector<std::string>{"readdirplus rev 0", "readlink la", "lookup blobs", "lookup x"}));
}

// A READ decoded into a reused buffer holds exactly the reply's bytes,
// whatever the buffer held before, and reuses its memory.
TEST(NfsOriginCalls, ReadRepliesDecodeIntoReusedBuffers) {
  std::string payload = "fresh bytes";
  READ3res res{};
  res.status = NFS3_OK;
  res.READ3res_u.resok.count = static_cast<count3>(payload.size());
  res.READ3res_u.resok.eof = 1;
  res.READ3res_u.resok.data.data_len = static_cast<u_int>(payload.size());
  res.READ3res_u.resok.data.data_val = payload.data();
  std::string stale(4096, 's');
  const char* memory = stale.data();
  // 64 is the byte count asked for; the 4096-byte stale buffer is handed over to be reused.
  auto decoded = decode_read(res, 64, std::move(stale));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->data, payload);
  // The same pointer proves the stale buffer's memory was reused rather than reallocated.
  EXPECT_EQ(decoded->data.data(), memory);
  EXPECT_TRUE(decoded->eof);
  // More bytes than asked are refused, buffer or not.
  EXPECT_EQ(error_of(decode_read(res, 4, std::string(64, 'x'))), "READ reply holds more bytes than asked");
}

TEST(NfsOriginCalls, ResolutionFetchesMissingAttributes) {
  auto s = scripted();
  s.server->lookups[{"repo", "f"}] = LookupReply{kNfs3Ok, "hf", std::nullopt};
  s.server->attrs["hf"] = GetattrReply{kNfs3Ok, Attributes{FileType::Reg, 42}};
  auto resolved = run<std::expected<std::optional<ResolvedObject>, std::string>>(
      [&](auto) { return resolve_nfs_snapshot_path(s.session, {"repo"}, "repo", {"f"}, 0); });
  ASSERT_TRUE(resolved.has_value() && resolved->has_value());
  EXPECT_EQ((*resolved)->attributes.size, 42u);
}

TEST(NfsOriginCalls, LinkTargetsMustStayInsideTheRepository) {
  struct Case {
    std::string link;
    std::string target;
    bool inside;
  };
  // The link's path is taken relative to the repository, and its target is resolved from the
  // link's directory. "../../blobs/x" from snapshots/r lands on blobs/x, while a third ".."
  // escapes. Absolute targets, empty targets, and targets that climb above the top partway through
  // are refused.
  for (const auto& c : std::vector<Case>{{"snapshots/r/a", "../../blobs/x", true},
                                         {"snapshots/r/a", "../../../x", false},
                                         {"snapshots/r/d/a", "../../../blobs/x", true},
                                         {"a", "/etc/passwd", false},
                                         {"a", "b/../../c", false},
                                         {"a", "", false}}) {
    EXPECT_EQ(link_target_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
  }
}

TEST(NfsOriginCalls, RemovalGoesChildrenFirst) {
  auto s = scripted();
  s.server->lookups[{"hub", "d"}] = LookupReply{kNfs3Ok, "hd", Attributes{FileType::Dir, 0}};
  s.server->lookups[{"hd", "sub"}] = LookupReply{kNfs3Ok, "hs", Attributes{FileType::Dir, 0}};
  s.server->pages["hd"] = {page({entry("sub", 1, FileType::Dir, "hs"), entry("f", 2, FileType::Reg, "hf")}, true)};
  s.server->pages["hs"] = {page({entry("g", 1, FileType::Lnk, "hg")}, true)};
  auto removed = run<std::expected<void, std::string>>([&](auto) { return remove_nfs_tree(s.session, "hub", "d"); });
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // Each directory is listed and emptied depth first, since RMDIR needs an empty directory.
  // Subdirectories are looked up before being listed, and the directory itself is removed last.
  EXPECT_EQ(s.server->calls, (std::vector<std::string>{"lookup d", "readdirplus hd 0", "lookup sub", "readdirplus hs 0",
                                                       "remove hs/g", "rmdir hd/sub", "remove hd/f", "rmdir hub/d"}));
  // A name already gone is removed; a refusal carries the name and status.
  auto t = scripted();
  t.server->lookups[{"hub", "f"}] = LookupReply{kNfs3Ok, "hf", std::nullopt};
  // Status 21 is reported as NFS3ERR_ISDIR along with the name.
  t.server->remove_status["f"] = 21;
  auto refused = run<std::expected<void, std::string>>([&](auto) { return remove_nfs_tree(t.session, "hub", "f"); });
  EXPECT_EQ(error_of(refused), "nfs origin remove f: NFS3ERR_ISDIR");
  // A name whose lookup finds nothing counts as already removed.
  auto gone = run<std::expected<void, std::string>>([&](auto) { return remove_nfs_tree(t.session, "hub", "none"); });
  EXPECT_TRUE(gone.has_value());
}

// A LOOKUP reply without attributes is no size 0: the upload asks GETATTR
// and replaces the longer remote file instead of writing over its start.
TEST(NfsOriginCalls, UploadAsksForMissingAttributes) {
  mrvn::testing::TempDir local;
  mrvn::testing::write_text(local.file("f"), "abcdef");
  auto s = scripted();
  s.server->lookups[{"root", "f"}] = LookupReply{kNfs3Ok, "hf", std::nullopt};
  s.server->attrs["hf"] = GetattrReply{kNfs3Ok, Attributes{FileType::Reg, 10}};
  auto up = run<std::expected<void, TransferError>>(
      [&](auto) { return upload_tree_to_nfs(s.session, local.path(), "root", nullptr, 0); });
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  // The remote file is 10 bytes against 6 local, so it is removed and created anew rather than
  // overwritten.
  EXPECT_EQ(s.server->calls, (std::vector<std::string>{"lookup f", "getattr hf", "remove root/f", "create f",
                                                       "write 0+4 stable 2", "write 4+2 stable 2"}));
}

TEST(NfsOriginCalls, ASilentServerHitsTheCallLimit) {
  auto s = scripted();
  s.server->silent = true;
  // The session clock is scaled by 0.001, so the 20 s call limit passes without waiting that long
  // on the wall clock.
  s.session.clock = std::make_shared<rt::ScaledClock>(0.001);
  auto listed = run<std::expected<std::vector<NfsDirEntry>, std::string>>(
      [&](auto) { return list_nfs_dir(s.session, "root"); });
  // The error names the operation and the 20 s limit.
  EXPECT_EQ(error_of(listed), "nfs origin readdirplus: no answer after 20s");
}

MountedExport mounted(FsinfoReply info) {
  auto transport = std::make_unique<ScriptedTransport>();
  transport->fsinfo_reply = info;
  return MountedExport{std::move(transport), "root"};
}

TEST(NfsOriginSession, MountRetriesWithoutThePrivilegedPortAndClampsSizes) {
  struct Case {
    std::uint32_t rtmax;
    std::uint32_t expected;
  };
  // The read and write sizes follow the server's maxima: 65536 is kept, 4 MiB is capped at 1 MiB,
  // and 0 falls back to 262144.
  for (const auto& c : std::vector<Case>{{65536, 65536}, {4194304, 1048576}, {0, 262144}}) {
    std::vector<bool> attempts;
    NfsMountFn mount = [&attempts, c](MountTarget target) -> asio::awaitable<std::expected<MountedExport, std::string>> {
      attempts.push_back(target.privileged_port);
      // The privileged-port attempt is refused, forcing a retry without it; the attempts vector
      // records this order.
      if (target.privileged_port) co_return std::unexpected(std::string("connection refused"));
      co_return mounted(FsinfoReply{kNfs3Ok, c.rtmax, c.rtmax});
    };
    NfsOriginConfig config{"10.0.0.1", "/models", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto opened = run<std::expected<NfsOriginSession, std::string>>(
        [&](auto) { return open_nfs_origin_with(config, mount, rt::process_clock()); });
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->read_size, c.expected);
    EXPECT_EQ(opened->write_size, c.expected);
    EXPECT_EQ(attempts, (std::vector<bool>{true, false}));
  }
}

TEST(NfsOriginSession, MountFailuresNameTheOriginAndHintAtNfsV4) {
  // Only the PROG_UNAVAIL case gets the hint that the server may be NFSv4-only.
  EXPECT_EQ(format_mount_failure("nfs://h/e", "RPC: PROG_UNAVAIL"),
            "nfs origin: mount nfs://h/e failed: RPC: PROG_UNAVAIL (the server offers no NFSv3 service — it may be "
            "NFSv4-only; declare an already-mounted path instead)");
  EXPECT_EQ(format_mount_failure("nfs://h/e", "MNT3ERR_ACCES"), "nfs origin: mount nfs://h/e failed: MNT3ERR_ACCES");
  NfsOriginConfig config{"h", "/exp/", std::string("/a/b/"), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Trailing slashes on the export and the sub-path are dropped before they are joined into the
  // URL.
  EXPECT_EQ(format_nfs_origin_url(config), "nfs://h/exp/a/b");

  const rt::ClockPtr fast = std::make_shared<rt::ScaledClock>(0.001);
  NfsMountFn silent = [](MountTarget) -> asio::awaitable<std::expected<MountedExport, std::string>> {
    co_await rt::sleep_for(std::chrono::hours(1000));
    co_return std::unexpected(std::string("never"));
  };
  NfsOriginConfig literal{"127.0.0.1", "/e", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto opened = run<std::expected<NfsOriginSession, std::string>>(
      [&](auto) { return open_nfs_origin_with(literal, silent, fast); });
  // A mount that never answers is cut off after 8 s on the fast clock, and the error names the
  // origin URL.
  EXPECT_EQ(error_of(opened), "nfs origin: nfs://127.0.0.1/e did not answer after 8s");
}

// A seed whose origin refuses every mount tries three times, pausing
// 500 ms on its clock between attempts: with the clock stopped it waits
// however long the wall clock runs.
TEST(NfsOriginSeed, RetriesPauseOnTheHandedClock) {
  auto clock = std::make_shared<rt::ManualClock>();
  // Nothing listens on port 1: every mount is refused at once.
  NfsOriginConfig refusing{"127.0.0.1", "/e", std::nullopt, 1, 1, std::nullopt, std::nullopt};
  std::string error;
  // Three refused mounts take far less than the two pauses.
  const auto ran = mrvn::test::run_on_stopped_clock(*clock, std::chrono::milliseconds(2500), [&] {
    auto seeded = run<std::expected<void, TransferError>>([&](auto) {
      return seed_repo_to_nfs(refusing, clock, "/nonexistent/local/repo", "org/seed", "{}", nullptr);
    });
    error = seeded ? std::string("seeded") : seeded.error().to_string();
  });
  // Had the pauses used another clock, the seed would have finished while this one was stopped.
  EXPECT_FALSE(ran.finished_while_stopped) << "the pauses ran on another clock";
  // Two 500 ms pauses need at least four advances of the stopped clock.
  EXPECT_GE(ran.advances, 4) << "two pauses of 500 ms";
  EXPECT_NE(error.find("nfs origin"), std::string::npos) << error;
}

TEST(NfsOriginStripes, TheFanOutGrowsOnlyWhileNewcomersPay) {
  // Grows from one reader when nothing holds it back.
  StripeWindow w{.rate = 100e6, .readers = 1, .stripes_left = 33};
  EXPECT_EQ(judge_stripe_window(w), StripeDecision::Grow);
  // Exactly 12 % more is no gain: the newcomer is retired, the ramp frozen.
  w.rate = 112e6;
  // The call after a growth compares the rate with the one before it: 112e6 against 100e6 is
  // exactly 12 %, which is not more, so the newcomer is retired. Later calls then only keep, even
  // at 50e6.
  EXPECT_EQ(judge_stripe_window(w), StripeDecision::Retire);
  w.rate = 50e6;
  EXPECT_EQ(judge_stripe_window(w), StripeDecision::Keep);
  // 32 stripes left, six readers, or a pacer at 90 % of its limit: no growth.
  StripeWindow few{.rate = 1e6, .readers = 1, .stripes_left = 32};
  EXPECT_EQ(judge_stripe_window(few), StripeDecision::Keep);
  StripeWindow six{.rate = 1e6, .readers = 6, .stripes_left = 100};
  EXPECT_EQ(judge_stripe_window(six), StripeDecision::Keep);
  StripeWindow paced{.rate = 46e6, .readers = 1, .stripes_left = 100, .pacer_limit = 50000000};
  // 46e6 is above 90 % of the 50e6 pacer limit (45e6), so the ramp holds.
  EXPECT_EQ(judge_stripe_window(paced), StripeDecision::Keep);
  // A newcomer lifting the rate by more than 12 % stays.
  StripeWindow gain{.rate = 100e6, .readers = 1, .stripes_left = 100};
  EXPECT_EQ(judge_stripe_window(gain), StripeDecision::Grow);
  gain.rate = 113e6;
  gain.readers = 2;
  // 113e6 is a gain of more than 12 % over 100e6, so the second reader stays. The following call,
  // with no judgement pending, grows again.
  EXPECT_EQ(judge_stripe_window(gain), StripeDecision::Keep);
  EXPECT_EQ(judge_stripe_window(gain), StripeDecision::Grow);
}

}  // namespace
}  // namespace mrvn::cache::origin::nfs
