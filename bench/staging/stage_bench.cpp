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
//
// Two more rows: a stage of MRVN_BENCH_MANY_FILES (default 5,000) small
// files of MRVN_BENCH_MANY_FILE_BYTES (default 16 KiB) each, counting the
// events and bytes sent to the controller per file and the CPU seconds,
// against aria2c + sha256sum of the same files; and a stalled source: the
// time from a source's first request until the plan's next source is
// asked, the stall limit set to MRVN_BENCH_STALL_LIMIT_MS (default 2,000;
// the stage's `download_stall_limit`, 60 s in the daemon) through the stage
// request as the tests set it, against curl with the same limit
// (`--speed-limit 1 --speed-time`) falling back to the second URL.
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/model_transfer_listener.hpp"
#include "gateway/test_peer_listener.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/text.hpp"
#include "module/ws_message.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/chunked/chunked_download.hpp"
#include "modules/staging/model/stage_model.hpp"
#include "modules/staging/staging_module.hpp"
#include "modules/weights/manifest.hpp"
#include "runtime/channel.hpp"
#include "bench_measure.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/http_fixture/http_fixture.hpp"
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

// One file of a stage's plan and its only source.
struct PlannedFile {
  std::string rel_path;
  std::uint64_t size = 0;
  std::string digest;
  json::Value source;
};

// The payload of `cmd:stage_resources` for repository `repo`: `planned`,
// with their digests and the weights manifest.
json::Value stage_payload(const std::string& repo, const std::string& operation_id,
                          const std::vector<PlannedFile>& planned) {
  cache::WeightsManifest manifest;
  json::Value files = json::Value::array();
  for (const PlannedFile& p : planned) {
    manifest.files.push_back(cache::ManifestFile{p.rel_path, p.digest, p.size});
    manifest.total_size += p.size;
    json::Value integrity = json::Value::object();
    integrity["algorithm"] = "sha256";
    integrity["digest"] = p.digest;
    json::Value file = json::Value::object();
    file["relPath"] = p.rel_path;
    file["sizeBytes"] = p.size;
    file["integrity"] = std::move(integrity);
    file["sources"] = json::Value::array({p.source});
    files.push_back(std::move(file));
  }
  manifest.root_sha256 = cache::compute_manifest_root_sha256(manifest.files);
  json::Value model = json::Value::object();
  model["hfRepo"] = repo;
  model["source"] = "hf";
  model["downloadable"] = true;
  model["revision"] = kRevision;
  model["manifest"] = cache::serialize_weights_manifest_value(manifest);
  json::Value plan = json::Value::object();
  plan["files"] = std::move(files);
  json::Value payload = json::Value::object();
  payload["model"] = std::move(model);
  payload["sourcePlan"] = std::move(plan);
  payload["targetStorage"] = "primary";
  payload["operationId"] = operation_id;
  return payload;
}

// Every file of the large-file rows from the upstream or the peer.
json::Value stage_payload(const std::string& repo, const std::string& operation_id, From from) {
  const Origin& origin = Origin::get();
  std::vector<PlannedFile> planned;
  for (std::uint64_t i = 0; i < file_count(); ++i) {
    json::Value source = json::Value::object();
    if (from == From::Upstream) {
      source["kind"] = "upstream";
      source["url"] = origin.url(i);
    } else {
      source["kind"] = "peer";
      source["baseUrl"] = Peer::get().base_url();
      source["grant"] = Peer::get().grant();
    }
    planned.push_back(PlannedFile{file_name(i), file_bytes(), origin.digest(), std::move(source)});
  }
  return stage_payload(repo, operation_id, planned);
}

// What a stage sent to the controller.
struct SentEvents {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // the messages as the session writes them
};

asio::awaitable<void> run_stage(staging::StagingModule* module, json::Value payload, module::ModuleContextPtr ctx,
                                std::string* error) {
  auto r = co_await module->handle("cmd:stage_resources", std::move(payload), std::move(ctx));
  if (!r) *error = r.error().text();
}

// Runs one `cmd:stage_resources` to its answer (two runtime threads, a
// writer thread taking the events as the session's writer does, written as
// it writes them); its wall and CPU seconds and what it sent, or the error.
struct StageRun {
  double seconds = 0;
  double cpu = 0;
  SentEvents sent;
  std::string error;
};

