#include "modules/cache/watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <thread>

#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHub = "/cache/hub";
const std::string kRev(40, 'a');

bool relevant(SelfWriteRegistry& registry, const fs::path& path) { return registry.filter_hub_events({path}, kHub); }

TEST(FilterHubEvents, NamesRepositoriesAndHonoursGuards) {
  auto clock = std::make_shared<rt::ManualClock>();
  const auto registry = std::make_shared<SelfWriteRegistry>(clock);
  auto guard = begin_repo_self_write(registry, "acme/f1");
  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    bool relevant;
  };
  const Case cases[] = {
      {"guarded repository file", {kHub / "models--acme--f1" / "snapshots" / "x"}, false},
      {"guarded ownership marker", {kHub / "models--acme--f1.mrvn.lock"}, false},
      {"guarded verification marker", {kHub / "models--acme--f1.mrvn.manifest.ok"}, false},
      {"guarded marker temporary", {kHub / "models--acme--f1.mrvn.manifest.ok.tmp"}, false},
      {"guarded ownership marker temporary", {kHub / "models--acme--f1.mrvn.lock.tmp"}, false},
      {"unguarded ownership marker temporary", {kHub / "models--acme--other.mrvn.lock.tmp"}, true},
      {"unguarded repository", {kHub / "models--acme--other"}, true},
      {"one of two unguarded", {kHub / "models--acme--f1", kHub / "models--acme--other"}, true},
      {"the hub itself", {kHub}, true},
      {"outside the hub", {"/elsewhere/models--acme--f1"}, true},
      {"not a staging name", {kHub / "models--acme--f1.staging-tmp-abc"}, true},
      // The worker's staging places, whoever's repository they are for.
      {"hub staging directory", {kHub / ".staging-tmp" / "models--acme--other"}, false},
      {"repository staging directory", {kHub / "models--acme--other.staging-tmp" / "refs"}, false},
      {"copy staging directory", {kHub / ("models--acme--other.staging-tmp-" + kRev)}, false},
      {"replaced repository", {kHub / "models--acme--other.staging-tmp-old"}, false},
      {"import staging place", {kHub / (".models--acme--other.mrvn-import-" + kRev) / "snapshots"}, false},
      {"import identity file", {kHub / (".models--acme--other.mrvn-import-" + kRev + ".identity")}, false},
      {"directory on its way out", {kHub / ".mrvn-removed-models--acme--other" / "blobs"}, false},
      {"a staging place beside an unguarded repository",
       {kHub / ".staging-tmp" / "x", kHub / "models--acme--other"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry->filter_hub_events(c.paths, kHub), c.relevant);
  }
}

TEST(RepoSelfWriteGuard, GraceStartsAtTheLastRelease) {
  auto clock = std::make_shared<rt::ManualClock>();
  const fs::path repo = kHub / "models--acme--g2";
  const auto registry = std::make_shared<SelfWriteRegistry>(clock);
  auto first = std::make_optional(begin_repo_self_write(registry, "acme/g2"));
  auto second = std::make_optional(begin_repo_self_write(registry, "acme/g2"));
  first.reset();
  clock->advance(10s);
  EXPECT_FALSE(relevant(*registry, repo));
  second.reset();
  clock->advance(1s);
  EXPECT_FALSE(relevant(*registry, repo));  // in its grace
  clock->advance(1s);
  EXPECT_TRUE(relevant(*registry, repo));  // exactly 2 s: expired

  // The purge's factory registers by directory name.
  auto held = repo_self_write_guard_factory(registry)(fs::path("/other/hub/models--acme--g2"));
  // Another registry does not see it.
  SelfWriteRegistry other(clock);
  EXPECT_TRUE(relevant(other, repo));
  EXPECT_FALSE(relevant(*registry, repo));
  held.reset();
  clock->advance(3s);
  EXPECT_TRUE(relevant(*registry, repo));
}

asio::awaitable<void> bump(std::atomic<int>* count) {
  ++*count;
  co_return;
}

asio::awaitable<void> real_pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
  co_await timer.async_wait(asio::use_awaitable);
}

class HubWatch : public ::testing::Test {
 protected:
  fs::path hub() const { return dir_.path() / "hub"; }

  // Lets the change reach the watch task, which then waits out its burst.
  asio::awaitable<void> burst_seen() {
    co_await test::eventually([this] { return clock_->sleeper_count() >= 1; });
    co_await real_pause();
  }

