/*
 * Tests for the JSON payloads the bench module sends: duration rounding, completion payloads for
 * each outcome variant, not-run payloads and progress payloads. Each test compares compact JSON
 * text exactly, so key order, null handling and the choice between integer and floating-point
 * numbers are all pinned.
 */
#include "modules/bench/wire/messages.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace mrvn::bench {
namespace {

using namespace std::chrono_literals;

std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

BenchRun sample_run() {
  BenchRun r;
  r.benchmarkId = 3;
  r.resultId = 9;
  r.loadProfile = "chat";
  return r;
}

TEST(BenchMessages, DurationHundredths) {
  // Durations become seconds in hundredths: 1.2349 s gives 1.23, 1.235 s gives 1.24 and 1.005 s
  // gives 1.0.
  EXPECT_EQ(duration_seconds(1234900us), 1.23);
  EXPECT_EQ(duration_seconds(1235ms), 1.24);
  EXPECT_EQ(duration_seconds(1005ms), 1.0);
}

TEST(BenchMessages, SuccessWithColumnsAndTelemetry) {
  RunSuccess s;
  // Only known snake_case columns are copied into camelCase fields, and "other" is dropped. With
  // these values ttftMs and sloVersion come out null, while avgPowerW, tokensPerSecSingle and
  // prunedBarMetric keep their values.
  s.columns = json::parse(R"({"ttft_ms":"fast","slo_version":3,"pruned_bar_metric":"x","avg_power_w":250,"tokens_per_sec_single":12.5,"other":1})").value();
  s.metrics = json::parse(R"({"a":1})").value();
  BenchGpuTelemetry t;
  t.driverVersion = "550.1";
  t.powerLimitW = 300;
  // An infinite limit is written as null, and the unset memClockLockedMhz is null too. Power
  // values are written as doubles (300.0) and clocks as integers.
  t.powerMaxLimitW = std::numeric_limits<double>::infinity();
  t.smClockMaxMhz = 2100;
  t.smClockLockedMhz = 1800;
  const auto payload = benchmark_complete_payload("n1", sample_run(), t, 2s, s, std::nullopt);
  EXPECT_EQ(compact(payload),
            R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"durationSeconds":2.0,"gpuTelemetry":{"driverVersion":"550.1",)"
            R"("powerLimitW":300.0,"powerMaxLimitW":null,"smClockLockedMhz":1800,"smClockMaxMhz":2100,"memClockLockedMhz":null,)"
            R"("nvlinkPresent":false},"status":"success","metrics":{"a":1},"ttftMs":null,"tokensPerSecSingle":12.5,)"
            R"("sloVersion":null,"avgPowerW":250,"prunedBarMetric":"x","loadProfile":"chat","envWarnings":[]})");
}

TEST(BenchMessages, OutcomeForms) {
  struct Case {
    RunOutcome outcome;
    std::optional<std::string> logs;
    std::string tail;
  };
  failure_classifier::FailureMatch builtin{"CUDA out of memory", std::nullopt, failure_classifier::FailureClass::Oom};
  failure_classifier::FailureMatch recipe{"bad arg", "arg-1", failure_classifier::FailureClass::EngineArg};
  // Each outcome writes its own set of keys after the common prefix. A failure with a built-in
  // match has no failurePatternId, and an oom outcome uses its own logs even when the logs
  // argument is empty.
  const Case cases[] = {
      {RunDisqualified{json::Value(), json::Value(), "slow"}, std::nullopt,
       R"("status":"disqualified","failureKind":"recipe","metrics":null,"loadProfile":"chat","error":"slow"})"},
      {RunDominated{json::parse(R"({"ttft_ms":1})").value(), json::Value()}, std::nullopt,
       R"("status":"dominated","metrics":null,"ttftMs":1,"loadProfile":"chat"})"},
      {RunFailed{BenchFailureKind::Recipe, "boom", builtin, std::nullopt}, "log",
       R"("status":"failed","failureKind":"recipe","failureClass":"oom","failureEvidenceLine":"CUDA out of memory","error":"boom","errorLogs":"log"})"},
      {RunFailed{BenchFailureKind::Cancelled, "Benchmark cancelled", std::nullopt, std::nullopt}, std::nullopt,
       R"("status":"failed","failureKind":"cancelled","error":"Benchmark cancelled"})"},
      {RunOom{"killed", recipe, "own"}, std::nullopt,
       R"("status":"oom","failureClass":"oom","failureKind":"recipe","error":"killed","failurePatternId":"arg-1","failureEvidenceLine":"bad arg","errorLogs":"own"})"},
  };
  for (const Case& c : cases) {
    const std::string text = compact(benchmark_complete_payload("n1", sample_run(), std::nullopt, 0ms, c.outcome, c.logs));
    EXPECT_EQ(text, R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"durationSeconds":0.0,)" + c.tail);
  }
}

TEST(BenchMessages, NotRunAndProgress) {
  // A profile that never ran is reported as an infrastructure failure with notRun set and a zero
  // duration, and its error text starts with a fixed prefix.
  EXPECT_EQ(compact(benchmark_not_run_payload("n1", sample_run(), "engine died")),
            R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"status":"failed","failureKind":"infrastructure",)"
            R"("notRun":true,"durationSeconds":0.0,"error":"engine session ended before this profile ran: engine died"})");
  // A missing concurrency is written as null, and the engine object appears only when an endpoint
  // is passed.
  EXPECT_EQ(compact(benchmark_progress_payload("n1", 3, 9, "launching", std::nullopt, std::nullopt)),
            R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"phase":"launching","concurrency":null})");
  EXPECT_EQ(compact(benchmark_progress_payload("n1", 3, 9, "sweep", 8U, EngineEndpoint{"c1", 8001})),
            R"({"nodeId":"n1","benchmarkId":3,"resultId":9,"phase":"sweep","concurrency":8,)"
            R"("engine":{"dockerContainerId":"c1","apiPort":8001}})");
}

}  // namespace
}  // namespace mrvn::bench
