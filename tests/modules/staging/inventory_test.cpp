/*
 * Tests the staging inventory: build_models_event compares two snapshots of model entries, keyed
 * by inventory_entry_key, and returns a models event only when something changed.
 * emit_models_event scans the cache disks named in the module's manifest and sends that event on
 * the context's outbound channel. The fixture points the manifest at a temporary cache disk and
 * drains the channel with a short timeout. Further tests cover concurrent scans, the environment
 * fallback for the manifest and the hub watch.
 */
#include "modules/staging/inventory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "modules/cache/hub_fixture.hpp"
#include "staging_fixture.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cache::ModelInventorySnapshot;

json::Value parse(const char* text) { return json::Value::parse(text); }

// A resize alone, a missing disk (taken as "primary"), order and entries without "hfRepo" produce
// no event, and neither does the snapshot's string member changing. A changed quants list shows as
// the new entry added plus the old one removed, the removal carrying only hfRepo, revision and
// disk. An "external" change that adds nothing is reported as "removed", while additions and other
// reasons keep theirs. A change in the truncated flag alone still produces an event.
TEST(ModelsEvent, ReportsOnlyRealChanges) {
  const auto a = parse(R"({"hfRepo":"o/a","revision":"r1","sizeGb":1.0,"sizeBytes":1,"disk":"primary"})");
  const auto a_quants = parse(R"({"hfRepo":"o/a","revision":"r1","sizeGb":1.0,"sizeBytes":1,"disk":"primary","quants":["q4"]})");
  const auto a_resized = parse(R"({"hfRepo":"o/a","revision":"r1","sizeGb":2.0,"sizeBytes":2})");
  const auto b = parse(R"({"hfRepo":"o/b","revision":null,"disk":"extra"})");
  const auto nameless = parse(R"({"revision":"r"})");
  struct Case {
    const char* name;
    ModelInventorySnapshot before;
    ModelInventorySnapshot after;
    const char* reason;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {"same models, other reason", {{a, b}, "d", false}, {{b, a_resized, nameless}, "e", false}, "imported", std::nullopt},
      {"quants changed",
       {{a}, "", false},
       {{a_quants}, "", false},
       "external",
       R"({"nodeId":"n","added":[)" + a_quants.dump() +
           R"(],"removed":[{"hfRepo":"o/a","revision":"r1","disk":"primary"}],"reason":"external","truncated":false})"},
      {"external deletion", {{a, b}, "", false}, {{a}, "", false}, "external",
       R"({"nodeId":"n","removed":[{"hfRepo":"o/b","disk":"extra"}],"reason":"removed","truncated":false})"},
      {"external addition", {{}, "", false}, {{b}, "", false}, "external",
       R"({"nodeId":"n","added":[)" + b.dump() + R"(],"reason":"external","truncated":false})"},
      {"other reasons kept", {{a, b}, "", false}, {{a}, "", false}, "evicted",
       R"({"nodeId":"n","removed":[{"hfRepo":"o/b","disk":"extra"}],"reason":"evicted","truncated":false})"},
      {"truncation flips", {{a}, "", true}, {{a, a}, "", false}, "external",
       R"({"nodeId":"n","reason":"removed","truncated":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = build_models_event("n", c.reason, c.before, c.after);
    EXPECT_EQ(event.has_value(), c.event.has_value());
    if (event && c.event) {
      EXPECT_EQ(event->dump(), *c.event);
    }
  }
}

// The key joins five NUL-separated fields: repository, revision (empty when null or absent), an
// empty field, disk (default "primary"), the string quants joined by commas, and the metadata
// dump. That gives 3+1+1+7+1+3+1+7 = 24 bytes. An explicit null metadata differs from an absent
// one, and a non-string hfRepo has no key.
TEST(InventoryEntryKey, TreatsMissingMembersLikeTheirDefaults) {
  EXPECT_EQ(inventory_entry_key(parse(R"({"hfRepo":"o/a"})")), inventory_entry_key(parse(R"({"hfRepo":"o/a","disk":"primary","revision":null})")));
  EXPECT_NE(inventory_entry_key(parse(R"({"hfRepo":"o/a","privateMetadata":null})")), inventory_entry_key(parse(R"({"hfRepo":"o/a"})")));
  EXPECT_EQ(*inventory_entry_key(parse(R"({"hfRepo":"o/a","quants":["x",1,"y"],"privateMetadata":{"k":1}})")),
            std::string("o/a\0\0primary\0x,y\0{\"k\":1}", 24));
  EXPECT_FALSE(inventory_entry_key(parse(R"({"hfRepo":5})")));
}

class StagingInventory : public ::testing::Test {
 protected:
  // The manifest names a single cache disk, the `cache_` temporary directory, which becomes the
  // primary disk.
  void SetUp() override {
    testing::write_text(dir_.file("manifest.json"),
                        R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + cache_.path().string() + R"("}]})");
  }

  module::ModuleContextPtr context() {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        "node-1", {}, dir_.file("manifest.json"), {}, {}, channel_.sender, std::make_shared<rt::Notify>(), {},
        rt::process_clock()});
  }

  // Every event queued so far.
  std::vector<module::WsMessage> drain() {
    // Receives until a 50 ms wait brings nothing, either a timeout or a closed channel, so it
    // returns everything already queued.
    return mrvn::test::run_async([this](asio::any_io_executor ex) -> asio::awaitable<std::vector<module::WsMessage>> {
      std::vector<module::WsMessage> out;
      for (;;) {
        auto next = co_await rt::with_timeout(50ms, channel_.receiver.recv());
        if (!next || !*next) break;
        out.push_back(std::move(**next));
      }
      (void)ex;
      co_return out;
    });
  }

  // Runs one scan-and-announce to completion before returning, so drain() sees its event.
  void emit(const char* reason) {
    auto ctx = context();
    const std::string why = reason;
    mrvn::test::run_async([&](auto) -> asio::awaitable<void> { co_await emit_models_event(why, ctx, tables_); });
  }

  testing::TempDir dir_;
  testing::TempDir cache_;
  cache::CacheTablesPtr tables_ = std::make_shared<cache::CacheTables>(rt::process_clock());
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(16);
};