  asio::awaitable<void> quiet_then_expect(int announcements) {
    clock_->advance(2s);
    co_await real_pause();
    EXPECT_EQ(count_.load(), announcements);
  }

  testing::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::atomic<int> count_{0};
  SelfWriteRegistryPtr self_writes_ = std::make_shared<SelfWriteRegistry>(clock_);
};

TEST_F(HubWatch, AnnouncesOutsideChangesOncePerBurstAndNotTheWorkersOwn) {
  test::run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = rt::spawn(ex, watch_primary_hub(clock_, hub(), [this] { return bump(&count_); }, self_writes_), "hub watch");
    co_await test::eventually([this] { return fs::exists(hub()); });
    co_await real_pause();

    // Another program adds a repository, then fills it.
    fs::create_directories(hub() / "models--acme--m7");
    co_await burst_seen();
    co_await quiet_then_expect(1);
    fs::create_directories(hub() / "models--acme--m7" / "snapshots" / "abc");
    testing::write_text((hub() / "models--acme--m7" / "snapshots" / "abc" / "w.bin").string(), "weights");
    co_await burst_seen();
    co_await quiet_then_expect(2);

    // The worker's own writes under a guard announce nothing.
    {
      auto guard = begin_repo_self_write(self_writes_, "acme/own");
      fs::create_directories(hub() / "models--acme--own" / "refs");
      testing::write_text((hub() / "models--acme--own.mrvn.lock").string(), "{}");
      co_await burst_seen();
      co_await quiet_then_expect(2);
    }
    clock_->advance(1s);
    testing::write_text((hub() / "models--acme--own.mrvn.manifest.ok").string(), "{}");  // 1 s after: ignored
    co_await burst_seen();
    co_await quiet_then_expect(2);
    testing::write_text((hub() / "models--acme--own.mrvn.lock").string(), "{ }");  // 3 s after: announced
    co_await burst_seen();
    co_await quiet_then_expect(3);

    // Changes every second: one announcement 2 s after the last.
    for (int i = 0; i < 4; ++i) {
      testing::write_text((hub() / "models--acme--m7" / ("part" + std::to_string(i))).string(), "x");
      co_await burst_seen();
      clock_->advance(1s);
    }
    co_await real_pause();
    EXPECT_EQ(count_.load(), 3);
    clock_->advance(500ms);
    co_await real_pause();
    EXPECT_EQ(count_.load(), 3);
    clock_->advance(500ms);
    co_await real_pause();
    EXPECT_EQ(count_.load(), 4);

    task.abort();
    (void)co_await task.join();
  });
}

// A repository the worker imports (staged in its staging place, renamed
// into the hub and marked under its guard) is not announced; changes made
// in it from outside afterwards are, once per burst.
TEST_F(HubWatch, AnImportIsNotAnnouncedButLaterOutsideChangesInItAre) {
  test::run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = rt::spawn(ex, watch_primary_hub(clock_, hub(), [this] { return bump(&count_); }, self_writes_), "hub watch");
    co_await test::eventually([this] { return fs::exists(hub()); });
    co_await real_pause();

    const fs::path repo = hub() / "models--acme--pub";
    const fs::path file = repo / "snapshots" / kRev / "sub" / "w.bin";
    {
      auto guard = begin_repo_self_write(self_writes_, "acme/pub");
      const fs::path staging = hub() / (".models--acme--pub.mrvn-import-" + kRev);
      testing::write_text(staging.string() + ".identity", "selected-files-v1");
      fs::create_directories(staging / "snapshots" / kRev / "sub");
      for (int i = 0; i < 50; ++i) testing::write_text((staging / "snapshots" / kRev / "sub" / ("f" + std::to_string(i))).string(), "x");
      fs::rename(staging, repo);
      fs::remove(staging.string() + ".identity");
      testing::write_text((hub() / "models--acme--pub.mrvn.lock.tmp").string(), "{}");
      fs::rename(hub() / "models--acme--pub.mrvn.lock.tmp", hub() / "models--acme--pub.mrvn.lock");
      co_await burst_seen();
      co_await quiet_then_expect(0);
    }
    co_await real_pause();  // the watcher walks the repository
    clock_->advance(3s);    // past its grace
    testing::write_text(file.string(), "changed");
    co_await burst_seen();
    co_await quiet_then_expect(1);

    task.abort();
    (void)co_await task.join();
  });
}

