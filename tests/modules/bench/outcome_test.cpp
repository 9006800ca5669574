/*
 * Tests how a finished benchmark run is turned into an outcome (success, dominated, disqualified,
 * OOM or failed) from the facts gathered about it, and how launch errors and a late log excerpt
 * change that outcome. `exited` builds those facts from an exit code and an optional result event.
 * The fixture clears the error-report store before and after each test, so `reports()` sees only
 * what the test's own calls filed. Some outcomes file a report and others must not, and the tests
 * check both.
 */
#include "modules/bench/pipeline/outcome.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "module/failure_kind.hpp"

namespace mrvn::bench {
namespace {

// Takes `value()` without checking, so text that does not parse throws and ends the test; every
// literal passed here is meant to be valid.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Leaves `result` unset when no text is given, which is what the "no result event" case below
// relies on.
RunFacts exited(int code, std::optional<std::string_view> result = std::nullopt) {
  RunFacts f;
  f.exit.code = code;
  if (result) f.result = parse(*result);
  return f;
}

class BenchOutcome : public ::testing::Test {
 protected:
  void SetUp() override { error_reports::reset_for_test(); }
  void TearDown() override { error_reports::reset_for_test(); }
  // Drains the store, so each call returns only the reports filed since the previous call; this is
  // why later `reports().empty()` checks see nothing left over from earlier ones.
  static std::vector<error_reports::ErrorReport> reports() { return error_reports::try_drain().value().reports; }
};

// The end-of-run rules are tried in a fixed order. A flagged engine stop beats a plain engine
// exit, which beats cancellation, and cancellation beats the result event that is also present.
TEST_F(BenchOutcome, RunEndRulesInOrder) {
  RunFacts stopped = exited(0, R"({"event":"result"})");
  // The engine stop is flagged, so OOM wins even though the run is also cancelled and has a result
  // event.
  stopped.engine_stop = EngineStopEvent{137, true};
  stopped.cancelled = true;
  EXPECT_EQ(std::get<RunOom>(classify_run_end(stopped)).error, "Inference container killed by OOM during benchmark");
  stopped.engine_stop = EngineStopEvent{3, false};
  EXPECT_EQ(std::get<RunFailed>(classify_run_end(stopped)).error,
            "Inference container exited during benchmark (exit code 3)");
  // A default stop event still counts as an engine stop, and it fails with kind Recipe.
  stopped.engine_stop = EngineStopEvent{};
  EXPECT_EQ(std::get<RunFailed>(classify_run_end(stopped)).kind, BenchFailureKind::Recipe);
  // With no stop event left, the cancelled flag decides and gives exactly the shared cancelled
  // outcome. None of these four outcomes filed a report.
  stopped.engine_stop.reset();
  EXPECT_EQ(std::get<RunFailed>(classify_run_end(stopped)), std::get<RunFailed>(cancelled_outcome()));
  EXPECT_TRUE(reports().empty());

  // Exit 0 with no result event is an Infrastructure failure and files one BenchHarnessError
  // report with the same message.
  const auto none = std::get<RunFailed>(classify_run_end(exited(0)));
  EXPECT_EQ(none.error, "bench exited 0 but emitted no result event");
  EXPECT_EQ(none.kind, BenchFailureKind::Infrastructure);
  auto r = reports();
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].name, "BenchHarnessError");
  EXPECT_EQ(r[0].message, "bench exited 0 but emitted no result event");

  // A signal ends the harness, and 5000 bytes of stderr are more than the tail keeps. The error is
  // the fixed header plus at most kStderrTailBytes from the end of stderr, so it still begins
  // inside the run of 'x' and ends with the two-byte character and "end".
  RunFacts killed;
  killed.exit.signal = 9;
  killed.stderr_text.assign(5000, 'x');
  killed.stderr_text.append("\xC3\xA9" "end");
  const auto harness = std::get<RunFailed>(classify_run_end(killed));
  EXPECT_TRUE(harness.error.starts_with("bench harness failed\n--- bench stderr ---\nxx"));
  EXPECT_TRUE(harness.error.ends_with("\xC3\xA9" "end"));
  EXPECT_LE(harness.error.size(), std::string_view("bench harness failed\n--- bench stderr ---\n").size() + kStderrTailBytes);
}

// A result with no status, or with a non-string status such as 7, counts as success.
// "disqualified" takes its reason from metrics.disqualified_reason. A nonzero exit fails even when
// the status says ok.
TEST_F(BenchOutcome, ResultStatuses) {
  EXPECT_TRUE(std::holds_alternative<RunSuccess>(classify_run_end(exited(0, R"({"columns":{}})"))));
  EXPECT_TRUE(std::holds_alternative<RunSuccess>(classify_run_end(exited(0, R"({"status":7})"))));
  EXPECT_TRUE(std::holds_alternative<RunDominated>(classify_run_end(exited(0, R"({"status":"dominated"})"))));
  const auto d = std::get<RunDisqualified>(
      classify_run_end(exited(0, R"({"status":"disqualified","metrics":{"disqualified_reason":"slow"}})")));
  EXPECT_EQ(d.reason, std::optional<std::string>("slow"));
  EXPECT_TRUE(std::holds_alternative<RunFailed>(classify_run_end(exited(1, R"({"status":"ok"})"))));
}