// The first scan sets the baseline. After that, adding a repository gives one event under the
// given reason, an unchanged rescan gives none, and deleting the repository gives a "removed"
// event that names its revision and disk.
TEST_F(StagingInventory, AnnouncesWhatAScanChanged) {
  emit("imported");  // baseline
  (void)drain();
  cache::test::make_repo(cache_.path(), "acme/new", cache::test::revision_of('a'));
  emit("imported");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "worker:models_event");
  EXPECT_EQ(module::payload_of(sent[0])["reason"], "imported");
  EXPECT_EQ(module::payload_of(sent[0])["added"][0]["hfRepo"], "acme/new");

  emit("external");
  EXPECT_TRUE(drain().empty());

  fs::remove_all(cache::join_hub_repo_dir(cache_.path(), "acme/new"));
  emit("external");
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(module::payload_of(sent[0]).dump(),
            R"({"nodeId":"node-1","removed":[{"hfRepo":"acme/new","revision":")" + cache::test::revision_of('a') +
                R"(","disk":"primary"}],"reason":"removed","truncated":false})");
}

// Two scans run at once on two threads after one repository was added. Only one event appears, so
// the scans do not overlap and the second sees the first's result.
TEST_F(StagingInventory, ConcurrentScansDoNotOverlap) {
  emit("imported");
  (void)drain();
  cache::test::make_repo(cache_.path(), "acme/both", cache::test::revision_of('b'));
  auto ctx = context();
  mrvn::test::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto one = rt::spawn(ex, emit_models_event("imported", ctx, tables_), "one");
        auto two = rt::spawn(ex, emit_models_event("imported", ctx, tables_), "two");
        (void)co_await one.join();
        (void)co_await two.join();
      },
      {.threads = 2});
  EXPECT_EQ(drain().size(), 1u);
}

// A missing manifest and one that is not JSON both fall back to the primary disk path in
// MRVN_CACHE_HOST_PATH.
TEST_F(StagingInventory, AnUnreadableManifestFallsBackToTheEnvironment) {
  ::setenv("MRVN_CACHE_HOST_PATH", cache_.path().c_str(), 1);
  testing::write_text(dir_.file("broken.json"), "{ not json");
  for (const char* name : {"missing.json", "broken.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cache_disks_from_manifest_file(dir_.path() / name).primary_disk.host_path, cache_.path().string());
  }
  ::unsetenv("MRVN_CACHE_HOST_PATH");
}

// The hub watch runs with a manual clock in the cache tables. The test waits for the hub directory
// to appear before a repository is created outside staging, expects exactly one announcement, then
// aborts and joins the watch task.
TEST_F(StagingInventory, TheHubWatchAnnouncesAnExternalRepository) {
  auto clock = std::make_shared<rt::ManualClock>();
  tables_ = std::make_shared<cache::CacheTables>(clock);
  auto ctx = context();
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = rt::spawn(ex, run_model_hub_watch(ctx, tables_), "hub watch");
    const fs::path hub = cache::join_hub_dir(cache_.path());
    co_await mrvn::test::eventually([&hub] { return fs::exists(hub); });
    co_await test::expect_external_repository_announced(ex, cache_.path(), clock, 1, &channel_.receiver);
    task.abort();
    (void)co_await task.join();
  });
}

}  // namespace
}  // namespace mrvn::staging
