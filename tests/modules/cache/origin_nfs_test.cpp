// The NFS origin client against the test run's nfs-ganesha: sessions,
// calls, reads, walks, listings, and the cache's status and inventory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/origin/local.hpp"
#include "modules/cache/origin/nfs/access.hpp"
#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/origin/nfs/upload.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/cache/status.hpp"
#include "origin_nfs_fixture.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"

namespace mrvn::cache::origin::nfs::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using mrvn::testing::write_text;

// An unlimited pacer behind a gate with no engine traffic.
bandwidth::TransferPacerPtr new_test_pacer() {
  // The pacer gets a gate with its own empty route table and relay counter, so no engine traffic
  // can hold it back; no limit is set here, and a test that wants one calls set_limit on the
  // returned pacer.
  return bandwidth::new_transfer_pacer(std::make_shared<traffic::TrafficGate>(
      std::make_shared<gateway::EngineRouteTable>(), std::make_shared<gateway::EngineRelayCounter>(),
      rt::process_clock()));
}

// Gives the empty string when `e` holds a value and the error text otherwise, so a success and a
// failure can both be checked with one EXPECT_EQ against "" or a fixed message; any type with a
// bool test and an error() convertible to std::string fits.
template <class E>
std::string error_of(const E& e) {
  return e ? std::string() : std::string(e.error());
}

// `T` cannot be deduced from the lambda and must be named at each call; every body runs under the
// same 120 s deadline.
template <class T>
T run(auto body) {
  return mrvn::test::run_async(std::move(body), {.deadline = std::chrono::seconds(120)});
}

// Four ways to reach one directory: numeric host or "localhost", crossed with fixed ports or none.
// Each case also spells the subpath differently (leading slash, trailing slash, doubled slash),
// and all must open on sub/deeper, whose only entry is "f".
TEST_F(NfsOriginTest, OpensByAddressOrNameWithFixedPortsOrThePortmapper) {
  fs::create_directories(dir() / "sub" / "deeper");
  write_text((dir() / "sub" / "deeper" / "f").string(), "x");
  struct Case {
    std::string host;
    bool fixed_ports;
    std::string subpath;
  };
  // config() always sets subpath to this test's own directory name, so value() has something to
  // return here.
  const std::string base = config().subpath.value();
  const std::vector<Case> cases{
      {server().host, true, base + "/sub/deeper"},
      {server().host, false, "/" + base + "/sub/deeper/"},
      {"localhost", true, base + "//sub/deeper"},
      {"localhost", false, base + "/sub/deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.fixed_ports ? " fixed" : " portmapper") + " " + c.subpath);
    NfsOriginConfig cfg = config();
    cfg.host = c.host;
    cfg.subpath = c.subpath;
    // With both ports cleared the client is given none, so the open must find them on its own; the
    // listing below shows whether it did.
    if (!c.fixed_ports) {
      cfg.nfsPort.reset();
      cfg.mountPort.reset();
    }
    auto listed = run<std::expected<std::vector<std::string>, std::string>>(
        [&](auto) -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
          auto session = co_await open_nfs_origin(cfg, clock());
          if (!session) co_return std::unexpected(session.error());
          // The negotiated transfer sizes must be non-zero for reads and stay within
          // kMaxTransferSize both ways.
          EXPECT_GT(session->read_size, 0u);
          EXPECT_LE(session->read_size, kMaxTransferSize);
          EXPECT_LE(session->write_size, kMaxTransferSize);
          auto entries = co_await list_nfs_dir(*session, session->root_handle);
          // The session is closed before `entries` is checked, so it is closed on the failure path
          // as well.
          co_await close_nfs_origin(std::move(*session));
          if (!entries) co_return std::unexpected(entries.error());
          std::vector<std::string> names;
          for (auto& e : *entries) names.push_back(e.name);
          co_return names;
        });
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(*listed, std::vector<std::string>{"f"});
  }
}

