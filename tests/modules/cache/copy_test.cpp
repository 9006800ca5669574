/*
 * Tests copying a hub-style model repository through a per-revision staging directory that is
 * published by a rename. It also tests resuming after a kill, discarding or resetting bad staging,
 * refusing to follow planted links, destination conflicts, error kinds, reservations, cancellation
 * and pacing. Replication from a referenced cache is tested too, using hard links or copies across
 * filesystems and staying whole when killed at any stage. Kills happen in forked children so the
 * test process survives. Every test starts from a source with a blob of 3*kCopyChunk+17 bytes, a
 * 7-byte config, a 41-byte refs/main and a snapshot symlink to the blob. That gives the copied
 * total 3*kCopyChunk+17+7+41 used throughout.
 */
#include "modules/cache/copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "child_process.hpp"
#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/reservation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
using namespace std::chrono_literals;

// Runs the coroutine copy to completion on the test's async runner and returns its result
// synchronously.
std::expected<void, CopyError> copy_repo(const fs::path& source, const fs::path& dest, CopyProgress progress,
                                         CopyOptions options = {}) {
  return mrvn::test::run_async([&](asio::any_io_executor) -> asio::awaitable<std::expected<void, CopyError>> {
    co_return co_await copy_repo_via_staging(source, dest, progress, options);
  });
}

// Revisions are 40 characters long, so refs/main holds 41 bytes including its newline.
const std::string kRev(40, 'c');
const std::string kOtherRev(40, 'd');

// Sums bytes and counts calls for each progress event kind, which lets tests compare totals such
// as Resumed plus Copied.
struct Events {
  std::map<CopyProgressEvent, std::uint64_t> bytes;
  std::map<CopyProgressEvent, int> count;
  CopyProgress callback() {
    return [this](CopyProgressEvent e, std::uint64_t n) {
      bytes[e] += n;
      count[e] += 1;
    };
  }
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override { make_repo(source(), kRev); }
  fs::path source() const { return dir_.path() / "a" / "hub" / "models--o--m"; }
  fs::path dest() const { return dir_.path() / "b" / "hub" / "models--o--m"; }
  // The staging directory name carries the revision, so a different revision gets a staging
  // directory of its own.
  fs::path staging() const { return append_path_suffix(dest(), ".staging-tmp-" + kRev); }

  static void make_repo(const fs::path& repo, const std::string& rev) {
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / rev / "sub");
    fs::create_directories(repo / "refs");
    write_text((repo / "refs" / "main").string(), rev + "\n");
    write_text((repo / "blobs" / "big").string(), std::string(3 * kCopyChunk + 17, 'w'));
    write_text((repo / "snapshots" / rev / "sub" / "config.json").string(), "{\"a\":1}");
    fs::create_symlink("../../blobs/big", repo / "snapshots" / rev / "model.bin");
  }
  // The snapshot entry must still be a symlink with its relative target, its content must be
  // readable through the link, and the staging directory must be gone after publishing.
  void expect_complete_copy() const {
    EXPECT_EQ(read_main_ref_revision(dest()), kRev);
    EXPECT_TRUE(has_resolved_snapshot(dest()));
    EXPECT_EQ(fs::read_symlink(dest() / "snapshots" / kRev / "model.bin"), fs::path("../../blobs/big"));
    EXPECT_EQ(read_text((dest() / "snapshots" / kRev / "model.bin").string()), std::string(3 * kCopyChunk + 17, 'w'));
    EXPECT_FALSE(fs::exists(staging()));
  }

  testing::TempDir dir_;
};

// A fresh copy resumes nothing and copies exactly the blob, config and ref bytes. The staging
// identity file is not published with the repository.
TEST_F(CopyTest, CopiesAndPublishesByOneRename) {
  Events events;
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  expect_complete_copy();
  EXPECT_EQ(events.bytes[CopyProgressEvent::Resumed], 0U);
  EXPECT_EQ(events.bytes[CopyProgressEvent::Copied], 3 * kCopyChunk + 17 + 7 + 41);
  EXPECT_FALSE(fs::exists(dest() / ".mrvn-staging-revision"));
}

