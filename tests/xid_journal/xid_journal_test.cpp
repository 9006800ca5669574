/*
 * Tests the per-boot XID journal: the per-GPU trimming operations, loading, persisting and
 * queries. Each GPU keeps events, coverage segments and loss records, and excess entries are
 * folded into loss records rather than silently dropped. The journal is tied to one boot ID. A
 * file from another boot, or one that is malformed in any way, loads as an empty journal for the
 * current boot. State is reached through lock(). Some tests edit it directly, then persist and
 * reload to compare.
 */
#include "xid_journal/xid_journal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "json/write.hpp"
#include "lib/files.hpp"
#include "modules/manifest/worker_state.hpp"
#include "support/subprocess.hpp"

namespace mrvn::xid_journal {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kBoot = "0b1f3c1e-5d6a-4e7f-8a9b-0c1d2e3f4a5b";

// A stored journal file with the given "gpus" member text.
std::string journal_file(std::string_view gpus, std::string_view boot = kBoot) {
  // Builds the stored top-level object with the version 1, a boot ID and raw "gpus" text, so cases
  // can inject any GPU member text.
  return R"({"version":1,"bootId":")" + std::string(boot) + R"(","gpus":)" + std::string(gpus) + "}";
}

class XidJournalTest : public ::testing::Test {
 protected:
  // Creates only the "etc" parent directory; the journal file itself is left for each test to
  // create or omit.
  XidJournalTest() { fs::create_directories(path_.parent_path()); }

  // Copies the state out while holding the lock, so assertions run on a snapshot.
  XidJournalState state() const { return journal_->lock().state(); }

