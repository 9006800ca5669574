// The links of a moved tree must resolve inside it; what it shares with
// the world outside through hard links stays as it was; the record of
// where a move took it from, and its way back there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/weights/test_marker_key.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

namespace fs = std::filesystem;

TEST(MovedTree, LinksResolveInsideAsOnDisk) {
  struct Case {
    const char* name;
    const char* link;  // below snapshots/r
    const char* text;
    bool inside;
  };
  // "blobs/up" leads to the root itself: what follows it climbs from there,
  // not from "blobs" (where "b" would be the blob).
  const std::vector<Case> cases = {
      {"to a blob", "f", "../../blobs/b", true},
      {"dangling, inside by its text", "d", "../../blobs/none", true},
      {"below a file", "under", "../../blobs/b/x", true},
      {"above the root and back in by its name", "back", "../../../repo/blobs/b", true},
      {"above the root", "out", "../../../outside.bin", false},
      {"through a link, then above the root to a name the tree also holds", "esc", "../../blobs/up/../b", false},
      {"a link to itself, inside by its text", "self", "self", true},
      {"through a link above the root, back in by its name", "round", "../../blobs/up/../repo/blobs/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir.path() / "repo";
    fs::create_directories(root / "blobs");
    fs::create_directories(root / "snapshots" / "r");
    testing::write_text((root / "blobs" / "b").string(), "b");
    testing::write_text((dir.path() / "outside.bin").string(), "o");
    fs::create_symlink("..", root / "blobs" / "up");
    fs::create_symlink(c.text, root / "snapshots" / "r" / c.link);
    auto tree = take_over_moved_tree(root);
    ASSERT_TRUE(tree) << tree.error().text();
    auto checked = check_moved_links(*tree);
    if (c.inside) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), std::string("moved model folder symlink snapshots/r/") + c.link + " escapes it");
    }
  }
}

