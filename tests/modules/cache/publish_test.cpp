/*
 * Tests the cache publication routines: publish_planned_files moving staged files into a hub
 * repository's snapshot and switching refs/main, the ownership marker kept beside a repository,
 * and publish_staged_import moving a whole staged repository into place. The PublishTest fixture
 * roots a hub, a repository and a staging directory under one temporary directory, and its helpers
 * stage the two planned files and build an owned repository whose main points at an old snapshot.
 * The crash tests run a publication in a child process whose stage hook raises SIGKILL at a chosen
 * stage and occurrence. The parent then checks that main names a complete snapshot, old or new,
 * and that a second call with the same plan finishes the work. Every publish test starts from the
 * same staging path, so a case that leaves files behind resets the hub first.
 */
#include "modules/cache/plan_publish.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "child_process.hpp"
#include "modules/cache/layout.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Revisions of the two lengths the revision check accepts, 40 and 64 characters, both made only of
// hexadecimal digits.
const std::string kOld(40, 'a');
const std::string kNew(64, 'b');

class PublishTest : public ::testing::Test {
 public:
  fs::path hub() const { return dir_.path() / "hub"; }
  fs::path repo() const { return hub() / "models--acme--m7"; }
  // Staging sits inside the hub; a successful publication is expected to remove it.
  fs::path staging() const { return hub() / ".staging-tmp" / "models--acme--m7" / "x"; }

  void stage(const std::string& rel, const std::string& content) {
    // Parents are created first so nested relative paths such as sub/dir/c.json can be staged.
    fs::create_directories((staging() / rel).parent_path());
    write_text((staging() / rel).string(), content);
  }
  // Builds a repository that publication accepts: snapshot kOld holding w.bin with "old",
  // refs/main naming kOld, and an ownership marker; ASSERT_TRUE here only leaves this helper on
  // failure.
  void make_owned_old_snapshot() {
    fs::create_directories(repo() / "snapshots" / kOld);
    fs::create_directories(repo() / "refs");
    write_text((repo() / "snapshots" / kOld / "w.bin").string(), "old");
    write_text((repo() / "refs" / "main").string(), kOld);
    ASSERT_TRUE(write_ownership_marker(repo(), "acme/m7", kOld, "node-1", "copy"));
  }
  // Planned sizes match the staged bytes: "hello" is 5 bytes and "{}" is 2, so the size-conflict
  // case below differs only in its destination.
  std::vector<PlannedFile> plan() const { return {{"w.bin", 5}, {"sub/dir/c.json", 2}}; }
  void stage_plan() {
    stage("w.bin", "hello");
    stage("sub/dir/c.json", "{}");
  }

  testing::TempDir dir_;
};

TEST_F(PublishTest, PublishesIntoAMissingRepositoryAndSwitchesMainLast) {
  stage_plan();
  ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
  EXPECT_EQ(read_text((repo() / "refs" / "main").string()), kNew);  // no line break
  EXPECT_EQ(read_text((repo() / "snapshots" / kNew / "sub/dir/c.json").string()), "{}");
  EXPECT_TRUE(has_resolved_snapshot(repo()));
  // The staged files were moved out and the staging directory itself is gone.
  EXPECT_FALSE(fs::exists(staging()));
  // The temporary next-main ref is not left behind once main has been switched.
  EXPECT_FALSE(fs::exists(repo() / "refs" / kNextMainRefName));
}

TEST_F(PublishTest, AlreadyPublishedFilesMoveNothingButMainIsRewritten) {
  stage_plan();
  ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
  ASSERT_TRUE(write_ownership_marker(repo(), "acme/m7", kNew, "node-1", "copy"));
  // Main is rewound by hand so the second call must rewrite it even though no file needs moving.
  write_text((repo() / "refs" / "main").string(), kOld);
  // An empty staging directory stands in for files that already sit at their destination.
  fs::create_directories(staging());
  ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
  EXPECT_EQ(read_text((repo() / "refs" / "main").string()), kNew);
  EXPECT_FALSE(fs::exists(staging()));
}