StageRun run_stage_command(staging::StagingModule& module, json::Value payload, const fs::path& manifest_path) {
  StageRun run;
  auto channel = rt::make_channel<module::WsMessage>(256);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (;;) {
      const bool last = done.load();
      while (auto m = channel.receiver.try_recv()) {
        ++run.sent.count;
        if (auto text = module::serialize_ws_message(*m)) run.sent.bytes += text->size();
      }
      if (last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  asio::io_context io;
  auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
      .node_id = "node-1", .manifest_path = manifest_path, .outbound = channel.sender, .executor = io.get_executor(),
      .clock = rt::process_clock()});
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(io, run_stage(&module, std::move(payload), ctx, &run.error), asio::detached);
  std::thread second([&io] { io.run(); });  // the daemon's runtime has two task threads
  io.run();
  second.join();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  writer.join();
  run.cpu = cpu_seconds() - cpu0;
  return run;
}

void stage_row(benchmark::State& state, From from) {
  Origin& origin = Origin::get();
  if (auto missing = source_missing(from); !missing.empty()) return state.SkipWithError(missing.c_str());
  staging::StagingModule module(staging::new_standalone_staging_services(std::make_shared<rt::RealClock>()));
  static int round = 0;
  for (auto _ : state) {
    const std::string repo = "bench/model-" + std::to_string(round);
    json::Value payload = stage_payload(repo, "op-" + std::to_string(round), from);
    ++round;
    const StageRun run = run_stage_command(module, std::move(payload), origin.manifest_path());
    std::error_code ec;
    fs::remove_all(cache::join_hub_repo_dir(origin.primary(), repo), ec);
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
    report(state, run.seconds, run.cpu);
    state.counters["events"] = static_cast<double>(run.sent.count);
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
      auto request = std::make_shared<staging::ChunkedDownloadRequest>(rt::process_clock());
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

// Many small files: nginx serving MRVN_BENCH_MANY_FILES files of
// MRVN_BENCH_MANY_FILE_BYTES each, every file's content its own.
std::uint64_t many_count() { return std::max<std::uint64_t>(1, env_u64("MRVN_BENCH_MANY_FILES", 5000)); }
std::uint64_t many_bytes() { return env_u64("MRVN_BENCH_MANY_FILE_BYTES", 16384); }
std::string many_name(std::uint64_t i) {
  const std::string n = std::to_string(i);
  return "shard-" + std::to_string(i / 500) + "/file-" + std::string(5 - std::min<std::size_t>(5, n.size()), '0') + n +
         ".bin";
}

class ManyFiles {
 public:
  static ManyFiles& get() {
    static ManyFiles many;
    return many;
  }
  bool ok() const { return nginx_ && nginx_->running(); }
  std::string url(std::uint64_t i) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + many_name(i); }
  const std::string& digest(std::uint64_t i) const { return digests_[i]; }
  fs::path www() const { return dir_ / "www"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path primary() const { return dir_ / "primary"; }
  fs::path manifest_path() const { return dir_ / "manifest.json"; }

 private:
  ManyFiles() {
    const char* base = std::getenv("MRVN_BENCH_DIR");
    dir_ = fs::path(base != nullptr ? base : "/var/tmp") / ("mrvn-stage-many-bench-" + std::to_string(::getpid()));
    fs::create_directories(primary());
    fs::create_directories(work());
    testing::write_text(manifest_path().string(), R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" +
                                                      primary().string() + R"("}]})");
    for (std::uint64_t i = 0; i < many_count(); ++i) {
      std::string content(many_bytes(), '\0');
      const std::string seed = "file " + std::to_string(i) + "\n";
      for (std::size_t at = 0; at < content.size(); ++at) content[at] = seed[at % seed.size()];
      const fs::path path = www() / many_name(i);
      fs::create_directories(path.parent_path());
      testing::write_text(path.string(), content);
      digests_.push_back(testing::digest_hex(content));
    }
    port_ = testing::free_loopback_port();
    nginx_ = std::make_unique<testing::NginxStaticServer>(www(), dir_ / "nginx", port_);
  }
  ~ManyFiles() {
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  int port_ = 0;
  std::vector<std::string> digests_;
  std::unique_ptr<testing::NginxStaticServer> nginx_;
};

void report_many(benchmark::State& state, double seconds, double cpu) {
  state.SetIterationTime(seconds);
  state.counters["files_per_s"] = static_cast<double>(many_count()) / seconds;
  state.counters["cpu_s"] = cpu;
}