constexpr uid_t kUser = 65534;

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Another user's file, open to all, hard-linked into the tree: taking the
// tree over and settling it leaves that file theirs as it was; the tree
// gets a copy of its own under each name, the worker's, which goes back to that user as
// the original was when the move is undone.
TEST(MovedTree, AFileSharedThroughAHardLinkStaysItsOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  testing::TempDir dir;
  const fs::path theirs = dir.path() / "theirs.bin";
  testing::write_text(theirs.string(), "shared bytes");
  ASSERT_EQ(::chown(theirs.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root / "blobs");
  fs::create_hard_link(theirs, root / "blobs" / "b");
  const fs::path blob = root / "blobs" / "b";
  // The tree holds it under a second name too: renewing one name changes
  // the file's change time, which the other's renewal does not take for a
  // write.
  fs::create_hard_link(theirs, root / "blobs" / "c");

  auto tree = take_over_moved_tree(root);
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(status_of(theirs).st_uid, kUser);
  EXPECT_EQ(status_of(theirs).st_mode & 07777, 0666u);
  auto settled = settle_moved_tree(*tree, dir.path() / ".staging", nullptr);
  ASSERT_TRUE(settled) << settled.error().text();
  const struct stat outside = status_of(theirs);
  EXPECT_EQ(outside.st_uid, kUser);
  EXPECT_EQ(outside.st_mode & 07777, 0666u);
  EXPECT_EQ(outside.st_nlink, 1u);
  const struct stat inside = status_of(blob);
  EXPECT_NE(inside.st_ino, outside.st_ino);
  EXPECT_EQ(inside.st_uid, ::geteuid());
  EXPECT_EQ(inside.st_mode & 07777, 0644u);
  EXPECT_EQ(inside.st_mtim.tv_sec, outside.st_mtim.tv_sec);
  EXPECT_EQ(inside.st_mtim.tv_nsec, outside.st_mtim.tv_nsec);
  EXPECT_EQ(testing::read_text(blob.string()), "shared bytes");
  EXPECT_EQ(testing::read_text((root / "blobs" / "c").string()), "shared bytes");
  EXPECT_NE(status_of(root / "blobs" / "c").st_ino, outside.st_ino);
  // No copy is left beside the staging place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  give_back_moved_tree(*tree);
  EXPECT_EQ(status_of(blob).st_uid, kUser);
  EXPECT_EQ(status_of(blob).st_mode & 07777, 0666u);
  EXPECT_EQ(status_of(theirs).st_mode & 07777, 0666u);
}

// A file written between the take-over and the settlement (through a
// handle its owner kept) is not copied: the tree is refused.
TEST(MovedTree, AFileChangedBeforeItsCopyIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root);
  testing::write_text((root / "w.bin").string(), "weights");
  ASSERT_EQ(::chown((root / "w.bin").c_str(), kUser, kUser), 0);
  auto tree = take_over_moved_tree(root);
  ASSERT_TRUE(tree) << tree.error().text();
  testing::write_text((root / "w.bin").string(), "weights, and more");
  auto settled = settle_moved_tree(*tree, dir.path() / ".staging", nullptr);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().text(),
            "take over moved model folder " + (root / "w.bin").string() + ": it changed while it was taken over");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(MovedTree, TheRecordOfAMovedSourceReadsOnlyAUsablePath) {
  struct Case {
    const char* text;
    std::optional<MovedSource> read;
  };
  const std::vector<Case> cases = {
      {R"({"source":"/srv/hub/models--a--b","parentDevice":2049,"parentInode":7})",
       MovedSource{"/srv/hub/models--a--b", 2049, 7}},
      {R"({"parentInode":7,"source":"/raw","parentDevice":1,"later":[true]})", MovedSource{"/raw", 1, 7}},
      {R"({"source":"raw","parentDevice":1,"parentInode":7})", std::nullopt},
      {R"({"source":"/srv/../etc/cron.d","parentDevice":1,"parentInode":7})", std::nullopt},
      {R"({"source":"/srv/raw/","parentDevice":1,"parentInode":7})", std::nullopt},
      {R"({"source":"/","parentDevice":1,"parentInode":7})", std::nullopt},
      {R"({"source":"/raw","source":"/etc","parentDevice":1,"parentInode":7})", std::nullopt},
      {R"({"source":"/raw","parentDevice":-1,"parentInode":7})", std::nullopt},
      {R"({"source":"/raw","parentDevice":1})", std::nullopt},
      {R"({"source":"/root/.ssh","parentDevice":0,"parentInode":0})", std::nullopt},
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,"private":true,"takenOver":true,"tag":"ab",)"
       R"("owners":[{"path":"","device":1,"inode":9,"uid":5,"gid":6,"mode":493},)"
       R"({"path":"a/b","device":1,"inode":10,"uid":5,"gid":6,"mode":420}]})",
       MovedSource{"/raw", 1, 7, true, {{"", 1, 9, 5, 6, 0755}, {"a/b", 1, 10, 5, 6, 0644}}, true, "ab"}},
      // A hub move renamed before it was checked says so; records without
      // the member were checked before their rename.
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,"checked":false})",
       MovedSource{"/raw", 1, 7, false, {}, false, std::nullopt, false}},
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,"checked":true})", MovedSource{"/raw", 1, 7}},
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,"checked":"no"})", std::nullopt},
      // What the check saw of the files someone else may write.
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,)"
       R"("checkedFiles":[{"path":"blobs/a","device":1,"inode":10,"size":4,"mtime":5,"ctime":6}]})",
       MovedSource{"/raw", 1, 7, false, {}, false, std::nullopt, true,
                   std::vector<CheckedFile>{{"blobs/a", 1, 10, 4, 5, 6}}}},
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,"checkedFiles":[]})",
       MovedSource{"/raw", 1, 7, false, {}, false, std::nullopt, true, std::vector<CheckedFile>{}}},
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,)"
       R"("checkedFiles":[{"path":"../a","device":1,"inode":10,"size":4,"mtime":5,"ctime":6}]})",
       std::nullopt},
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,"checkedFiles":[{"path":"a","device":1}]})",
       std::nullopt},
      {R"({"source":"/raw","parentDevice":1,"parentInode":7,)"
       R"("owners":[{"path":"../etc","device":1,"inode":10,"uid":5,"gid":6,"mode":420}]})",
       std::nullopt},
      {R"(["/raw",1,7])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_moved_source(c.text), c.read);
    if (c.read) {
      EXPECT_EQ(parse_moved_source(encode_moved_source(*c.read)), c.read);
    }
  }
}

