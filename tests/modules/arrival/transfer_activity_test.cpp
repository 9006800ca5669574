// The transfer activity of a model: its snapshot, the files it lists and
// its pacing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "modules/arrival/activity.hpp"
#include "runtime/clock.hpp"

namespace mrvn::arrival {
namespace {

// The snapshot without its time: `updatedAt` must be there and is dropped.
json::Value without_time(json::Value snapshot) {
  // EXPECT rather than ASSERT, so a missing or non-integer stamp is reported but the snapshot
  // still comes back with the key erased, and the caller's whole-object comparison no longer
  // depends on the clock.
  EXPECT_TRUE(snapshot.contains("updatedAt") && snapshot["updatedAt"].is_number_integer()) << snapshot.dump();
  snapshot.erase("updatedAt");
  return snapshot;
}

// Planning sends nothing. Marking b as verifying sends the first snapshot, because the first one
// is due at once. Finishing c forces the second, which is the one compared.
TEST(TransferActivity, SnapshotCarriesKindNameSourcesAndTheListedFiles) {
  auto clock = std::make_shared<rt::ManualClock>();
  TransferActivity activity(clock);
  activity.name = "acme/m";
  activity.total_bytes = 300;
  activity.total_files = 4;
  std::vector<json::Value> sent;
  activity.send = [&sent](json::Value v) { sent.push_back(std::move(v)); };
  // Planning a file with 40 bytes already received lists it as "transferring" with the source
  // "resumed", and those 40 bytes count toward the "resumed" source.
  plan_file_activity(activity, "a/w1.bin", 100, 40);
  plan_file_activity(activity, "b/w2.bin", 100, 0);
  plan_file_activity(activity, "c.json", 50, 0);
  plan_file_activity(activity, "d.txt", 50, 0);
  EXPECT_TRUE(sent.empty());
  {
    // The received bytes are written straight into the guarded state, so the test sets each file's
    // counts exactly without going through a transfer.
    auto state = activity.state.lock_ignoring_poison();
    FileActivity& b = state->files["b/w2.bin"];
    b.source = "upstream";
    b.per_source["upstream"] = 100;
    b.received = 100;
    FileActivity& c = state->files["c.json"];
    c.per_source["peer:n1"] = 50;
    c.received = 50;
  }
  mark_file_verifying(activity, "b/w2.bin");
  finish_file_activity(activity, "c.json", "peer:n1");
  ASSERT_EQ(sent.size(), 2u);
  // transferredBytes 190 is 40 resumed (a) + 100 upstream (b) + 50 from peer:n1 (c). Sources are
  // listed by name. Only peer:n1 has a finished file. d has no source yet, so its entry carries no
  // "source" key.
  EXPECT_EQ(without_time(sent.back()), json::Value::parse(R"({"kind":"model","name":"acme/m",
    "detail":"1/4 files transferred · verifying 1",
    "sources":[{"source":"peer:n1","files":1,"bytes":50},{"source":"resumed","files":0,"bytes":40},
               {"source":"upstream","files":0,"bytes":100}],
    "totalBytes":300,"transferredBytes":190,
    "files":[{"path":"a/w1.bin","sizeBytes":100,"receivedBytes":40,"source":"resumed","state":"transferring"},
             {"path":"b/w2.bin","sizeBytes":100,"receivedBytes":100,"source":"upstream","state":"verifying"},
             {"path":"c.json","sizeBytes":50,"receivedBytes":50,"source":"peer:n1","state":"done"},
             {"path":"d.txt","sizeBytes":50,"receivedBytes":0,"state":"pending"}]})"));
  // The expected key order is not alphabetical, so this checks the order in which the snapshot is
  // built, with updatedAt last.
  std::vector<std::string> order;
  for (const auto& [key, value] : sent.back().items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"kind", "name", "detail", "sources", "totalBytes", "transferredBytes",
                                             "files", "updatedAt"}));
}

