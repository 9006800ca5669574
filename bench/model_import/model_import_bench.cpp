// Model-folder import against the shell commands an operator would use, in
// turns within one benchmark (ours, then each anchor, per round), reported
// as ratios of summed times (anchor ÷ ours: above 1 is faster).
//   Probe: `cmd:probe_model_folder` of 10,000 files (a raw folder; a hub
//     cache of 100 repositories of 100 files) against `find | wc -l` and
//     `find -printf '%s\n' | wc -l`.
//   Link / move: `cmd:import_model_folder` of a 2,000-file hub repository
//     against `cp -al` + `sync` and `mv` + one `find | wc -l`.
//   Copy: a hub repository (large files and 200 small ones,
//     MRVN_BENCH_IMPORT_COPY_BYTES in all, default 1 GiB) on a tmpfs into
//     the primary cache on disk, against `cp -a` + `sync` and `rsync -a` +
//     `sync`.
// Root: the process takes a private mount namespace for the tmpfs. Files
// go under MRVN_BENCH_DIR (default /var/tmp, on disk).
//   build/bench/model_import/model_import_bench
#include <sched.h>
#include <sys/mount.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "module/ws_message.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

#include "import_bench.hpp"

#include "modules/model_import/import_tree.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mrvn;
using model_import::test::make_hub_repo;
using model_import::test::repo_dir_of;
using model_import::test::write_file;

constexpr int kRounds = 5;

// Every scratch directory of this benchmark.
struct Dir : import_bench::ScratchDir {
  Dir() : ScratchDir("mrvn-import-bench") {}
};

using import_bench::quoted;
using import_bench::seconds_of;
using import_bench::Importer;
using import_bench::sh;

std::map<std::string, std::string> small_files(int count, const std::string& prefix, std::size_t bytes) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    files[prefix + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin"] = std::string(bytes + i % 7, 'x');
  }
  return files;
}

void report(benchmark::State& state, const std::vector<std::pair<std::string, double>>& sums) {
  state.counters["ours_ms"] = sums[0].second * 1000.0 / kRounds;
  for (std::size_t i = 1; i < sums.size(); ++i) {
    state.counters[sums[i].first + "_ms"] = sums[i].second * 1000.0 / kRounds;
    state.counters["ratio_" + sums[i].first] = sums[i].second / sums[0].second;
  }
}

