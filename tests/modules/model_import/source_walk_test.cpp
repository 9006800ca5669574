/*
 * Tests for import-path checks and the two source-tree walkers, the summary walk and the snapshot
 * walk. Each walker test builds a tree under the temp directory's "src" folder and passes it both
 * as the tree and as the folder that links must stay inside. The temp directory's device serves as
 * the primary filesystem. Both walkers are held to the same rules on depth, names, links and
 * special files. The tests also check that the stop check can end a walk and that a listed file is
 * reopened only while it is still the same file.
 */
#include "modules/model_import/source/source_walk.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <utility>

#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/import_tree.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

using namespace test;

// A blank path is reported as missing, but a leading space before "/" makes it relative. ".." is
// refused only as a whole component, so "..models" and "." components pass.
TEST(ImportPath, Checks) {
  struct Case {
    std::string path;
    std::optional<std::string> error;  // as on the wire
  };
  // The NUL case is built with an explicit length of 15 so the embedded NUL and the "/x" after it
  // stay in the string.
  const Case cases[] = {
      {" ", "bad payload: path is required"},
      {"", "bad payload: path is required"},
      {"models/a", "bad payload: path must be absolute"},
      {" /data/models", "bad payload: path must be absolute"},
      {"/data/../etc", "path traversal ('..') is not allowed"},
      {"/data/..", "path traversal ('..') is not allowed"},
      {"/data/./models/", std::nullopt},
      {"/data/..models", std::nullopt},
      {std::string("/data/models\0/x", 15), "bad payload: path must not contain NUL characters"},
  };
  for (const auto& c : cases) {
    // Turns success into nullopt and failure into its wire text, so one comparison covers both
    // outcomes.
    auto r = validate_import_path(c.path);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().to_string()), c.error) << c.path;
  }
}

TEST(ImportPath, SourceSizesStayBelowTwoToThe53) {
  EXPECT_EQ(add_source_size(1, 2), 3u);
  // Sums must stay strictly below kSafeIntegerLimit: (limit-2)+1 = limit-1 is accepted, while
  // (limit-1)+1 = limit is refused.
  EXPECT_EQ(add_source_size(kSafeIntegerLimit - 2, 1), kSafeIntegerLimit - 1);
  EXPECT_EQ(add_source_size(kSafeIntegerLimit - 1, 1).error(), "source size exceeds the protocol's safe integer range");
  // A sum that wraps 64 bits gets its own message rather than the range message.
  EXPECT_EQ(add_source_size(UINT64_MAX, 1).error(), "source size overflow");
}

class SourceWalkTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "src"; }
  // Stats the temp directory rather than root(), because root() may not exist yet when a test
  // starts.
  std::uint64_t device() const {
    struct stat st {};
    ::stat(dir_.path().c_str(), &st);
    return st.st_dev;
  }
  std::expected<SourceTreeSummary, std::string> summarize(bool count_links = false) const {
    return summarize_source_tree(root(), root(), device(), count_links, never_stop());
  }
  std::expected<SnapshotWalk, std::string> snapshot(const fs::path& snapshot_dir, const fs::path& repo) const {
    return walk_snapshot_tree(snapshot_dir, repo, root(), device(), never_stop());
  }

  testing::TempDir dir_;
};

// Sixteen nested "d" directories holding a file are accepted. A seventeenth level is refused even
// when empty, so depth counts directories and not only files.
TEST_F(SourceWalkTest, DepthSixteenIsWalkedSeventeenRefused) {
  fs::path deep = root();
  for (int i = 0; i < 16; ++i) deep /= "d";
  write_file(deep / "w.bin", "xy");
  auto ok = summarize();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->total_bytes, 2u);
  fs::create_directory(deep / "e");  // empty, one level too deep
  EXPECT_EQ(summarize().error(), "source tree exceeds the maximum depth of 16");
  auto walked = snapshot(root(), root());
  EXPECT_EQ(walked.error(), "source tree exceeds the maximum depth of 16");
}

// A backslash makes a name non-canonical, and byte 0xff makes it non-UTF-8. Each walker words the
// same refusal with its own prefix.
TEST_F(SourceWalkTest, NamesThatAreNoCanonicalUtf8PathsAreRefused) {
  write_file(root() / "a\\b.bin", "x");
  EXPECT_EQ(summarize().error(), "invalid source path: expected a canonical relative path");
  EXPECT_EQ(snapshot(root(), root()).error(), "invalid snapshot file path: expected a canonical relative path");
  fs::remove(root() / "a\\b.bin");
  write_file(root() / "sub" / "bad\xff.bin", "x");
  EXPECT_EQ(summarize().error(), "source contains a non-UTF-8 path");
  EXPECT_EQ(snapshot(root(), root()).error(), "snapshot contains a non-UTF-8 path");
}

