// A model stage end to end: `cmd:stage_resources` through the staging
// module (in this process, no controller) fetching several files from nginx
// on loopback, or from a peer worker's model transfer listener (in this
// process) under a transfer grant, into the primary cache, verifying them
// and publishing the snapshot, timed until the command's answer; against
// aria2c -x8 of the same files from the same server followed by sha256sum
// of them, and against the raw download of the same files (the chunked
// download, all files at once under one budget of 8 connections, no
// verification or publication).
//
//   MRVN_BENCH_STAGE_BYTES=10737418240 MRVN_BENCH_DIR=/var/tmp build/bench/staging/stage_bench
//
// MRVN_BENCH_STAGE_BYTES (default 10 GiB) is split over
// MRVN_BENCH_STAGE_FILES files (default 4), sparse on the server's side.
// Every row writes into a directory under MRVN_BENCH_DIR (default
// /var/tmp), flushes what it wrote to disk, and deletes it afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/model_transfer_listener.hpp"
#include "gateway/test_peer_listener.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/chunked/chunked_download.hpp"
#include "modules/staging/staging_module.hpp"
#include "modules/weights/manifest.hpp"
#include "runtime/channel.hpp"
#include "bench_measure.hpp"
#include "support/nginx_server.hpp"
#include "support/programs.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"
#include "support/test_controller/test_pki.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace mrvn;

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::stoull(v) : fallback;
}
std::uint64_t stage_bytes() { return env_u64("MRVN_BENCH_STAGE_BYTES", 10ull << 30); }
std::uint64_t file_count() { return std::max<std::uint64_t>(1, env_u64("MRVN_BENCH_STAGE_FILES", 4)); }
std::uint64_t file_bytes() { return stage_bytes() / file_count(); }

using testing::find_program;

using bench::cpu_seconds;
using bench::flush_file;
using bench::warm_page_cache;

// SHA-256 of `size` zero bytes (the sparse files' content), in hex.
std::string zero_digest(std::uint64_t size) {
  std::vector<unsigned char> zeros(1 << 20, 0);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    EVP_DigestUpdate(ctx, zeros.data(), n);
    left -= n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return text::hex_lower(std::span<const unsigned char>(md, len));
}

std::string file_name(std::uint64_t i) { return "model-" + std::to_string(i + 1) + "-of-" + std::to_string(file_count()) + ".safetensors"; }

// nginx serving the sparse files; the cache disk and the node manifest.
class Origin {
 public:
  static Origin& get() {
    static Origin origin;
    return origin;
  }
  bool ok() const { return nginx_ && nginx_->running(); }
  std::string url(std::uint64_t i) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file_name(i); }
  const fs::path& dir() const { return dir_; }
  fs::path primary() const { return dir_ / "primary"; }
  fs::path manifest_path() const { return dir_ / "manifest.json"; }
  const std::string& digest() const { return digest_; }

 private:
  Origin() {
    const char* base = std::getenv("MRVN_BENCH_DIR");
    dir_ = fs::path(base != nullptr ? base : "/var/tmp") / ("mrvn-stage-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "nginx");
    fs::create_directories(primary());
    fs::create_directories(dir_ / "work");
    testing::write_text(manifest_path().string(), R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" +
                                                      primary().string() + R"("}]})");
    for (std::uint64_t i = 0; i < file_count(); ++i) {
      {
        std::ofstream f(dir_ / "www" / file_name(i));
      }
      fs::resize_file(dir_ / "www" / file_name(i), file_bytes());
    }
    digest_ = zero_digest(file_bytes());
    for (std::uint64_t i = 0; i < file_count(); ++i) warm_page_cache(dir_ / "www" / file_name(i));
    port_ = testing::free_loopback_port();
    nginx_ = std::make_unique<testing::NginxStaticServer>(dir_ / "www", dir_ / "nginx", port_);
  }
  ~Origin() {
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  int port_ = 0;
  std::string digest_;
  std::unique_ptr<testing::NginxStaticServer> nginx_;
};

// The model's revision in every plan and in the peer's cache.
const std::string kRevision(40, 'b');
constexpr std::string_view kPeerRepo = "bench/peer";

// A peer worker's model transfer listener (in this process, on its own
// thread) serving the same files from its cache, which links them.
class Peer {
 public:
  static Peer& get() {
    static Peer peer;
    return peer;
  }
  bool ok() const { return listener_->ready(); }
  std::string base_url() const {
    return listener_->url("/files/models/" + cache::format_repo_dir_name(kPeerRepo));
  }
  std::string url(std::uint64_t i) const { return base_url() + "/" + file_name(i); }
  const std::string& grant() const { return grant_; }

