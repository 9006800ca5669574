#include "modules/staging/cache_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "json/write.hpp"
#include "lib/hash64.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "staging_fixture.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

CacheStatusSnapshot copy_snapshot() {
  auto guard = lock_cache_status_snapshot();
  return guard ? **guard : CacheStatusSnapshot{};
}

TEST(CacheStatusSnapshot, StartsEmpty) {
  auto empty = copy_snapshot();
  // Every store leaves a digest; only a process that stored nothing yet can
  // show the initial state (ctest runs each test in its own process).
  if (!empty.digest.empty()) GTEST_SKIP() << "a store already ran in this process";
  EXPECT_TRUE(empty.status.empty());
  EXPECT_TRUE(empty.ready.is_null());
}

TEST(CacheStatusSnapshot, DigestsWhatIsStored) {
  const std::vector<json::Value> status{json::Value{{"id", 0}, {"critical", false}}};
  const json::Value ready{{"local_ok", true}, {"local_reason", nullptr}};
  store_cache_status_snapshot(status, ready);
  const auto first = copy_snapshot();
  EXPECT_EQ(first.digest, hash64_hex(R"({"status":[{"id":0,"critical":false}],"ready":{"local_ok":true,"local_reason":null}})"));
  store_cache_status_snapshot(status, ready);
  EXPECT_EQ(copy_snapshot().digest, first.digest);
  store_cache_status_snapshot({}, ready);
  EXPECT_NE(copy_snapshot().digest, first.digest);
}

TEST(CacheStatusTask, RefreshesAtOnceAndEveryHalfHour) {
  testing::TempDir dir;
  const fs::path present = dir.path() / "present";
  const fs::path later = dir.path() / "later";
  fs::create_directories(present);
  testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(present, later));
  auto clock = std::make_shared<rt::ManualClock>();
  auto scope = rt::set_clock_for_test(clock);
  auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
      "n", {}, dir.file("manifest.json"), {}, {}, nullptr, rt::make_channel<connection::WsMessage>(1).sender, nullptr});

  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = rt::spawn(ex, run_cache_status_task(ctx), "cache status");
    co_await mrvn::test::eventually([&clock] { return clock->sleeper_count() >= 1; });
    auto snap = copy_snapshot();
    EXPECT_EQ(snap.status.size(), 2u);
    if (snap.status.size() == 2) {
      EXPECT_EQ(snap.status[0]["exists"], true);
      EXPECT_TRUE(snap.status[0]["available_gb"].is_number());
      EXPECT_TRUE(snap.status[0]["used_by_models_gb"].is_null());
      EXPECT_EQ(snap.status[1]["exists"], false);
      EXPECT_TRUE(snap.status[1]["total_gb"].is_null() && snap.status[1]["available_gb"].is_null());
      EXPECT_EQ(snap.status[1]["critical"], false);
    }
    EXPECT_EQ(snap.ready["local_ok"], true);
    EXPECT_EQ(snap.ready["shared_required"], false);
    const std::string first_digest = snap.digest;

    fs::create_directories(later);
    clock->advance(std::chrono::seconds(1799));
    co_await mrvn::test::settle();
    EXPECT_EQ(copy_snapshot().digest, first_digest);
    clock->advance(std::chrono::seconds(1));
    co_await mrvn::test::eventually([&first_digest] { return copy_snapshot().digest != first_digest; });
    EXPECT_EQ(copy_snapshot().status[1]["exists"], true);
    task.abort();
    (void)co_await task.join();
  });
}

}  // namespace
}  // namespace mrvn::staging