// Each case creates the link, expects the same error from both walkers, and removes the link
// before the next case.
TEST_F(SourceWalkTest, LinksMustResolveInsideTheFolderToRegularFiles) {
  write_file(dir_.path() / "outside.bin", "secret");
  write_file(root() / "real.bin", "abc");
  fs::create_directories(root() / "dir");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const fs::path link = root() / "link";
  const std::string shown = link.native();
  // The cases follow kernel resolution rather than text: "real.bin/../real.bin" fails with ENOTDIR
  // instead of collapsing. Ten ".." steps stop at "/" and then look up /outside.bin, which gives
  // ENOENT rather than an escape.
  const std::vector<Case> cases = {
      {"escape", [&] { fs::create_symlink("../outside.bin", link); },
       "symlink " + shown + " escapes the selected source folder"},
      {"directory", [&] { fs::create_symlink("dir", link); }, "symlink " + shown + " does not target a regular file"},
      {"dangling", [&] { fs::create_symlink("missing.bin", link); },
       "cannot resolve symlink " + shown + ": " + system_error_text(ENOENT)},
      {"loop", [&] { fs::create_symlink("link", link); },
       "cannot resolve symlink " + shown + ": " + system_error_text(ELOOP)},
      {"through a file", [&] { fs::create_symlink("real.bin/x", link); },
       "cannot resolve symlink " + shown + ": " + system_error_text(ENOTDIR)},
      {"back out of a file", [&] { fs::create_symlink("real.bin/../real.bin", link); },
       "cannot resolve symlink " + shown + ": " + system_error_text(ENOTDIR)},
      {"a file with a slash", [&] { fs::create_symlink("real.bin/", link); },
       "cannot resolve symlink " + shown + ": " + system_error_text(ENOTDIR)},
      {"up past the folder", [&] { fs::create_symlink("../../../../../../../../../../outside.bin", link); },
       "cannot resolve symlink " + shown + ": " + system_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(summarize().error(), c.error) << c.name;
    EXPECT_EQ(snapshot(root(), root()).error(), c.error) << c.name;
    fs::remove(link);
  }
}

TEST_F(SourceWalkTest, LinkTargetsAreTheirCanonicalPaths) {
  write_file(root() / "dir" / "f.bin", "abc");
  fs::create_directory_symlink("dir", root() / "alias");
  const std::pair<std::string, std::string> cases[] = {
      {"./dir/../dir//f.bin", "dir/f.bin"},
      {"alias/f.bin", "dir/f.bin"},
      {"../src/alias/../dir/f.bin", "dir/f.bin"},
  };
  for (const auto& [text, target] : cases) {
    fs::create_directories(root() / "links");
    // The link sits in links/, so "../" makes each text start from root().
    fs::create_symlink("../" + text, root() / "links" / "l.bin");
    // With alias gone, texts through alias cannot resolve. The walk reads the disk at walk time,
    // so it fails until alias is restored and the walk is run again.
    fs::remove(root() / "alias");
    // Walking links/ with root() as the repository lets the target lie outside the walked folder
    // but inside the repository.
    auto walked = snapshot(root() / "links", root());
    fs::create_directory_symlink("dir", root() / "alias");
    if (text.find("alias") != std::string::npos) {
      EXPECT_FALSE(walked.has_value()) << text;
      walked = snapshot(root() / "links", root());
    }
    ASSERT_TRUE(walked.has_value()) << text << ": " << walked.error();
    ASSERT_EQ(walked->files.size(), 1u);
    EXPECT_EQ(walked->files[0].source_path, fs::canonical(root() / target)) << text;
    EXPECT_EQ(walked->files[0].size_bytes, 3u);
    fs::remove_all(root() / "links");
  }
}

// Opening a FIFO for reading would block, so these entries must be refused by type alone.
TEST_F(SourceWalkTest, FifosSocketsAndDevicesAreRefusedWithoutBlocking) {
  write_file(root() / "a.bin", "x");
  const fs::path fifo = root() / "sub" / "pipe";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(summarize().error(), "unsupported source entry " + fifo.native());
  EXPECT_EQ(snapshot(root(), root()).error(), "unsupported snapshot entry " + fifo.native());
  fs::remove(fifo);

  const fs::path sock = root() / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size, and this check keeps the strcpy below inside it.
  ASSERT_LT(sock.native().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  EXPECT_EQ(summarize().error(), "unsupported source entry " + sock.native());
  fs::remove(sock);

  // A link to a FIFO is no regular file either (and is never opened).
  fs::remove_all(root() / "sub");
  ASSERT_EQ(::mkfifo((root() / "zz-pipe").c_str(), 0600), 0);
  fs::create_symlink("zz-pipe", root() / "to-pipe");
  // The link's error is expected, so the link must be met before the FIFO; "to-pipe" sorts before
  // "zz-pipe".
  EXPECT_EQ(summarize().error(), "symlink " + (root() / "to-pipe").native() + " does not target a regular file");
}

// A link is read as soon as it is listed; one replaced after the listing is
// judged by what it has become.
TEST_F(SourceWalkTest, ALinkReplacedAfterTheListingIsJudgedByWhatItIs) {
  using Kind = WalkedEntry::Kind;
  const fs::path link = root() / "b.bin";
  struct Case {
    const char* name;
    std::function<void()> replace;
    std::vector<std::pair<std::string, Kind>> entries;  // none: refused
    std::uint64_t total_bytes = 0;
  };
  // Totals: a.bin (1 byte) plus the new b.bin (8 bytes) gives 9. In the directory case a.bin (1)
  // plus b.bin/c.bin (1) gives 2.
  const std::vector<Case> cases = {
      {"regular file", [&] { write_file(link, "12345678"); }, {{"a.bin", Kind::Regular}, {"b.bin", Kind::Regular}}, 9},
      {"directory",
       [&] { write_file(link / "c.bin", "c"); },
       {{"a.bin", Kind::Regular}, {"b.bin", Kind::Directory}, {"b.bin/c.bin", Kind::Regular}},
       2},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(link.c_str(), 0600), 0); }, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root());
    write_file(root() / "a.bin", "x");
    fs::create_symlink("a.bin", link);
    // The first stop check comes after the root was listed.
    bool replaced = false;
    // std::exchange makes the swap happen only on the first call, between the listing and the
    // reading of the link.
    const ImportStopCheck stop = [&]() -> std::optional<ImportStop> {
      if (!std::exchange(replaced, true)) {
        fs::remove(link);
        c.replace();
      }
      return std::nullopt;
    };
    auto walked = walk_repository_tree(root(), root(), device(), stop);
    // An empty entry list marks a case that must be refused.
    if (c.entries.empty()) {
      EXPECT_EQ(walked.error(), "unsupported source entry " + link.native()) << c.name;
      continue;
    }
    ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error();
    std::vector<std::pair<std::string, Kind>> entries;
    for (const auto& e : walked->entries) entries.emplace_back(e.relative_path, e.kind);
    EXPECT_EQ(entries, c.entries) << c.name;
    EXPECT_EQ(walked->summary.total_bytes, c.total_bytes) << c.name;
  }
}

