// The NFS origin client against the private nfs-ganesha (run inside its
// namespace with tests/services/nfs-exec.sh): a striped read of a large file
// against `nfs-cat` of the same file, uploads (from memory and of a tree)
// against `nfs-cp`, and the NFS calls of one walk of a 200-file repository.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/log.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/upload.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mrvn::cache::origin::nfs;

// An unset variable and an empty one both give the empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The default is 512 MiB (536870912 bytes); a value that is not a number makes std::stoull throw.
std::uint64_t bench_bytes() {
  const std::string v = env("MRVN_BENCH_NFS_BYTES");
  // The test server's export is a 1 GiB tmpfs.
  return v.empty() ? (512ull << 20) : std::stoull(v);
}

/// The runtime the daemon runs its tasks on (several threads, a strand per
/// task), so that the striped readers run in parallel as they do there.
mrvn::rt::Runtime& runtime() {
  // The readers' ramp is logged at info level (MRVN_LOG).
  mrvn::log::init_logging();
  // One runtime for the whole process, created on the first benchmark that runs a task and shared
  // by all the rows after it.
  static mrvn::rt::Runtime r;
  return r;
}

// Blocks the benchmark thread until the awaitable has finished on the runtime's threads and
// returns its value, so each iteration's work is inside the timed loop.
template <class T>
T run_here(asio::awaitable<T> op) {
  return runtime().block_on(std::move(op));
}

/// This run's directory under the export, removed at exit.
struct Area {
  fs::path dir;
  // bench-<pid>, so runs at the same time use separate directories under the export.
  std::string name;
  // The directory is created through the local path of the export, not over NFS, so the benchmark
  // must run where that path is the exported tree.
  Area() {
    name = "bench-" + std::to_string(::getpid());
    dir = fs::path(env("MRVN_TEST_NFS_EXPORT")) / name;
    fs::create_directories(dir);
  }
  // The error_code overload keeps a failed removal at exit from throwing out of a destructor.
  ~Area() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  NfsOriginConfig config() const {
    NfsOriginConfig c;
    c.host = env("MRVN_TEST_NFS_HOST");
    c.exportPath = env("MRVN_TEST_NFS_EXPORT");
    // Roots each session at this run's directory: the rows look files up by plain name from
    // root_handle, and those files were created at dir / name.
    c.subpath = name;
    return c;
  }
  std::string url(const std::string& file) const {
    return "nfs://" + env("MRVN_TEST_NFS_HOST") + env("MRVN_TEST_NFS_EXPORT") + "/" + name + "/" + file;
  }
};

// Created on first use and destroyed at program exit, which removes the run's directory with
// everything the rows left in it.
Area& area() {
  static Area a;
  return a;
}

// Only the size is checked, so rows sharing big.bin build it once. Every 1 MiB chunk holds the
// same pattern of (i*131+7) truncated to a char, and the last write is clipped: 1.5 MiB is written
// as 1 MiB and then 0.5 MiB.
void make_big_file(const fs::path& path, std::uint64_t bytes) {
  if (fs::exists(path) && fs::file_size(path) == bytes) return;
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t done = 0; done < bytes; done += chunk.size()) {
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), bytes - done)));
  }
}

// A local temporary path unique to the process and the row, so rows and parallel runs never write
// to the same destination.
fs::path scratch_file(const char* name) {
  return fs::temp_directory_path() / (std::string("mrvn-origin-bench-") + std::to_string(::getpid()) + "-" + name);
}

