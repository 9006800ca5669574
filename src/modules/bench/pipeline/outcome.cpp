/*
 * Decides how one benchmark run ended and files error reports for infrastructure failures.
 * launch_error_outcome handles a failed engine launch. classify_run_end handles a program that
 * ran, with a fixed order of precedence: engine stop, then cancellation, then exit status. Failed
 * and OOM outcomes can then be refined by attach_log_excerpt, which trims the engine log and may
 * turn an unmatched recipe failure into an OOM. Successful runs are enriched with PCIe AER deltas
 * taken from the before and after counters.
 */
#include "modules/bench/pipeline/outcome.hpp"

#include "module/failure_kind.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace mrvn::bench {

namespace fc = failure_classifier;
using error_reports::Tag;

namespace {

// Shared by the engine.launch report message and by every non-artifact report of
// bench_failure_with_text.
constexpr std::string_view kLaunchMessage = "GPU Morvane could not launch the benchmark workload";

// UTF-8 continuation bytes have the form 10xxxxxx; a tail must not start on one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

RunOutcome failed(BenchFailureKind kind, std::string error, std::optional<FailureMatch> match = std::nullopt) {
  // The log excerpt is always empty here; attach_log_excerpt fills it in later.
  return RunFailed{kind, std::move(error), std::move(match), std::nullopt};
}

/// The new nonfatal and fatal AER errors; none when no pair is known.
std::optional<std::uint32_t> new_pcie_errors(const pcie::AerTotals& before, const pcie::AerTotals& after) {
  // Summed in 64 bits and clamped to the 32-bit maximum at the end. A pair counts only when both
  // sides are known, and a counter that went down adds 0. Example: nonfatal 3 then 5 and fatal
  // unknown give 2; if neither pair is known the result is none.
  std::optional<std::uint64_t> total;
  auto add = [&](const std::optional<std::uint32_t>& b, const std::optional<std::uint32_t>& a) {
    if (!b || !a) return;
    total = total.value_or(0) + (*a > *b ? *a - *b : 0U);
  };
  add(before.nonfatal, after.nonfatal);
  add(before.fatal, after.fatal);
  if (!total) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*total, std::numeric_limits<std::uint32_t>::max()));
}

RunOutcome enriched_success(json::Value columns, json::Value metrics, const RunFacts& facts) {
  std::vector<std::string> warnings;
  if (metrics.is_object()) {
    const auto it = metrics.find("env_warnings");
    if (it != metrics.end() && it->is_array()) {
      for (const auto& w : *it) {
        // Entries that are not strings are dropped, and the filtered list is what gets written
        // back into metrics.
        if (w.is_string()) warnings.push_back(w.get<std::string>());
      }
    }
  }
  std::optional<std::uint32_t> fresh;
  if (facts.aer_before && facts.aer_after) fresh = new_pcie_errors(*facts.aer_before, *facts.aer_after);
  // A delta of 0 adds no warning, and a "pcie_errors" warning the program already reported is not
  // duplicated.
  if (fresh && *fresh > 0 && std::ranges::find(warnings, "pcie_errors") == warnings.end()) {
    warnings.emplace_back("pcie_errors");
  }
  if (metrics.is_object()) {
    metrics["env_warnings"] = warnings;
    if (facts.aer_after) {
      // An existing env_quality that is not an object is left untouched and gets no counts.
      if (!metrics.contains("env_quality")) metrics["env_quality"] = json::Value::object();
      auto& quality = metrics["env_quality"];
      if (quality.is_object()) {
        json::Value counts = json::Value::object();
        // These are the cumulative totals after the run; pcie_new_errors below is the delta,
        // written even when it is 0.
        if (facts.aer_after->correctable) counts["correctable"] = *facts.aer_after->correctable;
        if (facts.aer_after->nonfatal) counts["nonfatal"] = *facts.aer_after->nonfatal;
        if (facts.aer_after->fatal) counts["fatal"] = *facts.aer_after->fatal;
        if (!counts.empty()) quality["pcie_errors"] = std::move(counts);
        if (fresh) quality["pcie_new_errors"] = *fresh;
      }
    }
  }
  // The warnings are returned even when metrics is not an object and so could not carry them.
  return RunSuccess{std::move(columns), std::move(metrics), std::move(warnings)};
}

