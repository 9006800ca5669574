// Hashing throughput of the weights code against a bare EVP loop with the
// same read size and `openssl dgst`, a verification hashing many files at
// once, the cost of the verification marker's fast path, the inventory and
// status walks of a large hub against `du -sb`, and the staged copy against
// `cp`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "modules/cache/copy.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/status.hpp"
#include "modules/weights/manifest.hpp"
#include "modules/weights/marker.hpp"
#include "modules/weights/marker_key.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mrvn::weights;

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "mrvn-cache-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // Markers vouch under a key of the bench's own, as the daemon's do
    // under its key.
    use_marker_key_at(dir / "weights-marker.key");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

mrvn::rt::Runtime& bench_runtime() {
  static mrvn::rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 16});
  return runtime;
}

WeightsResult<void> verify_blocking(const VerifyTask& task) {
  return bench_runtime().block_on(verify_snapshot_weights(task));
}

const fs::path& large_file() {
  static const fs::path path = [] {
    const fs::path p = scratch().dir / "large.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<char> chunk(kHashReadBuffer);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (int i = 0; i < 256; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return p;
  }();
  return path;
}

void BM_HashFileSha256(benchmark::State& state) {
  const fs::path& file = large_file();
  const HashProgress ok = [](std::optional<std::uint64_t>) -> WeightsResult<void> { return {}; };
  for (auto _ : state) {
    auto digest = hash_file_sha256(file, ok);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_HashFileSha256)->Unit(benchmark::kMillisecond);

void BM_EvpSha256SameBuffer(benchmark::State& state) {
  const fs::path& file = large_file();
  std::vector<unsigned char> buffer(kHashReadBuffer);
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_EvpSha256SameBuffer)->Unit(benchmark::kMillisecond);

// Builds the manifest of a snapshot (leaving a marker) and verifies the
// snapshot against it once per iteration; gives the manifest's size.
std::uint64_t run_verifications(benchmark::State& state, const fs::path& repo, const fs::path& snapshot,
                                bool skip_marker) {
  auto manifest = build_weights_manifest(repo, snapshot, "bench");
  if (!manifest) {
    state.SkipWithError(manifest.error().to_string().c_str());
    return 0;
  }
  VerifyTask task;
  task.manifest = *manifest;
  task.repo_dir = repo;
  task.snapshot_root = snapshot;
  task.skip_marker = skip_marker;
  task.node_id = "bench";
  for (auto _ : state) {
    auto result = verify_blocking(task);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
  }
  return manifest->total_size;
}

// A snapshot of many small files whose marker holds: each iteration is a
// verification that the marker answers.
void BM_MarkerFastPath(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const fs::path repo = scratch().dir / ("hub-" + std::to_string(files)) / "models--o--m";
  const fs::path snapshot = repo / "snapshots" / std::string(40, 'a');
  fs::create_directories(snapshot);
  for (std::size_t i = 0; i < files; ++i) {
    std::ofstream(snapshot / ("f" + std::to_string(i))) << i;
  }
  run_verifications(state, repo, snapshot, false);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}
BENCHMARK(BM_MarkerFastPath)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full verification (marker skipped) of a snapshot of `range(0)` files of
// 32 MiB each: the files are hashed at once on the blocking pool.
void BM_VerifyManyLargeFiles(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const fs::path repo = scratch().dir / ("large-" + std::to_string(files)) / "models--o--m";
  const fs::path snapshot = repo / "snapshots" / std::string(40, 'b');
  fs::create_directories(snapshot);
  std::vector<char> chunk(kHashReadBuffer);
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>(j * 131 + i);
    std::ofstream out(snapshot / ("shard-" + std::to_string(i)), std::ios::binary);
    for (int k = 0; k < 32; ++k) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::uint64_t bytes = run_verifications(state, repo, snapshot, true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_VerifyManyLargeFiles)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A primary cache of 600 repositories (more than the inventory keeps), each
// with a config file and three GGUF files, two of them shards of one group;
// the large variant adds `extra` small files in nested directories to each
// repository's blobs and snapshot (600 x 2 x 100 = 120,000 more files).
const fs::path& synthetic_cache(int extra) {
  static std::map<int, fs::path> roots;
  auto [it, fresh] = roots.try_emplace(extra, scratch().dir / ("synthetic-cache-" + std::to_string(extra)));
  if (!fresh) return it->second;
  const fs::path& r = it->second;
  const std::string revision(40, 'c');
  for (int i = 0; i < 600; ++i) {
    const fs::path repo = mrvn::cache::join_hub_repo_dir(r, "org/model-" + std::to_string(1000 + i));
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main") << revision;
    const fs::path snapshot = repo / "snapshots" / revision;
    fs::create_directories(snapshot);
    std::ofstream(snapshot / "config.json") << "{}";
    std::ofstream(snapshot / "m-Q4_K_M-00001-of-00002.gguf") << std::string(4096, 'a');
    std::ofstream(snapshot / "m-Q4_K_M-00002-of-00002.gguf") << std::string(4096, 'b');
    std::ofstream(snapshot / "m-Q8_0.gguf") << std::string(8192, 'c');
    for (int f = 0; f < extra; ++f) {
      const fs::path sub = fs::path("d" + std::to_string(f % 10)) / ("e" + std::to_string(f % 3));
      fs::create_directories(repo / "blobs" / sub);
      fs::create_directories(snapshot / sub);
      std::ofstream(repo / "blobs" / sub / ("b" + std::to_string(f))) << std::string(100 + f, 'x');
      std::ofstream(snapshot / sub / ("s" + std::to_string(f))) << f;
    }
  }
  return r;
}

void BM_InventoryScan(benchmark::State& state) {
  const mrvn::cache::InventoryScanInput input{{{synthetic_cache(static_cast<int>(state.range(0))), "primary"}}};
  mrvn::cache::OriginListingCache listing(std::make_shared<mrvn::rt::ManualClock>());
  mrvn::cache::NfsOriginAccessSlot no_nfs;
  const auto nfs = no_nfs.get();
  for (auto _ : state) {
    auto scanned = mrvn::cache::scan_model_inventory(input, listing, *nfs);
    benchmark::DoNotOptimize(scanned);
  }
}
BENCHMARK(BM_InventoryScan)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiskStatusWalk(benchmark::State& state) {
  const mrvn::cache::ResolvedCacheDisk disk{synthetic_cache(static_cast<int>(state.range(0))).string(), "/c"};
  mrvn::cache::DiskReservations reservations;
  for (auto _ : state) {
    auto status = mrvn::cache::probe_local_disk_status(disk, 0, true, reservations);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_DiskStatusWalk)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tree measured by du, process start included.
void BM_DuSb(benchmark::State& state) {
  const std::string command =
      "du -sb '" + mrvn::cache::join_hub_dir(synthetic_cache(static_cast<int>(state.range(0)))).string() +
      "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("du failed");
  }
}
BENCHMARK(BM_DuSb)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();


// A repository of 256 MiB in hub layout, one file or `files` equal shards,
// copied between caches by the worker's staged copy and by `cp -r` for
// comparison.
const fs::path& copy_source_repo(int files) {
  static std::map<int, fs::path> repos;
  auto [it, fresh] = repos.try_emplace(files, scratch().dir / ("copy-src-" + std::to_string(files)) / "models--org--model");
  if (!fresh) return it->second;
  const fs::path& r = it->second;
  const std::string rev(40, 'a');
  fs::create_directories(r / "refs");
  fs::create_directories(r / "snapshots" / rev);
  std::ofstream(r / "refs" / "main") << rev;
  std::ifstream in(large_file(), std::ios::binary);
  std::vector<char> chunk(256 * kHashReadBuffer / static_cast<std::size_t>(files));
  for (int f = 0; f < files; ++f) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::ofstream(r / "snapshots" / rev / ("model-" + std::to_string(f) + ".safetensors"), std::ios::binary)
        .write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  return r;
}

void BM_CopyRepoViaStaging(benchmark::State& state) {
  const fs::path& source = copy_source_repo(static_cast<int>(state.range(0)));
  const fs::path dest = scratch().dir / "copy-dst" / "models--org--model";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest.parent_path());
    fs::create_directories(dest.parent_path());
    state.ResumeTiming();
    const mrvn::cache::CopyProgress ignore_progress = [](mrvn::cache::CopyProgressEvent, std::uint64_t) {};
    auto copied = bench_runtime().block_on(mrvn::cache::copy_repo_via_staging(source, dest, ignore_progress));
    if (!copied) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * 1048576);
}
BENCHMARK(BM_CopyRepoViaStaging)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_shell_copy(benchmark::State& state, const fs::path& dest, const std::string& command) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * 1048576);
}

void BM_CpRecursive(benchmark::State& state) {
  const fs::path dest = scratch().dir / "cp-dst";
  const fs::path& source = copy_source_repo(static_cast<int>(state.range(0)));
  run_shell_copy(state, dest, "cp -r '" + source.string() + "' '" + dest.string() + "'");
}
BENCHMARK(BM_CpRecursive)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// `cp -r` followed by an fsync of every copied file and directory
// (`sync FILE...`): the durable reference.
void BM_CpRecursiveThenSync(benchmark::State& state) {
  const fs::path dest = scratch().dir / "cp-sync-dst";
  const fs::path& source = copy_source_repo(static_cast<int>(state.range(0)));
  run_shell_copy(state, dest,
                 "cp -r '" + source.string() + "' '" + dest.string() + "' && find '" + dest.string() +
                     "' -exec sync {} +");
}
BENCHMARK(BM_CpRecursiveThenSync)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();


// The same file through `openssl dgst -sha256`, the reference the weights
// hashing is measured against.
void BM_OpensslDgstSha256(benchmark::State& state) {
  const std::string command = "openssl dgst -sha256 '" + large_file().string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("openssl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256 * 1048576);
}
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
