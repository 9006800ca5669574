/*
 * Tests a store that keeps a snapshot of per-disk status entries and a readiness object, plus a
 * hex digest of their JSON text. They also test the background task that refreshes the snapshot.
 * The store hands out an optional guard from lock(); once a holder leaves by an exception, lock()
 * yields nothing even after further store() calls. The task test runs on a manual clock so the
 * refresh period can be stepped through exactly.
 */
#include "modules/staging/cache_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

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

// Copies the snapshot under the lock; a store that refuses readers yields a default snapshot, so
// callers never dereference an empty guard.
CacheStatusSnapshot copy_snapshot(CacheStatusStore& store) {
  auto guard = store.lock();
  return guard ? **guard : CacheStatusSnapshot{};
}

TEST(CacheStatusSnapshot, StartsEmpty) {
  CacheStatusStore store;
  auto empty = copy_snapshot(store);
  EXPECT_TRUE(empty.digest.empty());
  EXPECT_TRUE(empty.status.empty());
  EXPECT_TRUE(empty.ready.is_null());
}

TEST(CacheStatusSnapshot, DigestsWhatIsStored) {
  const std::vector<json::Value> status{json::Value{{"id", 0}, {"critical", false}}};
  const json::Value ready{{"local_ok", true}, {"local_reason", nullptr}};
  CacheStatusStore store;
  store.store(status, ready);
  const auto first = copy_snapshot(store);
  // The digest is hash64_hex over compact JSON with "status" before "ready" and keys in insertion
  // order. Equal contents give an equal digest, and an empty status list changes it.
  EXPECT_EQ(first.digest, hash64_hex(R"({"status":[{"id":0,"critical":false}],"ready":{"local_ok":true,"local_reason":null}})"));
  store.store(status, ready);
  EXPECT_EQ(copy_snapshot(store).digest, first.digest);
  store.store({}, ready);
  EXPECT_NE(copy_snapshot(store).digest, first.digest);
}

TEST(CacheStatusSnapshot, APoisonedStoreRefusesReadersAndSurvivesStores) {
  CacheStatusStore store;
  try {
    auto guard = store.lock();
    // The guard is still alive when the exception leaves the scope, which is what makes the store
    // refuse later readers.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // store() still runs without throwing after the failed holder; only lock() stays refused.
  store.store({}, json::Value::object());
  EXPECT_FALSE(store.lock().has_value());
}

TEST(CacheStatusTask, RefreshesAtOnceAndEveryHalfHour) {
  testing::TempDir dir;
  const fs::path present = dir.path() / "present";
  const fs::path later = dir.path() / "later";
  fs::create_directories(present);
  // The manifest names two disks: "present" exists now, "later" only after the first refresh.
  testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(present, later));
  auto clock = std::make_shared<rt::ManualClock>();
  auto store = std::make_shared<CacheStatusStore>();
  auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
      "n", {}, dir.file("manifest.json"), {}, {}, rt::make_channel<module::WsMessage>(1).sender, nullptr, {}, clock});

  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto tables = std::make_shared<cache::CacheTables>(rt::process_clock());
    auto task = rt::spawn(ex, run_cache_status_task(store, tables, ctx), "cache status");
    // The task sleeps on the manual clock only after its first refresh, so one sleeper means the
    // snapshot is already filled.
    co_await mrvn::test::eventually([&clock] { return clock->sleeper_count() >= 1; });
    auto snap = copy_snapshot(*store);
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
    // 1799 s is one second short of the 1800 s period, so no refresh runs and the digest must not
    // move.
    clock->advance(std::chrono::seconds(1799));
    co_await mrvn::test::settle();
    EXPECT_EQ(copy_snapshot(*store).digest, first_digest);
    clock->advance(std::chrono::seconds(1));
    // The last second completes 1800 s. The wakened task sees the new directory, so
    // status[1]["exists"] and the digest change.
    co_await mrvn::test::eventually([&first_digest, &store] { return copy_snapshot(*store).digest != first_digest; });
    EXPECT_EQ(copy_snapshot(*store).status[1]["exists"], true);
    // The task loops forever, so it is aborted and joined before the executor ends; the join
    // outcome is not examined.
    task.abort();
    (void)co_await task.join();
  });
}

}  // namespace
}  // namespace mrvn::staging
