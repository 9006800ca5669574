// How one benchmark run ended, and the error reports its failures file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "failure_classifier/failure_classifier.hpp"
#include "json/value.hpp"
#include "lib/error_reports.hpp"
#include "module/worker_module.hpp"
#include "modules/pcie/aer.hpp"

namespace mrvn::bench {

using failure_classifier::FailureMatch;
using failure_classifier::FailurePattern;

enum class BenchFailureKind : std::uint8_t { Recipe, Infrastructure, Cancelled };

/// "recipe", "infrastructure", "cancelled".
std::string_view failure_kind_text(BenchFailureKind kind);

struct RunSuccess {
  json::Value columns;
  json::Value metrics;
  std::vector<std::string> env_warnings;
  friend bool operator==(const RunSuccess&, const RunSuccess&) = default;
};
struct RunDisqualified {
  json::Value columns;
  json::Value metrics;
  std::optional<std::string> reason;
  friend bool operator==(const RunDisqualified&, const RunDisqualified&) = default;
};
struct RunDominated {
  json::Value columns;
  json::Value metrics;
  friend bool operator==(const RunDominated&, const RunDominated&) = default;
};
struct RunFailed {
  BenchFailureKind kind = BenchFailureKind::Infrastructure;
  std::string error;
  std::optional<FailureMatch> match;
  std::optional<std::string> log_excerpt;
  friend bool operator==(const RunFailed&, const RunFailed&) = default;
};
struct RunOom {
  std::string error;
  std::optional<FailureMatch> match;
  std::optional<std::string> log_excerpt;
  friend bool operator==(const RunOom&, const RunOom&) = default;
};

using RunOutcome = std::variant<RunSuccess, RunDisqualified, RunDominated, RunFailed, RunOom>;

inline constexpr std::size_t kLogExcerptBytes = 4096;
inline constexpr std::size_t kStderrTailBytes = 4096;

/// The short message a report of `tag` carries ("bench.artifact": `detail`).
std::string report_message(error_reports::Tag tag, std::string_view detail);

/// Records a report (tag, name, the tag's message) and returns a failed
/// infrastructure outcome carrying `detail`.
RunOutcome bench_failure(error_reports::Tag tag, std::string_view name, std::string detail);
/// The same for the fixed failures: the report carries `detail` under
/// "bench.artifact", else the launch message.
RunOutcome bench_failure_with_text(error_reports::Tag tag, std::string_view name, std::string detail);
/// Records "BenchArtifactError" under "bench.artifact" with `message` and
/// returns the failed infrastructure outcome with the same text.
RunOutcome record_bench_artifact_error(std::string message);
/// Failed, cancelled, "Benchmark cancelled"; no report.
RunOutcome cancelled_outcome();
/// A launch reply without container id or port.
RunOutcome missing_engine_endpoint_outcome();
/// The outcome of a run after the engine launch failed with `error`:
/// refusals (capability, payload) are launch reports; a failure of a known
/// kind is an infrastructure report under the kind's tag (image: docker,
/// runtime: engine.launch, transfer and grants: model.transfer, origin:
/// storage.origin, storage: storage.disk); any other failure text is
/// classified against `patterns` (a match of class oom is the oom outcome;
/// no match a recipe failure without report).
RunOutcome launch_error_outcome(const module::ModuleError& error, const std::vector<FailurePattern>& patterns);

/// The last `max_bytes` of `text`, its start moved forward to a character
/// boundary.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

/// How the engine container stopped, as its watcher saw it.
struct EngineStopEvent {
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
  friend bool operator==(const EngineStopEvent&, const EngineStopEvent&) = default;
};

/// The program's end: an exit code, a signal, or no status at all.
struct ProgramExit {
  std::optional<int> code;
  std::optional<int> signal;
};

/// What one execution of the benchmark program left to classify.
struct RunFacts {
  std::optional<EngineStopEvent> engine_stop;
  bool cancelled = false;
  ProgramExit exit;
  /// The last "result" object the program wrote.
  std::optional<json::Value> result;
  std::string stderr_text;
  std::optional<pcie::AerTotals> aer_before;
  std::optional<pcie::AerTotals> aer_after;
};

/// The run's outcome: engine stop, cancellation, a clean exit with or
/// without a result, else a harness failure with the stderr tail.
RunOutcome classify_run_end(RunFacts facts);

/// Late classification of a failed recipe outcome by the engine's log
/// excerpt, which the outcome then carries.
void attach_log_excerpt(RunOutcome& outcome, std::optional<std::string> excerpt,
                        const std::vector<FailurePattern>& patterns);

}  // namespace mrvn::bench
