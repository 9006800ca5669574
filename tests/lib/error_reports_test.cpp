/*
 * Tests the process-wide error report store. record_error_report merges equal reports into an
 * occurrence count and trims names, messages and frames. It keeps at most kMaxReports, counting
 * evicted or refused recordings as dropped. try_drain takes everything. send_error_reports offers
 * each stored report to a callback, attaching the dropped count to the first one only, and puts
 * refused reports and any unsent count back. report_panic records caught exceptions. The fixture
 * resets the shared state before and after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/error_reports.hpp"
#include "lib/panic.hpp"

namespace mrvn::error_reports {
namespace {

class ErrorReports : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_test(); }
  void TearDown() override { reset_for_test(); }
};

TEST_F(ErrorReports, EqualReportsMergeIntoOccurrences) {
  // All five recordings succeed and merge into one report.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(record_error_report(Tag::Docker, "n", "m", {}));
  auto drained = try_drain();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->reports.size(), 1u);
  EXPECT_EQ(drained->reports[0].occurrences, 5u);
  EXPECT_EQ(drained->dropped, 0u);
}

TEST_F(ErrorReports, LimitsOnFramesAndTexts) {
  // Twelve frames exceed kMaxFrames. The 450-byte first frame shows the cut to 400 bytes.
  std::vector<std::string> frames(12, "f");
  frames[0] = std::string(450, 'x');
  frames[1].assign(399, 'y');
  frames[1].append({'\xc3', '\xa9'});  // é: byte 400 falls inside it
  record_error_report(Tag::Unhandled, std::string(300, 'n'), std::string(5000, 'm'), frames);
  auto drained = try_drain();
  ASSERT_TRUE(drained);
  const auto& r = drained->reports.at(0);
  EXPECT_EQ(r.frames.size(), kMaxFrames);
  EXPECT_EQ(r.frames[0].size(), 400u);
  // Frame 1 is cut at 399, before the two-byte character that byte 400 would split, so cuts keep
  // whole characters.
  EXPECT_EQ(r.frames[1].size(), 399u);
  EXPECT_EQ(r.name.size(), kMaxNameBytes);
  EXPECT_EQ(r.message.size(), kMaxMessageBytes);
}

TEST_F(ErrorReports, SixtyFifthReportEvictsOldestIntoDropped) {
  // first is recorded twice, then 64 more distinct names follow. The 65th distinct report evicts
  // first, and both of its occurrences go to dropped, giving 2.
  record_error_report(Tag::Docker, "first", "m", {});
  record_error_report(Tag::Docker, "first", "m", {});
  for (int i = 1; i < 65; ++i) record_error_report(Tag::Docker, "r" + std::to_string(i), "m", {});
  auto drained = try_drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->reports.size(), kMaxReports);
  EXPECT_EQ(drained->reports.front().name, "r1");
  EXPECT_EQ(drained->dropped, 2u);
}

struct Offered {
  std::string name;
  std::uint32_t occurrences;
  std::uint32_t dropped;
};

// Offers into `out`, refusing once it holds `room` reports.
ReportOffer collect_into(std::vector<Offered>& out, std::size_t room = 1000) {
  // The callback holds a reference to out, so out must outlive every call.
  return [&out, room](const ErrorReport& r, std::uint32_t dropped) {
    if (out.size() >= room) return false;
    out.push_back({r.name, r.occurrences, dropped});
    return true;
  };
}

ErrorReport report_of(std::string name, std::uint32_t occurrences) {
  ErrorReport r;
  r.tag = Tag::Docker;
  r.name = std::move(name);
  r.message = "m";
  r.occurrences = occurrences;
  return r;
}

TEST_F(ErrorReports, SendingCapsOccurrencesAndCarriesTheRestOfTheDroppedCount) {
  std::vector<ErrorReport> stored;
  stored.push_back(report_of("huge", 2'500'000));
  stored.push_back(report_of("small", 3));
  // put_back seeds the store directly with these reports and a dropped count of 0.
  put_back(std::move(stored), 0);

  std::vector<Offered> first;
  EXPECT_EQ(send_error_reports(collect_into(first)), 2u);
  ASSERT_EQ(first.size(), 2u);
  // Occurrences above the cap are sent as the cap, and the excess moves into the dropped count,
  // which is capped too. The numbers here imply a cap of 1,000,000: 1,500,000 in excess sends
  // 1,000,000 now and carries 500,000 to the next batch.
  EXPECT_EQ(first[0].occurrences, kMaxSentOccurrences);
  EXPECT_EQ(first[0].dropped, kMaxSentOccurrences);
  EXPECT_EQ(first[1].occurrences, 3u);
  EXPECT_EQ(first[1].dropped, 0u) << "only the first report of a batch carries the dropped count";

  record_error_report(Tag::Docker, "next", "m", {});
  std::vector<Offered> second;
  send_error_reports(collect_into(second));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].dropped, 500'000u);
}

TEST_F(ErrorReports, AnEmptyStoreSendsNothingAndKeepsTheDroppedCount) {
  // An empty store offers nothing, so the 7 dropped stays and goes out with the next report.
  put_back({}, 7);
  std::vector<Offered> none;
  EXPECT_EQ(send_error_reports(collect_into(none)), 0u);
  EXPECT_TRUE(none.empty());
  record_error_report(Tag::Docker, "n", "m", {});
  std::vector<Offered> later;
  send_error_reports(collect_into(later));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].dropped, 7u);
}

TEST_F(ErrorReports, RefusedReportsGoBackAndMergeWithNewOccurrences) {
  put_back({}, 4);
  for (const char* name : {"a", "b", "c"}) record_error_report(Tag::Docker, name, "m", {});

  std::vector<Offered> refused_at_once;
  // A callback that refuses at once sends nothing. All three reports and the dropped count of 4 go
  // back.
  EXPECT_EQ(send_error_reports(collect_into(refused_at_once, 0)), 0u);
  // This b merges with the returned b, giving it 2 occurrences.
  record_error_report(Tag::Docker, "b", "m", {});

  std::vector<Offered> partly;
  EXPECT_EQ(send_error_reports(collect_into(partly, 1)), 1u);
  ASSERT_EQ(partly.size(), 1u);
  EXPECT_EQ(partly[0].name, "a");
  EXPECT_EQ(partly[0].dropped, 4u) << "the unsent dropped count went back and came again";

  std::vector<Offered> rest;
  EXPECT_EQ(send_error_reports(collect_into(rest)), 2u);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].name, "b");
  EXPECT_EQ(rest[0].occurrences, 2u);
  EXPECT_EQ(rest[0].dropped, 0u) << "the dropped count was sent with the earlier batch";
  EXPECT_EQ(rest[1].name, "c");
}

TEST_F(ErrorReports, UnderContentionEveryRecordingIsStoredOrCountedAsDropped) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stored] {
      for (int i = 0; i < kEach; ++i) {
        // record_error_report returns true only when the recording was stored.
        if (record_error_report(Tag::Docker, "same", "m", {})) stored.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto drained = try_drain();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->reports.size(), 1u);
  EXPECT_EQ(drained->reports[0].occurrences, static_cast<std::uint32_t>(stored.load()));
  EXPECT_EQ(drained->reports[0].occurrences + drained->dropped, static_cast<std::uint32_t>(kThreads * kEach))
      << "every recording is either counted in the report or as dropped";
}

TEST_F(ErrorReports, PanicRecordsMessageAndLocation) {
  // A panic is recorded with the name panic, its message and one frame holding the throw's
  // location in this file. For the int, only a message of panic and an empty frame list are
  // checked.
  try {
    panic("boom");
  } catch (...) {
    report_panic(std::current_exception(), "test");
  }
  try {
    throw 42;
  } catch (...) {
    report_panic(std::current_exception(), "test");
  }
  auto drained = try_drain();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->reports.size(), 2u);
  EXPECT_EQ(tag_text(drained->reports[0].tag), "unhandled");
  EXPECT_EQ(drained->reports[0].name, "panic");
  EXPECT_EQ(drained->reports[0].message, "boom");
  ASSERT_EQ(drained->reports[0].frames.size(), 1u);
  EXPECT_NE(drained->reports[0].frames[0].find("error_reports_test.cpp:"), std::string::npos);
  EXPECT_EQ(drained->reports[1].message, "panic");
  EXPECT_TRUE(drained->reports[1].frames.empty());
}

}  // namespace
}  // namespace mrvn::error_reports