// Each case must fail with its exact message while the staged files stay in place and no refs/main
// appears.
TEST_F(PublishTest, RefusesBeforeTouchingAnything) {
  struct Case {
    std::string name;
    std::function<void(PublishTest&)> setup;
    std::string revision;
    std::string error;
  };
  const Case cases[] = {
      {"unowned repository", [](PublishTest& t) { fs::create_directories(t.repo() / "snapshots"); }, kNew,
       "refusing to write into a model cache not owned by GPU Morvane"},
      {"destination of another size",
       [](PublishTest& t) {
         fs::create_directories(t.repo() / "snapshots" / kNew);
         // Marking the repository owned lets the check get past ownership and reach the size
         // comparison.
         ASSERT_TRUE(write_ownership_marker(t.repo(), "acme/m7", std::nullopt, "n", "copy"));
         // "toolong" is 7 bytes against the planned 5, giving the message below.
         write_text((t.repo() / "snapshots" / kNew / "w.bin").string(), "toolong");
       },
       kNew, "publish conflict: destination file w.bin is 7 bytes, expected 5"},
      {"symbolic link source",
       [](PublishTest& t) {
         // The link points at a file with the same "hello" content, so only the file type makes
         // the source fail.
         fs::remove(t.staging() / "w.bin");
         write_text(t.dir_.file("real"), "hello");
         fs::create_symlink(t.dir_.path() / "real", t.staging() / "w.bin");
       },
       kNew, "publish source w.bin is not an exact regular file"},
      {"revision with a path in it", [](PublishTest&) {}, "../../../../etc",
       "invalid snapshot revision: expected 40 or 64 hexadecimal digits"},
      {"39 digits", [](PublishTest&) {}, std::string(39, 'a'),
       "invalid snapshot revision: expected 40 or 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the hub also removes the staging directory, so every case starts from a fresh
    // stage_plan.
    fs::remove_all(hub());
    fs::remove_all(dir_.path() / "real");
    stage_plan();
    c.setup(*this);
    auto result = publish_planned_files(plan(), staging(), repo(), c.revision);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The staged file surviving shows the refusal came before anything was moved.
    EXPECT_TRUE(fs::exists(staging() / "sub/dir/c.json"));
    EXPECT_FALSE(fs::exists(repo() / "refs" / "main"));
  }
}

TEST_F(PublishTest, APlantedLinkAtTheNextMainIsReplacedNotWrittenThrough) {
  make_owned_old_snapshot();
  stage_plan();
  write_text(dir_.file("victim"), "keep");
  // A link planted at the next-main name must be replaced by the publication rather than followed
  // into the victim file.
  fs::create_symlink(dir_.path() / "victim", repo() / "refs" / kNextMainRefName);
  ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
  EXPECT_EQ(read_text(dir_.file("victim")), "keep");
  EXPECT_EQ(read_text((repo() / "refs" / "main").string()), kNew);
}

TEST_F(PublishTest, RefusesANonCanonicalPlannedPath) {
  stage_plan();
  // A plan entry that climbs out of the snapshot is rejected by its path alone.
  auto result = publish_planned_files({{"../w.bin", 5}}, staging(), repo(), kNew);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid published model file path: expected a canonical relative path");
}

// Killed at any step, the repository shows the old complete snapshot or
// the new complete one.
std::string g_kill_stage;
// Counts matching stages still to pass; for example, with stage file_renamed and 2, the first
// rename brings it to 1 and the second to 0 and kills.
int g_kill_after = 0;
void kill_at_stage(std::string_view stage) {
  // Stages with other names leave the count untouched.
  if (stage == g_kill_stage && --g_kill_after <= 0) ::raise(SIGKILL);
}

TEST_F(PublishTest, AKilledPublicationLeavesOldOrNewCompleteSnapshot) {
  struct Case {
    std::string stage;
    int occurrence;
    std::string expected_main;
  };
  // Every stage before main_renamed must still show kOld as main; only after main's rename does
  // kNew appear.
  const Case cases[] = {
      {"files_flushed", 1, kOld},     {"file_renamed", 1, kOld}, {"file_renamed", 2, kOld},
      {"next_main_written", 1, kOld}, {"dirs_flushed", 1, kOld}, {"main_renamed", 1, kNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage + " #" + std::to_string(c.occurrence));
    fs::remove_all(hub());
    make_owned_old_snapshot();
    stage_plan();
    // The child sets the globals and the hook, so the kill and the hook end with it and the
    // parent's later calls run without a hook.
    const auto status = test::run_in_child([&] {
      g_kill_stage = c.stage;
      g_kill_after = c.occurrence;
      set_publish_stage_hook_for_test(&kill_at_stage);
      (void)publish_planned_files(plan(), staging(), repo(), kNew);
      return 0;
    });
    // A SIGKILL status also shows that the named stage was reached before publication could
    // return.
    EXPECT_EQ(status.signal, SIGKILL);
    const auto main = read_main_ref_revision(repo());
    ASSERT_EQ(main, c.expected_main);
    // Whichever revision main names, its snapshot must resolve.
    EXPECT_TRUE(has_resolved_snapshot(repo()));
    if (*main == kOld) {
      EXPECT_EQ(read_text((repo() / "snapshots" / kOld / "w.bin").string()), "old");
    } else {
      EXPECT_EQ(read_text((repo() / "snapshots" / kNew / "w.bin").string()), "hello");
      EXPECT_EQ(read_text((repo() / "snapshots" / kNew / "sub/dir/c.json").string()), "{}");
    }
    // The same plan from the same staging directory completes the work.
    ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
    EXPECT_EQ(read_main_ref_revision(repo()), kNew);
  }
}

// A staging directory holding more than the plan, or a snapshot already
// there, is published file by file: only the planned files land, and a
// kill between two of them still leaves the old snapshot.
TEST_F(PublishTest, PublishesFileByFileWhereTheStagingIsNotJustThePlan) {
  struct Case {
    const char* name;
    std::function<void(PublishTest&)> setup;
  };
  const Case cases[] = {
      {"extra staged file", [](PublishTest& t) { t.stage("notes.txt", "x"); }},
      {"extra staged directory", [](PublishTest& t) { fs::create_directories(t.staging() / "sub" / "empty"); }},
      {"snapshot already there", [](PublishTest& t) { fs::create_directories(t.repo() / "snapshots" / kNew); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub());
    make_owned_old_snapshot();
    stage_plan();
    c.setup(*this);
    const auto status = test::run_in_child([&] {
      g_kill_stage = "file_renamed";
      g_kill_after = 2;
      set_publish_stage_hook_for_test(&kill_at_stage);
      (void)publish_planned_files(plan(), staging(), repo(), kNew);
      return 0;
    });
    EXPECT_EQ(status.signal, SIGKILL);
    ASSERT_EQ(read_main_ref_revision(repo()), kOld);
    EXPECT_EQ(read_text((repo() / "snapshots" / kOld / "w.bin").string()), "old");
    auto retried = publish_planned_files(plan(), staging(), repo(), kNew);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(read_main_ref_revision(repo()), kNew);
    const fs::path snapshot = repo() / "snapshots" / kNew;
    EXPECT_EQ(read_text((snapshot / "w.bin").string()), "hello");
    EXPECT_EQ(read_text((snapshot / "sub/dir/c.json").string()), "{}");
    // Extra staged content is never carried into the snapshot, and the retry still removes the
    // staging directory.
    EXPECT_FALSE(fs::exists(snapshot / "notes.txt"));
    EXPECT_FALSE(fs::exists(snapshot / "sub" / "empty"));
    EXPECT_FALSE(fs::exists(staging()));
  }
}

// A new repository killed during its first publication is already marked as
// the worker's own: the retry continues it, and it counts as owned (so it
// stays evictable) until the caller's marker replaces the pending mark.
TEST_F(PublishTest, AKilledFirstPublicationIsContinuedAndStaysOwned) {
  // One kill before any move, one after the first rename, and one after main's rename.
  for (const char* stage : {"files_flushed", "file_renamed", "main_renamed"}) {
    SCOPED_TRACE(stage);
    fs::remove_all(hub());
    stage_plan();
    const auto status = test::run_in_child([&] {
      g_kill_stage = stage;
      g_kill_after = 1;
      set_publish_stage_hook_for_test(&kill_at_stage);
      (void)publish_planned_files(plan(), staging(), repo(), kNew);
      return 0;
    });
    EXPECT_EQ(status.signal, SIGKILL);
    ASSERT_TRUE(fs::is_directory(repo()));
    // The repository already counts as owned while only the pending mark is there.
    EXPECT_TRUE(has_ownership_marker(repo()));
    EXPECT_TRUE(fs::exists(make_pending_ownership_path(repo())));
    auto retried = publish_planned_files(plan(), staging(), repo(), kNew);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(read_main_ref_revision(repo()), kNew);
    // The caller's marker replaces the pending mark, which disappears as it is written.
    ASSERT_TRUE(write_ownership_marker(repo(), "acme/m7", kNew, "node-1", "copy"));
    EXPECT_FALSE(fs::exists(make_pending_ownership_path(repo())));
    EXPECT_TRUE(has_ownership_marker(repo()));
  }
}

TEST_F(PublishTest, APendingMarkOwnsOnlyTheDirectoryItNames) {
  stage_plan();
  ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
  EXPECT_TRUE(has_ownership_marker(repo()));
  // Somebody else's repository later made under the same name is not ours.
  fs::remove_all(repo());
  fs::create_directories(repo() / "snapshots");
  // Recreated with content, the directory no longer carries the pending mark and is not counted as
  // owned.
  EXPECT_FALSE(has_ownership_marker(repo()));
  stage_plan();
  auto refused = publish_planned_files(plan(), staging(), repo(), kNew);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to write into a model cache not owned by GPU Morvane");
  // An empty directory (a publication killed right after creating it) is
  // taken over.
  fs::remove_all(repo());
  fs::create_directories(repo());
  // An empty directory at the repository path is accepted and marked again.
  ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
  EXPECT_TRUE(has_ownership_marker(repo()));
  remove_ownership_marker(repo());
  // Removing the marker leaves no pending mark behind either.
  EXPECT_FALSE(fs::exists(make_pending_ownership_path(repo())));
}

// A kill between the marker's rename and the pending mark's removal leaves
// both: the start's sweep removes the mark of every repository whose marker
// is in place and leaves anything else as it is.
TEST_F(PublishTest, TheStartRemovesAPendingMarkWhoseMarkerIsInPlace) {
  stage_plan();
  ASSERT_TRUE(publish_planned_files(plan(), staging(), repo(), kNew));
  // The marker is overwritten with "{}" so the test can show the sweep leaves the marker's content
  // alone.
  write_text(make_ownership_marker_path(repo()).string(), "{}");
  const fs::path unmarked = hub() / "models--acme--unmarked";
  fs::create_directories(unmarked);
  // A repository with only a pending mark and no marker must keep its mark.
  write_text(make_pending_ownership_path(unmarked).string(), "");
  // A dot-named import directory holding both files must be left as it is by the sweep.
  const fs::path staged = hub() / ".models--acme--m7.mrvn-import-x";
  fs::create_directories(staged);
  write_text(make_pending_ownership_path(staged).string(), "");
  write_text(make_ownership_marker_path(staged).string(), "{}");
  finish_settled_pending_ownership(hub());
  EXPECT_FALSE(fs::exists(make_pending_ownership_path(repo())));
  EXPECT_EQ(read_text(make_ownership_marker_path(repo()).string()), "{}");
  EXPECT_TRUE(has_resolved_snapshot(repo()));
  // The sweep removed only the mark whose marker was in place in the repository itself.
  EXPECT_TRUE(fs::exists(make_pending_ownership_path(unmarked)));
  EXPECT_TRUE(fs::exists(make_pending_ownership_path(staged)));
}

// Links planted inside an owned repository (engines can write there) fail
// the publication; nothing is written where they point.
TEST_F(PublishTest, LinksInsideTheRepositoryAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    fs::path link;  // relative to the repository
  };
  const Case cases[] = {
      {"snapshot revision", fs::path("snapshots") / kNew},
      {"snapshots", "snapshots"},
      {"snapshot subdirectory", fs::path("snapshots") / kNew / "sub"},
      {"refs", "refs"},
  };
  // Each case swaps one directory inside the owned repository for a link to an empty outside
  // directory; publication must fail, write nothing there and leave the link as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub());
    fs::remove_all(dir_.path() / "outside");
    fs::create_directories(dir_.path() / "outside");
    make_owned_old_snapshot();
    stage_plan();
    fs::remove_all(repo() / c.link);
    // The parent is recreated because removing a case's path can also remove what lay above it in
    // the repository.
    fs::create_directories((repo() / c.link).parent_path());
    fs::create_directory_symlink(dir_.path() / "outside", repo() / c.link);
    EXPECT_FALSE(publish_planned_files(plan(), staging(), repo(), kNew));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
    EXPECT_TRUE(fs::is_symlink(repo() / c.link));
  }
}