// Each bad configuration fails in a different step, and each error's text must start with a fixed
// prefix; only the prefix is compared, because what follows it comes from the server or the
// resolver.
TEST_F(NfsOriginTest, OpenFailuresCarryTheirTexts) {
  write_text((dir() / "plain").string(), "x");
  struct Case {
    NfsOriginConfig cfg;
    std::string expected_prefix;
  };
  NfsOriginConfig missing = config();
  // "nope" does not exist and "plain" is a regular file, yet both give the same "not found" text:
  // a subpath component has to be a directory.
  missing.subpath = *missing.subpath + "/nope";
  NfsOriginConfig file = config();
  file.subpath = *file.subpath + "/plain";
  NfsOriginConfig bad_export = config();
  // The subpath is cleared so that the failed mount is the first thing that can go wrong.
  bad_export.exportPath = "/not/exported";
  bad_export.subpath.reset();
  NfsOriginConfig bad_host = config();
  // The .invalid top-level name is reserved and never resolves, so this case fails at name
  // resolution.
  bad_host.host = "no-such-host.invalid";
  const std::vector<Case> cases{
      {missing, "nfs origin: subpath component \"nope\" not found under nfs://"},
      {file, "nfs origin: subpath component \"plain\" not found under nfs://"},
      {bad_export, "nfs origin: mount nfs://" + server().host + "/not/exported failed: "},
      {bad_host, "nfs origin: resolve host no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    // nullopt means the open succeeded, which fails the ASSERT below with the expected prefix as
    // its message.
    auto opened = run<std::optional<std::string>>([&](auto) -> asio::awaitable<std::optional<std::string>> {
      auto session = co_await open_nfs_origin(c.cfg, clock());
      if (session) {
        co_await close_nfs_origin(std::move(*session));
        co_return std::nullopt;
      }
      co_return session.error();
    });
    ASSERT_TRUE(opened.has_value()) << c.expected_prefix;
    EXPECT_TRUE(opened->starts_with(c.expected_prefix)) << *opened;
  }
}

// 5000 names in one directory: the listing is checked for completeness both by count and by the
// highest-numbered name.
TEST_F(NfsOriginTest, LookupListingAndReadsOfTheServer) {
  fs::create_directories(dir() / "many");
  for (int i = 0; i < 5000; ++i) write_text((dir() / "many" / ("entry-" + std::to_string(i))).string(), "");
  write_text((dir() / "file").string(), "hello");
  auto outcome = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto session = co_await open_nfs_origin(config(), clock());
    EXPECT_TRUE(session.has_value());
    if (!session) co_return session.error();
    auto& s = *session;
    // The outer expected reports a failed call; a name that is absent is a success that holds an
    // empty optional.
    auto missing = co_await call_nfs_lookup(s, s.root_handle, "absent");
    EXPECT_TRUE(missing.has_value() && !missing->has_value());
    // lookup_nfs_entry answers with an empty optional for the regular file "file" and with a
    // handle for the directory "many", so it yields only directories.
    auto not_dir = co_await lookup_nfs_entry(s, s.root_handle, "file");
    EXPECT_TRUE(not_dir.has_value() && !not_dir->has_value());
    auto many = co_await lookup_nfs_entry(s, s.root_handle, "many");
    EXPECT_TRUE(many.has_value() && many->has_value());
    auto entries = co_await list_nfs_dir(s, **many);
    EXPECT_TRUE(entries.has_value());
    std::set<std::string> names;
    for (auto& e : *entries) names.insert(e.name);
    EXPECT_EQ(names.size(), 5000u);
    EXPECT_TRUE(names.contains("entry-4999"));
    auto file = co_await call_nfs_lookup(s, s.root_handle, "file");
    // Asking for up to 4096 bytes of a 5-byte file returns all 5 bytes.
    auto head = co_await read_nfs_file_head(s, (*file)->handle, 4096);
    EXPECT_EQ(head.value_or(""), "hello");
    // Offset 1, length 3 of "hello" is "ell".
    auto range = co_await read_nfs_range(s, (*file)->handle, 1, 3);
    EXPECT_EQ(range.value_or(""), "ell");
    // Offset 0, length 6 runs one byte past the 5-byte file; the call fails with kShortOriginFile
    // rather than returning the 5 bytes that exist.
    auto beyond = co_await read_nfs_range(s, (*file)->handle, 0, 6);
    EXPECT_EQ(error_of(beyond), kShortOriginFile);
    auto stat = co_await call_nfs_fsstat(s, s.root_handle, "fsstat");
    // fsstat on the root must report a non-zero total size.
    EXPECT_TRUE(stat.has_value() && stat->total_bytes > 0);
    co_await close_nfs_origin(std::move(*session));
    co_return "";
  });
  EXPECT_EQ(outcome, "");
}

TEST_F(NfsOriginTest, UploadAndRemoveInTheRoot) {
  // 3 MiB plus 17 bytes, so the upload does not end on a whole MiB.
  const std::string big = random_bytes(3 * 1048576 + 17, 7);
  write_text((dir() / "longer").string(), std::string(5000000, 'z'));
  auto outcome = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto session = co_await open_nfs_origin(config(), clock());
    if (!session) co_return session.error();
    auto up = co_await upload_nfs_file(*session, session->root_handle, "up.bin", big);
    EXPECT_TRUE(up.has_value()) << error_of(up);
    // Removing a name that never existed still succeeds.
    auto gone = co_await call_nfs_remove(*session, session->root_handle, "never-there");
    EXPECT_TRUE(gone.has_value());
    co_await close_nfs_origin(std::move(*session));
    co_return "";
  });
  EXPECT_EQ(outcome, "");
  // The uploaded bytes are read back straight from the export directory, not through the NFS
  // client.
  EXPECT_EQ(read_all(dir() / "up.bin"), big);
}