// A destination that names the source itself (source/.) does nothing and reports no events.
// Linking a repository onto itself also succeeds and keeps its ref.
TEST_F(CopyTest, OntoItselfTouchesNothing) {
  Events events;
  ASSERT_TRUE(copy_repo(source(), source() / ".", events.callback()));
  EXPECT_TRUE(events.count.empty());
  ASSERT_TRUE(link_repo_from_referenced_cache(source(), source(), nullptr, {}, 0));
  EXPECT_EQ(read_main_ref_revision(source()), kRev);
}

TEST_F(CopyTest, AKilledCopyResumesWhereItStopped) {
  // The child is killed after its second chunk.
  const auto status = test::run_in_child([&] {
    // A runtime of the child's own: the parent's pool threads are not forked.
    rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
    // Counts Copied events in the child only; the SIGKILL after the second leaves a partial
    // staging directory.
    int chunks = 0;
    CopyProgress kill_after_two = [&chunks](CopyProgressEvent e, std::uint64_t) {
      if (e == CopyProgressEvent::Copied && ++chunks == 2) ::raise(SIGKILL);
    };
    (void)runtime.block_on(copy_repo_via_staging(source(), dest(), kill_after_two));
    return 0;
  });
  // The kill left the staging directory with its identity in place and published nothing.
  ASSERT_EQ(status.signal, SIGKILL);
  ASSERT_TRUE(fs::exists(staging() / ".mrvn-staging-revision"));
  EXPECT_FALSE(fs::exists(dest()));

  // The rerun picks up the staged bytes. Resumed plus Copied must equal the full total, and some
  // bytes must have been resumed.
  Events events;
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  expect_complete_copy();
  const std::uint64_t total = 3 * kCopyChunk + 17 + 7 + 41;
  const std::uint64_t resumed = events.bytes[CopyProgressEvent::Resumed];
  EXPECT_GT(resumed, 0U);
  EXPECT_EQ(resumed + events.bytes[CopyProgressEvent::Copied], total);
}

// A staged blob of 4 chunks is longer than the 3*kCopyChunk+17-byte source, so it is discarded.
// This gives one Discarded event reporting the source size. An identity written with a leading
// space and trailing newline still matches kRev, so the staging is not reset.
TEST_F(CopyTest, AnOverlongStagedFileIsDiscardedAndStaleStagingIsReset) {
  fs::create_directories(staging() / "blobs");
  write_text((staging() / ".mrvn-staging-revision").string(), " " + kRev + "\n");
  write_text((staging() / "blobs" / "big").string(), std::string(4 * kCopyChunk, 'z'));
  Events events;
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  expect_complete_copy();
  EXPECT_EQ(events.count[CopyProgressEvent::Discarded], 1);
  EXPECT_EQ(events.bytes[CopyProgressEvent::Discarded], 3 * kCopyChunk + 17);
  EXPECT_EQ(events.count[CopyProgressEvent::StagingReset], 0);

  // Another revision's identity: the staging directory is reset.
  fs::remove_all(dest());
  fs::create_directories(staging());
  write_text((staging() / ".mrvn-staging-revision").string(), kOtherRev);
  write_text((staging() / "junk").string(), "junk");
  Events again;
  ASSERT_TRUE(copy_repo(source(), dest(), again.callback()));
  // Files left by the other revision's staging must not reach the published repository.
  EXPECT_EQ(again.count[CopyProgressEvent::StagingReset], 1);
  EXPECT_FALSE(fs::exists(dest() / "junk"));
}

// Symlinks are planted at the identity file, at blobs and at refs/main, all pointing outside. The
// copy must succeed without writing through any of them: the victim keeps its text and "elsewhere"
// stays empty.
TEST_F(CopyTest, APlantedLinkAtTheStagingIdentityIsNotWrittenThrough) {
  fs::create_directories(staging());
  write_text(dir_.file("victim"), kRev);
  fs::create_symlink(dir_.path() / "victim", staging() / ".mrvn-staging-revision");
  // Links planted where a staged directory and a staged file belong.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", staging() / "blobs");
  fs::create_directories(staging() / "refs");
  fs::create_symlink(dir_.path() / "victim", staging() / "refs" / "main");
  Events events;
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  expect_complete_copy();
  EXPECT_EQ(read_text(dir_.file("victim")), kRev);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(CopyTest, DestinationStates) {
  Events events;
  // Same revision already published: success, staging removed.
  make_repo(dest(), kRev);
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  EXPECT_FALSE(fs::exists(staging()));
  // Another revision: conflict, staging kept.
  fs::remove_all(dest());
  make_repo(dest(), kOtherRev);
  auto conflict = copy_repo(source(), dest(), events.callback());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "publish conflict: destination already holds revision " + kOtherRev);
  EXPECT_EQ(conflict.error().kind_code(), kNoKindCode);
  EXPECT_TRUE(fs::exists(staging()));
  // No complete snapshot: replaced.
  fs::remove(dest() / "refs" / "main");
  write_text((dest() / "leftover").string(), "x");
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  expect_complete_copy();
  EXPECT_FALSE(fs::exists(dest() / "leftover"));
}