TEST(OwnershipMarkerTest, WritesCompactJsonBesideTheRepository) {
  testing::TempDir dir;
  const fs::path repo = dir.path() / "models--acme--m7";
  // The marker is a sibling of the repository, named after it with a .mrvn.lock suffix.
  EXPECT_EQ(make_ownership_marker_path(repo), dir.path() / "models--acme--m7.mrvn.lock");
  const std::string json = build_ownership_marker_json("acme/m7", std::nullopt, "node-1", "extra");
  // Only the prefix and suffix are compared, since staged_at between them varies from call to
  // call.
  EXPECT_TRUE(json.starts_with(R"({"repo":"acme/m7","revision":null,"node_id":"node-1","staged_at":)")) << json;
  EXPECT_TRUE(json.ends_with(R"(,"source":"extra","by":"gpu-morvane-worker"})")) << json;

  // A link planted at the marker's name is replaced, not written through.
  write_text(dir.file("victim"), "keep");
  fs::create_symlink(dir.path() / "victim", make_ownership_marker_path(repo));
  // A marker lookup for another repository name does not treat the planted link as its marker.
  EXPECT_FALSE(has_ownership_marker(dir.path() / "models--none"));
  ASSERT_TRUE(write_ownership_marker(repo, "acme/m7", kOld, "node-1", "copy"));
  EXPECT_EQ(read_text(dir.file("victim")), "keep");
  // symlink_status is used so a link left at the marker's name would not pass as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(make_ownership_marker_path(repo))));
  EXPECT_TRUE(has_ownership_marker(repo));
  remove_ownership_marker(repo);
  // A second removal of a marker that is already gone is tolerated.
  remove_ownership_marker(repo);
  EXPECT_FALSE(has_ownership_marker(repo));
}