// Each iteration opens a session only to look up big.bin's handle and closes it again;
// read_nfs_file_striped is given the config and clock rather than the session. The open and the
// lookup are therefore inside the timed time.
void BM_StripedRead(benchmark::State& state) {
  const std::uint64_t bytes = bench_bytes();
  make_big_file(area().dir / "big.bin", bytes);
  const fs::path dest = scratch_file("striped");
  for (auto _ : state) {
    const std::string error = run_here([&]() -> asio::awaitable<std::string> {
      auto session = co_await open_nfs_origin(area().config(), mrvn::rt::process_clock());
      if (!session) co_return session.error();
      auto file = co_await call_nfs_lookup(*session, session->root_handle, "big.bin");
      co_await close_nfs_origin(std::move(*session));
      // A failed call and an absent entry both end the iteration with the same message.
      if (!file || !*file) co_return "lookup failed";
      auto read = co_await read_nfs_file_striped(area().config(), mrvn::rt::process_clock(), (*file)->handle, 0, bytes,
                                                 dest, nullptr, nullptr);
      co_return read ? std::string() : read.error();
    }());
    // Once SkipWithError is called, Google Benchmark ends the loop and reports the row as an error
    // instead of a time.
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  fs::remove(dest);
  // For example, 3 iterations of the default 512 MiB report 1.5 GiB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Real time, because the work runs on the runtime's threads and the CPU time of the benchmark
// thread would be near zero.
BENCHMARK(BM_StripedRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/// Whether the exported file the read anchors take holds `bytes`; otherwise
/// the row fails: a short file (the export's tmpfs full, e.g. from earlier
/// runs or interleaved repetitions) would make the anchor's rate a fiction.
bool exported_file_complete(benchmark::State& state, const fs::path& path, std::uint64_t bytes) {
  // The size is read through the local path of the export; a missing file leaves ec set instead of
  // throwing.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size == bytes) return true;
  const std::string error =
      path.string() + " holds " + (ec ? "nothing (" + ec.message() + ")" : std::to_string(size) + " bytes") +
      " instead of " + std::to_string(bytes) +
      ": the export's tmpfs is probably full (restart ganesha with tests/services/nfs-restart.sh, or enlarge the "
      "tmpfs)";
  state.SkipWithError(error.c_str());
  return false;
}

/// `command` run once per iteration over `bytes`.
void run_anchor(benchmark::State& state, const std::string& command, std::uint64_t bytes, const char* what) {
  // Every iteration counts in the bytes processed, even one whose command failed.
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(what);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_NfsCatReadAnchor(benchmark::State& state) {
  const std::uint64_t bytes = bench_bytes();
  make_big_file(area().dir / "big.bin", bytes);
  // An anchor timed over a short file would report a rate for bytes it never read, so the row
  // stops before it is timed.
  if (!exported_file_complete(state, area().dir / "big.bin", bytes)) return;
  const fs::path dest = scratch_file("nfscat");
  run_anchor(state, "nfs-cat '" + area().url("big.bin") + "' > '" + dest.string() + "'", bytes, "nfs-cat failed");
  fs::remove(dest);
}
BENCHMARK(BM_NfsCatReadAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NfsCpReadAnchor(benchmark::State& state) {
  const std::uint64_t bytes = bench_bytes();
  make_big_file(area().dir / "big.bin", bytes);
  if (!exported_file_complete(state, area().dir / "big.bin", bytes)) return;
  const fs::path dest = scratch_file("nfscp");
  // The old destination is removed first because nfs-cp creates its target exclusively (see the
  // upload anchor).
  run_anchor(state, "rm -f '" + dest.string() + "' && nfs-cp '" + area().url("big.bin") + "' '" + dest.string() +
                        "' > /dev/null",
             bytes, "nfs-cp failed");
  fs::remove(dest);
  // This is the last row in registration order that reads big.bin; removing it frees the export's
  // space before the upload rows.
  fs::remove(area().dir / "big.bin");
}
BENCHMARK(BM_NfsCpReadAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Upload(benchmark::State& state) {
  // With the default 512 MiB the uploads use 256 MiB.
  const std::uint64_t bytes = std::min<std::uint64_t>(bench_bytes(), 256ull << 20);
  const fs::path source = scratch_file("upload-src");
  make_big_file(source, bytes);
  std::string content;
  {
    std::ifstream in(source, std::ios::binary);
    // The source is read into memory once, before any iteration, so the timed part never reads the
    // local disk.
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (auto _ : state) {
    // The content handed over is the caller's copy, made outside the time.
    state.PauseTiming();
    // upload_nfs_file takes the content by value and it is moved in, so each iteration needs its
    // own copy.
    std::string copy = content;
    state.ResumeTiming();
    const std::string error = run_here([&]() -> asio::awaitable<std::string> {
      auto session = co_await open_nfs_origin(area().config(), mrvn::rt::process_clock());
      if (!session) co_return session.error();
      (void)co_await call_nfs_remove(*session, session->root_handle, "up.bin");
      auto up = co_await upload_nfs_file(*session, session->root_handle, "up.bin", std::move(copy));
      co_await close_nfs_origin(std::move(*session));
      co_return up ? std::string() : up.error();
    }());
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  fs::remove(source);
  fs::remove(area().dir / "up.bin");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TreeUpload(benchmark::State& state) {
  const std::uint64_t bytes = std::min<std::uint64_t>(bench_bytes(), 256ull << 20);
  const fs::path source = scratch_file("tree");
  fs::create_directories(source);
  make_big_file(source / "up.bin", bytes);
  // The remote target directory is created through the local export path and looked up by name in
  // each iteration.
  fs::create_directories(area().dir / "tree");
  for (auto _ : state) {
    // The previous iteration's file is removed locally, inside the timed loop, so every iteration
    // uploads into an empty directory.
    fs::remove(area().dir / "tree" / "up.bin");
    const std::string error = run_here([&]() -> asio::awaitable<std::string> {
      auto session = co_await open_nfs_origin(area().config(), mrvn::rt::process_clock());
      if (!session) co_return session.error();
      auto tree = co_await lookup_nfs_entry(*session, session->root_handle, "tree");
      if (!tree || !*tree) co_return "lookup failed";
      auto up = co_await upload_tree_to_nfs(*session, source, **tree, nullptr, 0);
      co_await close_nfs_origin(std::move(*session));
      // The tree upload's error is turned into text with to_string, unlike the single-file
      // upload's error.
      co_return up ? std::string() : up.error().to_string();
    }());
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  fs::remove_all(source);
  fs::remove_all(area().dir / "tree");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TreeUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NfsCpUploadAnchor(benchmark::State& state) {
  const std::uint64_t bytes = std::min<std::uint64_t>(bench_bytes(), 256ull << 20);
  const fs::path source = scratch_file("upload-src");
  make_big_file(source, bytes);
  // nfs-cp creates its target exclusively: the last copy is removed first.
  const fs::path target = area().dir / "up-nfscp.bin";
  run_anchor(state, "rm -f '" + target.string() + "' && nfs-cp '" + source.string() + "' '" + area().url("up-nfscp.bin") +
                        "' > /dev/null",
             bytes, "nfs-cp failed");
  fs::remove(source);
  fs::remove(target);
}
BENCHMARK(BM_NfsCpUploadAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();


/// Counts the calls that reach the server.
class CountingTransport final : public NfsTransport {
 public:
  explicit CountingTransport(std::unique_ptr<NfsTransport> inner) : inner_(std::move(inner)) {}
  std::uint64_t calls = 0;
  CallResult<LookupReply> lookup(FileHandle d, std::string n) override { ++calls; return inner_->lookup(std::move(d), std::move(n)); }
  CallResult<GetattrReply> getattr(FileHandle o) override { ++calls; return inner_->getattr(std::move(o)); }
  CallResult<ReadlinkReply> readlink(FileHandle l) override { ++calls; return inner_->readlink(std::move(l)); }
  CallResult<ReadReply> read(FileHandle f, std::uint64_t o, std::uint32_t c) override { ++calls; return inner_->read(std::move(f), o, c); }
  CallResult<ReaddirplusReply> readdirplus(FileHandle d, std::uint64_t c, std::string v, std::uint32_t dc,
                                           std::uint32_t mc) override {
    ++calls;
    return inner_->readdirplus(std::move(d), c, std::move(v), dc, mc);
  }
  CallResult<FsinfoReply> fsinfo(FileHandle r) override { ++calls; return inner_->fsinfo(std::move(r)); }
  CallResult<FsstatReply> fsstat(FileHandle r) override { ++calls; return inner_->fsstat(std::move(r)); }
  CallResult<CreateReply> create(FileHandle d, std::string n) override { ++calls; return inner_->create(std::move(d), std::move(n)); }
  CallResult<WriteReply> write(FileHandle f, std::uint64_t o, std::string d, std::uint32_t s) override {
    ++calls;
    return inner_->write(std::move(f), o, std::move(d), s);
  }
  CallResult<CommitReply> commit(FileHandle f) override { ++calls; return inner_->commit(std::move(f)); }
  CallResult<CreateReply> mkdir(FileHandle d, std::string n) override { ++calls; return inner_->mkdir(std::move(d), std::move(n)); }
  CallResult<StatusReply> symlink(FileHandle d, std::string n, std::string t) override {
    ++calls;
    return inner_->symlink(std::move(d), std::move(n), std::move(t));
  }
  CallResult<StatusReply> remove(FileHandle d, std::string n) override { ++calls; return inner_->remove(std::move(d), std::move(n)); }
  CallResult<StatusReply> rmdir(FileHandle d, std::string n) override { ++calls; return inner_->rmdir(std::move(d), std::move(n)); }
  CallResult<StatusReply> rename(FileHandle a, std::string b, FileHandle c, std::string d) override {
    ++calls;
    return inner_->rename(std::move(a), std::move(b), std::move(c), std::move(d));
  }
  // Unmount is forwarded without being counted.
  asio::awaitable<void> unmount() override { return inner_->unmount(); }

 private:
  std::unique_ptr<NfsTransport> inner_;
};

void make_walk_repo() {
  // Built through the local export path: refs/main, 200 one-line blobs and a snapshot of 200
  // relative symlinks spread over d0 to d9, 20 in each.
  const fs::path repo = mrvn::cache::join_hub_repo_dir(area().dir, "bench/walk");
  // The area is fresh for each process, so this only skips the rebuild on repeated calls within
  // one run.
  if (fs::exists(repo)) return;
  const std::string rev(40, 'a');
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "blobs");
  std::ofstream(repo / "refs" / "main") << rev;
  for (int i = 0; i < 200; ++i) {
    // Each blob name is 58 'b' followed by six digits, 100000 to 100199, 64 characters in all.
    const std::string blob = std::string(58, 'b') + std::to_string(100000 + i);
    std::ofstream(repo / "blobs" / blob) << i;
    const fs::path link = repo / "snapshots" / rev / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i));
    fs::create_directories(link.parent_path());
    // The link sits at repo/snapshots/<rev>/dN, so ../../../blobs climbs from dN, <rev> and
    // snapshots back to the repo.
    fs::create_symlink(fs::path("../../../blobs") / blob, link);
  }
}

// The counting wrapper is swapped in after the session opens, and the count is taken only after
// the four lookups, so nfs_calls covers the walk alone. Each iteration overwrites calls and files,
// so the counters show the last walk.
void BM_SnapshotWalkCalls(benchmark::State& state) {
  make_walk_repo();
  std::uint64_t calls = 0;
  std::size_t files = 0;
  for (auto _ : state) {
    run_here([&]() -> asio::awaitable<bool> {
      auto session = co_await open_nfs_origin(area().config(), mrvn::rt::process_clock());
      if (!session) co_return false;
      auto counting = std::make_unique<CountingTransport>(std::move(session->connection));
      CountingTransport* counter = counting.get();
      session->connection = std::move(counting);
      auto hub = co_await lookup_nfs_entry(*session, session->root_handle, "hub");
      auto repo = co_await lookup_nfs_entry(*session, **hub, mrvn::cache::format_repo_dir_name("bench/walk"));
      auto snapshots = co_await lookup_nfs_entry(*session, **repo, "snapshots");
      auto rev = co_await lookup_nfs_entry(*session, **snapshots, std::string(40, 'a'));
      std::vector<NfsSnapshotFile> out;
      std::vector<FileHandle> stack;
      // The stack holds the handles from the repository down to the revision, which is the
      // directory being walked.
      stack.push_back(**repo);
      stack.push_back(**snapshots);
      stack.push_back(**rev);
      const std::uint64_t before = counter->calls;
      (void)co_await walk_nfs_snapshot_files(*session, std::move(stack), "", out, 0);
      calls = counter->calls - before;
      files = out.size();
      co_await close_nfs_origin(std::move(*session));
      co_return true;
    }());
  }
  state.counters["nfs_calls"] = static_cast<double>(calls);
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_SnapshotWalkCalls)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