// At most 40 files: those in flight in path order, then the most recently
// finished, then the pending ones in path order.
TEST(TransferActivity, ListsAtMostFortyFilesActiveThenNewestDoneThenPending) {
  // expected is built with names(); a descending range such as ("d", 4, 0) gives d004 down to
  // d000, newest done first.
  struct Case {
    std::string name;
    int active;
    int done;
    int pending;
    std::vector<std::string> expected;  // "<state> <path>"
  };
  const auto names = [](const char* state, const char* prefix, int from, int to) {
    std::vector<std::string> out;
    // The loop runs inclusively toward `to`, stepping +1 or -1 as from <= to decides.
    for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) {
      char path[32];
      std::snprintf(path, sizeof path, "%s%03d", prefix, i);
      out.push_back(std::string(state) + " " + path);
    }
    return out;
  };
  const auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // With 10 active and 5 done, 25 pending fill the list to 40. With 45 done, the 40 newest (d044
  // down to d005) are kept and d004 to d000 are dropped.
  const std::vector<Case> cases = {
      {"50 in flight of 100", 50, 0, 50, names("transferring", "a", 0, 39)},
      {"10 in flight, 5 done, 60 pending", 10, 5, 60,
       join({names("transferring", "a", 0, 9), names("done", "d", 4, 0), names("pending", "p", 0, 24)})},
      {"everything done", 0, 45, 0, names("done", "d", 44, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferActivity activity(rt::process_clock());
    activity.total_files = static_cast<std::uint64_t>(c.active + c.done + c.pending);
    std::vector<json::Value> sent;
    activity.send = [&sent](json::Value v) { sent.push_back(std::move(v)); };
    // Pending files sort first by path; done ones are finished in path order.
    char path[32];
    for (int i = 0; i < c.pending; ++i) {
      std::snprintf(path, sizeof path, "p%03d", i);
      plan_file_activity(activity, path, 10, 0);
    }
    for (int i = 0; i < c.active; ++i) {
      std::snprintf(path, sizeof path, "a%03d", i);
      // Three bytes already received make each of these files "transferring" rather than
      // "pending".
      plan_file_activity(activity, path, 10, 3);
    }
    for (int i = 0; i < c.done; ++i) {
      std::snprintf(path, sizeof path, "d%03d", i);
      plan_file_activity(activity, path, 10, 0);
      // Finishing right after planning gives the done files a finish order equal to path order, so
      // d(n-1) is the most recently finished.
      finish_file_activity(activity, path, "upstream");
    }
    {
      auto state = activity.state.lock_ignoring_poison();
      // The snapshot is built directly while the caller holds the state lock, bypassing send and
      // its pacing.
      sent.push_back(*build_transfer_activity(activity, *state, true));
    }
    std::vector<std::string> listed;
    for (const auto& f : sent.back()["files"]) {
      listed.push_back(f["state"].get<std::string>() + " " + f["path"].get<std::string>());
    }
    EXPECT_EQ(listed, c.expected);
  }
}

TEST(TransferActivity, UnforcedSnapshotsAtMostOncePerSecondWithTheRate) {
  auto clock = std::make_shared<rt::ManualClock>();
  TransferActivity activity(clock);
  activity.total_files = 3;
  std::vector<json::Value> sent;
  activity.send = [&sent](json::Value v) { sent.push_back(std::move(v)); };
  // The first snapshot is due at once; the second mark falls within the same second and sends
  // nothing.
  mark_file_verifying(activity, "a");  // the first one is due at once
  mark_file_verifying(activity, "b");
  EXPECT_EQ(sent.size(), 1u);
  // Finishing a file sends even inside the one-second pacing window.
  finish_file_activity(activity, "a", "upstream");  // forced
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent.back().contains("bytesPerSecond"));  // a window shorter than 0.25 s
  // 3000 window bytes over the 1.5 s advanced give the 2000 bytes per second checked below.
  activity.state.lock_ignoring_poison()->window_bytes = 3000;
  clock->advance(std::chrono::milliseconds(1500));
  mark_file_verifying(activity, "c");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back()["bytesPerSecond"], 2000u);
  // One file (a) is done out of total_files 3, and b and c are both verifying.
  EXPECT_EQ(sent.back()["detail"], "1/3 files transferred · verifying 2");
}

// The file with the empty path stands for the whole copy: the snapshot keeps the activity's detail
// and carries no "files" list.
TEST(TransferActivity, AggregateCopyHasItsDetailNoFilesAndEndsAtItsTotal) {
  TransferActivity activity(rt::process_clock());
  activity.name = "acme/m";
  activity.detail = "copying from shared cache";
  activity.total_bytes = 1000;
  std::vector<json::Value> sent;
  activity.send = [&sent](json::Value v) { sent.push_back(std::move(v)); };
  {
    auto state = activity.state.lock_ignoring_poison();
    state->files[""].per_source["shared"] = 600;
    state->files[""].received = 600;
  }
  // Finishing it reports the full total_bytes of 1000 for the source and as transferred, even
  // though only 600 were received.
  finish_file_activity(activity, "", "shared");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(without_time(sent.back()), json::Value::parse(R"({"kind":"model","name":"acme/m",
    "detail":"copying from shared cache","sources":[{"source":"shared","files":1,"bytes":1000}],
    "totalBytes":1000,"transferredBytes":1000})"));
}

}  // namespace
}  // namespace mrvn::arrival
