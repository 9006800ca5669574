// JSON layer: parsing with typed decoding, and compact writing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "modules/manifest/manifest.hpp"

namespace bench_records {

using namespace mrvn;

// An inventory-like entry, the kind of record that comes in long arrays.
struct Entry {
  std::string hfRepo;
  std::string revision;
  double sizeGb = 0;
  std::uint64_t sizeBytes = 0;
  std::string disk;
  std::vector<std::string> quants;
  std::optional<std::string> label;
};

// Found through the `Tag<Entry>` argument; missing optional keys leave the defaults above, and the
// first reader error is returned as is.
json::Result<Entry> decode_json(const json::Node& node, json::Tag<Entry>) {
  Entry e;
  json::ObjectReader r("struct Entry");
  r.required("hfRepo", e.hfRepo)
      .required("revision", e.revision)
      .optional("sizeGb", e.sizeGb)
      .required("sizeBytes", e.sizeBytes)
      .required("disk", e.disk)
      .optional("quants", e.quants)
      .optional("label", e.label);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return e;
}

}  // namespace bench_records

namespace {

using namespace mrvn;

const std::string& manifest_text() {
  static const std::string text = R"({
  "schemaVersion": 1,
  "image": "registry.local/gpu-morvane/worker:2025.01",
  "containerName": "gpu-morvane",
  "mode": "worker",
  "cluster": "default",
  "networkMode": "host",
  "gpus": [0, 1, 2, 3, 4, 5, 6, 7],
  "restartPolicy": "unless-stopped",
  "dataRoot": "/var/lib/gpu-morvane",
  "cacheDisks": [
    {"hostPath": "/mnt/nvme0/models", "label": "nvme0", "containerPath": "/models/0", "budgetGb": 3500.0, "readOnly": false},
    {"hostPath": "/mnt/nvme1/models", "label": "nvme1", "containerPath": "/models/1", "budgetGb": 3500.0, "readOnly": false},
    {"hostPath": "/mnt/archive", "label": null, "containerPath": null, "budgetGb": null, "readOnly": true}
  ],
  "sharedOrigin": {"kind": "nfs", "host": "nas.local", "export": "/export/models", "subpath": "hub", "nfsPort": 2049, "mountPort": null, "uid": 1000, "gid": 1000},
  "sharedOriginInventory": true,
  "ports": {"api": 8000, "metrics": 9400, "ui": 3000},
  "env": {"HF_HOME": "/models", "LOG_LEVEL": "info", "NVIDIA_VISIBLE_DEVICES": "all", "TZ": "UTC"},
  "secretsRef": {"HF_TOKEN": "vault:kv/hf#token", "REGISTRY_PASSWORD": "vault:kv/registry#password"},
  "ledBinary": "/usr/local/bin/gpu-led",
  "peerServe": {"enabled": true, "aggregateMiBps": 2048, "maxSessions": 8},
  "eviction": {"allowUnmanaged": false, "freeSpaceFloorGb": 200.0},
  "externalRental": false
})";
  return text;
}

// Built once: 2048 records, 97 distinct orgs. For i = 3: "org-3/model-3", sizeGb "1.110000"
// (`to_string` gives six decimals), sizeBytes 4 × 2^30 = 4294967296; sizes cycle through 1 to 50
// GiB.
const std::string& array_text() {
  static const std::string text = [] {
    std::string t = "[";
    for (int i = 0; i < 2048; ++i) {
      if (i) t += ",";
      t += R"({"hfRepo": "org-)" + std::to_string(i % 97) + "/model-" + std::to_string(i) +
           R"(", "revision": "0123456789abcdef0123456789abcdef01234567", "sizeGb": )" + std::to_string(i * 0.37) +
           R"(, "sizeBytes": )" + std::to_string(1024ull * 1024 * 1024 * (i % 50 + 1)) +
           R"(, "disk": "/mnt/nvme0/models", "quants": ["Q4_K_M", "Q8_0"], "label": null})";
    }
    t += "]";
    return t;
  }();
  return text;
}