// A writer killed at any moment leaves a whole marker: the old one or the new.
TEST(OwnershipMarkerTest, AKilledRewriteLeavesAWholeMarker) {
  testing::TempDir dir;
  const fs::path repo = dir.path() / "models--acme--m7";
  ASSERT_TRUE(write_ownership_marker(repo, "acme/m7", kOld, "node-1", "copy"));
  // Each round kills a child that rewrites the marker in a tight loop; the marker must always read
  // as a whole JSON object.
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops forever and so never returns into the test framework; only the kill ends
      // it.
      for (;;) (void)write_ownership_marker(repo, "acme/m7", kOld, "node-1", "copy");
    }
    // Delays cycle from 200 microseconds at round 0 to 3013 at round 29 (200 + 97 × 29), spreading
    // the kill over different moments of a rewrite.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 97 * (round % 30)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string text = read_text(make_ownership_marker_path(repo).string());
    ASSERT_TRUE(text.ends_with(R"("by":"gpu-morvane-worker"})")) << "round " << round << ": " << text;
  }
}

class StagedImportTest : public PublishTest {
 public:
  fs::path import_dir() const { return hub() / "import-x"; }
  // Lays out an import directory like a repository: refs/main naming the revision and a snapshot
  // holding w.bin.
  void make_import(const std::string& revision) {
    fs::create_directories(import_dir() / "snapshots" / revision);
    fs::create_directories(import_dir() / "refs");
    write_text((import_dir() / "refs" / "main").string(), revision);
    write_text((import_dir() / "snapshots" / revision / "w.bin").string(), "w");
  }
};