// dest already holds the first 3 MiB + 1 bytes, and the read starts at that offset; progress must
// then add up to 48 MiB + 5 − (3 MiB + 1) = 45 MiB + 4 = 47185924 bytes, the part that was
// appended.
TEST_F(NfsOriginTest, StripedReadMatchesTheFileAndAppendsAfterStart) {
  const std::string content = random_bytes(48 * 1048576 + 5, 11);
  write_text((dir() / "big.bin").string(), content);
  mrvn::testing::TempDir local;
  const fs::path dest = local.path() / "big.part";
  write_text(dest.string(), content.substr(0, 3 * 1048576 + 1));
  std::uint64_t progressed = 0;
  auto outcome = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto session = co_await open_nfs_origin(config(), clock());
    if (!session) co_return session.error();
    auto file = co_await call_nfs_lookup(*session, session->root_handle, "big.bin");
    co_await close_nfs_origin(std::move(*session));
    if (!file || !*file) co_return "lookup failed";
    auto pacer = new_test_pacer();
    // Every progress call during this read is expected to carry kind 1.
    ReadProgress progress = [&progressed](int kind, std::uint64_t bytes) {
      EXPECT_EQ(kind, 1);
      progressed += bytes;
    };
    // The start offset equals dest's current size and the end is the file's full length, so only
    // the rest of the file is fetched.
    auto read = co_await read_nfs_file_striped(config(), clock(), (*file)->handle, 3 * 1048576 + 1, content.size(),
                                               dest, pacer, progress);
    if (!read) co_return read.error();
    // A file one byte shorter than planned fails, never succeeds short.
    auto short_read = co_await read_nfs_file_striped(config(), clock(), (*file)->handle, 0, content.size() + 1,
                                                     local.path() / "short.part", nullptr, nullptr);
    // The file ends one byte before the planned end, so the read fails instead of finishing short.
    EXPECT_EQ(error_of(short_read), kShortOriginFile);
    co_return "";
  });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(progressed, content.size() - (3 * 1048576 + 1));
  EXPECT_TRUE(read_all(dest) == content);
  // Stripes reach the destination in order: whatever it holds is a prefix.
  const std::string partial = read_all(local.path() / "short.part");
  // However far the failed read got, what it wrote must be a prefix of the real content.
  EXPECT_TRUE(content.starts_with(partial));
}

// A file large enough for the readers' ramp to run several windows arrives
// with the SHA-256 that sha256sum gives for the exported file.
TEST_F(NfsOriginTest, LargeStripedReadHasTheExportedFilesSha256) {
  // 256 MiB, large enough for several windows of the ramp.
  constexpr std::uint64_t kBytes = 256ull << 20;
  const fs::path source = dir() / "large.bin";
  // The shell writes straight into the export directory; the path goes in as $0 and is quoted, so
  // the name is used exactly as given.
  auto made = mrvn::testing::run_process(
      {.argv = {"/bin/sh", "-c", "head -c " + std::to_string(kBytes) + " /dev/urandom > \"$0\"", source.string()}},
      std::chrono::seconds(120));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  mrvn::testing::TempDir local;
  const fs::path dest = local.path() / "large.part";
  auto outcome = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto session = co_await open_nfs_origin(config(), clock());
    if (!session) co_return session.error();
    auto file = co_await call_nfs_lookup(*session, session->root_handle, "large.bin");
    co_await close_nfs_origin(std::move(*session));
    if (!file || !*file) co_return "lookup failed";
    // Neither pacer nor progress: the read runs unpaced and unreported.
    auto read = co_await read_nfs_file_striped(config(), clock(), (*file)->handle, 0, kBytes, dest, nullptr, nullptr);
    co_return read ? std::string() : read.error();
  });
  EXPECT_EQ(outcome, "");
  // The first 64 characters of sha256sum's output are the hex digest; on failure the helper
  // returns the error text instead, which the size ASSERT below catches for the source.
  auto sha256 = [](const fs::path& path) {
    auto summed = mrvn::testing::run_process({.argv = {"/usr/bin/sha256sum", path.string()}}, std::chrono::seconds(120));
    return summed.exit_code == 0 ? summed.out.substr(0, 64) : "sha256sum failed: " + summed.err;
  };
  const std::string expected = sha256(source);
  ASSERT_EQ(expected.size(), 64u) << expected;
  EXPECT_EQ(sha256(dest), expected);
  // The size is checked separately, so a match of digests can't hide a wrong length.
  EXPECT_EQ(fs::file_size(dest), kBytes);
}

