#include <gtest/gtest.h>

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
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(record_error_report(Tag::Docker, "n", "m", {}));
  auto drained = try_drain();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->reports.size(), 1u);
  EXPECT_EQ(drained->reports[0].occurrences, 5u);
  EXPECT_EQ(drained->dropped, 0u);
}

TEST_F(ErrorReports, LimitsOnFramesAndTexts) {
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
  EXPECT_EQ(r.frames[1].size(), 399u);
  EXPECT_EQ(r.name.size(), kMaxNameBytes);
  EXPECT_EQ(r.message.size(), kMaxMessageBytes);
}

TEST_F(ErrorReports, SixtyFifthReportEvictsOldestIntoDropped) {
  record_error_report(Tag::Docker, "first", "m", {});
  record_error_report(Tag::Docker, "first", "m", {});
  for (int i = 1; i < 65; ++i) record_error_report(Tag::Docker, "r" + std::to_string(i), "m", {});
  auto drained = try_drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->reports.size(), kMaxReports);
  EXPECT_EQ(drained->reports.front().name, "r1");
  EXPECT_EQ(drained->dropped, 2u);
}

TEST_F(ErrorReports, PanicRecordsMessageAndLocation) {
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