 private:
  Peer() {
    // As in the daemon: a client that hangs up fails the write, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    const Origin& origin = Origin::get();
    const fs::path dir = origin.dir() / "peer";
    const fs::path hub = dir / "hub";
    const fs::path snapshot = hub / cache::format_repo_dir_name(kPeerRepo) / "snapshots" / kRevision;
    fs::create_directories(snapshot);
    for (std::uint64_t i = 0; i < file_count(); ++i) fs::create_hard_link(origin.dir() / "www" / file_name(i), snapshot / file_name(i));
    grant_ = testing::sign_transfer_grant("bench-key", {{"sourceNodeId", "node-peer"},
                                                         {"destNodeId", "node-1"},
                                                         {"kind", "models"},
                                                         {"hfRepo", std::string(kPeerRepo)},
                                                         {"revision", kRevision},
                                                         {"expiresAt", gateway::unix_time_ms() + 86400000}});
    gateway::test_support::TestPeerListenerOptions options;
    options.identity_dir = dir / "identity";
    options.hub_dir = hub;
    options.node_id = "node-peer";
    options.token = "bench-key";
    options.max_sessions = 64;
    // Two threads, as the daemon's runtime has.
    options.threads = 2;
    listener_ = std::make_unique<gateway::test_support::TestPeerListener>(std::move(options));
  }

  std::string grant_;
  std::unique_ptr<gateway::test_support::TestPeerListener> listener_;
};

// Where a row fetches the files from.
enum class From { Upstream, Peer };

std::string source_url(From from, std::uint64_t i) {
  return from == From::Upstream ? Origin::get().url(i) : Peer::get().url(i);
}
std::optional<std::string> source_authorization(From from) {
  if (from == From::Upstream) return std::nullopt;
  return "Bearer " + Peer::get().grant();
}
// Why the row cannot run, or empty.
std::string source_missing(From from) {
  if (!Origin::get().ok()) return "nginx is not installed";
  if (from == From::Peer && !Peer::get().ok()) return "the model transfer listener did not start";
  return {};
}