// The snapshot holds a dangling link, a link to a directory, a link with "." parts and a doubled
// slash, and a chain of links, all resolved within the same repository.
TEST_F(NfsOriginTest, SnapshotWalkFollowsLinksWithinTheLimits) {
  const std::string rev(40, 'b');
  const fs::path repo = make_hub_repo(dir(), "org/walk", rev, {{"config.json", "{}"}, {"sub/w.bin", "12345"}});
  const fs::path snap = repo / "snapshots" / rev;
  // "dangling" points at a blob that does not exist; "to-dir" resolves to the blobs directory, not
  // to a file.
  fs::create_symlink("../../blobs/missing", snap / "dangling");
  fs::create_symlink("../../blobs", snap / "to-dir");
  fs::create_symlink("./sub//./w.bin", snap / "dotted");
  // A chain of 8 links resolves; 9 is too deep.
  write_text((snap / "plain").string(), "pp");
  // c1 points at "plain" and each later ci at c(i-1): c8 needs 8 hops, c9 needs 9.
  for (int i = 1; i <= 9; ++i) {
    fs::create_symlink(i == 1 ? "plain" : "c" + std::to_string(i - 1), snap / ("c" + std::to_string(i)));
  }
  // "size N", "absent" or the failure text.
  auto walk = [&](std::vector<std::string> components) -> std::string {
    return run<std::string>(
        [&](auto) -> asio::awaitable<std::string> {
          auto session = co_await open_nfs_origin(config(), clock());
          if (!session) co_return session.error();
          auto hub = co_await lookup_nfs_entry(*session, session->root_handle, "hub");
          auto r = co_await lookup_nfs_entry(*session, **hub, format_repo_dir_name("org/walk"));
          std::vector<FileHandle> stack{**r};
          // The stack starts with the repository's handle, and the components are taken relative
          // to it.
          auto resolved = co_await resolve_nfs_snapshot_path(*session, std::move(stack), **r, components, 0);
          co_await close_nfs_origin(std::move(*session));
          if (!resolved) co_return resolved.error();
          if (!*resolved) co_return "absent";
          co_return "size " + std::to_string((*resolved)->attributes.size);
        });
  };
  // config.json holds "{}" (2 bytes); "dotted" lands on sub/w.bin (5 bytes); c8 reaches "plain" (2
  // bytes).
  EXPECT_EQ(walk({"snapshots", rev, "config.json"}), "size 2");
  EXPECT_EQ(walk({"snapshots", rev, "dotted"}), "size 5");
  EXPECT_EQ(walk({"snapshots", rev, "c8"}), "size 2");
  EXPECT_EQ(walk({"snapshots", rev, "c9"}), "nfs origin: symlink chain too deep");
  // A dangling link and a link to a directory are both "absent", not errors.
  EXPECT_EQ(walk({"snapshots", rev, "dangling"}), "absent");
  EXPECT_EQ(walk({"snapshots", rev, "to-dir"}), "absent");
  // ".." from the repository directory goes above it and fails.
  EXPECT_EQ(walk({"..", "x"}), "nfs origin: symlink escapes the repository");

  // One absolute link fails the whole listing instead of being skipped.
  fs::create_symlink("/etc/passwd", snap / "absolute");
  auto listing = run<std::expected<std::optional<OriginSnapshotListing>, std::string>>(
      [&](auto) { return list_nfs_origin_snapshots(config(), clock(), "org/walk"); });
  EXPECT_EQ(error_of(listing), "nfs origin: absolute symlink target refused");
  fs::remove(snap / "absolute");
  // From snapshots/{rev}, three ".." reach above the repository.
  fs::create_symlink("../../../x", snap / "escape");
  listing = run<std::expected<std::optional<OriginSnapshotListing>, std::string>>(
      [&](auto) { return list_nfs_origin_snapshots(config(), clock(), "org/walk"); });
  EXPECT_EQ(error_of(listing), "nfs origin: symlink escapes the repository");
  fs::remove(snap / "escape");
  // c9 goes too, since its chain would fail the listing as well.
  fs::remove(snap / "c9");
  listing = run<std::expected<std::optional<OriginSnapshotListing>, std::string>>(
      [&](auto) { return list_nfs_origin_snapshots(config(), clock(), "org/walk"); });
  ASSERT_TRUE(listing.has_value()) << listing.error();
  ASSERT_TRUE(listing->has_value());
  std::map<std::string, std::uint64_t> files;
  for (const auto& f : (*listing)->files) files[f.path] = f.size;
  // Each file appears under its name in the snapshot, not under the name of its blob, with the
  // size of what it resolves to; "dangling" and "to-dir" are left out.
  std::map<std::string, std::uint64_t> expected{{"config.json", 2}, {"sub/w.bin", 5}, {"dotted", 5}, {"plain", 2}};
  for (int i = 1; i <= 8; ++i) expected["c" + std::to_string(i)] = 2;
  EXPECT_EQ(files, expected);
}

// The single file sits under d1 … d16; one more level, d17, must make the listing fail.
TEST_F(NfsOriginTest, SnapshotWalkStopsBelowSixteenLevels) {
  const std::string rev(40, 'c');
  const fs::path repo = make_hub_repo(dir(), "org/deep", rev, {});
  fs::path level = repo / "snapshots" / rev;
  for (int i = 1; i <= 16; ++i) level /= "d" + std::to_string(i);
  fs::create_directories(level);
  write_text((level / "f").string(), "1");
  auto listing = run<std::expected<std::optional<OriginSnapshotListing>, std::string>>(
      [&](auto) { return list_nfs_origin_snapshots(config(), clock(), "org/deep"); });
  ASSERT_TRUE(listing.has_value() && listing->has_value()) << error_of(listing);
  // Only "f" is a file; the 16 directories are not listed.
  EXPECT_EQ((*listing)->files.size(), 1u);
  fs::create_directories(level / "d17");
  write_text((level / "d17" / "g").string(), "1");
  listing = run<std::expected<std::optional<OriginSnapshotListing>, std::string>>(
      [&](auto) { return list_nfs_origin_snapshots(config(), clock(), "org/deep"); });
  EXPECT_EQ(error_of(listing), "nfs origin: snapshot tree too deep");
}

