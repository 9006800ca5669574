// Model-folder import against the shell commands an operator would use, in
// turns within one benchmark (ours, then each anchor, per round), reported
// as ratios of summed times (anchor ÷ ours: above 1 is faster). Every
// filesystem is a fresh ext4 on a loop device (direct I/O to its image in
// MRVN_BENCH_DIR, default /var/tmp, on disk); anchors flush the filesystem
// they wrote (`sync -f`), not the whole machine.
//   Probe: `cmd:probe_model_folder` of 10,000 files (a raw folder; a hub
//     cache of 100 repositories of 100 files) against `find | wc -l` and
//     `find -printf '%s\n' | wc -l`.
//   Link / move: `cmd:import_model_folder` of a 2,000-file hub repository
//     against `cp -al` + `sync -f` and `mv` + one `find | wc -l` + `sync -f`.
//   Copy: a hub repository (256 MiB files and 200 small ones,
//     MRVN_BENCH_IMPORT_COPY_BYTES in all, default 3 GiB) on a second
//     filesystem into the primary cache, against `cp -a` + `sync -f` and
//     `rsync -a` + `sync -f`, with CPU seconds per GiB of each.
// Root: the process takes a private mount namespace for its mounts.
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

using import_bench::Importer;
using import_bench::quoted;
using import_bench::RoundSums;
using import_bench::sh;
using import_bench::small_files;
using import_bench::timed;

// Probe: arg 0 a raw folder, 1 a hub cache.
void BM_Probe(benchmark::State& state) {
  Dir dir;
  import_bench::LoopFilesystem disk(dir.path, std::uint64_t{1} << 30);
  Importer importer(disk.mount / "primary");
  const fs::path source = disk.mount / "source";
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
  RoundSums sums({"ours", "find", "find_printf"});
  for (auto _ : state) {
    (void)importer.probe(source);
    sh(find);
    sh(find_sizes);
    for (int round = 0; round < kRounds; ++round) {
      sums.add(0, timed([&] { benchmark::DoNotOptimize(importer.probe(source)); }, false));
      sums.add(1, timed([&] { sh(find); }, true));
      sums.add(2, timed([&] { sh(find_sizes); }, true));
    }
  }
  sums.report(state, kRounds);
}
BENCHMARK(BM_Probe)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Link (arg 0) and move (arg 1) of a 2,000-file hub repository on the
// primary cache's disk.
void BM_LinkMove(benchmark::State& state) {
  const bool move = state.range(0) == 1;
  Dir dir;
  const import_bench::LinkMoveDisk disk(dir.path);
  Importer importer(disk.primary);
  const fs::path& source = disk.source;
  const auto fresh_source = [&] { disk.fresh_source(move); };
  const auto clear = [&] {
    fs::remove_all(disk.dest);
    fs::remove_all(disk.anchor_dest);
    if (!move) fresh_source();
    import_bench::sync_filesystem(disk.disk.mount);
  };
  const std::string anchor = disk.anchor(move);
  RoundSums sums({"ours", move ? "mv_find_sync" : "cp_al_sync"});
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      fresh_source();
      clear();
      const json::Value expected = importer.probe(source);
      sums.add(0, timed([&] {
                 importer.import(source, move ? "move" : "link", expected, import_bench::all_unit_ids(expected));
               }, false));
      fresh_source();
      clear();
      sums.add(1, timed([&] { sh(anchor); }, true));
    }
  }
  clear();
  sums.report(state, kRounds);
}
BENCHMARK(BM_LinkMove)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copy from a second filesystem into the primary cache.
void BM_Copy(benchmark::State& state) {
  const char* bytes_env = std::getenv("MRVN_BENCH_IMPORT_COPY_BYTES");
  const std::uint64_t total = bytes_env != nullptr ? std::stoull(bytes_env) : (std::uint64_t{3} << 30);
  Dir cache_dir;
  Dir source_dir;
  import_bench::LoopFilesystem cache_disk(cache_dir.path, total * 2 + (std::uint64_t{1} << 30));
  import_bench::LoopFilesystem source_disk(source_dir.path, total + (total >> 2) + (std::uint64_t{512} << 20));
  const fs::path primary = cache_disk.mount / "primary";
  Importer importer(primary);
  std::map<std::string, std::string> files = small_files(200, "small", 4096);
  const fs::path source = make_hub_repo(source_disk.mount / "models--acme--weights", files);
  files.clear();
  constexpr std::uint64_t kLarge = std::uint64_t{256} << 20;
  std::uint64_t left = total;
  for (int i = 0; left > 0; ++i) {
    const std::uint64_t n = std::min(left, kLarge);
    std::string content(n, 'w');
    for (std::uint64_t at = 0; at < n; at += 4096) content[at] = static_cast<char>(at >> 12 ^ i);
    std::map<std::string, std::string> one;
    one["model-" + std::to_string(i) + ".safetensors"] = std::move(content);
    make_hub_repo(source, one);
    left -= n;
  }
  import_bench::sync_filesystem(source_disk.mount);
  const fs::path dest = repo_dir_of(primary / "hub", "acme/weights");
  const fs::path anchor_dest = cache_disk.mount / "anchor" / "models--acme--weights";
  fs::create_directories(anchor_dest.parent_path());
  const auto clear = [&] {
    fs::remove_all(dest);
    fs::remove(dest.string() + ".mrvn.lock");
    fs::remove_all(anchor_dest);
    import_bench::sync_filesystem(cache_disk.mount);
  };
  const std::string flush = " && sync -f " + quoted(anchor_dest);
  const std::string cp = "cp -a " + quoted(source) + " " + quoted(anchor_dest) + flush;
  const std::string rsync = "rsync -a " + quoted(source) + "/ " + quoted(anchor_dest) + "/" + flush;
  RoundSums sums({"ours", "cp_a_sync", "rsync_a_sync"});
  const json::Value expected = importer.probe(source);
  for (auto _ : state) {
    // The source in the page cache for all.
    sh("cat " + quoted(source) + "/blobs/* >/dev/null");
    for (int round = 0; round < kRounds; ++round) {
      clear();
      sums.add(0, timed([&] { importer.import(source, "copy", expected, import_bench::all_unit_ids(expected)); },
                        false));
      clear();
      sums.add(1, timed([&] { sh(cp); }, true));
      clear();
      sums.add(2, timed([&] { sh(rsync); }, true));
    }
  }
  clear();
  sums.report(state, kRounds, total);
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_Copy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return mrvn::import_bench::run_in_private_mounts(argc, argv); }