// A tree goes back to its source only through the very folder it left,
// and never over anything there.
TEST(MovedTree, ATreeGoesBackOnlyIntoTheFolderItLeft) {
  weights::test::TestMarkerKey key;
  testing::TempDir dir;
  const fs::path folder = dir.path() / "models";
  const fs::path source = folder / "models--acme--one";
  const fs::path staging = dir.path() / "hub" / ".models--acme--one.mrvn-import-r";
  fs::create_directories(source);
  fs::create_directories(staging.parent_path());
  testing::write_text((source / "w.bin").string(), "weights");
  ASSERT_TRUE(record_moved_source(staging, source, *files::open_checked_place(source), false));
  fs::rename(source, staging);
  const auto recorded = read_trusted_moved_source(staging);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(recorded->path, source);

  // The folder swapped for another of the same name.
  fs::rename(folder, dir.path() / "models-before");
  fs::create_directories(folder);
  auto refused = put_back_moved_tree(staging, *recorded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), folder.string() + " is no longer the folder it was moved from");
  fs::remove(folder);
  // The folder replaced by a link to itself.
  fs::create_directory_symlink(dir.path() / "models-before", folder);
  auto linked = put_back_moved_tree(staging, *recorded);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Not a directory (os error 20)");
  fs::remove(folder);
  fs::rename(dir.path() / "models-before", folder);

  fs::create_directories(source);
  auto occupied = put_back_moved_tree(staging, *recorded);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().text(), "File exists (os error 17)");
  fs::remove(source);

  // Another folder at the staging place's name.
  fs::rename(staging, dir.path() / "moved");
  fs::create_directories(staging);
  auto other = put_back_moved_tree(staging, *recorded);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), staging.string() + " is not the folder that was moved");
  fs::remove(staging);
  fs::rename(dir.path() / "moved", staging);

  // Nothing recorded of the folder it left.
  MovedSource unknown = *recorded;
  unknown.parent_device = 0;
  unknown.parent_inode = 0;
  auto unrecorded = put_back_moved_tree(staging, unknown);
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().text(), "the folder it was moved from is not recorded");

  ASSERT_TRUE(put_back_moved_tree(staging, *recorded));
  EXPECT_EQ(testing::read_text((source / "w.bin").string()), "weights");
  EXPECT_FALSE(fs::exists(staging));
  forget_moved_source(staging);
  EXPECT_FALSE(read_trusted_moved_source(staging));
  EXPECT_TRUE(fs::is_empty(staging.parent_path()));
}

// Only a record this worker wrote for this very place is trusted: anyone
// who can write the hub can write a record.
TEST(MovedTree, OnlyTheWorkersOwnRecordOfAPlaceIsTrusted) {
  weights::test::TestMarkerKey key;
  testing::TempDir dir;
  const fs::path hub = dir.path() / "hub";
  const fs::path source = dir.path() / "models" / "models--acme--one";
  const fs::path staging = hub / ".models--acme--one.mrvn-import-r";
  const fs::path other = hub / ".models--acme--two.mrvn-import-r";
  fs::create_directories(source);
  fs::create_directories(hub);
  ASSERT_TRUE(record_moved_source(staging, source, *files::open_checked_place(source), false));
  const std::string written = testing::read_text((*moved_source_record_path(staging)).string());
  ASSERT_TRUE(read_trusted_moved_source(staging));

  const auto edited = [&](auto change) {
    auto value = json::parse(written);
    EXPECT_TRUE(value);
    change(*value);
    return json::write_compact(*value).value_or("");
  };
  struct Case {
    const char* name;
    fs::path place;
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"untagged", staging, edited([](json::Value& v) { v.erase("tag"); }),
       "its move record carries no tag of this worker"},
      {"another source under the tag", staging,
       edited([](json::Value& v) { v["source"] = "/root/.ssh"; }), "its move record carries no tag of this worker"},
      {"other owners under the tag", staging,
       edited([](json::Value& v) { v["owners"][0]["uid"] = 4242; }), "its move record carries no tag of this worker"},
      {"the tag of another place", other, written, "its move record carries no tag of this worker"},
      {"no parent identity", staging,
       edited([](json::Value& v) {
         v["parentDevice"] = 0;
         v["parentInode"] = 0;
       }),
       "its move record is not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text((*moved_source_record_path(c.place)).string(), c.text);
    const auto read = read_trusted_moved_source(c.place);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.why);
    forget_moved_source(c.place);
  }
}