// A source with no ref fails with kind Origin. A snapshot nested 16 directories deep is refused as
// too deep.
TEST_F(CopyTest, MessageErrors) {
  Events events;
  fs::remove(source() / "refs" / "main");
  auto no_rev = copy_repo(source(), dest(), events.callback());
  ASSERT_FALSE(no_rev);
  EXPECT_EQ(no_rev.error().to_string(), "copy failed: source repo has no valid revision");
  EXPECT_EQ(no_rev.error().kind_code(), module::FailureKind::Origin);

  write_text((source() / "refs" / "main").string(), kRev);
  fs::path deep = source() / "snapshots" / kRev;
  for (int i = 0; i < 16; ++i) deep /= "d";
  fs::create_directories(deep);
  auto too_deep = copy_repo(source(), dest(), events.callback());
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "copy failed: source tree too deep");
}

// A zero-byte reservation only probes free space, and the test skips when less than 100 MiB are
// free. The copy then draws the written bytes from an 8-chunk reservation, reducing both the
// reservation and the registry's total for the device by the same amount.
TEST_F(CopyTest, CopyConsumesItsReservation) {
  const auto registry = std::make_shared<DiskReservations>();
  auto reservation = reserve_disk_space(registry, dest(), 0);
  if (!reservation) GTEST_SKIP() << "less than 100 MiB free: " << reservation.error().to_string();
  reservation->release();
  auto held = reserve_disk_space(registry, dest(), 8 * kCopyChunk);
  ASSERT_TRUE(held);
  const std::uint64_t before = registry->reserved_on(held->device());
  CopyOptions options;
  options.reservation = &*held;
  Events events;
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback(), options));
  const std::uint64_t written = 3 * kCopyChunk + 17 + 7 + 41;
  EXPECT_EQ(held->bytes(), 8 * kCopyChunk - written);
  EXPECT_EQ(registry->reserved_on(held->device()), before - written);
}

