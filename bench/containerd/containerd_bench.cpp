// Throughput of reading one blob from containerd's content store
// (Content/Read, a channel per read as in the worker) next to
// `ctr content get` of the same blob.
//
//   tests/services/containerd-start.sh /tmp/mrvn-cd-bench
//   MRVN_TEST_CONTAINERD_SOCKET=/tmp/mrvn-cd-bench/containerd.sock build/bench/containerd/containerd_bench
//
// The blob (32 MiB, or MRVN_BENCH_BLOB_MIB) is ingested into the namespace
// "moby" with `ctr content ingest` at start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "containerd/containerd_client.hpp"
#include "containerd/containerd_socket.hpp"
#include "runtime/clock_ptr.hpp"

namespace {

namespace asio = boost::asio;
namespace containerd = mrvn::containerd;

// Result of the one-time setup shared by both benchmarks; a non-empty `error` makes each benchmark
// skip, and `digest` holds "sha256:" followed by 64 hex digits.
struct Blob {
  std::string socket;
  std::string digest;
  std::size_t size = 0;
  std::string error;
};

// Runs the command through the shell and collects its standard output; a non-zero exit status
// yields an empty string, so callers judge success by what the output contains rather than by a
// status.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return {};
  }
  return out;
}

// The prefix ends in a space so a subcommand can be appended directly, with the socket path
// single-quoted for the shell.
std::string ctr_command(const std::string& socket) { return "ctr --address '" + socket + "' -n moby "; }

Blob make_blob() {
  Blob blob;
  const char* socket = std::getenv("MRVN_TEST_CONTAINERD_SOCKET");
  // A non-empty MRVN_TEST_CONTAINERD_SOCKET wins; otherwise the first socket that
  // find_containerd_socket returns is used.
  blob.socket = socket && *socket ? socket : containerd::find_containerd_socket().front();
  const char* mib = std::getenv("MRVN_BENCH_BLOB_MIB");
  // MiB to bytes by shifting left by 20, e.g. the default 32 << 20 = 33554432.
  blob.size = static_cast<std::size_t>(mib && *mib ? std::atoi(mib) : 32) << 20;

  // A fresh private directory: no fixed name under /tmp.
  char dir_template[] = "/tmp/mrvn-containerd-bench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    blob.error = "cannot make a temporary directory";
    return blob;
  }
  const std::string dir = dir_template;
  const std::string path = dir + "/blob";
  {
    // A fixed seed gives the same bytes, and so the same digest, on every run, so a later run
    // finds the blob already present.
    std::mt19937_64 random(42);
    std::string data(blob.size, '\0');
    // Fills whole 8-byte words; any tail shorter than 8 bytes stays zero, though a MiB multiple
    // always divides evenly.
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(data.data() + i, &word, 8);
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const std::string sum = run_text("sha256sum " + path);
  // sha256sum prints 64 hex digits and then the path; run_text returns an empty string when it
  // fails, which this length check catches.
  if (sum.size() < 64) {
    blob.error = "sha256sum failed";
    return blob;
  }
  blob.digest = "sha256:" + sum.substr(0, 64);
  // substr(7, 12) skips "sha256:" and takes the first 12 hex digits to name the ingest reference.
  const std::string ingest = ctr_command(blob.socket) + "content ingest --expected-size " + std::to_string(blob.size) +
                             " --expected-digest " + blob.digest + " mrvn-bench-" + blob.digest.substr(7, 12) + " < " +
                             path + " 2>&1";
  // Ingesting content already present fails harmlessly: check with Info below.
  (void)run_text(ingest);
  // The temporary file goes whatever the ingest did, and the now-empty directory with it.
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
  // Success is judged by listing the store and finding the digest, which covers both a fresh
  // ingest and a blob that was already there.
  if (run_text(ctr_command(blob.socket) + "content ls -q").find(blob.digest) == std::string::npos) {
    blob.error = "cannot ingest the blob into containerd at " + blob.socket;
  }
  return blob;
}

const Blob& bench_blob() {
  // A function-local static runs the setup once, on first use, and both benchmarks see the same
  // result, including a cached error.
  static const Blob blob = make_blob();
  return blob;
}

void BM_ContentRead(benchmark::State& state) {
  const Blob& blob = bench_blob();
  if (!blob.error.empty()) {
    state.SkipWithError(blob.error.c_str());
    return;
  }
  asio::io_context ctx;
  for (auto _ : state) {
    std::optional<std::string> error;
    // Each iteration connects a new channel, so connection setup is counted in the timed cost, as
    // in the worker.
    auto read = [&]() -> asio::awaitable<void> {
      std::vector<std::string> sockets{blob.socket};
      containerd::ContainerdLimits limits;
      limits.clock = mrvn::rt::process_clock();
      auto channel = co_await containerd::connect_containerd_to(std::move(sockets), limits);
      if (!channel) {
        error = channel.error();
        co_return;
      }
      auto data = co_await containerd::read_containerd_content_all(*channel, blob.digest);
      if (!data) {
        error = data.error();
      } else if (data->size() != blob.size) {
        error = "short read";
      }
    };
    asio::co_spawn(ctx, read(), asio::detached);
    // run() leaves the context stopped after it drains, so restart() is needed before each reuse.
    ctx.restart();
    ctx.run();
    if (error) {
      state.SkipWithError(error->c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size));
}
BENCHMARK(BM_ContentRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CtrContentGet(benchmark::State& state) {
  const Blob& blob = bench_blob();
  if (!blob.error.empty()) {
    state.SkipWithError(blob.error.c_str());
    return;
  }
  // Output is discarded, so the measured time covers ctr's process start, its read and its write
  // only.
  const std::string command = ctr_command(blob.socket) + "content get " + blob.digest + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ctr content get failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size));
}
BENCHMARK(BM_CtrContentGet)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
