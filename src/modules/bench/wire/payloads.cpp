/*
 * Decodes the bench command payloads from a parsed JSON node into the structs of payloads.hpp.
 * Each decode_json overload registers its fields on an ObjectReader and runs it over the node.
 * ModelPayload and recipeParams also keep whole objects, and refuse_repeated_keys rejects any key
 * repeated in their text. read_run_benchmark is the checked entry for "cmd:run_benchmark": it
 * decodes, validates the engine's failure patterns and requires at least one run, turning every
 * error into "bad payload: " text. job_gpu_ids and gpu_index_of turn the payload's GPU ids into
 * device indices.
 */
#include "modules/bench/wire/payloads.hpp"

#include <limits>
#include <utility>

namespace mrvn::bench {

namespace {

// The reader was bound to fields of `out`, so `out` is returned only after the read has filled
// them. On failure, the reader's error is passed on unchanged.
template <class T>
json::Result<T> finish(json::ObjectReader& r, const json::Node& node, T&& out) {
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return std::forward<T>(out);
}

/// Refuses a key the object's text gave more than once.
json::Result<void> refuse_repeated_keys(const json::Node& node) {
  // node.duplicated reports a key that the source text held more than once, which the parsed
  // object itself can no longer show. The error is placed at that key.
  for (const auto& [key, value] : node.value().get_ref<const json::Object&>()) {
    if (node.duplicated(key)) return std::unexpected(node.error_at_key(key, "duplicate field `" + key + "`", 2));
  }
  return {};
}

/// A JSON object taken as it is.
json::Result<json::Value> read_object_value(const json::Node& node) {
  // A non-object is refused before the key check, because refuse_repeated_keys reads the value as
  // an Object.
  if (!node.value().is_object()) return std::unexpected(node.invalid_type("a map"));
  if (auto ok = refuse_repeated_keys(node); !ok) return std::unexpected(std::move(ok.error()));
  return node.value();
}

// Wraps a raw object so that ObjectReader can fill it through the decode_json overload below.
// recipeParams uses it, and its empty-object default stays when the key is absent.
struct ObjectValue {
  json::Value value = json::Value::object();
};

json::Result<ObjectValue> decode_json(const json::Node& node, json::Tag<ObjectValue>) {
  auto v = read_object_value(node);
  if (!v) return std::unexpected(std::move(v.error()));
  return ObjectValue{std::move(*v)};
}

// Prefixes the decoder's message with "bad payload: ", the same prefix that read_run_benchmark
// gives its own checks.
template <class T>
std::expected<T, std::string> read_checked(const json::Node& payload) {
  auto out = json::read<T>(payload);
  if (!out) return std::unexpected("bad payload: " + out.error().message());
  return std::move(*out);
}

}  // namespace

json::Result<CorpusSpec> decode_json(const json::Node& node, json::Tag<CorpusSpec>) {
  CorpusSpec c;
  json::ObjectReader r("struct CorpusSpec");
  r.required("sha256", c.sha256).optional("size", c.size);
  return finish(r, node, std::move(c));
}

json::Result<BenchRun> decode_json(const json::Node& node, json::Tag<BenchRun>) {
  BenchRun b;
  json::ObjectReader r("struct BenchRun");
  r.required("benchmarkId", b.benchmarkId)
      .required("resultId", b.resultId)
      .required("loadProfile", b.loadProfile)
      .optional("pruning", b.pruning)
      .optional("corpus", b.corpus);
  return finish(r, node, std::move(b));
}

json::Result<EnginePayload> decode_json(const json::Node& node, json::Tag<EnginePayload>) {
  EnginePayload e;
  json::ObjectReader r("struct EnginePayload");
  r.optional("name", e.name)
      .required("dockerImage", e.dockerImage)
      .optional("argsMap", e.argsMap)
      .optional("processCommand", e.processCommand)
      .optional("healthCheck", e.healthCheck)
      .optional("failurePatterns", e.failurePatterns)
      .optional("source", e.source);
  return finish(r, node, std::move(e));
}

json::Result<ModelPayload> decode_json(const json::Node& node, json::Tag<ModelPayload>) {
  // The type check comes first, so a non-object is reported as the wrong type for ModelPayload.
  if (!node.value().is_object()) return std::unexpected(node.invalid_type("struct ModelPayload"));
  ModelPayload m;
  json::ObjectReader r("struct ModelPayload");
  r.required("hfRepo", m.hfRepo);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  // The kept members are not read, but a key given twice is refused here too.
  if (auto ok = refuse_repeated_keys(node); !ok) return std::unexpected(std::move(ok.error()));
  // Keeps the whole object, hfRepo and every other key, only after both checks have passed.
  m.members = node.value();
  return m;
}

json::Result<RunBenchmarkPayload> decode_json(const json::Node& node, json::Tag<RunBenchmarkPayload>) {
  RunBenchmarkPayload p;
  ObjectValue params;
  json::ObjectReader r("struct RunBenchmarkPayload");
  r.required("runs", p.runs)
      .required("recipeId", p.recipeId)
      .required("engine", p.engine)
      .required("model", p.model)
      .optional("recipeParams", params)
      .optional("fixedArgs", p.fixedArgs)
      .optional("maxParallelRequests", p.maxParallelRequests)
      .optional("gpuIds", p.gpuIds)
      .optional("engineActions", p.engineActions)
      .optional("objective", p.objective)
      .optional("vram", p.vram)
      .optional("hfToken", p.hfToken);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  // recipeParams is moved out of its wrapper only after the read succeeded.
  p.recipeParams = std::move(params.value);
  return p;
}

json::Result<CancelBenchmarkPayload> decode_json(const json::Node& node, json::Tag<CancelBenchmarkPayload>) {
  CancelBenchmarkPayload c;
  json::ObjectReader r("struct CancelBenchmarkPayload");
  r.required("benchmarkId", c.benchmarkId).required("resultId", c.resultId);
  return finish(r, node, std::move(c));
}

json::Result<CancelBenchmarkSessionPayload> decode_json(const json::Node& node,
                                                        json::Tag<CancelBenchmarkSessionPayload>) {
  CancelBenchmarkSessionPayload c;
  json::ObjectReader r("struct CancelBenchmarkSessionPayload");
  r.required("benchmarkId", c.benchmarkId);
  return finish(r, node, std::move(c));
}

std::expected<RunBenchmarkPayload, std::string> read_run_benchmark(const json::Node& payload) {
  auto p = read_checked<RunBenchmarkPayload>(payload);
  if (!p) return p;
  // A payload that decodes cleanly can still be refused here for an invalid failure pattern,
  // carrying the validator's message.
  if (auto bad = failure_classifier::validate_failure_patterns(p->engine.failurePatterns)) {
    return std::unexpected("bad payload: " + *bad);
  }
  // An empty runs list decodes without error but is refused here.
  if (p->runs.empty()) return std::unexpected(std::string("bad payload: cmd:run_benchmark carries no run to measure"));
  return p;
}

std::vector<std::int64_t> job_gpu_ids(const RunBenchmarkPayload& payload) {
  // An explicit empty gpuIds list is returned as it is; GPU 0 is used only when the key is absent.
  if (payload.gpuIds) return *payload.gpuIds;
  return {0};
}

std::optional<std::uint32_t> gpu_index_of(std::int64_t id) {
  // Negative ids and ids above the uint32 range give nullopt rather than a truncated index;
  // otherwise 4294967296 would become 0.
  if (id < 0 || id > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

}  // namespace mrvn::bench