/// The report tag of a launch failure's kind; none for a failure that is
/// known by its text alone (an engine that started and failed).
std::optional<Tag> report_tag_of(std::uint8_t code) {
  using module::FailureKind;
  // Codes outside these cases give none, which sends the failure on to text classification in
  // launch_error_outcome.
  switch (static_cast<FailureKind>(code)) {
    case FailureKind::TaskFailed: return Tag::Unhandled;
    case FailureKind::EngineImage: return Tag::Docker;
    case FailureKind::EngineRuntime: return Tag::EngineLaunch;
    case FailureKind::Transfer:
    case FailureKind::GrantRejected: return Tag::ModelTransfer;
    case FailureKind::Origin: return Tag::StorageOrigin;
    case FailureKind::Storage: return Tag::StorageDisk;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view failure_kind_text(BenchFailureKind kind) {
  switch (kind) {
    case BenchFailureKind::Recipe: return "recipe";
    case BenchFailureKind::Infrastructure: return "infrastructure";
    case BenchFailureKind::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the three enumerators.
  return "infrastructure";
}

std::string report_message(Tag tag, std::string_view detail) {
  switch (tag) {
    case Tag::Docker: return "GPU Morvane could not access Docker for a benchmark";
    case Tag::EngineLaunch: return std::string(kLaunchMessage);
    case Tag::BenchArtifact: return std::string(detail);
    case Tag::ModelTransfer: return "GPU Morvane could not stage the benchmark model";
    case Tag::StorageDisk: return "GPU Morvane could not prepare local benchmark storage";
    // Every tag not listed, storage.origin and unhandled among them, gets this generic message.
    default: return "GPU Morvane could not prepare benchmark infrastructure";
  }
}

RunOutcome bench_failure(Tag tag, std::string_view name, std::string detail) {
  (void)error_reports::record_error_report(tag, name, report_message(tag, detail), {});
  return failed(BenchFailureKind::Infrastructure, std::move(detail));
}

RunOutcome bench_failure_with_text(Tag tag, std::string_view name, std::string detail) {
  // For engine.launch this matches bench_failure; it differs for other tags, which all get the
  // launch message instead of their own.
  const std::string message = tag == Tag::BenchArtifact ? detail : std::string(kLaunchMessage);
  (void)error_reports::record_error_report(tag, name, message, {});
  return failed(BenchFailureKind::Infrastructure, std::move(detail));
}

RunOutcome record_bench_artifact_error(std::string message) {
  return bench_failure(Tag::BenchArtifact, "BenchArtifactError", std::move(message));
}

RunOutcome cancelled_outcome() { return failed(BenchFailureKind::Cancelled, "Benchmark cancelled"); }

RunOutcome missing_engine_endpoint_outcome() {
  return bench_failure_with_text(Tag::EngineLaunch, "BenchEngineLaunchError",
                                 "engine launch returned no container id / port");
}

RunOutcome launch_error_outcome(const module::ModuleError& error, const std::vector<FailurePattern>& patterns) {
  using Kind = module::ModuleError::Kind;
  // Checked first: a refusal is always a launch report, whatever its text.
  if (error.kind() == Kind::Unavailable || error.kind() == Kind::BadPayload) {
    return bench_failure(Tag::EngineLaunch, "BenchEngineLaunchError", error.text());
  }
  // A coded error with an unknown code falls through to pattern classification below.
  if (error.kind() == Kind::Coded) {
    if (auto tag = report_tag_of(error.code())) {
      return bench_failure(*tag, "BenchInfrastructureError", error.text());
    }
  }
  auto match = fc::classify_engine_failure(patterns, error.text());
  if (match && match->failure_class == fc::FailureClass::Oom) {
    // The OOM outcome has no log excerpt yet; a non-OOM match is kept on the recipe failure below.
    return RunOom{error.text(), std::move(match), std::nullopt};
  }
  return failed(BenchFailureKind::Recipe, error.text(), std::move(match));
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

RunOutcome classify_run_end(RunFacts facts) {
  // An engine stop outranks cancellation and the program's exit, because the program's failure
  // would only be a consequence of it.
  if (facts.engine_stop) {
    if (facts.engine_stop->oom_killed) {
      return RunOom{"Inference container killed by OOM during benchmark", std::nullopt, std::nullopt};
    }
    if (facts.engine_stop->exit_code) {
      return failed(BenchFailureKind::Recipe, "Inference container exited during benchmark (exit code " +
                                                  std::to_string(*facts.engine_stop->exit_code) + ")");
    }
    return failed(BenchFailureKind::Recipe, "Inference container exited during benchmark");
  }
  if (facts.cancelled) return cancelled_outcome();
  // A signal, a non-zero code or no status at all each fall through to the harness failure at the
  // end.
  if (facts.exit.code && *facts.exit.code == 0) {
    if (!facts.result) {
      return bench_failure_with_text(Tag::BenchArtifact, "BenchHarnessError",
                                     "bench exited 0 but emitted no result event");
    }
    json::Value& result = *facts.result;
    // Copies the member, or gives null when the result is not an object or lacks the key.
    auto member = [&](const char* key) {
      if (!result.is_object()) return json::Value();
      const auto it = result.find(key);
      return it == result.end() ? json::Value() : *it;
    };
    json::Value columns = member("columns");
    json::Value metrics = member("metrics");
    const json::Value status = member("status");
    // A missing or non-string status counts as "ok", and so does any word other than the two
    // checked below.
    const std::string word = status.is_string() ? status.get<std::string>() : "ok";
    if (word == "disqualified") {
      std::optional<std::string> reason;
      if (metrics.is_object()) {
        const auto it = metrics.find("disqualified_reason");
        if (it != metrics.end() && it->is_string()) reason = it->get<std::string>();
      }
      return RunDisqualified{std::move(columns), std::move(metrics), std::move(reason)};
    }
    if (word == "dominated") return RunDominated{std::move(columns), std::move(metrics)};
    return enriched_success(std::move(columns), std::move(metrics), facts);
  }
  // The detail is this header followed by at most 4096 bytes of stderr, cut at a character
  // boundary.
  std::string detail = "bench harness failed\n--- bench stderr ---\n";
  detail += utf8_tail(facts.stderr_text, kStderrTailBytes);
  return bench_failure(Tag::BenchArtifact, "BenchHarnessError", std::move(detail));
}

void attach_log_excerpt(RunOutcome& outcome, std::optional<std::string> excerpt,
                        const std::vector<FailurePattern>& patterns) {
  // The excerpt is trimmed before any use, so classification and storage both see the same last
  // 4096 bytes.
  if (excerpt) *excerpt = std::string(utf8_tail(*excerpt, kLogExcerptBytes));
  if (auto* oom = std::get_if<RunOom>(&outcome)) {
    // An OOM outcome always takes the excerpt, replacing any earlier one, even with none.
    oom->log_excerpt = std::move(excerpt);
    return;
  }
  auto* f = std::get_if<RunFailed>(&outcome);
  // Success, disqualified and dominated outcomes ignore the excerpt.
  if (f == nullptr) return;
  // Only a recipe failure that no pattern matched yet is reclassified; infrastructure and
  // cancelled failures just carry the excerpt.
  if (f->kind == BenchFailureKind::Recipe && !f->match && excerpt) {
    auto match = fc::classify_engine_failure(patterns, *excerpt);
    if (match && match->failure_class == fc::FailureClass::Oom) {
      // This assignment replaces the RunFailed that `f` points to, so the function must return at
      // once.
      outcome = RunOom{std::move(f->error), std::move(match), std::move(excerpt)};
      return;
    }
    // A non-OOM match, or none, is stored, so a second call would not reclassify.
    f->match = std::move(match);
  }
  f->log_excerpt = std::move(excerpt);
}

}  // namespace mrvn::bench
