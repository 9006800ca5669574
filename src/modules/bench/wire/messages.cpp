/*
 * Builds the JSON payloads of the bench module's two events and hands them to the worker's
 * outbound side. benchmark_complete_payload first writes the keys every run shares and then
 * branches on the RunOutcome alternative. Measured outcomes (success, disqualified, dominated) add
 * metrics, the known result columns and the load profile. Failed and oom outcomes add a failure
 * kind, the classifier's match and error logs. The payload builders only build values;
 * send_benchmark_complete and emit_benchmark_progress are the two functions that pass a payload
 * on.
 */
#include "modules/bench/wire/messages.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "json/object_writer.hpp"
#include "module/command_dispatch.hpp"
#include "module/worker_events.hpp"

namespace mrvn::bench {

namespace {

// One result column: its key in the outcome's `columns` object, the camelCase key written to the
// payload, and whether its value must be a string rather than a number.
struct Column {
  std::string_view source;
  std::string_view key;
  bool text = false;
};

// Written in this order: the left pair of the wire table, then the right.
constexpr std::array<Column, 24> kColumns = {{
    {"ttft_ms", "ttftMs"},
    {"tokens_per_sec_single", "tokensPerSecSingle"},
    {"tokens_per_sec_multi", "tokensPerSecMulti"},
    {"ttft_p50_ms", "ttftP50Ms"},
    {"ttft_p99_ms", "ttftP99Ms"},
    {"itl_p50_ms", "itlP50Ms"},
    {"itl_p99_ms", "itlP99Ms"},
    {"e2e_p50_ms", "e2eP50Ms"},
    {"e2e_p99_ms", "e2eP99Ms"},
    {"goodput_rps", "goodputRps"},
    {"goodput_concurrency", "goodputConcurrency"},
    {"slo_version", "sloVersion", true},
    {"avg_power_w", "avgPowerW"},
    {"max_power_w", "maxPowerW"},
    {"c_slo_max", "cSloMax"},
    {"kv_capacity", "kvCapacity"},
    {"cv_primary", "cvPrimary"},
    {"error_rate_max", "errorRateMax"},
    {"completion_integrity", "completionIntegrity"},
    {"vram_peak_gb", "vramPeakGb"},
    {"pruned_rung", "prunedRung"},
    {"pruned_bar_metric", "prunedBarMetric", true},
    {"pruned_bar_value", "prunedBarValue"},
    {"incumbent_benchmark_id", "incumbentBenchmarkId"},
}};

// Copies each listed column that is present. A present value of the wrong JSON type is sent as
// null rather than dropped, and an absent one is left out: {"ttft_ms": "12"} yields "ttftMs":
// null, while a missing ttft_ms yields no key at all. Keys not in kColumns are ignored, and a
// `columns` that is not an object writes nothing.
void write_columns(json::Value& out, const json::Value& columns) {
  if (!columns.is_object()) return;
  for (const Column& c : kColumns) {
    const auto it = columns.find(std::string(c.source));
    if (it == columns.end()) continue;
    const bool fits = c.text ? it->is_string() : it->is_number();
    out[std::string(c.key)] = fits ? *it : json::Value();
  }
}

// NaN and the infinities become JSON null, since JSON has no number literal for them.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

// The oom branch passes with_class false because it has already set failureClass to "oom".
// failurePatternId is written only when the match has a pattern id, and failureEvidenceLine is
// always written.
void write_match(json::Value& out, const FailureMatch& match, bool with_class) {
  if (with_class) out["failureClass"] = std::string(failure_classifier::failure_class_name(match.failure_class));
  if (match.pattern_id) out["failurePatternId"] = *match.pattern_id;
  out["failureEvidenceLine"] = match.excerpt;
}

}  // namespace

// Truncates to whole milliseconds first, then rounds to hundredths. For example, 1 999 900 000 ns
// is 1999 ms, which is 1.999 s, which is 199.9 hundredths, which rounds to 200 and gives 2.0.
double duration_seconds(std::chrono::nanoseconds duration) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  const double seconds = static_cast<double>(millis) / 1000.0;
  return std::round(seconds * 100.0) / 100.0;
}

// Both power limits pass through finite_or_null, so a non-finite reading is sent as null instead
// of as an invalid JSON number.
json::Value gpu_telemetry_json(const BenchGpuTelemetry& t) {
  return json::ObjectWriter()
      .required("driverVersion", t.driverVersion)
      .required("powerLimitW", finite_or_null(t.powerLimitW))
      .required("powerMaxLimitW", finite_or_null(t.powerMaxLimitW))
      .nullable("smClockLockedMhz", t.smClockLockedMhz)
      .required("smClockMaxMhz", t.smClockMaxMhz)
      .nullable("memClockLockedMhz", t.memClockLockedMhz)
      .required("nvlinkPresent", t.nvlinkPresent)
      .take();
}