// A staging place holding another folder than the one its worker's record
// names is refused by the take-over: nothing in it changes hands.
TEST(MovedTree, ATakeOverOfAFolderItsRecordDoesNotNameIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  weights::test::TestMarkerKey key;
  testing::TempDir dir;
  const fs::path source = dir.path() / "models" / "models--acme--one";
  const fs::path staging = dir.path() / "hub" / ".models--acme--one.mrvn-import-r";
  fs::create_directories(source);
  fs::create_directories(staging / "refs");
  ASSERT_EQ(::chown(staging.c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chown((staging / "refs").c_str(), 1001, 1001), 0);
  ASSERT_TRUE(record_moved_source(staging, source, *files::open_checked_place(source), false));
  auto taken = take_over_moved_tree(staging, staging);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "take over moved model folder " + staging.string() + ": it is not the folder its move recorded");
  struct stat st {};
  ASSERT_EQ(::stat((staging / "refs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
}

// A moved tree put back after a kill (the worker's take-over done, its
// in-memory record gone) is its owner's again as it was, the worker's
// copies of renewed files included; an entry the take-over left alone
// stays as it is. So is one whose first take-over a kill cut short (its
// root and a directory already the worker's) before a later attempt took
// it over again.
TEST(MovedTree, ATreePutBackAfterAKillIsItsOwnersAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  for (const bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "a take-over cut short" : "one take-over");
    weights::test::TestMarkerKey key;
    testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path folder = dir.path() / "models";
    const fs::path source = folder / "models--acme--one";
    const fs::path staging = dir.path() / "hub" / ".models--acme--one.mrvn-import-r";
    fs::create_directories(source / "snapshots" / "r");
    fs::create_directories(staging.parent_path());
    testing::write_text((source / "snapshots" / "r" / "w.bin").string(), "weights");
    testing::write_text((source / "root.bin").string(), "root's");
    fs::create_symlink("../../root.bin", source / "snapshots" / "r" / "l");
    for (const char* path : {"", "snapshots", "snapshots/r", "snapshots/r/w.bin", "snapshots/r/l"}) {
      const fs::path entry = *path ? source / path : source;
      ASSERT_EQ(::lchown(entry.c_str(), kUser, kUser), 0) << entry;
    }
    ASSERT_EQ(::chmod(source.c_str(), 0775), 0);
    ASSERT_EQ(::chmod((source / "snapshots" / "r").c_str(), 0770), 0);
    ASSERT_EQ(::chmod((source / "snapshots" / "r" / "w.bin").c_str(), 0664), 0);
    std::vector<std::pair<std::string, struct stat>> before;
    for (const char* path : {"", "snapshots", "snapshots/r", "snapshots/r/w.bin", "snapshots/r/l", "root.bin"}) {
      before.emplace_back(path, status_of(*path ? source / path : source));
    }

    ASSERT_TRUE(record_moved_source(staging, source, *files::open_checked_place(source), false));
    fs::rename(source, staging);
    if (cut_short) {
      for (const fs::path& taken : {staging, staging / "snapshots"}) {
        ASSERT_EQ(::chown(taken.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
      }
    }
    {
      auto tree = take_over_moved_tree(staging, staging);
      ASSERT_TRUE(tree) << tree.error().text();
      ASSERT_TRUE(settle_moved_tree(*tree, staging, nullptr));
    }
    ASSERT_EQ(status_of(staging / "snapshots" / "r").st_uid, ::geteuid());
    ASSERT_NE(status_of(staging / "snapshots" / "r" / "w.bin").st_ino, before[3].second.st_ino);

    const auto recorded = read_trusted_moved_source(staging);
    ASSERT_TRUE(recorded) << recorded.error();
    ASSERT_TRUE(put_back_moved_tree(staging, *recorded));
    for (const auto& [path, was] : before) {
      SCOPED_TRACE(path);
      const struct stat now = status_of(path.empty() ? source : source / path);
      EXPECT_EQ(now.st_uid, was.st_uid);
      EXPECT_EQ(now.st_gid, was.st_gid);
      if (!S_ISLNK(now.st_mode)) {
        EXPECT_EQ(now.st_mode & 07777, was.st_mode & 07777);
      }
    }
  }
}

}  // namespace
}  // namespace mrvn::model_import