// A copy that is already cancelled fails with the operator message but keeps its staging identity
// on disk for a later resume.
TEST_F(CopyTest, CancelledCopyStopsAndKeepsItsStaging) {
  CopyOptions options;
  options.cancelled = std::make_shared<std::atomic<bool>>(true);
  Events events;
  auto result = copy_repo(source(), dest(), events.callback(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "copy failed: Model transfer cancelled by the operator");
  EXPECT_TRUE(fs::exists(staging() / ".mrvn-staging-revision"));
}

// An empty file is copied with size 0. The FIFO is left out altogether, since symlink_status
// reports no entry of any kind. Replication from a referenced cache handles both the same way.
TEST_F(CopyTest, EmptyFilesAreCopiedAndSpecialFilesLeftOut) {
  const fs::path snapshot = source() / "snapshots" / kRev;
  write_text((snapshot / "empty").string(), "");
  ASSERT_EQ(::mkfifo((snapshot / "pipe").c_str(), 0600), 0);
  Events events;
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  expect_complete_copy();
  EXPECT_TRUE(fs::is_regular_file(dest() / "snapshots" / kRev / "empty"));
  EXPECT_EQ(fs::file_size(dest() / "snapshots" / kRev / "empty"), 0U);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest() / "snapshots" / kRev / "pipe")));
  // The same for the replication from a referenced cache.
  const fs::path linked = dir_.path() / "c" / "hub" / "models--o--m";
  ASSERT_TRUE(link_repo_from_referenced_cache(source(), linked, nullptr, {}, 0));
  EXPECT_TRUE(fs::is_regular_file(linked / "snapshots" / kRev / "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked / "snapshots" / kRev / "pipe")));
}

// The pacer allows kCopyChunk per second on a manual clock. Each time the copy sleeps, the test
// checks that Copied bytes are at most (whole seconds + 1) chunks plus the 17 and 48 small bytes,
// and that nothing is published yet. It then advances the clock by 250 ms.
TEST_F(CopyTest, APacedCopyWritesNoChunkBeforeItsSlot) {
  auto clock = std::make_shared<rt::ManualClock>();
  CopyOptions options;
  options.pacer = bandwidth::new_transfer_pacer(
      std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                             std::make_shared<gateway::EngineRelayCounter>(), clock),
      kCopyChunk);  // 1 MiB/s
  Events events;
  // Starts as an error, so a copy that never finished cannot pass the assertion below.
  std::expected<void, CopyError> result = std::unexpected(CopyError::other("not run"));
  bool done = false;
  rt::Duration elapsed{};
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The copy reports through pointers because the loop below must see `done` while the task is
    // still running.
    auto run = [](fs::path from, fs::path to, CopyProgress progress, CopyOptions o,
                  std::expected<void, CopyError>* out, bool* finished) -> asio::awaitable<void> {
      *out = co_await copy_repo_via_staging(std::move(from), std::move(to), std::move(progress), std::move(o));
      *finished = true;
    };
    auto copy = rt::spawn(ex, run(source(), dest(), events.callback(), options, &result, &done), "copy");
    // 3 MiB + 17 bytes of blob and 48 bytes of small files at 1 MiB/s: at
    // no time more than one chunk beyond the rate, done after 3 s.
    while (!done) {
      // Stops waiting either when the copy is finished or when it is sleeping on the pacer's clock
      // for its next slot.
      co_await mrvn::test::eventually([&clock, &done] { return done || clock->sleeper_count() == 1; });
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      EXPECT_LE(events.bytes[CopyProgressEvent::Copied], (seconds + 1) * kCopyChunk + 17 + 48);
      if (done) break;
      EXPECT_FALSE(fs::exists(dest()));
      clock->advance(250ms);
      elapsed += 250ms;
    }
    (void)co_await copy.join();
  });
  ASSERT_TRUE(result) << result.error().to_string();
  // The last chunks take slots at 3 s and a few microseconds after.
  EXPECT_GE(elapsed, 3s);
  EXPECT_LE(elapsed, 3250ms);
  expect_complete_copy();
  EXPECT_EQ(events.bytes[CopyProgressEvent::Copied], 3 * kCopyChunk + 17 + 7 + 41);
}