// The walk starts at the repository directory with an empty prefix, so every path it records is
// relative to the repository.
TEST_F(NfsOriginTest, RepositoryTreeWalkRecordsLinksAndRefusesEscapes) {
  const std::string rev(40, 'd');
  const fs::path repo = make_hub_repo(dir(), "org/tree", rev, {{"a.json", "{}"}});
  auto walk = [&]() {
    return run<std::expected<NfsRepoTree, std::string>>(
        [&](auto) -> asio::awaitable<std::expected<NfsRepoTree, std::string>> {
          auto session = co_await open_nfs_origin(config(), clock());
          if (!session) co_return std::unexpected(session.error());
          auto hub = co_await lookup_nfs_entry(*session, session->root_handle, "hub");
          auto r = co_await lookup_nfs_entry(*session, **hub, format_repo_dir_name("org/tree"));
          NfsRepoTree tree;
          auto walked = co_await boxed_origin_repo_walk(*session, **r, "", tree, 0);
          co_await close_nfs_origin(std::move(*session));
          if (!walked) co_return std::unexpected(walked.error());
          co_return tree;
        });
  };
  auto tree = walk();
  ASSERT_TRUE(tree.has_value()) << tree.error();
  std::set<std::string> dirs(tree->dirs.begin(), tree->dirs.end());
  // The repository directory itself is not among the dirs, only what lies below it.
  EXPECT_EQ(dirs, (std::set<std::string>{"refs", "blobs", "snapshots", "snapshots/" + rev}));
  // The one snapshot entry is a link and is recorded as a link; it is not followed.
  ASSERT_EQ(tree->symlinks.size(), 1u);
  EXPECT_EQ(tree->symlinks[0].path, "snapshots/" + rev + "/a.json");
  EXPECT_TRUE(tree->symlinks[0].target.starts_with("../../blobs/"));
  // Two regular files: refs/main and the single blob.
  EXPECT_EQ(tree->files.size(), 2u);
  fs::create_symlink("../../../../etc/passwd", repo / "snapshots" / rev / "evil");
  // The error names the offending link by its path relative to the repository.
  EXPECT_EQ(error_of(walk()), "nfs origin: symlink snapshots/" + rev + "/evil points outside the repository");
}

// One table of hub layouts, answered by an NFS origin and by the same tree
// as a mounted path.
TEST_F(NfsOriginTest, ProbeListingAndInventoryAgreeWithAMountedPath) {
  const std::string rev_a(40, 'a');
  // A 64-character revision is accepted, as is the 40-character one.
  const std::string rev_b(64, 'e');
  make_hub_repo(dir(), "zeta/one", rev_a, {{"w.bin", "0123456789"}});
  make_hub_repo(dir(), "Alpha/two", rev_b, {{"x/y.txt", "yy"}});
  // Refs naming a revision without its snapshot, and a dataset: left out.
  const fs::path broken = join_hub_repo_dir(dir(), "org/broken");
  fs::create_directories(broken / "refs");
  write_text((broken / "refs" / "main").string(), std::string(40, 'f'));
  fs::create_directories(dir() / "hub" / "datasets--c--d");
  // A publication killed before renaming its next refs/main: no ref yet.
  const fs::path cut = make_hub_repo(dir(), "org/cut", rev_a, {{"w.bin", "0"}});
  // With refs/main renamed to kNextMainRefName, the repository has no refs/main.
  fs::rename(cut / "refs" / "main", cut / "refs" / std::string(kNextMainRefName));

  // One tree, reached once through NFS and once as a local path; both must give the same answers
  // below.
  manifest::SharedOrigin nfs_origin{config()};
  manifest::SharedOrigin path_origin{manifest::SharedOrigin::Path{dir().string()}};
  const auto nfs = make_nfs_origin_access(clock());
  for (const auto& origin : {nfs_origin, path_origin}) {
    SCOPED_TRACE(format_origin_label(origin));
    // A successful probe returns nullopt.
    EXPECT_EQ(probe_nfs_origin(*nfs, origin), std::nullopt);
    // The expected pair list is cut to min(limit, 2), so a limit of 0 lists nothing, 1 lists only
    // "Alpha/two", and 10 lists both in this order.
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
      auto listed = collect_shared_origin_inventory(*nfs, origin, limit);
      ASSERT_TRUE(listed.has_value()) << listed.error();
      std::vector<std::pair<std::string, std::string>> repos;
      for (const auto& e : *listed) repos.emplace_back(e.repo_id, e.revision.value_or(""));
      std::vector<std::pair<std::string, std::string>> expected{{"Alpha/two", rev_b}, {"zeta/one", rev_a}};
      expected.resize(std::min(limit, expected.size()));
      EXPECT_EQ(repos, expected) << limit;
    }
    // "org/none" was never created; it, "org/broken" and "org/cut" all come back as successful
    // calls with an empty optional rather than as errors.
    for (const std::string repo : {"zeta/one", "Alpha/two", "org/broken", "org/cut", "org/none"}) {
      auto listing = run<std::expected<std::optional<OriginSnapshotListing>, std::string>>(
          [&](auto) { return list_origin_snapshots(origin, clock(), repo); });
      ASSERT_TRUE(listing.has_value()) << listing.error();
      if (repo == "zeta/one") {
        ASSERT_TRUE(listing->has_value());
        EXPECT_EQ((*listing)->revision, rev_a);
        // Paths are relative to the snapshot, and the size is that of the blob behind each link.
        EXPECT_EQ((*listing)->files, (std::vector<NfsSnapshotFile>{{"w.bin", 10}}));
        EXPECT_EQ((*listing)->total_bytes, 10u);
      } else if (repo == "Alpha/two") {
        ASSERT_TRUE(listing->has_value());
        EXPECT_EQ((*listing)->files, (std::vector<NfsSnapshotFile>{{"x/y.txt", 2}}));
      } else {
        EXPECT_FALSE(listing->has_value()) << repo;
      }
    }
  }
}

