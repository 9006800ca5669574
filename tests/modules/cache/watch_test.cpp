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
      {"unguarded repository", {kHub / "models--acme--other"}, true},
      {"one of two unguarded", {kHub / "models--acme--f1", kHub / "models--acme--other"}, true},
      {"the hub itself", {kHub}, true},
      {"hub staging directory", {kHub / ".staging-tmp" / "models--acme--f1"}, true},
      {"copy staging directory", {kHub / "models--acme--f1.staging-tmp-abc"}, true},
      {"outside the hub", {"/elsewhere/models--acme--f1"}, true},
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
    auto started = HubWatcher::start(hub(), std::move(channel_.sender));
    ASSERT_TRUE(started.has_value());
    watcher_ = std::move(*started);
  }

  fs::path hub() const { return dir_.path() / "hub"; }

  // Changes a file outside any staging directory and returns every path the
  // watcher reported before that change: what it reported for all that came
  // before.
  std::vector<fs::path> reported_until_mark() {
    const fs::path mark = hub() / ("mark" + std::to_string(++marks_));
    testing::write_text(mark.string(), "");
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

  testing::TempDir dir_;
  rt::Channel<WatchItem> channel_ = rt::make_channel<WatchItem>(std::numeric_limits<std::size_t>::max());
  std::unique_ptr<HubWatcher> watcher_;
  int marks_ = 0;
};

TEST_F(HubWatcherEvents, WritesInStagingDirectoriesRaiseNoEventsButEntriesStillDo) {
  const std::string rev(40, 'a');
  const fs::path cases[] = {
      hub() / ".staging-tmp" / "models--acme--m7" / rev,
      hub() / "models--acme--m7.staging-tmp" / "snapshots",
      hub() / ("models--acme--m7.staging-tmp-" + rev),
      hub() / "models--acme--m7.staging-tmp-old",
  };
  for (const auto& dir : cases) {
    SCOPED_TRACE(dir.string());
    fs::create_directories(dir);
    (void)reported_until_mark();  // the new directories are watched now
    const fs::path file = dir / "w.bin";
    write_pieces(file, 2000);
    EXPECT_LE(count_of(reported_until_mark(), file), 1);  // its creation at most

    fs::rename(file, dir / "w.bin.done");
    fs::remove(dir / "w.bin.done");
    const auto entries = reported_until_mark();
    EXPECT_EQ(count_of(entries, file), 1);                  // renamed away
    EXPECT_EQ(count_of(entries, dir / "w.bin.done"), 2);  // renamed in, removed
  }

  // The same writes elsewhere in the hub are reported.
  fs::create_directories(hub() / "models--acme--m7" / "blobs");
  (void)reported_until_mark();
  const fs::path outside = hub() / "models--acme--m7" / "blobs" / "w.bin";
  write_pieces(outside, 20);
  EXPECT_GE(count_of(reported_until_mark(), outside), 2);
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

  // Set aside as a staging directory: no longer.
  const fs::path replaced = hub() / "models--acme--p.staging-tmp-old";
  fs::rename(repo, replaced);
  (void)reported_until_mark();
  write_pieces(replaced / "snapshots" / "x" / "f", 3);
  EXPECT_EQ(count_of(reported_until_mark(), replaced / "snapshots" / "x" / "f"), 0);
}

}  // namespace
}  // namespace mrvn::cache
