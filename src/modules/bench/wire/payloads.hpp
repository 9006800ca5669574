// The bench module's command payloads: "cmd:run_benchmark",
// "cmd:cancel_benchmark" and "cmd:cancel_benchmark_session".
//
// Decoded from the command's parsed text, so a key given twice is refused
// (`duplicate field`). Unlisted keys are skipped, except in `model`, which
// keeps every member. Integers are JSON integers only (12.0 is refused);
// members with a default refuse null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "failure_classifier/failure_classifier.hpp"
#include "json/decode.hpp"
#include "json/value.hpp"
#include "modules/staging/launch/launch_payload.hpp"

namespace mrvn::bench {

struct CorpusSpec {
  std::string sha256;
  std::optional<std::uint64_t> size;
  friend bool operator==(const CorpusSpec&, const CorpusSpec&) = default;
};

struct BenchRun {
  std::int64_t benchmarkId = 0;
  std::int64_t resultId = 0;
  std::string loadProfile;
  std::optional<json::Value> pruning;
  std::optional<CorpusSpec> corpus;
  friend bool operator==(const BenchRun&, const BenchRun&) = default;
};

/// The engine to launch; `source` stays raw JSON.
struct EnginePayload {
  std::optional<std::string> name;
  std::string dockerImage;
  std::optional<std::string> argsMap;
  std::optional<std::string> processCommand;
  std::optional<std::string> healthCheck;
  std::vector<failure_classifier::FailurePattern> failurePatterns;
  std::optional<json::Value> source;
  friend bool operator==(const EnginePayload&, const EnginePayload&) = default;
};

/// The model to serve: `hfRepo`, and the whole object as received (hfRepo
/// included, member order kept), passed on to the engine launch.
struct ModelPayload {
  std::string hfRepo;
  json::Value members = json::Value::object();
  friend bool operator==(const ModelPayload&, const ModelPayload&) = default;
};

struct RunBenchmarkPayload {
  std::vector<BenchRun> runs;
  std::int64_t recipeId = 0;
  EnginePayload engine;
  ModelPayload model;
  json::Value recipeParams = json::Value::object();
  std::optional<std::string> fixedArgs;
  std::uint32_t maxParallelRequests = 4;
  std::optional<std::vector<std::int64_t>> gpuIds;
  std::vector<staging::launch::EnginePolicyAction> engineActions;
  std::optional<std::string> objective;
  std::optional<json::Value> vram;
  std::optional<std::string> hfToken;
  friend bool operator==(const RunBenchmarkPayload&, const RunBenchmarkPayload&) = default;
};

struct CancelBenchmarkPayload {
  std::int64_t benchmarkId = 0;
  std::int64_t resultId = 0;
  friend bool operator==(const CancelBenchmarkPayload&, const CancelBenchmarkPayload&) = default;
};

struct CancelBenchmarkSessionPayload {
  std::int64_t benchmarkId = 0;
  friend bool operator==(const CancelBenchmarkSessionPayload&, const CancelBenchmarkSessionPayload&) = default;
};

json::Result<CorpusSpec> decode_json(const json::Node& node, json::Tag<CorpusSpec>);
json::Result<BenchRun> decode_json(const json::Node& node, json::Tag<BenchRun>);
json::Result<EnginePayload> decode_json(const json::Node& node, json::Tag<EnginePayload>);
json::Result<ModelPayload> decode_json(const json::Node& node, json::Tag<ModelPayload>);
json::Result<RunBenchmarkPayload> decode_json(const json::Node& node, json::Tag<RunBenchmarkPayload>);
json::Result<CancelBenchmarkPayload> decode_json(const json::Node& node, json::Tag<CancelBenchmarkPayload>);
json::Result<CancelBenchmarkSessionPayload> decode_json(const json::Node& node,
                                                        json::Tag<CancelBenchmarkSessionPayload>);

/// "cmd:run_benchmark"'s payload read and checked; the error is the whole
/// answer text ("bad payload: " and the decoder's or the check's message).
std::expected<RunBenchmarkPayload, std::string> read_run_benchmark(const json::Node& payload);

/// The job's GPU list: `gpuIds`, else GPU 0.
std::vector<std::int64_t> job_gpu_ids(const RunBenchmarkPayload& payload);

/// The GPU an id names; none outside 0..2^32-1 (such an id matches no GPU,
/// it is never wrapped onto one).
std::optional<std::uint32_t> gpu_index_of(std::int64_t id);

}  // namespace mrvn::bench