// Entries of env_warnings that are not strings are dropped ("a",3,"b" becomes "a","b").
// "pcie_errors" is added when the nonfatal or fatal AER counts rose. Here nonfatal fell from 3 to
// 1, which adds nothing, and fatal rose from 0 to 2, so pcie_new_errors is 2. The correctable rise
// from 1 to 5 is left out of the new count.
TEST_F(BenchOutcome, SuccessEnrichment) {
  RunFacts f = exited(0, R"({"metrics":{"env_warnings":["a",3,"b"],"x":1}})");
  f.aer_before = pcie::AerTotals{1, 3, 0};
  f.aer_after = pcie::AerTotals{5, 1, 2};  // nonfatal reset: 0 new; fatal +2
  auto s = std::get<RunSuccess>(classify_run_end(f));
  EXPECT_EQ(s.env_warnings, (std::vector<std::string>{"a", "b", "pcie_errors"}));
  EXPECT_EQ(json::write_compact(s.metrics).value(),
            R"({"env_warnings":["a","b","pcie_errors"],"x":1,"env_quality":{"pcie_errors":)"
            R"({"correctable":5,"nonfatal":1,"fatal":2},"pcie_new_errors":2}})");

  // An unknown fatal count is left out of the written totals. A rise in correctable errors alone
  // (1 to 4) adds no warning and gives pcie_new_errors 0. env_warnings is written as [] even
  // though the input had none.
  RunFacts only_correctable = exited(0, R"({"metrics":{}})");
  only_correctable.aer_before = pcie::AerTotals{1, 0, std::nullopt};
  only_correctable.aer_after = pcie::AerTotals{4, 0, std::nullopt};
  s = std::get<RunSuccess>(classify_run_end(only_correctable));
  EXPECT_TRUE(s.env_warnings.empty());
  EXPECT_EQ(json::write_compact(s.metrics).value(),
            R"({"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":4,"nonfatal":0},"pcie_new_errors":0}})");

  // Metrics that are not an object are returned as they were, with no env_quality added. The
  // warning is still raised because nonfatal rose from 0 to 4.
  RunFacts not_object = exited(0, R"({"metrics":[1],"status":"ok"})");
  not_object.aer_before = pcie::AerTotals{0, 0, 0};
  not_object.aer_after = pcie::AerTotals{0, 4, 0};
  s = std::get<RunSuccess>(classify_run_end(not_object));
  EXPECT_EQ(s.env_warnings, std::vector<std::string>{"pcie_errors"});
  EXPECT_EQ(s.metrics, parse("[1]"));
}

// Launch errors are split as follows. A refused payload is Infrastructure with its own text as the
// error, and it files a generic report. A failure whose text contains a pattern is a Recipe
// failure that carries that pattern's id. "out of memory" text gives OOM, with or without
// patterns.
TEST_F(BenchOutcome, LaunchErrors) {
  const std::vector<FailurePattern> patterns = {
      {"load-fail", failure_classifier::FailureClass::ModelLoad, "cannot load weights"}};
  auto refused = std::get<RunFailed>(launch_error_outcome(module::ModuleError::bad_payload("gpuIds bad"), patterns));
  EXPECT_EQ(refused.error, "gpuIds bad");
  EXPECT_EQ(refused.kind, BenchFailureKind::Infrastructure);
  auto r = reports();
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].message, "GPU Morvane could not launch the benchmark workload");

  auto matched = std::get<RunFailed>(
      launch_error_outcome(module::ModuleError::failed("engine: cannot load weights here"), patterns));
  EXPECT_EQ(matched.kind, BenchFailureKind::Recipe);
  ASSERT_TRUE(matched.match.has_value());
  EXPECT_EQ(matched.match->pattern_id, std::optional<std::string>("load-fail"));
  EXPECT_TRUE(std::holds_alternative<RunOom>(
      launch_error_outcome(module::ModuleError::failed("CUDA out of memory. Tried"), {})));
  EXPECT_TRUE(std::holds_alternative<RunOom>(launch_error_outcome(
      module::failure_with_kind("engine died: out of memory", module::FailureKind::None), {})));
  // Pattern matches and OOM results file no report.
  EXPECT_TRUE(reports().empty());

  // A failure of a known kind is infrastructure, reported under its tag.
  const auto image = std::get<RunFailed>(launch_error_outcome(
      module::failure_with_kind("pull failed: out of memory", module::FailureKind::EngineImage), patterns));
  EXPECT_EQ(image.kind, BenchFailureKind::Infrastructure);
  EXPECT_EQ(image.error, "pull failed: out of memory");
  EXPECT_FALSE(image.match.has_value());
  r = reports();
  ASSERT_EQ(r.size(), 1U);
  EXPECT_EQ(r[0].tag, error_reports::Tag::Docker);
  EXPECT_EQ(r[0].name, "BenchInfrastructureError");
  EXPECT_EQ(r[0].message, "GPU Morvane could not access Docker for a benchmark");
}

// A failed run becomes OOM after the fact once the attached container logs contain a CUDA
// out-of-memory line. The error text stays the engine-exit message. A match is recorded even
// though no patterns are passed, and the excerpt is capped at kLogExcerptBytes.
TEST_F(BenchOutcome, LateClassificationByLogExcerpt) {
  RunOutcome o = classify_run_end([] {
    RunFacts f;
    f.engine_stop = EngineStopEvent{1, false};
    return f;
  }());
  std::optional<std::string> logs;
  // 5000 bytes of filler come before the OOM line, so the logs are longer than the excerpt cap.
  logs.emplace(5000, 'y');
  logs->append("\ntorch.OutOfMemoryError: CUDA out of memory");
  attach_log_excerpt(o, logs, {});
  const auto& oom = std::get<RunOom>(o);
  EXPECT_EQ(oom.error, "Inference container exited during benchmark (exit code 1)");
  EXPECT_TRUE(oom.match.has_value());
  EXPECT_LE(oom.log_excerpt->size(), kLogExcerptBytes);
}

}  // namespace
}  // namespace mrvn::bench