TEST_F(HubWatch, EndsWhenTheHubCannotBeCreated) {
  testing::write_text(dir_.file("file"), "not a directory");
  test::run_async([this](asio::any_io_executor) -> asio::awaitable<void> {
    co_await watch_primary_hub(clock_, dir_.path() / "file" / "hub", [this] { return bump(&count_); }, self_writes_);
  });
  EXPECT_EQ(count_.load(), 0);
}

// The watcher's queue read directly: what it reports, and how often.
class HubWatcherEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(hub());
    auto started = HubWatcher::start(hub(), std::move(channel_.sender), self_writes_);
    ASSERT_TRUE(started.has_value());
    watcher_ = std::move(*started);
  }

  fs::path hub() const { return dir_.path() / "hub"; }

  // Makes a directory outside any staging place (one event, one wake-up of
  // the watcher) and returns every path the watcher reported before it:
  // what it reported for all that came before.
  std::vector<fs::path> reported_until_mark() {
    const fs::path mark = hub() / ("mark" + std::to_string(++marks_));
    fs::create_directory(mark);
    std::vector<fs::path> seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto item = channel_.receiver.try_recv();
      if (!item) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      EXPECT_FALSE(item->error.has_value()) << *item->error;
      for (auto& path : item->paths) {
        if (path == mark) return seen;
        seen.push_back(std::move(path));
      }
    }
    ADD_FAILURE() << "the watcher did not report " << mark;
    return seen;
  }

  static long count_of(const std::vector<fs::path>& paths, const fs::path& path) {
    return std::ranges::count(paths, path);
  }

  // Writes `times` small pieces to `path` (created), one call each.
  static void write_pieces(const fs::path& path, int times) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < times; ++i) ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
    ::close(fd);
  }

  // Waits up to 10 s until the watcher watches `count` directories.
  bool watches_become(std::size_t count) const {
    for (int i = 0; i < 1000 && watcher_->activity().watched != count; ++i) std::this_thread::sleep_for(10ms);
    return watcher_->activity().watched == count;
  }

  testing::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  SelfWriteRegistryPtr self_writes_ = std::make_shared<SelfWriteRegistry>(clock_);
  rt::Channel<WatchItem> channel_ = rt::make_channel<WatchItem>(std::numeric_limits<std::size_t>::max());
  std::unique_ptr<HubWatcher> watcher_;
  int marks_ = 0;
};

static bool lies_in(const fs::path& path, const fs::path& dir) {
  const auto relative = path.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != "..";
}

// The worker's staging places get no watch: what happens inside them
// reaches neither the queue nor the watcher's thread, while the same work
// elsewhere in the hub is reported.
TEST_F(HubWatcherEvents, StagingPlacesAreNotWatched) {
  const fs::path places[] = {
      hub() / ".staging-tmp" / "models--acme--m7" / kRev,
      hub() / "models--acme--m7.staging-tmp" / "snapshots",
      hub() / ("models--acme--m7.staging-tmp-" + kRev),
      hub() / "models--acme--m7.staging-tmp-old",
      hub() / (".models--acme--m7.mrvn-import-" + kRev) / "snapshots" / kRev,
      hub() / ".mrvn-removed-models--acme--m7" / "blobs",
  };
  const fs::path source = dir_.path() / "source.bin";
  testing::write_text(source.string(), "weights");
  for (const auto& dir : places) {
    SCOPED_TRACE(dir.string());
    fs::create_directories(dir);
    const fs::path place = hub() / *dir.lexically_relative(hub()).begin();
    for (const auto& path : reported_until_mark()) EXPECT_FALSE(lies_in(path, place)) << path;
    const HubWatcher::Activity before = watcher_->activity();

    // An import's work: directories, linked files, writes, renames, removals.
    fs::create_directories(dir / "sub");
    for (int i = 0; i < 200; ++i) fs::create_hard_link(source, dir / "sub" / ("f" + std::to_string(i)));
    write_pieces(dir / "w.bin", 200);
    fs::rename(dir / "w.bin", dir / "w.bin.done");
    fs::remove(dir / "w.bin.done");
    fs::remove_all(dir / "sub");

    for (const auto& path : reported_until_mark()) EXPECT_FALSE(lies_in(path, place)) << path;
    const HubWatcher::Activity after = watcher_->activity();
    EXPECT_EQ(after.watched, before.watched + 1);  // the mark
    EXPECT_EQ(after.wakeups, before.wakeups + 1);  // the mark's event
    fs::remove_all(place);
  }

  // An import's identity file beside its place: its events are dropped.
  const fs::path identity = hub() / (".models--acme--m7.mrvn-import-" + kRev + ".identity");
  write_pieces(identity, 20);
  fs::remove(identity);
  EXPECT_EQ(count_of(reported_until_mark(), identity), 0);

  // The same writes elsewhere in the hub are reported.
  fs::create_directories(hub() / "models--acme--m7" / "blobs");
  (void)reported_until_mark();
  const fs::path outside = hub() / "models--acme--m7" / "blobs" / "w.bin";
  write_pieces(outside, 20);
  EXPECT_GE(count_of(reported_until_mark(), outside), 2);
}

