/*
 * Tests log filtering and output. Filter cases parse a spec, or none, with Filter::parse and ask
 * whether a given level and target pass. The output tests install a capturing sink with
 * set_output_for_test and inspect each line emitted in JSON or text form.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/log.hpp"
#include "lib/log_filter.hpp"

namespace mrvn::log {
namespace {

constexpr std::string_view kWorker = "gpu_morvane_worker";
constexpr std::string_view kConnection = "gpu_morvane_worker::connection";
constexpr std::string_view kHealth = "gpu_morvane_worker::health";

TEST(LogFilter, Directives) {
  struct Case {
    const char* name;
    std::optional<std::string_view> spec;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // No spec passes info and above. An empty spec passes nothing. A malformed piece or an unknown
  // level word falls back to info. A bare target enables every level for that target only. An
  // upper-case level word is accepted.
  const Case cases[] = {
      {"unset: info passes", std::nullopt, Level::Info, kWorker, true},
      {"unset: warn passes", std::nullopt, Level::Warn, kHealth, true},
      {"unset: debug filtered", std::nullopt, Level::Debug, kWorker, false},
      {"empty: nothing", "", Level::Error, kWorker, false},
      {"debug plus connection=warn: debug elsewhere", "debug,gpu_morvane_worker::connection=warn", Level::Debug,
       kHealth, true},
      {"debug plus connection=warn: connection debug filtered", "debug,gpu_morvane_worker::connection=warn",
       Level::Debug, kConnection, false},
      {"debug plus connection=warn: connection warn passes", "debug,gpu_morvane_worker::connection=warn",
       Level::Warn, kConnection, true},
      {"malformed piece falls back to info (info passes)", "info,=bad==", Level::Info, kWorker, true},
      {"malformed piece falls back to info (debug filtered)", "debug,=bad==", Level::Debug, kWorker, false},
      {"unknown level word falls back to info", "loud", Level::Debug, kWorker, false},
      {"target alone enables everything under it", "gpu_morvane_worker::health", Level::Trace, kHealth, true},
      {"target alone leaves others off", "gpu_morvane_worker::health", Level::Error, kConnection, false},
      {"off", "off", Level::Error, kWorker, false},
      {"upper case level", "DEBUG", Level::Debug, kWorker, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.enabled);
  }
}

class LogOutput : public ::testing::Test {
 protected:
  // Installs the filter, the format and a callback that appends each emitted line to lines_.
  void capture(const std::string& filter, bool json) {
    set_output_for_test(filter, json, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Switches output off with no sink, so later tests emit nothing into a destroyed fixture.
  void TearDown() override { set_output_for_test("off", false, {}); }
  std::vector<std::string> lines_;
};

TEST_F(LogOutput, JsonLineMembersInOrder) {
  capture("info", true);
  info(kHealth, "health endpoint listening", {{"bind", "127.0.0.1"}, {"port", 8001}, {"gpu_error", nullptr}});
  ASSERT_EQ(lines_.size(), 1u);
  ASSERT_EQ(lines_[0].back(), '\n');
  // ordered_json keeps members in the order parsed, which the key-order check depends on.
  const auto j = nlohmann::ordered_json::parse(lines_[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The message sits inside fields with the other fields, and a null field stays JSON null.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], kHealth);
  EXPECT_EQ(j["fields"]["message"], "health endpoint listening");
  EXPECT_EQ(j["fields"]["port"], 8001);
  EXPECT_TRUE(j["fields"]["gpu_error"].is_null());
}

TEST_F(LogOutput, TextLineHasLevelTargetMessageAndFieldsWithoutColour) {
  capture("info", false);
  warn(kWorker, "could not save local models folder", {{"error", "disk full"}, {"count", 3}});
  // Debug is below the info filter, so only the warn line is captured.
  debug(kWorker, "not shown");
  ASSERT_EQ(lines_.size(), 1u);
  const auto& line = lines_[0];
  EXPECT_NE(line.find(" WARN gpu_morvane_worker: could not save local models folder"), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"disk full\""), std::string::npos) << line;
  EXPECT_NE(line.find("count=3"), std::string::npos) << line;
  // No escape byte means no colour codes.
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace mrvn::log