// Six file entries; transferredBytes is the full size divided by i + 1, e.g. i = 1 gives
// 2483078528.
json::Value envelope() {
  json::Value payload = json::Value::object();
  payload["operationId"] = "op-5f1c2a9e-7d3b-4c1e-9a55-1b2c3d4e5f60";
  payload["kind"] = "stage";
  payload["name"] = "meta-llama/Llama-3.1-70B-Instruct";
  payload["detail"] = "downloading model files";
  payload["rootSha256"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  payload["sources"] = json::Value::array({"origin", "peer:10.0.0.12"});
  payload["totalBytes"] = 141733920768ull;
  payload["transferredBytes"] = 53687091200ull;
  payload["bytesPerSecond"] = 1572864000.5;
  payload["files"] = json::Value::array();
  for (int i = 0; i < 6; ++i) {
    json::Value f = json::Value::object();
    f["path"] = "model-0000" + std::to_string(i) + "-of-00030.safetensors";
    f["sizeBytes"] = 4966157056ull;
    f["transferredBytes"] = 4966157056ull / (i + 1);
    payload["files"].push_back(std::move(f));
  }
  payload["updatedAt"] = "2025-01-12T10:03:44.123Z";
  json::Value v = json::Value::object();
  v["type"] = "worker:activity";
  v["requestId"] = nullptr;
  v["payload"] = std::move(payload);
  v["timestamp"] = "2025-01-12T10:03:44.123Z";
  return v;
}

void BM_ParseAndDecodeManifest(benchmark::State& state) {
  const auto& text = manifest_text();
  for (auto _ : state) {
    // Parse and typed decode together; compare with the parse-only array run below.
    auto m = json::decode_text<manifest::Manifest>(text);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndDecodeManifest);

void BM_ParseArray2048(benchmark::State& state) {
  const auto& text = array_text();
  for (auto _ : state) {
    // Parse only, no typed decode: the baseline for `BM_ParseAndDecodeArray2048`.
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseArray2048);

void BM_ParseAndDecodeArray2048(benchmark::State& state) {
  const auto& text = array_text();
  for (auto _ : state) {
    auto v = json::decode_text<std::vector<bench_records::Entry>>(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndDecodeArray2048);

// A 64 MiB object of small distinct keys ({"k0":0,"k1":1,...}), and the
// same tokens as an array (["k0",0,"k1",1,...]): the array is the plain
// parse that the object's member lookups are measured against.
constexpr std::size_t kWideObjectBytes = 64u << 20;

// Appends tokens until the text reaches 64 MiB, so it ends slightly past that and the spare 64
// bytes of reserve hold the overshoot and the closing bracket. For i = 12 the object gains
// `,"k12":2` and the array `,"k12",2`.
std::string wide_text(bool object) {
  std::string t;
  t.reserve(kWideObjectBytes + 64);
  t += object ? '{' : '[';
  for (std::size_t i = 0; t.size() < kWideObjectBytes; ++i) {
    if (i) t += ',';
    t += "\"k";
    t += std::to_string(i);
    t += object ? "\":" : "\",";
    t += std::to_string(i % 10);
  }
  t += object ? '}' : ']';
  return t;
}

const std::string& wide_object_text() {
  static const std::string text = wide_text(true);
  return text;
}
const std::string& wide_array_text() {
  static const std::string text = wide_text(false);
  return text;
}

void BM_ParseWideArray64MiB(benchmark::State& state) {
  const auto& text = wide_array_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Three iterations, since each parse reads 64 MiB.
BENCHMARK(BM_ParseWideArray64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseWideObject64MiB(benchmark::State& state) {
  const auto& text = wide_object_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The library's own parse of the same object into its sorted-map JSON
// (no member order kept, no repeated keys recorded): the plain parse.
void BM_PlainParseWideObject64MiB(benchmark::State& state) {
  const auto& text = wide_object_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParseWideObject64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// With the repeated-key record a strict decoder needs.
void BM_ParseDocumentWideObject64MiB(benchmark::State& state) {
  const auto& text = wide_object_text();
  for (auto _ : state) {
    // Unlike `parse`, this also keeps the record of repeated keys, so the difference between the
    // two runs is its cost.
    auto v = json::parse_document(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocumentWideObject64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EqualWideObject64MiB(benchmark::State& state) {
  const auto a = json::parse(wide_object_text());
  auto reversed = json::Value::object();
  // Copies the members in reverse order, so `equal` must match them by key, not by position; a
  // false result is reported as an error.
  for (auto it = a->rbegin(); it != a->rend(); ++it) reversed.get_ref<json::Object&>().emplace_back(it.key(), *it);
  // Parsing and reversing happen before the loop, so only the comparison is timed; no byte rate is
  // reported.
  for (auto _ : state) {
    const bool same = json::equal(*a, reversed);
    if (!same) state.SkipWithError("objects differ");
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_EqualWideObject64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteEnvelopeCompact(benchmark::State& state) {
  const auto v = envelope();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::write_compact(v);
    // Adds the length actually written each iteration, so the byte rate follows the real output
    // size.
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteEnvelopeCompact);

}  // namespace

BENCHMARK_MAIN();
