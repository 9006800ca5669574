// A large file fetched from nginx on loopback into a directory on disk:
// the chunked download against aria2c (-x8 -s8) of the same file to the
// same disk, and against dd with conv=fsync of the same size. Every run
// ends with the file flushed to disk (fdatasync), so all three pay the
// same write-back.
//
//   MRVN_BENCH_DOWNLOAD_BYTES=10737418240 MRVN_BENCH_DIR=/var/tmp build/bench/staging/download_bench
//
// nginx and aria2c come from PATH (packages nginx-light, aria2); benchmarks
// whose program is missing are skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "modules/staging/chunked/chunked_download.hpp"
#include "bench_measure.hpp"
#include "support/nginx_server.hpp"
#include "support/programs.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mrvn;

std::uint64_t download_bytes() {
  const char* v = std::getenv("MRVN_BENCH_DOWNLOAD_BYTES");
  return v != nullptr ? std::stoull(v) : (10ull << 30);
}

using testing::find_program;
bool on_path(const std::string& program) { return !find_program(program).empty(); }

using bench::cpu_seconds;
using bench::flush_file;
using bench::warm_page_cache;

// nginx serving one sparse file of the benchmark size, for the whole run; the file is read once before
// the rows, so that no row pays for filling the page cache with its pages.
class Origin {
 public:
  static Origin& get() {
    static Origin origin;
    return origin;
  }
  bool ok() const { return nginx_ && nginx_->running(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }
  fs::path work_dir() const { return dir_ / "cache"; }

 private:
  Origin() {
    const char* base = std::getenv("MRVN_BENCH_DIR");
    dir_ = fs::path(base != nullptr ? base : "/var/tmp") / ("mrvn-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "cache");
    fs::create_directories(dir_ / "nginx");
    {
      std::ofstream f(dir_ / "www" / "model.bin");
    }
    fs::resize_file(dir_ / "www" / "model.bin", download_bytes());
    warm_page_cache(dir_ / "www" / "model.bin");
    port_ = 18000 + static_cast<int>(::getpid() % 2000);
    nginx_ = std::make_unique<testing::NginxStaticServer>(dir_ / "www", dir_ / "nginx", port_);
  }
  ~Origin() {
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::NginxStaticServer> nginx_;
};

void report(benchmark::State& state, double seconds, double cpu) {
  const double bytes = static_cast<double>(download_bytes());
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

void BM_ChunkedDownload(benchmark::State& state) {
  Origin& origin = Origin::get();
  if (!origin.ok()) return state.SkipWithError("nginx is not installed");
  const std::uint64_t limit = static_cast<std::uint64_t>(state.range(0));
  auto client = http::HttpClient::create();
  for (auto _ : state) {
    const fs::path dest = origin.work_dir() / "ours.bin";
    std::error_code ec;
    fs::remove(dest, ec);
    auto request = std::make_shared<staging::ChunkedDownloadRequest>(rt::process_clock());
    request->client = std::make_shared<const http::HttpClient>(*client);
    request->url = origin.url();
    request->destination = dest;
    request->size = download_bytes();
    request->connection_budget = std::make_shared<staging::ConnectionBudget>(limit);
    request->sink = std::make_shared<staging::NullProgressSink>();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    boost::asio::io_context io;
    std::string error;
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<const staging::ChunkedDownloadRequest> r, std::string& out) -> boost::asio::awaitable<void> {
          auto result = co_await staging::download_file_chunked(r);
          if (!result) out = result.error().to_string();
        }(request, error),
        boost::asio::detached);
    io.run();
    flush_file(dest);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!error.empty()) return state.SkipWithError(error.c_str());
    report(state, seconds, cpu_seconds() - cpu0);
    fs::remove(dest, ec);
  }
}
// budget:4096 gives one connection per part (parallel ranged parts);
// budget:8 is too small for the parts a large file wants: one stream.
BENCHMARK(BM_ChunkedDownload)->ArgName("budget")->Arg(4096)->Arg(8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Aria2cAnchor(benchmark::State& state) {
  Origin& origin = Origin::get();
  if (!origin.ok() || !on_path("aria2c")) return state.SkipWithError("nginx or aria2c is not installed");
  for (auto _ : state) {
    const fs::path dest = origin.work_dir() / "aria2c.bin";
    std::error_code ec;
    fs::remove(dest, ec);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    testing::ProcessSpec spec;
    spec.argv = {find_program("aria2c"), "-q", "-x8", "-s8", "--file-allocation=falloc", "--allow-overwrite=true",
                 "-d", origin.work_dir().string(), "-o", "aria2c.bin", origin.url()};
    const auto result = testing::run_process(spec, std::chrono::hours(2));
    flush_file(dest);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (result.exit_code != 0) return state.SkipWithError(("aria2c failed: " + result.err).c_str());
    report(state, seconds, cpu_seconds() - cpu0);
    fs::remove(dest, ec);
  }
}
BENCHMARK(BM_Aria2cAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_DdFsyncAnchor(benchmark::State& state) {
  Origin& origin = Origin::get();
  for (auto _ : state) {
    const fs::path dest = origin.work_dir() / "dd.bin";
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    testing::ProcessSpec spec;
    spec.argv = {find_program("dd"), "if=/dev/zero", "of=" + dest.string(), "bs=1M",
                 "count=" + std::to_string(download_bytes() >> 20), "conv=fsync", "status=none"};
    const auto result = testing::run_process(spec, std::chrono::hours(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (result.exit_code != 0) return state.SkipWithError(("dd failed: " + result.err).c_str());
    report(state, seconds, cpu_seconds() - cpu0);
    std::error_code ec;
    fs::remove(dest, ec);
  }
}
BENCHMARK(BM_DdFsyncAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
