// Private models from raw weights against the shell commands an operator
// would use, in turns within one benchmark (ours, then the anchor, per
// round), reported as ratios of summed times (anchor ÷ ours: above 1 is
// faster). Sizes: MRVN_BENCH_PRIVATE_BYTES in all (default 4 GiB).
//   Content proof: `hash_private_model` of one file against `sha256sum`,
//     and of 16 files against `xargs -P$(nproc) sha256sum`.
//   Copy: `cmd:import_model_folder` of the 16-file folder, on a second
//     filesystem, by copy (every copied file checked, flushed) against
//     `cp -a` + `sha256sum` of the copy + `sync -f`, with CPU seconds per
//     GiB of each.
//   Link: the same by link, on the primary cache's filesystem, against
//     `cp -al` + `sha256sum`.
// Files go under MRVN_BENCH_DIR (default /var/tmp, on disk); the imports'
// filesystems are fresh ext4 filesystems on loop devices there (root, in a
// private mount namespace). Everything is removed at the end.
//   build/bench/model_import/private_import_bench
#include <sched.h>
#include <sys/mount.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "module/ws_message.hpp"
#include "modules/model_import/engine/private/private_proof.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

#include "import_bench.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mrvn;

constexpr int kRounds = 3;
constexpr std::uint64_t kMiB = 1048576;

std::uint64_t total_bytes() {
  const char* bytes = std::getenv("MRVN_BENCH_PRIVATE_BYTES");
  return bytes != nullptr && *bytes != '\0' ? std::stoull(bytes) : (std::uint64_t{4} << 30);
}

// Every scratch directory of this benchmark.
struct Dir : import_bench::ScratchDir {
  Dir() : ScratchDir("mrvn-private-bench") {}
};

using import_bench::Importer;
using import_bench::quoted;
using import_bench::RoundSums;
using import_bench::seconds_of;
using import_bench::sh;
using import_bench::timed;

/// A raw folder of `files` files, `total` bytes in all, written in 64 MiB
/// pieces of varying bytes.
fs::path make_raw_folder(const fs::path& folder, int files, std::uint64_t total) {
  fs::create_directories(folder);
  std::string piece(64 * kMiB, '\0');
  for (std::size_t at = 0; at < piece.size(); at += 8) piece[at] = static_cast<char>(at >> 12);
  for (int i = 0; i < files; ++i) {
    std::ofstream out(folder / ("model-" + std::to_string(100 + i) + ".safetensors"), std::ios::binary);
    std::uint64_t left = total / static_cast<std::uint64_t>(files);
    piece[1] = static_cast<char>(i);
    while (left > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  std::ofstream(folder / "config.json") << R"({"num_attention_heads": 32, "hidden_size": 4096})";
  return folder;
}

void report(benchmark::State& state, const std::vector<std::pair<std::string, double>>& sums) {
  state.counters["ours_ms"] = sums[0].second * 1000.0 / kRounds;
  for (std::size_t i = 1; i < sums.size(); ++i) {
    state.counters[sums[i].first + "_ms"] = sums[i].second * 1000.0 / kRounds;
    state.counters["ratio_" + sums[i].first] = sums[i].second / sums[0].second;
  }
  state.counters["bytes"] = static_cast<double>(total_bytes());
}

// Content proof of one file (arg 1) or 16 files (arg 16).
void BM_ContentProof(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Dir dir;
  const fs::path folder = make_raw_folder(dir.path / "raw", files, total_bytes());
  auto channel = rt::make_channel<module::WsMessage>(1 << 16);
  const arrival::ActivityHandle activity = arrival::start_model_activity(
      module::ModuleContext{"node", {}, {}, {}, {}, channel.sender, nullptr, {},
                            rt::process_clock()}, "bench", "mrvn/bench");
  const auto prove = [&] {
    auto proof = test::run_async([&](asio::any_io_executor) {
      return model_import::hash_private_model(folder, std::optional<std::string>("bench"), model_import::never_stop(),
                                              activity);
    });
    if (!proof) throw std::runtime_error("content proof failed: " + proof.error().text());
    while (channel.receiver.try_recv()) {
    }
  };
  const std::string anchor = files == 1 ? "sha256sum " + quoted(folder / "model-100.safetensors") + " >/dev/null"
                                        : "cd " + quoted(folder) +
                                              " && ls model-*.safetensors | xargs -P\"$(nproc)\" -n1 sha256sum >/dev/null";
  std::vector<std::pair<std::string, double>> sums = {{"ours", 0}, {files == 1 ? "sha256sum" : "xargs_sha256sum", 0}};
  for (auto _ : state) {
    // The files are in the page cache for both.
    prove();
    for (int round = 0; round < kRounds; ++round) {
      sums[0].second += seconds_of(prove);
      sums[1].second += seconds_of([&] { sh(anchor); });
    }
  }
  report(state, sums);
}
BENCHMARK(BM_ContentProof)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Import of the 16-file folder by copy (arg 0: from a second filesystem)
// or by link (arg 1: on the primary cache's filesystem).
void BM_PrivateImport(benchmark::State& state) {
  const bool link = state.range(0) == 1;
  const std::uint64_t total = total_bytes();
  Dir cache_dir;
  Dir source_dir;
  import_bench::LoopFilesystem cache_disk(cache_dir.path, total * 2 + (std::uint64_t{1} << 30));
  std::optional<import_bench::LoopFilesystem> source_disk;
  if (!link) source_disk.emplace(source_dir.path, total + (total >> 2) + (std::uint64_t{512} << 20));
  const fs::path primary = cache_disk.mount / "primary";
  Importer importer(primary);
  const fs::path folder = make_raw_folder((link ? cache_disk.mount : source_disk->mount) / "raw", 16, total);
  import_bench::sync_filesystem(folder);
  const fs::path dest = primary / "hub" / "models--mrvn--bench";
  const fs::path anchor_dest = cache_disk.mount / "anchor";
  const auto clear = [&] {
    fs::remove_all(dest);
    fs::remove(dest.string() + ".mrvn.lock");
    fs::remove(dest.string() + ".mrvn.manifest.ok");
    fs::remove_all(anchor_dest);
    import_bench::sync_filesystem(cache_disk.mount);
  };
  const std::string anchor =
      link ? "cp -al " + quoted(folder) + " " + quoted(anchor_dest) + " && cd " + quoted(anchor_dest) +
                 " && sha256sum * >/dev/null"
           : "cp -a " + quoted(folder) + " " + quoted(anchor_dest) + " && cd " + quoted(anchor_dest) +
                 " && sha256sum * >/dev/null && sync -f .";
  RoundSums sums({"ours", link ? "cp_al_sha256sum" : "cp_a_sha256sum_sync"});
  const json::Value expected = importer.probe(folder);
  for (auto _ : state) {
    // The source in the page cache for both.
    sh("cat " + quoted(folder) + "/* >/dev/null");
    for (int round = 0; round < kRounds; ++round) {
      clear();
      const fs::path canonical = expected["canonicalPath"].get<std::string>();
      sums.add(0, timed([&] {
                 importer.import(canonical, link ? "link" : "copy", expected, import_bench::first_unit_id(expected),
                                 "bench");
               }, false));
      clear();
      sums.add(1, timed([&] { sh(anchor); }, true));
    }
  }
  clear();
  sums.report(state, kRounds, total);
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_PrivateImport)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return mrvn::import_bench::run_in_private_mounts(argc, argv); }