void report(benchmark::State& state, double seconds, double cpu) {
  const double bytes = static_cast<double>(file_bytes() * file_count());
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

// The payload of `cmd:stage_resources` for repository `repo`: every file
// from the upstream or the peer, with its digest and the weights manifest.
json::Value stage_payload(const std::string& repo, const std::string& operation_id, From from) {
  const Origin& origin = Origin::get();
  weights::WeightsManifest manifest;
  json::Value files = json::Value::array();
  for (std::uint64_t i = 0; i < file_count(); ++i) {
    manifest.files.push_back(weights::ManifestFile{file_name(i), origin.digest(), file_bytes()});
    json::Value source = json::Value::object();
    if (from == From::Upstream) {
      source["kind"] = "upstream";
      source["url"] = origin.url(i);
    } else {
      source["kind"] = "peer";
      source["baseUrl"] = Peer::get().base_url();
      source["grant"] = Peer::get().grant();
    }
    json::Value integrity = json::Value::object();
    integrity["algorithm"] = "sha256";
    integrity["digest"] = origin.digest();
    json::Value file = json::Value::object();
    file["relPath"] = file_name(i);
    file["sizeBytes"] = file_bytes();
    file["integrity"] = std::move(integrity);
    file["sources"] = json::Value::array({std::move(source)});
    files.push_back(std::move(file));
  }
  manifest.total_size = file_bytes() * file_count();
  manifest.root_sha256 = weights::compute_manifest_root_sha256(manifest.files);
  json::Value model = json::Value::object();
  model["hfRepo"] = repo;
  model["source"] = "hf";
  model["downloadable"] = true;
  model["revision"] = kRevision;
  model["manifest"] = weights::serialize_weights_manifest_value(manifest);
  json::Value plan = json::Value::object();
  plan["files"] = std::move(files);
  json::Value payload = json::Value::object();
  payload["model"] = std::move(model);
  payload["sourcePlan"] = std::move(plan);
  payload["targetStorage"] = "primary";
  payload["operationId"] = operation_id;
  return payload;
}

asio::awaitable<void> run_stage(staging::StagingModule* module, json::Value payload, module::ModuleContextPtr ctx,
                                std::string* error) {
  auto r = co_await module->handle("cmd:stage_resources", std::move(payload), std::move(ctx));
  if (!r) *error = r.error().text();
}

void stage_row(benchmark::State& state, From from) {
  Origin& origin = Origin::get();
  if (auto missing = source_missing(from); !missing.empty()) return state.SkipWithError(missing.c_str());
  staging::StagingModule module(staging::new_staging_services());
  static int round = 0;
  for (auto _ : state) {
    const std::string repo = "bench/model-" + std::to_string(round);
    json::Value payload = stage_payload(repo, "op-" + std::to_string(round), from);
    ++round;
    auto channel = rt::make_channel<connection::WsMessage>(256);
    // The session's writer: takes every event as it comes.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> events{0};
    std::thread writer([&] {
      while (!done.load()) {
        while (auto m = channel.receiver.try_recv()) events.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    asio::io_context io;
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = origin.manifest_path(), .outbound = channel.sender, .executor = io.get_executor()});
    std::string error;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(io, run_stage(&module, std::move(payload), ctx, &error), asio::detached);
    std::thread second([&io] { io.run(); });  // the daemon's runtime has two task threads
    io.run();
    second.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    done = true;
    writer.join();
    std::error_code ec;
    fs::remove_all(cache::join_hub_repo_dir(origin.primary(), repo), ec);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    report(state, seconds, cpu);
    state.counters["events"] = static_cast<double>(events.load());
  }
}

void BM_StageFromUpstream(benchmark::State& state) { stage_row(state, From::Upstream); }
BENCHMARK(BM_StageFromUpstream)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// aria2c -x8 of every file into a fresh `out`, each file flushed; with
// `sum`, sha256sum of them afterwards (its digests checked).
void aria2c_row(benchmark::State& state, const std::string& name, bool sum, From from) {
  Origin& origin = Origin::get();
  const std::string aria2c = find_program("aria2c");
  if (aria2c.empty()) return state.SkipWithError("aria2c is not installed");
  if (auto missing = source_missing(from); !missing.empty()) return state.SkipWithError(missing.c_str());
  const fs::path out = origin.dir() / "work" / name;
  const fs::path list = origin.dir() / "work" / (name + ".list");
  {
    std::ofstream l(list);
    for (std::uint64_t i = 0; i < file_count(); ++i) l << source_url(from, i) << "\n";
  }
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    testing::ProcessSpec fetch;
    fetch.argv = {aria2c, "-q", "-x8", "-s8", "--file-allocation=falloc", "--allow-overwrite=true",
                  "-d", out.string(), "-i", list.string()};
    if (auto authorization = source_authorization(from)) fetch.argv.push_back("--header=Authorization: " + *authorization);
    const auto fetched = testing::run_process(fetch, std::chrono::hours(2));
    testing::ProcessSpec sha;
    sha.argv = {find_program("sha256sum")};
    for (std::uint64_t i = 0; i < file_count(); ++i) {
      flush_file(out / file_name(i));
      sha.argv.push_back((out / file_name(i)).string());
    }
    testing::ProcessResult summed;
    if (sum && fetched.exit_code == 0) summed = testing::run_process(sha, std::chrono::hours(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    fs::remove_all(out, ec);
    if (fetched.exit_code != 0) return state.SkipWithError(("aria2c failed: " + fetched.err).c_str());
    if (sum && (summed.exit_code != 0 || summed.out.find(origin.digest()) == std::string::npos)) {
      return state.SkipWithError(("sha256sum failed: " + summed.err).c_str());
    }
    report(state, seconds, cpu);
  }
}

void BM_Aria2cSha256sumAnchor(benchmark::State& state) { aria2c_row(state, "aria2c", true, From::Upstream); }
BENCHMARK(BM_Aria2cSha256sumAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// aria2c alone: how much of the anchor the download is.
void BM_Aria2cAlone(benchmark::State& state) { aria2c_row(state, "aria2c-alone", false, From::Upstream); }
BENCHMARK(BM_Aria2cAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The raw download: the chunked download of every file at once, sharing one
// budget of 8 connections as a stage's files do, each file flushed; no
// verification, no publication, no activity.
void raw_row(benchmark::State& state, From from) {
  Origin& origin = Origin::get();
  if (auto missing = source_missing(from); !missing.empty()) return state.SkipWithError(missing.c_str());
  auto client = http::HttpClient::create();
  const fs::path out = origin.dir() / "work" / "raw";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    auto budget = std::make_shared<staging::ConnectionBudget>(8);
    asio::io_context io;
    std::vector<std::string> errors(file_count());
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < file_count(); ++i) {
      auto request = std::make_shared<staging::ChunkedDownloadRequest>();
      request->client = std::make_shared<const http::HttpClient>(*client);
      request->url = source_url(from, i);
      request->authorization = source_authorization(from);
      request->destination = out / file_name(i);
      request->size = file_bytes();
      request->connection_budget = budget;
      request->sink = std::make_shared<staging::NullProgressSink>();
      asio::co_spawn(
          io,
          [](std::shared_ptr<const staging::ChunkedDownloadRequest> r, std::string& e) -> asio::awaitable<void> {
            auto result = co_await staging::download_file_chunked(r);
            if (!result) e = result.error().to_string();
            flush_file(r->destination);
          }(request, errors[i]),
          asio::detached);
    }
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    fs::remove_all(out, ec);
    for (const auto& e : errors) {
      if (!e.empty()) return state.SkipWithError(e.c_str());
    }
    report(state, seconds, cpu);
  }
}
void BM_RawChunkedDownload(benchmark::State& state) { raw_row(state, From::Upstream); }
BENCHMARK(BM_RawChunkedDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same rows with a peer worker as the source.
void BM_StageFromPeer(benchmark::State& state) { stage_row(state, From::Peer); }
BENCHMARK(BM_StageFromPeer)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Aria2cSha256sumPeerAnchor(benchmark::State& state) { aria2c_row(state, "aria2c-peer", true, From::Peer); }
BENCHMARK(BM_Aria2cSha256sumPeerAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Aria2cAlonePeer(benchmark::State& state) { aria2c_row(state, "aria2c-peer-alone", false, From::Peer); }
BENCHMARK(BM_Aria2cAlonePeer)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_RawChunkedDownloadPeer(benchmark::State& state) { raw_row(state, From::Peer); }
BENCHMARK(BM_RawChunkedDownloadPeer)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