// Each kind of origin goes through the same sequence: no hub, a repository with its lock marker,
// then the marker alone.
TEST_F(NfsOriginTest, RepositoryRemovalOnEitherKindOfOrigin) {
  const std::string rev(40, '2');
  manifest::SharedOrigin nfs_origin{config()};
  manifest::SharedOrigin path_origin{manifest::SharedOrigin::Path{dir().string()}};
  for (const auto& origin : {nfs_origin, path_origin}) {
    SCOPED_TRACE(format_origin_label(origin));
    // No hub yet: nothing existed.
    auto removed = run<std::expected<bool, TransferError>>(
        [&](auto) { return remove_origin_repo(origin, clock(), "org/gone"); });
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(*removed);
    const fs::path repo = make_hub_repo(dir(), "org/gone", rev, {{"a/b/c.bin", "123"}});
    // The lock marker sits beside the repository directory, named after it with ".mrvn.lock"
    // added.
    write_text(repo.string() + ".mrvn.lock", "{}");
    removed = run<std::expected<bool, TransferError>>(
        [&](auto) { return remove_origin_repo(origin, clock(), "org/gone"); });
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    EXPECT_TRUE(*removed);
    // symlink_status is used, so even a link left at the repository's path would count as still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo)));
    EXPECT_FALSE(fs::exists(repo.string() + ".mrvn.lock"));
    // Only the marker left: it goes, and the repository did not exist.
    write_text(repo.string() + ".mrvn.lock", "{}");
    removed = run<std::expected<bool, TransferError>>(
        [&](auto) { return remove_origin_repo(origin, clock(), "org/gone"); });
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(*removed);
    EXPECT_FALSE(fs::exists(repo.string() + ".mrvn.lock"));
    // The hub is cleared so the next origin in the loop starts again with no hub.
    fs::remove_all(dir() / "hub");
  }
}

// What an interrupted upload left, and objects in the way: files resume or
// are replaced, a directory of the file's size is no complete file, links
// replace trees.
TEST_F(NfsOriginTest, TreeUploadResumesAndReplacesWhatDoesNotFit) {
  mrvn::testing::TempDir local;
  const std::string big = random_bytes(3 * 1048576 + 3, 5);
  fs::create_directories(local.path() / "a" / "b");
  write_text((local.path() / "a" / "b" / "big").string(), big);
  write_text((local.path() / "short").string(), "abc");
  write_text((local.path() / "empty").string(), "");
  fs::create_symlink("a/b/big", local.path() / "link");
  fs::create_symlink("../nowhere", local.path() / "dangling");
  const fs::path remote = dir() / "up";
  fs::create_directories(remote / "a" / "b");
  // The remote copy stops at 1 MiB + 5 bytes and is a true prefix, so the upload can carry on from
  // there.
  write_text((remote / "a" / "b" / "big").string(), big.substr(0, 1048576 + 5));  // interrupted
  // The remote file is longer than the local one, so it can't be a prefix of it and has to be
  // replaced.
  write_text((remote / "short").string(), "abcdefgh");                            // longer
  fs::create_directories(remote / "link" / "sub");                                // a tree where a link goes
  write_text((remote / "link" / "sub" / "f").string(), "x");
  // A directory whose reported size equals the local file's.
  fs::create_directories(remote / "dirfile");
  // Local "dirfile" is given the directory's own st_size, so a check by size alone would take the
  // directory for a finished file.
  struct stat dir_stat {};
  ASSERT_EQ(::stat((remote / "dirfile").c_str(), &dir_stat), 0);
  ASSERT_GT(dir_stat.st_size, 0);
  write_text((local.path() / "dirfile").string(), std::string(static_cast<std::size_t>(dir_stat.st_size), 'd'));

  auto outcome = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto session = co_await open_nfs_origin(config(), clock());
    if (!session) co_return session.error();
    auto up = co_await lookup_nfs_entry(*session, session->root_handle, "up");
    auto pacer = new_test_pacer();
    auto uploaded = co_await upload_tree_to_nfs(*session, local.path(), **up, pacer, 0);
    co_await close_nfs_origin(std::move(*session));
    co_return uploaded ? std::string() : uploaded.error().to_string();
  });
  EXPECT_EQ(outcome, "");
  // The rest of "big" was added to the partial copy, and the longer "short" was cut back to "abc".
  EXPECT_TRUE(read_all(remote / "a" / "b" / "big") == big);
  EXPECT_EQ(read_all(remote / "short"), "abc");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(remote / "empty")));
  // Both links are stored with their targets as written, including one that points nowhere, and
  // "link" has replaced the tree that stood in its place.
  EXPECT_EQ(fs::read_symlink(remote / "link"), "a/b/big");
  EXPECT_EQ(fs::read_symlink(remote / "dangling"), "../nowhere");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(remote / "dirfile")));
  EXPECT_EQ(read_all(remote / "dirfile"), read_all(local.path() / "dirfile"));
}