TEST_F(SourceWalkTest, SummaryCountsBlobsOnceAndTellsAbsoluteLinks) {
  const fs::path repo = make_hub_repo(root(), {{"a.bin", "12345"}, {"sub/b.json", "xy"}});
  auto s = summarize_source_tree(repo, root(), device(), false, never_stop());
  ASSERT_TRUE(s.has_value()) << s.error();
  // 7 bytes is 5 from a.bin plus 2 from b.json; refs/main adds 40.
  EXPECT_EQ(s->total_bytes, 7u + 40u);  // the blobs and refs/main; the links add nothing
  EXPECT_EQ(s->file_count, 5u);         // two blobs, refs/main, two links
  EXPECT_TRUE(s->all_on_primary_filesystem);
  EXPECT_FALSE(s->has_absolute_symlink);

  auto counted = summarize_source_tree(repo, root(), device(), true, never_stop());
  // Counting links adds each blob's size a second time through its link, 7 more bytes.
  EXPECT_EQ(counted->total_bytes, 14u + 40u);

  // The target is built from repo, an absolute path, so the link text is absolute.
  fs::create_symlink(repo / "blobs" / "blob-a.bin", repo / "snapshots" / kRev / "abs.bin");
  s = summarize_source_tree(repo, root(), device(), false, never_stop());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_TRUE(s->has_absolute_symlink);
  // Shifting the device by one makes every file look as if it were off the primary filesystem.
  EXPECT_FALSE(summarize_source_tree(repo, root(), device() + 1, false, never_stop())->all_on_primary_filesystem);
}