TEST_F(StagedImportTest, OutcomesOfAStagedImport) {
  using K = ImportPublishOutcome::Kind;
  std::atomic<bool> cancelled{true};
  make_import(kNew);
  // With the flag set and the final argument true, the import is cancelled and its staging is
  // kept.
  EXPECT_EQ(publish_staged_import(import_dir(), repo(), "acme/m7", kNew, "n", &cancelled, true).kind, K::Cancelled);
  EXPECT_TRUE(fs::exists(import_dir()));

  // The flag is still set, yet with the final argument false the publication goes ahead.
  auto first = publish_staged_import(import_dir(), repo(), "acme/m7", kNew, "n", &cancelled, false);
  EXPECT_EQ(first.kind, K::Published) << first.message;
  EXPECT_TRUE(has_ownership_marker(repo()));
  EXPECT_TRUE(read_text(make_ownership_marker_path(repo()).string()).find(R"("source":"import")") != std::string::npos);

  // The same revision again: the staging goes, its links as links (what
  // one leads to outside stays).
  make_import(kNew);
  const fs::path outside = hub().parent_path() / "outside";
  fs::create_directories(outside);
  write_text((outside / "keep").string(), "k");
  // The staged snapshot gets a link to an outside directory; removing the staging must remove the
  // link, not what it leads to.
  fs::create_directory_symlink(outside, import_dir() / "snapshots" / kNew / "sub");
  EXPECT_EQ(publish_staged_import(import_dir(), repo(), "acme/m7", kNew, "n", nullptr, false).kind, K::Published);
  EXPECT_FALSE(fs::exists(import_dir()));
  EXPECT_EQ(read_text((outside / "keep").string()), "k");

  // A different revision against a repository already holding kNew is a conflict, and the import
  // directory is kept.
  make_import(kOld);  // another revision: conflict, nothing deleted
  auto conflict = publish_staged_import(import_dir(), repo(), "acme/m7", kOld, "n", nullptr, false);
  EXPECT_EQ(conflict.kind, K::Conflict);
  EXPECT_EQ(conflict.message, "publish conflict: destination already holds revision " + kNew);
  EXPECT_TRUE(fs::exists(import_dir()));

  // A malformed revision and a repository name with an embedded NUL both fail outright.
  auto bad = publish_staged_import(import_dir(), repo(), "acme/m7", "zz", "n", nullptr, false);
  EXPECT_EQ(bad.kind, K::Failed);
  auto nul = publish_staged_import(import_dir(), repo(), std::string("a\0b", 3), kOld, "n", nullptr, false);
  EXPECT_EQ(nul.kind, K::Failed);
}

TEST_F(StagedImportTest, AFailedRenameLeavesNoMarker) {
  fs::create_directories(hub());
  // Renaming a staging directory that does not exist fails, and no ownership marker is left for
  // the repository.
  auto failed = publish_staged_import(hub() / "missing-staging", repo(), "acme/m7", kNew, "n", nullptr, false);
  EXPECT_EQ(failed.kind, ImportPublishOutcome::Kind::Failed);
  EXPECT_TRUE(failed.message.starts_with("publish imported repository: ")) << failed.message;
  EXPECT_FALSE(has_ownership_marker(repo()));
}

}  // namespace
}  // namespace mrvn::cache