// On one filesystem the blob becomes a hard link, with the same inode as the source. Progress
// carries the fixed detail text and the given total of 99, and its n values add up to the copied
// total. No staging directory is left behind.
TEST_F(CopyTest, LinkingHardLinksOnOneFilesystem) {
  std::uint64_t reported = 0;
  ASSERT_TRUE(link_repo_from_referenced_cache(
      source(), dest(), nullptr,
      [&](std::string_view detail, std::uint64_t n, std::uint64_t total) {
        EXPECT_EQ(detail, "linking from referenced cache");
        EXPECT_EQ(total, 99U);
        reported += n;
      },
      99));
  expect_complete_copy();
  EXPECT_EQ(reported, 3 * kCopyChunk + 17 + 7 + 41);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((source() / "blobs" / "big").c_str(), &a), 0);
  ASSERT_EQ(::stat((dest() / "blobs" / "big").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_FALSE(fs::exists(append_path_suffix(dest(), ".staging-tmp")));
}

// Runs in a child with its own mount namespace and a 64 MiB tmpfs, so the target is on another
// filesystem and copies must replace hard links. The stale directory is removed, the symlink keeps
// its target, the blob keeps its size and the 0640 mode survives. CHILD_CHECK turns a failure into
// a nonzero exit code.
TEST_F(CopyTest, LinkingFallsBackToCopiesAcrossFilesystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mnt = dir_.path() / "other-fs";
  const auto status = test::run_in_child([&] {
    CHILD_CHECK(test::mount_private_tmpfs(mnt, "64m"));
    const fs::path target = mnt / "hub" / "models--o--m";
    fs::create_directories(target / "stale");
    fs::permissions(source() / "snapshots" / kRev / "sub" / "config.json", fs::perms(0640));
    CHILD_CHECK(link_repo_from_referenced_cache(source(), target, nullptr, {}, 0).has_value());
    CHILD_CHECK(read_main_ref_revision(target) == kRev);
    CHILD_CHECK(!fs::exists(target / "stale"));
    CHILD_CHECK(fs::read_symlink(target / "snapshots" / kRev / "model.bin") == fs::path("../../blobs/big"));
    CHILD_CHECK(fs::file_size(target / "blobs" / "big") == 3 * kCopyChunk + 17);
    struct stat st {};
    CHILD_CHECK(::stat((target / "snapshots" / kRev / "sub" / "config.json").c_str(), &st) == 0);
    CHILD_CHECK((st.st_mode & 0777) == 0640);
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0);
}

// Killed at any step of a replacement, the destination names the old or
// the new whole repository; the next replacement ends with the new one.
std::string g_link_kill_stage;
void kill_at_link_stage(std::string_view stage) {
  if (stage == g_link_kill_stage) ::raise(SIGKILL);
}

// Each case kills the replacement at one stage, with or without an atomic exchange. With an
// exchange, a kill after "flushed" leaves the old repository and a kill after "exchanged" leaves
// the new one. Without one, "flushed" leaves the old, "moved_aside" leaves the old whole under
// kReplacedSuffix, and "renamed" leaves the new. The rerun must end with the new repository and no
// staging or aside directory.
TEST_F(CopyTest, AKilledLinkingLeavesTheOldOrTheNewRepository) {
  struct Case {
    const char* stage;
    bool exchange;
    const char* expected;  // the revision `dest` holds after the kill
  };
  const Case cases[] = {
      {"flushed", true, "old"},      {"exchanged", true, "new"}, {"flushed", false, "old"},
      {"moved_aside", false, "old"}, {"renamed", false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.exchange ? " (exchange)" : " (aside)"));
    fs::remove_all(dir_.path() / "b");
    make_repo(dest(), kOtherRev);
    const auto status = test::run_in_child([&] {
      g_link_kill_stage = c.stage;
      set_rename_exchange_for_test(c.exchange);
      set_link_stage_hook_for_test(&kill_at_link_stage);
      (void)link_repo_from_referenced_cache(source(), dest(), nullptr, {}, 0);
      return 0;
    });
    EXPECT_EQ(status.signal, SIGKILL);
    const bool aside_only = std::string(c.stage) == "moved_aside";
    if (!aside_only) {
      EXPECT_TRUE(has_resolved_snapshot(dest()));
      EXPECT_EQ(read_main_ref_revision(dest()), std::string(c.expected) == "old" ? kOtherRev : kRev);
    } else {
      // Without an exchange the one instant between the two renames has
      // the old repository aside, whole; the next run moves it back first.
      EXPECT_TRUE(has_resolved_snapshot(append_path_suffix(dest(), kReplacedSuffix)));
    }
    // Reruns in the same mode as the killed run, so it recovers what that mode left behind.
    // Exchange is then set back on for the cases and tests that follow.
    set_rename_exchange_for_test(c.exchange);
    ASSERT_TRUE(link_repo_from_referenced_cache(source(), dest(), nullptr, {}, 0));
    set_rename_exchange_for_test(true);
    expect_complete_copy();
    EXPECT_FALSE(fs::exists(append_path_suffix(dest(), ".staging-tmp")));
    EXPECT_FALSE(fs::exists(append_path_suffix(dest(), kReplacedSuffix)));
  }
}

// An empty leftover at the destination is replaced, and the kill comes right after the rename. The
// destination must already hold a resolved snapshot and an ownership marker, so it is not mistaken
// for someone else's directory.
TEST_F(CopyTest, ALinkedRepositoryKilledBeforeItsMarkerIsStillOwned) {
  const auto status = test::run_in_child([&] {
    g_link_kill_stage = "renamed";
    set_rename_exchange_for_test(false);
    set_link_stage_hook_for_test(&kill_at_link_stage);
    fs::create_directories(dest());  // an incomplete leftover
    (void)link_repo_from_referenced_cache(source(), dest(), nullptr, {}, 0);
    return 0;
  });
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(has_resolved_snapshot(dest()));
  EXPECT_TRUE(has_ownership_marker(dest()));
}

// A FIFO or a link planted at the staging identity counts as no identity:
// the staging directory is reset, nothing blocks and nothing is followed.
// Should the copy block on the FIFO, a watchdog opens its other end after a
// minute so that the test fails instead of hanging.
TEST_F(CopyTest, APlantedStagingIdentityNeitherBlocksNorIsFollowed) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to a valid identity");
    fs::remove_all(dir_.path() / "b");
    fs::create_directories(staging());
    write_text((staging() / "stale").string(), "x");
    const fs::path identity = staging() / ".mrvn-staging-revision";
    if (fifo) {
      ASSERT_EQ(::mkfifo(identity.c_str(), 0644), 0);
    } else {
      write_text(dir_.file("identity"), kRev);
      fs::create_symlink(dir_.path() / "identity", identity);
    }
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    // Waits up to 600 times 100 ms. If the copy is still running after that, the watchdog opens
    // the FIFO's write end so a blocked open returns and the test fails rather than hangs.
    std::thread watchdog([&] {
      for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
      if (done) return;
      rescued = true;
      const int fd = ::open(identity.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    Events events;
    const auto copied = copy_repo(source(), dest(), events.callback());
    done = true;
    watchdog.join();
    // Any rescue means the copy blocked on the FIFO, even though it may later have succeeded.
    EXPECT_FALSE(rescued.load());
    ASSERT_TRUE(copied) << copied.error().to_string();
    EXPECT_EQ(events.count[CopyProgressEvent::StagingReset], 1);
    expect_complete_copy();
    EXPECT_FALSE(fs::exists(dest() / "stale"));
  }
}

// Links planted inside a resumable staging directory (engines can write in
// the hub) are replaced, never written through.
TEST_F(CopyTest, LinksPlantedInTheStagingDirectoryAreNotWrittenThrough) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "sub");
  fs::create_directories(staging() / "snapshots");
  write_text((staging() / ".mrvn-staging-revision").string(), kRev);
  fs::create_directory_symlink(outside, staging() / "blobs");
  fs::create_directory_symlink(outside, staging() / "snapshots" / kRev);
  Events events;
  ASSERT_TRUE(copy_repo(source(), dest(), events.callback()));
  expect_complete_copy();
  EXPECT_TRUE(fs::is_empty(outside / "sub"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// An already-set cancel flag stops linking with the operator message before anything is created at
// the destination.
TEST_F(CopyTest, CancelledLinkingStops) {
  std::atomic<bool> cancelled{true};
  auto result = link_repo_from_referenced_cache(source(), dest(), &cancelled, {}, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "copy failed: Model transfer cancelled by the operator");
  EXPECT_FALSE(fs::exists(dest()));
}

// Each error kind maps to a text and an optional kind code. A step error adds the OS error text
// after the step and is coded Origin. An "other" error is its bare text with no code. A panic is
// coded TaskFailed. A retry puts the attempt count before the inner text and keeps the inner
// error's code.
TEST(TransferErrorTest, TextsAndKindCodes) {
  struct Case {
    std::string name;
    TransferError error;
    std::string text;
    std::optional<module::FailureKind> code;
  };
  using module::FailureKind;
  const Case cases[] = {
      {"message 10", TransferError::message("nfs origin: local repo has no valid revision", FailureKind::Storage),
       "nfs origin: local repo has no valid revision", FailureKind::Storage},
      {"step", TransferError::copy(CopyError::step("rename staged dir failed", IoError::from_errno(ENOENT))),
       "rename staged dir failed: No such file or directory (os error 2)", FailureKind::Origin},
      {"other", TransferError::copy(CopyError::other("x")), "x", std::nullopt},
      {"panicked", TransferError::copy(CopyError::task_panicked("boom")), "copy task panicked: boom",
       FailureKind::TaskFailed},
      {"retry", TransferError::retry(3, TransferError::message("nfs origin: seed made no attempt", FailureKind::Origin)),
       "nfs origin: seed failed after 3 attempts: nfs origin: seed made no attempt", FailureKind::Origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [text, code] = describe_copy_failure(c.error);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(code, c.code);
  }
}

}  // namespace
}  // namespace mrvn::cache