json::Value benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                       const std::optional<BenchGpuTelemetry>& telemetry,
                                       std::chrono::nanoseconds duration, const RunOutcome& outcome,
                                       const std::optional<std::string>& log_excerpt) {
  // The keys shared by every outcome are written first, and the branches below add to this same
  // object.
  json::Value out = json::ObjectWriter()
                        .required("nodeId", std::string(node_id))
                        .required("benchmarkId", run.benchmarkId)
                        .required("resultId", run.resultId)
                        .required("durationSeconds", duration_seconds(duration))
                        .take();
  // gpuTelemetry is left out entirely, not set to null, when no telemetry was captured.
  if (telemetry) out["gpuTelemetry"] = gpu_telemetry_json(*telemetry);
  // errorLogs prefers the caller's excerpt over the outcome's own and is left out when neither is
  // set. Only the failed and oom branches call this, so measured outcomes never carry errorLogs.
  auto logs = [&](const std::optional<std::string>& own) {
    if (log_excerpt) {
      out["errorLogs"] = *log_excerpt;
    } else if (own) {
      out["errorLogs"] = *own;
    }
  };
  // Success, disqualified and dominated all send metrics, columns and loadProfile; only success
  // adds envWarnings.
  if (const auto* s = std::get_if<RunSuccess>(&outcome)) {
    out["status"] = "success";
    out["metrics"] = s->metrics;
    write_columns(out, s->columns);
    out["loadProfile"] = run.loadProfile;
    out["envWarnings"] = s->env_warnings;
  } else if (const auto* d = std::get_if<RunDisqualified>(&outcome)) {
    out["status"] = "disqualified";
    out["failureKind"] = "recipe";
    out["metrics"] = d->metrics;
    write_columns(out, d->columns);
    out["loadProfile"] = run.loadProfile;
    if (d->reason) out["error"] = *d->reason;
  } else if (const auto* m = std::get_if<RunDominated>(&outcome)) {
    out["status"] = "dominated";
    out["metrics"] = m->metrics;
    write_columns(out, m->columns);
    out["loadProfile"] = run.loadProfile;
  } else if (const auto* f = std::get_if<RunFailed>(&outcome)) {
    out["status"] = "failed";
    // failureKind here comes from the run's own kind, unlike the fixed "recipe" of the
    // disqualified and oom branches.
    out["failureKind"] = std::string(failure_kind_text(f->kind));
    if (f->match) write_match(out, *f->match, true);
    out["error"] = f->error;
    logs(f->log_excerpt);
  } else if (const auto* o = std::get_if<RunOom>(&outcome)) {
    out["status"] = "oom";
    out["failureClass"] = "oom";
    out["failureKind"] = "recipe";
    out["error"] = o->error;
    if (o->match) write_match(out, *o->match, false);
    logs(o->log_excerpt);
  }
  return out;
}

// durationSeconds is fixed at 0, and notRun sets this apart from a run that started and then
// failed. The failure is attributed to infrastructure, not to the recipe.
json::Value benchmark_not_run_payload(std::string_view node_id, const BenchRun& run, std::string_view reason) {
  return json::ObjectWriter()
      .required("nodeId", std::string(node_id))
      .required("benchmarkId", run.benchmarkId)
      .required("resultId", run.resultId)
      .required("status", "failed")
      .required("failureKind", "infrastructure")
      .required("notRun", true)
      .required("durationSeconds", 0.0)
      .required("error", "engine session ended before this profile ran: " + std::string(reason))
      .take();
}

json::Value benchmark_progress_payload(std::string_view node_id, std::int64_t benchmark_id, std::int64_t result_id,
                                       std::string_view phase, std::optional<std::uint32_t> concurrency,
                                       const std::optional<EngineEndpoint>& engine) {
  json::Value out = json::ObjectWriter()
                        .required("nodeId", std::string(node_id))
                        .required("benchmarkId", benchmark_id)
                        .required("resultId", result_id)
                        .required("phase", std::string(phase))
                        .nullable("concurrency", concurrency)
                        .take();
  // The engine object appears only once an endpoint is known; until then the key is absent.
  if (engine) {
    out["engine"] = json::ObjectWriter()
                        .required("dockerContainerId", engine->container_id)
                        .required("apiPort", engine->api_port)
                        .take();
  }
  return out;
}

boost::asio::awaitable<void> send_benchmark_complete(module::ModuleContextPtr ctx, BenchRun run,
                                                     std::optional<BenchGpuTelemetry> telemetry,
                                                     std::chrono::nanoseconds duration, RunOutcome outcome,
                                                     std::optional<std::string> log_excerpt) {
  // The payload is built, reading ctx->node_id, before ctx is moved into send_terminal_event.
  json::Value payload = benchmark_complete_payload(ctx->node_id, run, telemetry, duration, outcome, log_excerpt);
  return module::send_terminal_event(std::move(ctx), std::string(kBenchmarkCompleteEvent), std::move(payload));
}

void emit_benchmark_progress(const module::ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint32_t> concurrency,
                             const std::optional<EngineEndpoint>& engine) {
  // Unlike the complete event, nothing is awaited here: the payload is built and handed straight
  // to emit_worker_event on the outbound channel.
  module::emit_worker_event(ctx.outbound, kBenchmarkProgressEvent,
                            benchmark_progress_payload(ctx.node_id, benchmark_id, result_id, phase, concurrency, engine));
}

}  // namespace mrvn::bench
