// The release signature check of a large artifact against minisign's own
// check of the same files, in both signature forms: "ED" (BLAKE2b-512 of
// the file signed) and the legacy "Ed" (the file itself signed); and the
// artifact's download from nginx on loopback against curl's.
//
//   MRVN_BENCH_ARTIFACT_BYTES (default 512 MiB), MRVN_BENCH_DIR (default
//   /var/tmp): the artifact, its two signatures and a fresh key pair live in
//   a private directory there, removed at the end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "handover/release_download.hpp"
#include "handover/release_signature.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/spawn.hpp"
#include "runtime/runtime.hpp"
#include "support/nginx_server.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using mrvn::handover::ArtifactFile;

// Passed both into the signed trusted comment ("gpu-morvane-worker@" followed by this value) and
// to `verify_release_signature` as the expected build, so the two must stay the same string.
const std::string kBuild = "20261214101500-0123456789abcdef0123456789abcdef01234567";

// Spawns `argv` (the program looked up on PATH, stdin from /dev/null), waits for it and returns
// its exit status, or -1 when it did not exit normally; throws only if it cannot be started.
int run(const std::vector<std::string>& argv) {
  mrvn::SpawnRequest request;
  request.program = argv.front();
  request.search_path = true;
  request.argv = argv;
  request.stdin_null = true;
  const auto pid = mrvn::spawn_program(request);
  if (!pid) throw std::runtime_error("cannot start " + argv.front());
  int status = 0;
  // Retries until `waitpid` reports the child, so an interrupted wait does not lose its status.
  while (::waitpid(*pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whole file as bytes, read through the stream buffer in one go.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The artifact, its signatures and the key, made once.
struct Release {
  fs::path dir;
  fs::path artifact;
  std::uint64_t size = 0;
  std::string public_key;
  std::string prehashed;
  std::string legacy;

  // Steps run in order: private directory, artifact, key pair, both signatures, then the key and
  // signatures read into memory for the verifier.
  Release() {
    const std::string base = mrvn::env::read_env_nonempty("MRVN_BENCH_DIR").value_or("/var/tmp");
    std::string templ = (fs::path(base) / "mrvn-release-bench.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a directory under " + base);
    dir = templ;
    artifact = dir / "gpu-morvane-worker";
    // Unset or unparsable values fall back to 512 << 20 = 536870912 bytes.
    size = mrvn::env::read_env_nonempty("MRVN_BENCH_ARTIFACT_BYTES")
               .and_then([](const std::string& v) { return mrvn::env::parse_decimal_u64(v); })
               .value_or(std::uint64_t{512} << 20);
    {
      // The inner block closes this descriptor before minisign reads the file.
      mrvn::UniqueFd fd(::open(artifact.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
      // Fixed seed: `mt19937_64` is fully specified, so every run writes the same bytes for the
      // same size.
      std::mt19937_64 random(42);
      // 131072 words of 8 bytes each, so 1 MiB per write.
      std::vector<std::uint64_t> piece(1u << 17);
      for (std::uint64_t done = 0; done < size;) {
        for (auto& word : piece) word = random();
        // The last piece is cut to what remains; for a size of 1.5 MiB this writes 1 MiB, then 512
        // KiB. A size of 0 leaves an empty file.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() * 8, size - done));
        if (!mrvn::files::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(piece.data()), n))) {
          throw std::runtime_error("cannot write the artifact");
        }
        done += n;
      }
    }
    const std::string pub = (dir / "key.pub").string();
    const std::string sec = (dir / "key.sec").string();
    // `-W` makes the secret key without a password, so the `-S` calls below need no input (stdin
    // is null).
    if (run({"minisign", "-G", "-W", "-p", pub, "-s", sec}) != 0) throw std::runtime_error("minisign -G failed");
    const std::string comment = "gpu-morvane-worker@" + kBuild;
    const std::string a = artifact.string();
    // Without `-l` minisign signs the BLAKE2b hash ("ED"); the second call adds `-l` for the
    // legacy form ("Ed"). Both carry the same trusted comment.
    if (run({"minisign", "-S", "-s", sec, "-m", a, "-x", a + ".ED.minisig", "-t", comment}) != 0 ||
        run({"minisign", "-S", "-l", "-s", sec, "-m", a, "-x", a + ".Ed.minisig", "-t", comment}) != 0) {
      throw std::runtime_error("minisign -S failed");
    }
    const std::string key_file = read_all(pub);
    const std::size_t line = key_file.find('\n');
    // A minisign public key file has an untrusted comment on line one and the base64 key on line
    // two; this keeps the second line without its line end.
    public_key = key_file.substr(line + 1, key_file.find('\n', line + 1) - line - 1);
    prehashed = read_all(a + ".ED.minisig");
    legacy = read_all(a + ".Ed.minisig");
  }
  // Errors are ignored through `ec`, so teardown never throws.
  ~Release() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use, before the first timed loop, so making the artifact is never measured;
// removed at program exit.
Release& release() {
  static Release r;
  return r;
}

void verify(benchmark::State& state, bool prehashed) {
  Release& r = release();
  const std::string& signature = prehashed ? r.prehashed : r.legacy;
  for (auto _ : state) {
    ArtifactFile file;
    // The descriptor is owned by `file`, so each iteration opens the artifact anew and closes it
    // when `file` goes.
    file.fd = mrvn::UniqueFd(::open(r.artifact.c_str(), O_RDONLY | O_CLOEXEC));
    file.size = r.size;
    const auto verified =
        mrvn::handover::verify_release_signature(r.public_key, file, signature, "gpu-morvane-worker", kBuild);
    if (!verified) state.SkipWithError(verified.error().c_str());
  }
  // Reports artifact bytes per second: 3 iterations of 512 MiB count as 1.5 GiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.size));
}

void minisign_verify(benchmark::State& state, bool prehashed) {
  Release& r = release();
  const std::string a = r.artifact.string();
  const std::string sig = a + (prehashed ? ".ED.minisig" : ".Ed.minisig");
  const std::string pub = (r.dir / "key.pub").string();
  for (auto _ : state) {
    // Each iteration includes starting the minisign process as well as its check.
    if (run({"minisign", "-V", "-q", "-p", pub, "-m", a, "-x", sig}) != 0) state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.size));
}

void BM_VerifyPrehashed(benchmark::State& state) { verify(state, true); }
void BM_MinisignPrehashedAnchor(benchmark::State& state) { minisign_verify(state, true); }
void BM_VerifyLegacy(benchmark::State& state) { verify(state, false); }
void BM_MinisignLegacyAnchor(benchmark::State& state) { minisign_verify(state, false); }

// nginx serving the artifact's directory, started once.
struct Served {
  // The `port`, `nginx` and `url` initializers run before this body, so `port` already holds the
  // chosen port here.
  Served() {
    // nginx's workers run as another user.
    fs::permissions(release().dir, fs::perms(0755));
    fs::permissions(release().artifact, fs::perms(0644));
    // Serves `dir`, so the URL path is the artifact's file name.
    nginx = std::make_unique<mrvn::testing::NginxStaticServer>(release().dir, release().dir / "nginx", port);
  }
  // Must stay declared before `url`, which reads it during initialization.
  int port = static_cast<int>(mrvn::testing::free_loopback_port());
  std::unique_ptr<mrvn::testing::NginxStaticServer> nginx;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gpu-morvane-worker";
};

Served& served() {
  static Served s;
  return s;
}

mrvn::rt::Runtime& runtime() {
  static mrvn::rt::Runtime r;
  return r;
}

// `download_artifact` into an unnamed temporary file in the bench directory.
void BM_DownloadArtifact(benchmark::State& state) {
  Release& r = release();
  Served& s = served();
  if (!s.nginx->running()) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  for (auto _ : state) {
    // `block_on` runs the download to completion on the shared runtime; a result whose size
    // differs from the artifact's counts as an error.
    auto file = runtime().block_on(mrvn::handover::download_artifact(s.url, r.size, r.dir));
    if (!file) {
      state.SkipWithError(file.error().c_str());
    } else if (file->size != r.size) {
      state.SkipWithError("short download");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.size));
}

void BM_CurlDownloadAnchor(benchmark::State& state) {
  Release& r = release();
  Served& s = served();
  if (!s.nginx->running()) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  for (auto _ : state) {
    // `-f` makes curl exit non-zero on an HTTP error status, which the check turns into a skip.
    if (run({"curl", "-sS", "-f", "-o", "/dev/null", s.url}) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.size));
}

// curl writing the body into a file in the bench directory, as the
// download does (the /dev/null anchor writes nothing).
void BM_CurlToFileAnchor(benchmark::State& state) {
  Release& r = release();
  Served& s = served();
  if (!s.nginx->running()) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  const std::string out = (r.dir / "curl.out").string();
  for (auto _ : state) {
    if (run({"curl", "-sS", "-f", "-o", out, s.url}) != 0) state.SkipWithError("curl failed");
    // Removed inside the timed loop, so every iteration writes a new file, and the removal is
    // timed.
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.size));
}

// Three iterations given the artifact's size; real time is used because most of the work runs in
// other threads or child processes.
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MinisignPrehashedAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MinisignLegacyAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadArtifact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlDownloadAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlToFileAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
