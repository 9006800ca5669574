#include "modules/cache/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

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
  auto scope = rt::set_clock_for_test(clock);
  const auto registry = std::make_shared<SelfWriteRegistry>();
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
  auto scope = rt::set_clock_for_test(clock);
  const fs::path repo = kHub / "models--acme--g2";
  const auto registry = std::make_shared<SelfWriteRegistry>();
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
  SelfWriteRegistry other;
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
  rt::ClockScope scope_ = rt::set_clock_for_test(clock_);
  std::atomic<int> count_{0};
  SelfWriteRegistryPtr self_writes_ = std::make_shared<SelfWriteRegistry>();
};

TEST_F(HubWatch, AnnouncesOutsideChangesOncePerBurstAndNotTheWorkersOwn) {
  test::run_async([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = rt::spawn(ex, watch_primary_hub(hub(), [this] { return bump(&count_); }, self_writes_), "hub watch");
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
    co_await watch_primary_hub(dir_.path() / "file" / "hub", [this] { return bump(&count_); }, self_writes_);
  });
  EXPECT_EQ(count_.load(), 0);
}

}  // namespace
}  // namespace mrvn::cache