TEST_F(SourceWalkTest, SnapshotWalkListsFilesWithTheirIdentity) {
  const fs::path repo = make_hub_repo(root() / "models--o--m", {{"a.bin", "12345"}, {"sub/b.json", "xy"}});
  const fs::path snap = repo / "snapshots" / kRev;
  fs::create_symlink("a.bin", snap / "again.bin");  // a second link to the same blob
  write_file(snap / "plain.txt", "p");
  write_file(root() / "shared.txt", "outside the repository");
  // Three ".." steps climb from snapshots/kRev through snapshots and models--o--m to root(). The
  // result lies outside the repository but inside the allowed folder.
  fs::create_symlink("../../../shared.txt", snap / "shared.txt");
  auto w = snapshot(snap, repo);
  ASSERT_TRUE(w.has_value()) << w.error();
  std::vector<std::string> order;
  for (const auto& f : w->files) order.push_back(f.relative_path);
  // Files come in byte order of their relative paths, with sub/b.json after every top-level name.
  EXPECT_EQ(order, (std::vector<std::string>{"a.bin", "again.bin", "plain.txt", "shared.txt", "sub/b.json"}));
  EXPECT_EQ(w->files[0].source_path, fs::canonical(repo / "blobs" / "blob-a.bin"));
  // again.bin resolves through the a.bin link to the same blob, so it shares a.bin's source path.
  EXPECT_EQ(w->files[1].source_path, w->files[0].source_path);
  EXPECT_EQ(w->files[0].size_bytes, 5u);
  EXPECT_TRUE(w->files[0].via_link);
  EXPECT_FALSE(w->files[2].via_link);
  struct stat st {};
  ::stat((repo / "blobs" / "blob-a.bin").c_str(), &st);
  EXPECT_EQ(w->files[0].inode, st.st_ino);
  EXPECT_EQ(w->files[0].device, st.st_dev);
  // again.bin adds no target of its own, so three distinct targets remain.
  EXPECT_EQ(w->referenced_targets.size(), 3u);  // a, shared, b
  EXPECT_TRUE(w->links_outside_repository);
  EXPECT_FALSE(w->has_absolute_symlink);

  // The same walk again gives the same result.
  auto again = snapshot(snap, repo);
  EXPECT_EQ(again->files, w->files);
}

TEST_F(SourceWalkTest, StopCheckEndsTheWalk) {
  write_file(root() / "a.bin", "x");
  // A flag that is already true stops the walk at its first check.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto r = summarize_source_tree(root(), root(), device(), false, stop_when_cancelled(flag));
  EXPECT_EQ(r.error(), "Model folder import cancelled by the operator");
  flag->store(false);
  EXPECT_TRUE(summarize_source_tree(root(), root(), device(), false, stop_when_cancelled(flag)).has_value());
}

TEST_F(SourceWalkTest, ListedFilesThatChangedAreNotOpened) {
  const fs::path repo = make_hub_repo(root() / "models--o--m", {{"a.bin", "12345"}});
  const fs::path snap = repo / "snapshots" / kRev;
  auto w = snapshot(snap, repo);
  ASSERT_TRUE(w.has_value()) << w.error();
  // A copy is kept so that each later open is checked against the identity recorded at listing
  // time.
  const SnapshotFile file = w->files.at(0);
  ASSERT_TRUE(open_listed_file(file).has_value());

  const std::string changed = "source file " + file.source_path.native() + " changed since it was listed";
  // Swapped for a link to another file.
  write_file(root() / "other.bin", "12345");
  // The original is moved aside rather than deleted, and a link to a same-size file takes its
  // place.
  fs::rename(file.source_path, root() / "kept.bin");
  fs::create_symlink(root() / "other.bin", file.source_path);
  EXPECT_EQ(open_listed_file(file).error(), changed);
  // Swapped for another file of the same size.
  fs::remove(file.source_path);
  // Same path and same size but a new file: the refusal shows that the check goes beyond size.
  write_file(file.source_path, "54321");
  EXPECT_EQ(open_listed_file(file).error(), changed);
  // Swapped for a FIFO: refused without blocking.
  fs::remove(file.source_path);
  ASSERT_EQ(::mkfifo(file.source_path.c_str(), 0600), 0);
  // A FIFO in its place must be refused without blocking the open.
  EXPECT_EQ(open_listed_file(file).error(), changed);
}

}  // namespace
}  // namespace mrvn::model_import