// Probe: arg 0 a raw folder, 1 a hub cache.
void BM_Probe(benchmark::State& state) {
  Dir dir;
  Importer importer(dir.path / "primary");
  const fs::path source = dir.path / "source";
  if (state.range(0) == 0) {
    for (int i = 0; i < 10000; ++i) {
      write_file(source / ("d" + std::to_string(i / 100)) / ("w" + std::to_string(i) + ".safetensors"),
                 std::string(64 + i % 13, 'r'));
    }
  } else {
    for (int r = 0; r < 100; ++r) {
      make_hub_repo(source / "hub" / ("models--acme--m" + std::to_string(r)), small_files(99, "s", 64));
    }
  }
  const std::string find = "find " + quoted(source) + " | wc -l >/dev/null";
  const std::string find_sizes = "find " + quoted(source) + " -printf '%s\\n' | wc -l >/dev/null";
  std::vector<std::pair<std::string, double>> sums = {{"ours", 0}, {"find", 0}, {"find_printf", 0}};
  for (auto _ : state) {
    (void)importer.probe(source);
    sh(find);
    sh(find_sizes);
    for (int round = 0; round < kRounds; ++round) {
      sums[0].second += seconds_of([&] { benchmark::DoNotOptimize(importer.probe(source)); });
      sums[1].second += seconds_of([&] { sh(find); });
      sums[2].second += seconds_of([&] { sh(find_sizes); });
    }
  }
  report(state, sums);
}
BENCHMARK(BM_Probe)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Link (arg 0) and move (arg 1) of a 2,000-file hub repository on the
// primary cache's disk.
void BM_LinkMove(benchmark::State& state) {
  const bool move = state.range(0) == 1;
  Dir dir;
  const fs::path primary = dir.path / "primary";
  Importer importer(primary);
  const fs::path tmpl = make_hub_repo(dir.path / "template" / "models--acme--big", small_files(1999, "t", 256));
  const fs::path source = dir.path / "src" / "models--acme--big";
  const fs::path dest = repo_dir_of(primary / "hub", "acme/big");
  const fs::path anchor_dest = dir.path / "anchor" / "models--acme--big";
  fs::create_directories(source.parent_path());
  fs::create_directories(anchor_dest.parent_path());
  const auto fresh_source = [&] {
    fs::remove_all(source);
    sh("cp -al " + quoted(tmpl) + " " + quoted(source));
  };
  const auto clear = [&] {
    fs::remove_all(dest);
    fs::remove_all(anchor_dest);
    if (!move) fresh_source();
    ::sync();
  };
  const std::string anchor =
      move ? "mv " + quoted(source) + " " + quoted(anchor_dest) + " && find " + quoted(anchor_dest) + " | wc -l >/dev/null"
           : "cp -al " + quoted(source) + " " + quoted(anchor_dest) + " && sync";
  std::vector<std::pair<std::string, double>> sums = {{"ours", 0}, {move ? "mv_find" : "cp_al_sync", 0}};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      fresh_source();
      clear();
      const json::Value expected = importer.probe(source);
      sums[0].second += seconds_of(
          [&] { importer.import(source, move ? "move" : "link", expected, import_bench::all_unit_ids(expected)); });
      fresh_source();
      clear();
      sums[1].second += seconds_of([&] { sh(anchor); });
    }
  }
  clear();
  report(state, sums);
}
BENCHMARK(BM_LinkMove)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copy from a tmpfs into the primary cache on disk.
void BM_CopyFromTmpfs(benchmark::State& state) {
  const char* bytes_env = std::getenv("MRVN_BENCH_IMPORT_COPY_BYTES");
  const std::uint64_t total = bytes_env != nullptr ? std::stoull(bytes_env) : (std::uint64_t{1} << 30);
  Dir dir;
  const fs::path primary = dir.path / "primary";
  Importer importer(primary);
  const fs::path other = dir.path / "other";
  fs::create_directories(other);
  const std::string size = "size=" + std::to_string(total + (total >> 2) + (64u << 20));
  if (::mount("none", other.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    state.SkipWithError("tmpfs mount failed (root?)");
    return;
  }
  std::map<std::string, std::string> files = small_files(200, "small", 4096);
  constexpr std::uint64_t kLarge = std::uint64_t{256} << 20;
  std::uint64_t left = total;
  for (int i = 0; left > 0; ++i) {
    const std::uint64_t n = std::min(left, kLarge);
    std::string content(n, 'w');
    for (std::uint64_t at = 0; at < n; at += 4096) content[at] = static_cast<char>(at >> 12 ^ i);
    files["model-" + std::to_string(i) + ".safetensors"] = std::move(content);
    left -= n;
  }
  const fs::path source = make_hub_repo(other / "models--acme--weights", files);
  files.clear();
  const fs::path dest = repo_dir_of(primary / "hub", "acme/weights");
  const fs::path anchor_dest = dir.path / "anchor" / "models--acme--weights";
  fs::create_directories(anchor_dest.parent_path());
  const auto clear = [&] {
    fs::remove_all(dest);
    fs::remove_all(anchor_dest);
    ::sync();
  };
  const std::string cp = "cp -a " + quoted(source) + " " + quoted(anchor_dest) + " && sync";
  const std::string rsync = "rsync -a " + quoted(source) + "/ " + quoted(anchor_dest) + "/ && sync";
  std::vector<std::pair<std::string, double>> sums = {{"ours", 0}, {"cp_a_sync", 0}, {"rsync_a_sync", 0}};
  const json::Value expected = importer.probe(source);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      clear();
      sums[0].second +=
          seconds_of([&] { importer.import(source, "copy", expected, import_bench::all_unit_ids(expected)); });
      clear();
      sums[1].second += seconds_of([&] { sh(cp); });
      clear();
      sums[2].second += seconds_of([&] { sh(rsync); });
    }
  }
  clear();
  ::umount(other.c_str());
  report(state, sums);
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_CopyFromTmpfs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a private mount namespace for the tmpfs of the copy.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("private mount namespace");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