// A repository the worker writes is not walked while it does: it is
// walked once when its last writer ends, and what changes in it from
// outside afterwards is reported.
TEST_F(HubWatcherEvents, ARepositoryTheWorkerWritesIsWalkedOnceItsWriterEnds) {
  (void)reported_until_mark();
  const std::size_t watched = watcher_->activity().watched;
  const fs::path repo = hub() / "models--acme--own";
  const fs::path sub = repo / "snapshots" / kRev / "sub";
  {
    auto first = begin_repo_self_write(self_writes_, "acme/own");
    auto second = begin_repo_self_write(self_writes_, "acme/own");
    fs::create_directories(sub);
    write_pieces(sub / "w.bin", 100);
    fs::create_directories(repo / "refs");
    auto reported = reported_until_mark();
    EXPECT_EQ(count_of(reported, repo), 1);
    EXPECT_EQ(count_of(reported, sub / "w.bin"), 0);
    EXPECT_EQ(watcher_->activity().watched, watched + 1);  // the mark
    end_repo_self_write(first);
    (void)reported_until_mark();
    EXPECT_EQ(watcher_->activity().watched, watched + 2);  // one writer is left
  }
  // The repository, "snapshots", the revision, "sub" and "refs".
  EXPECT_TRUE(watches_become(watched + 2 + 5)) << watcher_->activity().watched;
  write_pieces(sub / "w.bin", 3);
  EXPECT_GE(count_of(reported_until_mark(), sub / "w.bin"), 1);
}

TEST_F(HubWatcherEvents, RenamedDirectoryTakesTheWatchOfItsNewPlace) {
  const fs::path staged = hub() / "models--acme--p.staging-tmp";
  fs::create_directories(staged / "snapshots" / "x");
  testing::write_text((staged / "snapshots" / "x" / "f").string(), "a");
  (void)reported_until_mark();

  // Published: writes below it are reported again.
  const fs::path repo = hub() / "models--acme--p";
  fs::rename(staged, repo);
  (void)reported_until_mark();
  write_pieces(repo / "snapshots" / "x" / "f", 3);
  EXPECT_GE(count_of(reported_until_mark(), repo / "snapshots" / "x" / "f"), 1);

  // Set aside as a staging directory, or on its way out: no longer.
  const std::size_t watched = watcher_->activity().watched;
  const fs::path replaced = hub() / "models--acme--p.staging-tmp-old";
  fs::rename(repo, replaced);
  (void)reported_until_mark();
  EXPECT_EQ(watcher_->activity().watched, watched + 1 - 3);  // the mark in, the repository's three out
  write_pieces(replaced / "snapshots" / "x" / "f", 3);
  EXPECT_EQ(count_of(reported_until_mark(), replaced / "snapshots" / "x" / "f"), 0);

  fs::rename(replaced, repo);
  (void)reported_until_mark();
  const fs::path removed = hub() / ".mrvn-removed-models--acme--p";
  fs::rename(repo, removed);
  (void)reported_until_mark();
  fs::remove_all(removed);
  const HubWatcher::Activity before = watcher_->activity();
  EXPECT_EQ(before.watched, watched + 4 - 3);  // four marks in, the repository out
  (void)reported_until_mark();
  // The mark's wakeup, and at most one more: the hub's own event of the
  // removal, when it is read apart from the mark (a slow run). Nothing of
  // the removed tree's insides wakes the watcher.
  EXPECT_GE(watcher_->activity().wakeups, before.wakeups + 1);
  EXPECT_LE(watcher_->activity().wakeups, before.wakeups + 2);
}

}  // namespace
}  // namespace mrvn::cache