// `cmd:stage_resources` of the many files from nginx: what it sent to the
// controller per file, and its CPU seconds (this process: the staging and
// the writer thread that writes the events).
void BM_StageManyFiles(benchmark::State& state) {
  ManyFiles& many = ManyFiles::get();
  if (!many.ok()) return state.SkipWithError("nginx is not installed");
  staging::StagingModule module(staging::new_standalone_staging_services(std::make_shared<rt::RealClock>()));
  static int round = 0;
  for (auto _ : state) {
    const std::string repo = "bench/many-" + std::to_string(round);
    std::vector<PlannedFile> planned;
    for (std::uint64_t i = 0; i < many_count(); ++i) {
      json::Value source = json::Value::object();
      source["kind"] = "upstream";
      source["url"] = many.url(i);
      planned.push_back(PlannedFile{many_name(i), many_bytes(), many.digest(i), std::move(source)});
    }
    json::Value payload = stage_payload(repo, "op-many-" + std::to_string(round), planned);
    ++round;
    const StageRun run = run_stage_command(module, std::move(payload), many.manifest_path());
    std::error_code ec;
    fs::remove_all(cache::join_hub_repo_dir(many.primary(), repo), ec);
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
    report_many(state, run.seconds, run.cpu);
    const double files = static_cast<double>(many_count());
    state.counters["events"] = static_cast<double>(run.sent.count);
    state.counters["events_per_file"] = static_cast<double>(run.sent.count) / files;
    state.counters["sent_bytes_per_file"] = static_cast<double>(run.sent.bytes) / files;
  }
}
BENCHMARK(BM_StageManyFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The operator's way: aria2c (8 downloads at once, keep-alive) of the same
// files into their folders, flushed, then sha256sum of them, digests checked.
void BM_Aria2cSha256sumManyAnchor(benchmark::State& state) {
  ManyFiles& many = ManyFiles::get();
  const std::string aria2c = find_program("aria2c");
  if (aria2c.empty()) return state.SkipWithError("aria2c is not installed");
  if (!many.ok()) return state.SkipWithError("nginx is not installed");
  const fs::path out = many.work() / "aria2c";
  const fs::path list = many.work() / "aria2c.list";
  {
    std::ofstream l(list);
    for (std::uint64_t i = 0; i < many_count(); ++i) l << many.url(i) << "\n  out=" << many_name(i) << "\n";
  }
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    testing::ProcessSpec fetch;
    fetch.argv = {aria2c, "-q", "-j8", "--allow-overwrite=true", "-d", out.string(), "-i", list.string()};
    const auto fetched = testing::run_process(fetch, std::chrono::hours(2));
    testing::ProcessSpec sha;
    sha.argv = {find_program("sha256sum")};
    for (std::uint64_t i = 0; i < many_count(); ++i) {
      flush_file(out / many_name(i));
      sha.argv.push_back((out / many_name(i)).string());
    }
    testing::ProcessResult summed;
    if (fetched.exit_code == 0) summed = testing::run_process(sha, std::chrono::hours(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    fs::remove_all(out, ec);
    if (fetched.exit_code != 0) return state.SkipWithError(("aria2c failed: " + fetched.err).c_str());
    bool all = summed.exit_code == 0;
    for (std::uint64_t i = 0; all && i < many_count(); ++i) all = summed.out.find(many.digest(i)) != std::string::npos;
    if (!all) return state.SkipWithError(("sha256sum failed: " + summed.err).c_str());
    report_many(state, seconds, cpu);
  }
}
BENCHMARK(BM_Aria2cSha256sumManyAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A stalled source: one file whose first source sends its head and then
// nothing, its second source the whole file. Timed from the stalled
// source's first request to the second source's first request.
std::chrono::milliseconds stall_limit() {
  return std::chrono::milliseconds(env_u64("MRVN_BENCH_STALL_LIMIT_MS", 2000));
}

// Two loopback sources that note when each request came.
struct StallSources {
  std::string body = std::string(1 << 20, 'w');
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> stalled_at, served_at;
  testing::HttpFixture stalled{[this](const testing::FixtureRequest&) {
    std::lock_guard lock(mutex);
    stalled_at.push_back(std::chrono::steady_clock::now());
    testing::FixtureReply reply;
    reply.body = body;
    reply.cut_at = 0;
    reply.stall = true;
    return reply;
  }};
  testing::HttpFixture good{[this](const testing::FixtureRequest& request) {
    {
      std::lock_guard lock(mutex);
      served_at.push_back(std::chrono::steady_clock::now());
    }
    return testing::HttpFixture::serve_range(body, request);
  }};

  // Seconds from the first stalled request to the first served one; none
  // when either did not come.
  std::optional<double> to_next_source() {
    std::lock_guard lock(mutex);
    if (stalled_at.empty() || served_at.empty()) return std::nullopt;
    return std::chrono::duration<double>(served_at.front() - stalled_at.front()).count();
  }
  std::size_t stalled_requests() {
    std::lock_guard lock(mutex);
    return stalled_at.size();
  }
};

void report_stall(benchmark::State& state, StallSources& sources) {
  const auto seconds = sources.to_next_source();
  if (!seconds) return state.SkipWithError("the next source was never asked");
  state.SetIterationTime(*seconds);
  state.counters["stall_limit_s"] = std::chrono::duration<double>(stall_limit()).count();
  state.counters["limits_to_next_source"] = *seconds / std::chrono::duration<double>(stall_limit()).count();
  state.counters["stalled_requests"] = static_cast<double>(sources.stalled_requests());
}

asio::awaitable<void> run_stage_model(staging::ModelStageRequest request, std::string* error) {
  auto r = co_await staging::stage_model(std::move(request));
  if (!r) *error = r.error().text();
}

// The stage pipeline with the plan's two sources, the stall limit set
// through the stage request.
void BM_StalledSourceGivesWay(benchmark::State& state) {
  ManyFiles& many = ManyFiles::get();  // its cache disk and node manifest
  static int round = 0;
  for (auto _ : state) {
    StallSources sources;
    const std::string repo = "bench/stall-" + std::to_string(round++);
    staging::ModelSourcePlanFile file;
    file.relPath = "w.bin";
    file.sizeBytes = sources.body.size();
    file.integrity.digest = testing::digest_hex(sources.body);
    file.sources.push_back(staging::ModelSourceRef{staging::UpstreamSource{sources.stalled.url("/w.bin")}});
    file.sources.push_back(staging::ModelSourceRef{staging::UpstreamSource{sources.good.url("/w.bin")}});
    staging::ModelStageRequest request;
    request.model.hfRepo = repo;
    request.model.source = "hf";
    request.model.downloadable = true;
    request.model.revision = std::string(40, 'c');
    request.source_plan = staging::ModelSourcePlan{{file}};
    request.download_stall_limit = stall_limit();
    request.operation = std::make_shared<staging::StageOperation>();
    request.operation_id = "op-stall";
    auto environment = std::make_shared<staging::StageModelEnvironment>();
    environment->cache = std::make_shared<cache::CacheTables>(rt::process_clock());
    request.environment = environment;
    auto channel = rt::make_channel<module::WsMessage>(4096);
    asio::io_context io;
    request.ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = many.manifest_path(), .outbound = channel.sender,
        .executor = io.get_executor(), .clock = rt::process_clock()});
    std::string error;
    asio::co_spawn(io, run_stage_model(std::move(request), &error), asio::detached);
    std::thread second([&io] { io.run(); });
    io.run();
    second.join();
    std::error_code ec;
    fs::remove_all(cache::join_hub_repo_dir(many.primary(), repo), ec);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    report_stall(state, sources);
  }
}
BENCHMARK(BM_StalledSourceGivesWay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The operator's way: curl with the same limit (whole seconds), then the
// second URL when the first gave up.
void BM_CurlStallFallbackAnchor(benchmark::State& state) {
  ManyFiles& many = ManyFiles::get();
  const std::string curl = find_program("curl");
  if (curl.empty()) return state.SkipWithError("curl is not installed");
  const auto limit_s = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(stall_limit()).count());
  for (auto _ : state) {
    StallSources sources;
    const fs::path out = many.work() / "curl.bin";
    const std::string script = curl + " -sf --speed-limit 1 --speed-time " + std::to_string(limit_s) + " -o " +
                               out.string() + " " + sources.stalled.url("/w.bin") + " || " + curl + " -sf -o " +
                               out.string() + " " + sources.good.url("/w.bin");
    testing::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    const auto result = testing::run_process(spec, std::chrono::minutes(10));
    std::error_code ec;
    fs::remove(out, ec);
    if (result.exit_code != 0) return state.SkipWithError(("curl failed: " + result.err).c_str());
    report_stall(state, sources);
  }
}
BENCHMARK(BM_CurlStallFallbackAnchor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
