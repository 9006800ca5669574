// The model cache scan of `cmd:scan_model_caches` and the decision step of
// `cmd:evict_stale` (scan, stale filter, age order, candidate records) over
// a cache of 500 repositories and 100,000 files, against `du -sb` of the
// same hub.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/staging/cache_utils.hpp"
#include "modules/staging/inspect/inspect_commands.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;

// 500 repositories of 200 files make the 100,000 files.
constexpr int kRepos = 500;
constexpr int kFilesPerRepo = 200;  // 100 blobs and 100 snapshot files

mrvn::testing::TempDir& scratch() {
  static mrvn::testing::TempDir dir;
  return dir;
}

/// {scratch}/cache: the model cache; {scratch}/manifest.json names another
/// primary cache, so the scan reports this one.
const fs::path& bench_cache() {
  // Built once, on first use, by the lambda. Each repository gets refs/main, an ownership marker
  // and, in d0 to d9, 100 blobs of 100 to 199 bytes beside 100 regular snapshot files.
  static const fs::path root = [] {
    const fs::path r = scratch().path() / "cache";
    const std::string revision(40, 'c');
    for (int i = 0; i < kRepos; ++i) {
      const fs::path repo = mrvn::cache::join_hub_repo_dir(r, "org/model-" + std::to_string(1000 + i));
      fs::create_directories(repo / "refs");
      std::ofstream(repo / "refs" / "main") << revision;
      const fs::path snapshot = repo / "snapshots" / revision;
      for (int f = 0; f < kFilesPerRepo / 2; ++f) {
        const fs::path sub = fs::path("d" + std::to_string(f % 10));
        fs::create_directories(repo / "blobs" / sub);
        fs::create_directories(snapshot / sub);
        std::ofstream(repo / "blobs" / sub / ("b" + std::to_string(f))) << std::string(100 + f, 'x');
        std::ofstream(snapshot / sub / ("s" + std::to_string(f))) << f;
      }
      std::ofstream(mrvn::cache::make_ownership_marker_path(repo).string()) << "{}";
    }
    // The manifest's only cache disk is {scratch}/primary, not {scratch}/cache, so the scanned
    // cache counts as foreign.
    std::ofstream(scratch().path() / "manifest.json")
        << R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + (scratch().path() / "primary").string()
        << R"("}]})";
    return r;
  }();
  return root;
}

void BM_ScanModelCaches(benchmark::State& state) {
  const std::vector<mrvn::staging::CacheCandidate> candidates = {mrvn::staging::CacheCandidate{bench_cache()}};
  const fs::path manifest = scratch().path() / "manifest.json";
  for (auto _ : state) {
    auto reply = mrvn::staging::scan_foreign_model_caches(manifest, candidates, {});
    // Exactly one cache is expected in the reply; any other count fails the row.
    if (reply["caches"].size() != 1) state.SkipWithError("the cache was not found");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ScanModelCaches)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EvictStaleDecision(benchmark::State& state) {
  const fs::path hub = mrvn::cache::join_hub_dir(bench_cache());
  // The census lines name model-1007 and model-1300 of the 500 repositories.
  const std::vector<std::string> census = {"vllm serve org/model-1007", "HF_HOME=/x models--org--model-1300"};
  for (auto _ : state) {
    std::vector<mrvn::staging::ScannedModelDir> scanned = mrvn::staging::scan_hub_model_dirs(hub);
    std::vector<mrvn::staging::ScannedModelDir> stale;
    // next_stale_candidate returns the index of the next candidate from the given start, or an
    // index at or past the end when there is none; each step resumes one past the last hit.
    for (std::size_t i = mrvn::staging::next_stale_candidate(scanned, 0, false, census, 4'000'000'000);
         i < scanned.size(); i = mrvn::staging::next_stale_candidate(scanned, i + 1, false, census, 4'000'000'000)) {
      stale.push_back(scanned[i]);
    }
    mrvn::staging::sort_scanned_by_age(stale);
    auto candidates = mrvn::staging::eviction_candidates(stale);
    benchmark::DoNotOptimize(candidates);
  }
}
BENCHMARK(BM_EvictStaleDecision)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same hub measured by du, process start included.
void BM_DuSb(benchmark::State& state) {
  // Output is discarded; a non-zero exit status from the shell fails the row.
  const std::string command = "du -sb '" + mrvn::cache::join_hub_dir(bench_cache()).string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
  }
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