  void load_text(const std::string& text) {
    write_text(path_.string(), text);
    journal_->load(path_, std::string(kBoot));
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "etc" / "xid-journal.json";
  XidJournalPtr journal_ = std::make_shared<XidJournal>();
};

// ---- Journal operations -----------------------------------------------------

TEST(XidJournalOps, EvictionKeepsTheNewestAndCountsOneLoss) {
  GpuJournal j;
  // 300 events at times 1000 to 1299 are cut to the 256 newest. The 44 evicted events, at 1000 to
  // 1043, become a single Evicted loss.
  for (std::int64_t i = 0; i < 300; ++i) j.events.push_back({static_cast<std::uint64_t>(i % 100), 1000 + i});
  evict_excess_xid_events(j);
  ASSERT_EQ(j.events.size(), 256u);
  EXPECT_EQ(j.events.front().at, 1044);
  EXPECT_EQ(j.events.back().at, 1299);
  ASSERT_EQ(j.losses.size(), 1u);
  EXPECT_EQ(j.losses[0], (XidLoss{1000, 1043, 44, XidLossReason::Evicted}));
}

TEST(XidJournalOps, LossesCompactToThirtyTwo) {
  GpuJournal j;
  // 40 losses, each spanning 100i to 100i+5, must fit in 32 entries. The oldest nine (i from 0 to
  // 8) merge into one Compacted entry from 0 to 805 with count 9. The other 31 stay, giving 32.
  for (std::int64_t i = 0; i < 40; ++i) record_xid_loss(j, 100 * i, 100 * i + 5, XidLossReason::Unattributed);
  ASSERT_EQ(j.losses.size(), 32u);
  EXPECT_EQ(j.losses[0], (XidLoss{0, 805, 9, XidLossReason::Compacted}));
  EXPECT_EQ(j.losses[1], (XidLoss{900, 905, 1, XidLossReason::Unattributed}));
  EXPECT_EQ(j.losses.back(), (XidLoss{3900, 3905, 1, XidLossReason::Unattributed}));
}

TEST(XidJournalOps, EvictedLossesWidenOnlyANewestEvictedLoss) {
  GpuJournal j;
  record_xid_loss(j, 50, 50, XidLossReason::Evicted);
  // This range is wider than the newest Evicted loss, so that loss widens to 40..60 with count 2.
  record_xid_loss(j, 40, 60, XidLossReason::Evicted);
  record_xid_loss(j, 70, 70, XidLossReason::Unattributed);
  // The newest loss is now Unattributed, so this Evicted loss starts a new entry instead of
  // widening the earlier one.
  record_xid_loss(j, 80, 80, XidLossReason::Evicted);
  const std::vector<XidLoss> expected = {{40, 60, 2, XidLossReason::Evicted},
                                         {70, 70, 1, XidLossReason::Unattributed},
                                         {80, 80, 1, XidLossReason::Evicted}};
  EXPECT_EQ(j.losses, expected);

  GpuJournal full;
  // A count already at the maximum must not wrap when another evicted loss merges into it.
  full.losses.push_back({1, 1, std::numeric_limits<std::uint64_t>::max(), XidLossReason::Evicted});
  record_xid_loss(full, 2, 2, XidLossReason::Evicted);
  EXPECT_EQ(full.losses[0].count, std::numeric_limits<std::uint64_t>::max());  // saturates
}

TEST(XidJournalOps, CoverageKeepsTheNewest) {
  GpuJournal j;
  // Of 40 one-point segments, the 32 newest remain, so the first kept segment starts at 8.
  for (std::int64_t i = 0; i < 40; ++i) j.coverage.push_back({i, i});
  trim_xid_coverage(j);
  ASSERT_EQ(j.coverage.size(), 32u);
  EXPECT_EQ(j.coverage.front().from, 8);
}

TEST(XidJournalOps, SixtyFiveGpusAreNotHeld) {
  XidJournalState s;
  // gpu_journal_entry creates entries up to 64 GPUs. A new UUID beyond that gets nullptr, while an
  // existing UUID is still returned.
  for (int i = 0; i < 64; ++i) ASSERT_NE(gpu_journal_entry(s, "GPU-" + std::to_string(i)), nullptr);
  EXPECT_EQ(gpu_journal_entry(s, "GPU-64"), nullptr);
  EXPECT_NE(gpu_journal_entry(s, "GPU-3"), nullptr);
  EXPECT_EQ(s.gpus.size(), 64u);
}

TEST(XidJournalOps, LiveCoverageMovesOnlyForward) {
  XidJournalState s;
  s.gpus["a"].coverage = {{1, 5}, {10, 20}};
  s.gpus["b"].coverage = {{1, 5}};
  s.gpus["c"];
  // Only live GPUs are extended: "a" extends its last segment, "c" has no segments to extend, and
  // "b" is not live.
  s.live = {"a", "c", "missing"};
  extend_live_coverage(s, 30);
  // A later call with an earlier time leaves the end at 30, so coverage never shrinks.
  extend_live_coverage(s, 25);
  EXPECT_EQ(s.gpus["a"].coverage, (std::vector<XidCoverageSegment>{{1, 5}, {10, 30}}));
  EXPECT_EQ(s.gpus["b"].coverage, (std::vector<XidCoverageSegment>{{1, 5}}));
  EXPECT_TRUE(s.gpus["c"].coverage.empty());
}

// ---- Loading ----------------------------------------------------------------

TEST_F(XidJournalTest, LoadsTheJournalOfThisBootWithinLimits) {
  std::string events;
  // 300 events are written at times 0 to 299, and 40 one-point losses follow below. Loading
  // applies the same limits as the operations above: the events become 256 plus a loss from 0 to
  // 43, and the losses become 32 with a Compacted entry from 0 to 8.
  for (int i = 0; i < 300; ++i) events += std::string(i ? "," : "") + R"({"code":79,"at":)" + std::to_string(i) + "}";
  std::string losses;
  for (int i = 0; i < 40; ++i) {
    losses += std::string(i ? "," : "") + R"({"from":)" + std::to_string(i) + R"(,"to":)" + std::to_string(i) +
              R"(,"count":1,"reason":"unattributed"})";
  }
  load_text(journal_file(R"({"GPU-b":{"events":[)" + events + R"(],"coverage":[{"from":1,"to":2}],"losses":[]},)" +
                         R"("GPU-a":{"events":[],"coverage":[],"losses":[)" + losses + "]}}"));
  const XidJournalState s = state();
  EXPECT_EQ(s.bootId, kBoot);
  ASSERT_EQ(s.gpus.size(), 2u);
  const GpuJournal& b = s.gpus.at("GPU-b");
  EXPECT_EQ(b.events.size(), 256u);
  EXPECT_EQ(b.losses, (std::vector<XidLoss>{{0, 43, 44, XidLossReason::Evicted}}));
  EXPECT_EQ(b.coverage, (std::vector<XidCoverageSegment>{{1, 2}}));
  const GpuJournal& a = s.gpus.at("GPU-a");
  ASSERT_EQ(a.losses.size(), 32u);
  EXPECT_EQ(a.losses[0], (XidLoss{0, 8, 9, XidLossReason::Compacted}));
  // Live membership is never loaded; it starts empty after load.
  EXPECT_TRUE(s.live.empty());
}

TEST_F(XidJournalTest, UnusableFilesLoadAsAnEmptyJournalOfThisBoot) {
  const std::string gpu = R"({"events":[{"code":13,"at":5}],"coverage":[],"losses":[]})";
  struct Case {
    std::string_view name;
    std::string text;
  };
  // Another boot, truncation, non-JSON, a wrong version, unknown, missing or repeated members, a
  // repeated GPU, an unknown reason and a negative count are each rejected. Each rejection gives
  // an empty journal.
  const Case cases[] = {
      {"other boot", journal_file(R"({"GPU-0":)" + gpu + "}", "another-boot")},
      {"damaged", journal_file(R"({"GPU-0":)" + gpu).substr(0, 40)},
      {"not JSON", "\x01\x02"},
      {"other version", R"({"version":2,"bootId":")" + std::string(kBoot) + R"(","gpus":{}})"},
      {"extra top-level member", R"({"version":1,"bootId":")" + std::string(kBoot) + R"(","gpus":{},"x":1})"},
      {"extra member in an event",
       journal_file(R"({"GPU-0":{"events":[{"code":13,"at":5,"x":0}],"coverage":[],"losses":[]}})")},
      {"extra member in a GPU", journal_file(R"({"GPU-0":{"events":[],"coverage":[],"losses":[],"live":true}})")},
      {"missing member", journal_file(R"({"GPU-0":{"events":[],"coverage":[]}})")},
      {"member given twice", journal_file(R"({"GPU-0":{"events":[],"events":[],"coverage":[],"losses":[]}})")},
      {"GPU given twice", journal_file(R"({"GPU-0":)" + gpu + R"(,"GPU-0":)" + gpu + "}")},
      {"bad reason", journal_file(R"({"GPU-0":{"events":[],"coverage":[],)"
                                  R"("losses":[{"from":1,"to":2,"count":1,"reason":"dropped"}]}})")},
      {"negative count", journal_file(R"({"GPU-0":{"events":[],"coverage":[],)"
                                      R"("losses":[{"from":1,"to":2,"count":-1,"reason":"evicted"}]}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto journal = journal_->lock();
      // Puts a stale GPU in place before each load, so the emptiness checked below shows that load
      // replaced the earlier state.
      journal.state().gpus["stale"];
    }
    load_text(c.text);
    const XidJournalState s = state();
    EXPECT_EQ(s.bootId, kBoot);
    EXPECT_TRUE(s.gpus.empty());
  }
}

TEST_F(XidJournalTest, OnlyTheFirstSixtyFourGpusLoad) {
  std::string gpus = "{";
  for (int i = 0; i < 70; ++i) {
    char uuid[16];
    // Zero-padded names keep text order equal to numeric order, so the last of the 64 loaded is
    // GPU-63.
    std::snprintf(uuid, sizeof uuid, "GPU-%02d", i);
    gpus += std::string(i ? "," : "") + "\"" + uuid + R"(":{"events":[],"coverage":[],"losses":[]})";
  }
  load_text(journal_file(gpus + "}"));
  const XidJournalState s = state();
  ASSERT_EQ(s.gpus.size(), 64u);
  EXPECT_EQ(s.gpus.rbegin()->first, "GPU-63");
}

TEST_F(XidJournalTest, WithoutABootIdNothingIsKeptOrWritten) {
  write_text(path_.string(), journal_file("{}"));
  // Without a boot ID the state stays default. Persisting then reports success but creates no
  // file.
  journal_->load(path_, std::nullopt);
  EXPECT_EQ(state(), XidJournalState{});
  fs::remove(path_);
  EXPECT_TRUE(journal_->persist(path_));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(XidJournalTest, APoisonedJournalIsNotReplaced) {
  journal_->poison_for_test();
  load_text(journal_file("{}"));
  // Once poisoned, load does not install the file's boot ID.
  EXPECT_FALSE(journal_->lock().state().bootId);
}

TEST_F(XidJournalTest, LinkInPlaceOfTheFileIsNotFollowed) {
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  write_text(elsewhere.string(), journal_file(R"({"GPU-0":{"events":[{"code":1,"at":1}],"coverage":[],"losses":[]}})"));
  fs::create_symlink(elsewhere, path_);
  // The journal path is a symlink to a valid journal, yet nothing is loaded from it.
  journal_->load(path_, std::string(kBoot));
  EXPECT_TRUE(state().gpus.empty());

  // Persisting replaces the link itself and leaves its target alone.
  const std::string before = read_text(elsewhere.string());
  ASSERT_TRUE(journal_->persist(path_));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(read_text(elsewhere.string()), before);
}

// ---- Persisting -------------------------------------------------------------

TEST_F(XidJournalTest, PersistsCompactPrivateAndReloadable) {
  journal_->load(path_, std::string(kBoot));
  {
    auto journal = journal_->lock();
    GpuJournal& j = journal.state().gpus["GPU-b"];
    j.events.push_back({79, 1700000000001});
    j.coverage.push_back({1700000000000, 1700000000005});
    j.losses.push_back({3, 4, 2, XidLossReason::Unattributed});
    journal.state().gpus["GPU-a"];
    journal.state().live.insert("GPU-b");
  }
  // The umask 0277 would strip the owner's write bit. A resulting mode of 0600 therefore means the
  // mode is set explicitly, whatever the umask.
  const mode_t old_umask = ::umask(0277);
  const bool persisted = journal_->persist(path_);
  ::umask(old_umask);
  ASSERT_TRUE(persisted);
  // GPUs are written in key order, with GPU-a before GPU-b, and as compact JSON without the live
  // set.
  EXPECT_EQ(read_text(path_.string()),
            journal_file(R"({"GPU-a":{"events":[],"coverage":[],"losses":[]},)"
                         R"("GPU-b":{"events":[{"code":79,"at":1700000000001}],)"
                         R"("coverage":[{"from":1700000000000,"to":1700000000005}],)"
                         R"("losses":[{"from":3,"to":4,"count":2,"reason":"unattributed"}]}})"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing is left beside it.
  std::size_t entries = 0;
  // Only the journal remains in the directory, so the temporary file is renamed into place rather
  // than left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  const XidJournalState before = state();
  // A fresh journal reloads the file. It must match the earlier state except for live, which is
  // not persisted.
  journal_ = std::make_shared<XidJournal>();
  journal_->load(path_, std::string(kBoot));
  XidJournalState expected = before;
  expected.live.clear();  // never persisted
  EXPECT_EQ(state(), expected);
}

std::vector<std::string> g_stages;

TEST_F(XidJournalTest, WritesThroughATemporaryFileFlushedBeforeTheRename) {
  journal_->load(path_, std::string(kBoot));
  g_stages.clear();
  // The hook records each stage of the file write. The order proves that data is synced before the
  // rename and that the directory is synced after it.
  files::set_write_stage_hook_for_test([](std::string_view stage) { g_stages.emplace_back(stage); });
  const bool persisted = journal_->persist(path_);
  files::set_write_stage_hook_for_test(nullptr);
  ASSERT_TRUE(persisted);
  EXPECT_EQ(g_stages, (std::vector<std::string>{"created", "written", "synced", "renamed", "dir_synced"}));
}

TEST_F(XidJournalTest, SkipsBytesAlreadyWrittenAndReportsFailures) {
  journal_->load(path_, std::string(kBoot));
  std::optional<std::string> last;
  // last receives the bytes that were written, and a later persist compares against them.
  ASSERT_TRUE(journal_->persist(path_, &last));
  ASSERT_TRUE(last);
  fs::remove(path_);
  EXPECT_TRUE(journal_->persist(path_, &last));  // same bytes: not written again
  EXPECT_FALSE(fs::exists(path_));

  // A directory in the way of the parent fails, and the state is kept.
  const fs::path blocked = dir_.path() / "file" / "xid-journal.json";
  // Creates "file" as a regular file, so the journal's parent directory cannot be created and
  // persist fails. The in-memory state survives the failure.
  write_text((dir_.path() / "file").string(), "x");
  EXPECT_FALSE(journal_->persist(blocked));
  EXPECT_EQ(state().bootId, kBoot);
}

TEST_F(XidJournalTest, ABareFileNameIsWrittenInTheCurrentDirectory) {
  journal_->load(path_, std::string(kBoot));
  const auto cwd = fs::current_path();
  fs::current_path(path_.parent_path());
  // A path with an empty parent writes relative to the current directory, which is switched to the
  // test directory and then restored.
  const bool persisted = journal_->persist("xid-journal.json");
  fs::current_path(cwd);
  EXPECT_TRUE(persisted);
  EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST(XidJournalPath, BesideTheManifest) {
  EXPECT_EQ(xid_journal_path("/etc/gpu-morvane/manifest.json"), "/etc/gpu-morvane/xid-journal.json");
  EXPECT_EQ(xid_journal_path("/srv/m/node.json"), "/srv/m/xid-journal.json");
  // A bare name keeps the journal in the current directory, beside the
  // worker state and the manifest lock.
  EXPECT_EQ(xid_journal_path("manifest.json"), "xid-journal.json");
  // For a bare name, the journal and the worker state resolve to the same directory.
  EXPECT_EQ(xid_journal_path("manifest.json").parent_path(),
            manifest::resolve_worker_state_path("manifest.json").parent_path());
  // An empty path and "/" both fall back to the default directory.
  EXPECT_EQ(xid_journal_path(""), "/etc/gpu-morvane/xid-journal.json");
  EXPECT_EQ(xid_journal_path("/"), "/etc/gpu-morvane/xid-journal.json");
}

TEST(XidJournalBootId, TrimmedAndNeverEmpty) {
  TempDir dir;
  const std::string file = dir.file("boot_id");
  // Surrounding white space and the newline are trimmed. A file with only white space, or a
  // missing file, gives no boot ID.
  write_text(file, "  abc-def\n");
  EXPECT_EQ(read_boot_id(file), "abc-def");
  write_text(file, " \n");
  EXPECT_EQ(read_boot_id(file), std::nullopt);
  EXPECT_EQ(read_boot_id(dir.file("missing")), std::nullopt);
  // With no argument the host's own boot ID file is read, so this passes only where that file
  // exists.
  EXPECT_TRUE(read_boot_id().has_value());  // this host's
}

// ---- Queries ----------------------------------------------------------------

TEST_F(XidJournalTest, QueryListsEachRequestedGpuOnce) {
  {
    auto journal = journal_->lock();
    XidJournalState& s = journal.state();
    s.bootId = std::string(kBoot);
    s.gpus["GPU-a"].events = {{13, 100}, {79, 200}, {31, 300}};
    s.gpus["GPU-a"].coverage = {{50, 400}};
    s.gpus["GPU-a"].losses = {{10, 20, 1, XidLossReason::Evicted}};
    s.live = {"GPU-a"};
  }
  // Requested in order with a repeat: GPU-a appears once in the report, and the unknown GPU-x gets
  // an entry that is not live and has empty lists.
  const std::vector<std::string> uuids = {"GPU-a", "GPU-x", "GPU-a"};
  // Events at or after 200 are kept, so the one at 100 is left out, while coverage and losses are
  // reported whole.
  const XidJournalReport report = journal_->query(uuids, 200, 999);
  XidJournalReport expected;
  expected.bootId = std::string(kBoot);
  expected.sampledAt = 999;
  expected.eventsSince = 200;
  expected.gpus = {
      GpuJournalReport{"GPU-a", true, {{79, 200}, {31, 300}}, {{50, 400}}, {{10, 20, 1, XidLossReason::Evicted}}},
      GpuJournalReport{"GPU-x", false, {}, {}, {}}};
  EXPECT_EQ(report, expected);

  EXPECT_EQ(json::write_compact(xid_journal_report_json(report)).value(),
            R"({"bootId":"0b1f3c1e-5d6a-4e7f-8a9b-0c1d2e3f4a5b","sampledAt":999,"eventsSince":200,"gpus":[)"
            R"({"uuid":"GPU-a","live":true,"events":[{"code":79,"at":200},{"code":31,"at":300}],)"
            R"("coverage":[{"from":50,"to":400}],"losses":[{"from":10,"to":20,"count":1,"reason":"evicted"}]},)"
            R"({"uuid":"GPU-x","live":false,"events":[],"coverage":[],"losses":[]}]})");

  // Both bounds are inclusive: 100 to 200 returns codes 13 and 79, and 301 to 400 returns nothing.
  EXPECT_EQ(journal_->codes("GPU-a", 100, 200), (std::vector<std::uint64_t>{13, 79}));
  EXPECT_EQ(journal_->codes("GPU-a", 301, 400), std::vector<std::uint64_t>{});
  EXPECT_EQ(journal_->codes("GPU-x", 0, 1000), std::vector<std::uint64_t>{});
  EXPECT_EQ(journal_->boot_id(), kBoot);
}

TEST_F(XidJournalTest, QueryStopsAfterSixtyFourGpus) {
  std::vector<std::string> uuids;
  // The values i % 66 give 66 distinct UUIDs followed by repeats of GPU-0 to GPU-3. The report
  // keeps request order and stops at 64, ending with GPU-63.
  for (int i = 0; i < 70; ++i) uuids.push_back("GPU-" + std::to_string(i % 66));
  const XidJournalReport report = journal_->query(uuids, 0, 1);
  ASSERT_EQ(report.gpus.size(), 64u);
  EXPECT_EQ(report.gpus.back().uuid, "GPU-63");
}

TEST_F(XidJournalTest, PoisonedJournalAnswersEmptyWithTheHostBootId) {
  {
    auto journal = journal_->lock();
    journal.state().bootId = "stored";
    journal.state().gpus["GPU-a"].events = {{13, 100}};
  }
  journal_->poison_for_test();
  const std::vector<std::string> uuids = {"GPU-a"};
  // A poisoned journal ignores its stored data. It reports the host's boot ID and lists each
  // requested GPU as not live and empty.
  const XidJournalReport report = journal_->query(uuids, 0, 5);
  EXPECT_EQ(report.bootId, read_boot_id());
  ASSERT_EQ(report.gpus.size(), 1u);
  EXPECT_EQ(report.gpus[0], (GpuJournalReport{"GPU-a", false, {}, {}, {}}));
  // A default report serialises its missing boot ID as null.
  EXPECT_EQ(json::write_compact(xid_journal_report_json(XidJournalReport{})).value(),
            R"({"bootId":null,"sampledAt":0,"eventsSince":0,"gpus":[]})");
}

}  // namespace
}  // namespace mrvn::xid_journal