// A real uploader killed with SIGKILL mid-tree: the next upload completes
// the tree exactly, whatever the killed one left half written.
TEST_F(NfsOriginTest, TreeUploadResumesAfterTheUploaderIsKilled) {
  // Six files alternate between d0 and d1, with sizes of 1 MiB + 4099·i bytes, so they all differ;
  // `total` is their sum.
  mrvn::testing::TempDir local;
  std::uint64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    const fs::path file = local.path() / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i));
    fs::create_directories(file.parent_path());
    const std::string content = random_bytes(1048576 + 4099 * i, 40 + i);
    write_text(file.string(), content);
    total += content.size();
  }
  fs::create_symlink("d0/f0", local.path() / "link");
  fs::create_directories(dir() / "killed");
  const fs::path remote = dir() / "killed";
  // Each call opens its own session and pacer; the first call limits the pacer to 2000000, the
  // later one passes 0.
  auto upload = [&](std::uint64_t limit) {
    return run<std::string>([&](auto) -> asio::awaitable<std::string> {
      auto session = co_await open_nfs_origin(config(), clock());
      if (!session) co_return session.error();
      auto up = co_await lookup_nfs_entry(*session, session->root_handle, "killed");
      auto pacer = new_test_pacer();
      pacer->set_limit(limit);
      auto uploaded = co_await upload_tree_to_nfs(*session, local.path(), **up, pacer, 0);
      co_await close_nfs_origin(std::move(*session));
      co_return uploaded ? std::string() : uploaded.error().to_string();
    });
  };
  // Adds up the sizes of regular files only, without following links; an error ends the walk and
  // returns what was counted so far.
  auto remote_bytes = [&] {
    std::uint64_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(remote, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (fs::is_regular_file(it->symlink_status(ec))) n += it->file_size(ec);
    }
    return n;
  };
  // The child uploads at 2 MB/s, so it is killed with part of the tree sent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(upload(2000000).empty() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 5 ms until at least 2 MiB has arrived or 60 s have passed.
  while (remote_bytes() < 2 * 1048576 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the child had already exited, kill still succeeds, but the status then shows a normal exit
  // and this check fails.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the uploader finished before it was killed";
  const std::uint64_t left = remote_bytes();
  EXPECT_GE(left, 2u * 1048576);
  // At least 2 MiB and less than the whole: the kill left the tree part sent.
  EXPECT_LT(left, total) << "the killed upload was already complete";

  EXPECT_EQ(upload(0), "");
  for (int i = 0; i < 6; ++i) {
    const fs::path rel = fs::path("d" + std::to_string(i % 2)) / ("f" + std::to_string(i));
    EXPECT_TRUE(read_all(remote / rel) == read_all(local.path() / rel)) << rel;
  }
  EXPECT_EQ(fs::read_symlink(remote / "link"), "d0/f0");
  // The remote byte count must equal the local total exactly; the link is not a regular file and
  // is not counted.
  EXPECT_EQ(remote_bytes(), total);
}

TEST_F(NfsOriginTest, SeedPublishesOnceAndCleansUpAfterAFailure) {
  mrvn::testing::TempDir cache_root;
  const std::string rev(40, '7');
  const fs::path local = make_hub_repo(cache_root.path(), "org/seed", rev, {{"w.bin", random_bytes(70000, 3)}});
  auto seed = [&](const fs::path& repo) {
    return run<std::string>([&](auto) -> asio::awaitable<std::string> {
      auto pacer = new_test_pacer();
      // The JSON text passed here is what ends up in the lock marker beside the published
      // repository.
      auto seeded = co_await seed_repo_to_nfs(config(), clock(), repo, "org/seed", R"({"repo":"org/seed"})", pacer);
      co_return seeded ? std::string() : seeded.error().to_string();
    });
  };
  EXPECT_EQ(seed(local), "");
  const fs::path published = dir() / "hub" / "models--org--seed";
  EXPECT_EQ(read_all(published / "refs" / "main"), rev);
  EXPECT_EQ(read_all(published / "snapshots" / rev / "w.bin"), read_all(local / "snapshots" / rev / "w.bin"));
  // After publication no staging marker is left in the repository.
  EXPECT_FALSE(fs::exists(published / ".mrvn-staging-revision"));
  EXPECT_EQ(read_all(dir() / "hub" / "models--org--seed.mrvn.lock"), R"({"repo":"org/seed"})");
  // The same revision again: nothing to do.
  EXPECT_EQ(seed(local), "");
  // An earlier seed killed after its rename left no marker, or an empty one:
  // the attempt that finds its revision published writes it.
  for (const std::string& left : {std::string(), std::string("absent")}) {
    SCOPED_TRACE(left.empty() ? "empty" : "absent");
    fs::remove(dir() / "hub" / "models--org--seed.mrvn.lock");
    if (left.empty()) mrvn::testing::write_text((dir() / "hub" / "models--org--seed.mrvn.lock").string(), "");
    EXPECT_EQ(seed(local), "");
    EXPECT_EQ(read_all(dir() / "hub" / "models--org--seed.mrvn.lock"), R"({"repo":"org/seed"})");
  }
  auto listing = run<std::expected<std::optional<OriginSnapshotListing>, std::string>>(
      [&](auto) { return list_nfs_origin_snapshots(config(), clock(), "org/seed"); });
  ASSERT_TRUE(listing.has_value() && listing->has_value());

  // A local tree that cannot be read fails every attempt and leaves no
  // staging directory behind.
  mrvn::testing::TempDir other_root;
  const std::string rev2(40, '8');
  const fs::path broken = make_hub_repo(other_root.path(), "org/broken", rev2, {{"a.json", "{}"}});
  // A FIFO among the blobs can't be read as a regular file, so each attempt fails.
  ASSERT_EQ(::mkfifo((broken / "blobs" / "fifo").c_str(), 0600), 0);
  const std::string failed = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto pacer = new_test_pacer();
    auto seeded = co_await seed_repo_to_nfs(config(), clock(), broken, "org/broken", "{}", pacer);
    co_return seeded ? std::string() : seeded.error().to_string();
  });
  EXPECT_EQ(failed, "nfs origin: seed failed after 3 attempts: open local file: not a regular file");
  // No name containing "staging-tmp" may be left in the hub after the failed attempts.
  for (const auto& e : fs::directory_iterator(dir() / "hub")) {
    EXPECT_EQ(e.path().filename().string().find("staging-tmp"), std::string::npos) << e.path();
  }
  // A different revision already there is a conflict.
  const fs::path conflicting = make_hub_repo(other_root.path(), "org/seed", rev2, {{"w.bin", "x"}});
  const std::string conflict = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto seeded = co_await seed_repo_to_nfs(config(), clock(), conflicting, "org/seed", "{}", nullptr);
    co_return seeded ? std::string() : seeded.error().to_string();
  });
  // The conflict text names the revision already published, and the seed still makes 3 attempts
  // before giving up.
  EXPECT_EQ(conflict, "nfs origin: seed failed after 3 attempts: nfs origin: publish conflict — models--org--seed already holds revision " + rev);
  // The write probe succeeds and removes its probe file.
  EXPECT_TRUE(run<bool>([&](auto) { return probe_nfs_origin_writable(config(), clock()); }));
  EXPECT_FALSE(fs::exists(dir() / ".mrvn-write-probe"));
}

