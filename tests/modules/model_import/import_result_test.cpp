// The import report: status, summary line and the import command's reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.hpp"
#include "modules/model_import/engine/import_result.hpp"

namespace mrvn::model_import {
namespace {

// Reports take 40- and 64-character revisions alike.
const std::string kRevA(40, 'a');
const std::string kRevB(64, 'b');

TEST(ImportReport, StatusAndSummaryFollowWhatWasPublishedAndWhatFailed) {
  struct Case {
    const char* name;
    std::vector<PublishedImport> published;
    std::vector<FailedImport> failed;
    const char* status;
    std::string summary;
  };
  // Status is "completed" with no failures, "failed" with only failures and "partial" with both.
  // The summary joins entries with "; ", published ones first as "repo@rev — published" or "—
  // already present", then failures as "repo — failed: reason"; an empty report gives an empty
  // summary.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "completed", ""},
      {"published and present",
       {{"acme/m", kRevA, 10, false}, {"mrvn/p", kRevB, 20, true}},
       {},
       "completed",
       "acme/m@" + kRevA + " — published; mrvn/p@" + kRevB + " — already present"},
      {"only failures", {}, {{"acme/m", "disk full"}}, "failed", "acme/m — failed: disk full"},
      {"partial",
       {{"acme/a", kRevA, 1, false}},
       {{"acme/b", "Model folder import cancelled by the operator"}},
       "partial",
       "acme/a@" + kRevA + " — published; acme/b — failed: Model folder import cancelled by the operator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportReport report = build_import_report("op-1", c.published, c.failed);
    EXPECT_EQ(import_status_word(report.status), c.status);
    EXPECT_EQ(report.summary, c.summary);
    EXPECT_EQ(report.published, c.published);
    EXPECT_EQ(report.failed, c.failed);
  }
}

TEST(ImportReport, ReplyListsEveryEntryInOrderWithItsOutcome) {
  const ImportReport report =
      build_import_report("op-9", {{"acme/a", kRevA, 7, false}, {"acme/b", kRevA, 9, true}}, {{"acme/c", "gone"}});
  // The fourth field false writes outcome "published" and true writes "already_present".
  auto reply = write_import_reply(report);
  ASSERT_TRUE(reply) << reply.error().text();
  const json::Value expected = json::Value::parse(R"({"operationId":"op-9","status":"partial","published":[
      {"hfRepo":"acme/a","revision":")" + kRevA + R"(","sizeBytes":7,"outcome":"published"},
      {"hfRepo":"acme/b","revision":")" + kRevA + R"(","sizeBytes":9,"outcome":"already_present"}],
    "failed":[{"hfRepo":"acme/c","reason":"gone"}],"summary":")" + report.summary + R"("})");
  EXPECT_EQ(*reply, expected);
  // The key order is checked on its own: operationId, status, published, failed, summary.
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "status", "published", "failed", "summary"}));
  // An empty report still writes both arrays and an empty summary.
  EXPECT_EQ(json::Value::parse(R"({"operationId":"x","status":"completed","published":[],"failed":[],"summary":""})"),
            *write_import_reply(build_import_report("x", {}, {})));
}

TEST(ImportReport, AReplyThatCannotBeWrittenIsTheImportsError) {
  // The repository name holds a byte the writer cannot serialize, so write_import_reply returns an
  // error instead of a reply.
  const ImportReport report = build_import_report("op-1", {}, {{"acme/\xff", "bad"}});
  auto reply = write_import_reply(report);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("cannot serialize model import result: ")) << reply.error().text();
  // Some cause text must follow the prefix.
  EXPECT_GT(reply.error().text().size(), std::string_view("cannot serialize model import result: ").size());
}

TEST(ImportError, TextsOfItsVariants) {
  EXPECT_EQ(ImportError::cancelled().text(), "Model folder import cancelled by the operator");
  EXPECT_TRUE(ImportError::cancelled().is_cancelled());
  // task_failed joins its context and cause with ": ".
  EXPECT_EQ(ImportError::task_failed("model import preflight task failed", "task panicked: boom").text(),
            "model import preflight task failed: task panicked: boom");
  EXPECT_FALSE(ImportError::message("x").is_cancelled());
}

}  // namespace
}  // namespace mrvn::model_import