TEST_F(NfsOriginTest, CacheStatusAndModelInventoryShowTheNfsOrigin) {
  const std::string rev(40, '1');
  make_hub_repo(dir(), "org/shared", rev, {{"w.bin", "abc"}});
  const auto nfs = make_nfs_origin_access(clock());
  const manifest::SharedOrigin origin{config()};
  // The status reports the origin as existing, readable and writable, with a total size, and
  // leaves no probe file behind.
  const json::Value status = probe_shared_origin_status_blocking(origin, 3, *nfs);
  EXPECT_EQ(status["label"], "models-shared");
  EXPECT_EQ(status["exists"], true);
  EXPECT_EQ(status["readable"], true);
  EXPECT_EQ(status["writable"], true);
  EXPECT_FALSE(status["total_gb"].is_null());
  EXPECT_FALSE(fs::exists(dir() / ".mrvn-write-probe"));

  mrvn::testing::TempDir primary;
  OriginListingCache listing(std::make_shared<rt::ManualClock>());
  // The primary directory is empty, so the only entry has to come from the shared origin, marked
  // with disk "shared".
  InventoryScanInput input{{{primary.path(), "primary"}}, origin};
  const auto scanned = scan_model_inventory(input, listing, *nfs);
  ASSERT_EQ(scanned.entries.size(), 1u);
  EXPECT_EQ(scanned.entries[0]["hfRepo"], "org/shared");
  EXPECT_EQ(scanned.entries[0]["disk"], "shared");
  EXPECT_EQ(scanned.entries[0]["revision"], rev);
}

// Waits until every thread of `pid` shows the stopped state.
void wait_until_stopped(pid_t pid) {
  for (int round = 0; round < 1000; ++round) {
    bool all = true;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      // A short or unreadable line counts as not stopped.
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') all = false;
    }
    if (all) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A server that stops answering: the call gives up at its limit with the
// operation's text, and the striped read fails rather than hangs. The
// clock is scaled so that 20 s pass in 200 ms.
TEST_F(NfsOriginTest, AStoppedServerHitsTheCallLimit) {
  // ganesha.pid lives in the run directory, one level above the export.
  const fs::path run_dir = fs::path(server().export_path).parent_path();
  std::ifstream pid_file(run_dir / "ganesha.pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // The destructor sends SIGCONT on every way out of the test, so a failed assertion can't leave
  // the server stopped for the tests after it.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  auto outcome = run<std::string>([&](auto) -> asio::awaitable<std::string> {
    auto session = co_await open_nfs_origin(config(), clock());
    if (!session) co_return session.error();
    // The clock is swapped only after the open, so the open itself runs at normal speed and only
    // the listing sees scaled time.
    session->clock = std::make_shared<rt::ScaledClock>(0.01);
    ::kill(pid, SIGSTOP);
    // The call is sent only once every thread of the server is stopped, so nothing can answer it.
    wait_until_stopped(pid);
    auto listed = co_await list_nfs_dir(*session, session->root_handle);
    ::kill(pid, SIGCONT);
    co_return listed ? std::string("answered") : listed.error();
  });
  // The text names the operation, readdirplus, and the limit in the session clock's seconds, 20 s.
  EXPECT_EQ(outcome, "nfs origin readdirplus: no answer after 20s");
}

}  // namespace
}  // namespace mrvn::cache::origin::nfs::test
