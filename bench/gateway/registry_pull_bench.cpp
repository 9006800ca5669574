// A peer's image pull from the registry front: `skopeo copy` of an image
// with one large layer from the data gateway (in this process, blobs read
// from the content store files of the private containerd of the tests)
// against skopeo copying the same image from Debian's docker-registry on
// loopback, both over TLS and both into a `dir:` destination on disk; and
// 1 or 4 curl clients fetching the layer blob at once from either server.
//
//   tests/services/containerd-start.sh /tmp/mrvn-cd-bench
//   MRVN_TEST_CONTAINERD_SOCKET=/tmp/mrvn-cd-bench/containerd.sock MRVN_BENCH_LAYER_BYTES=1073741824
//     MRVN_BENCH_DIR=/var/tmp build/bench/gateway/registry_pull_bench
//     --benchmark_enable_random_interleaving=true   (one command line)
//   tests/services/containerd-stop.sh /tmp/mrvn-cd-bench
//
// MRVN_BENCH_LAYER_BYTES (default 1 GiB) sizes the layer (one file of
// random bytes in an uncompressed tar). The image is imported into the
// namespace "moby" under docker.io/mrvn-bench/large:latest and removed at
// the end; everything else lives under MRVN_BENCH_DIR (default /var/tmp)
// and is deleted at the end.
#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/serve.hpp"
#include "gateway/test_identity.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/hmac.hpp"
#include "lib/text.hpp"
#include "modules/registry/registry_front.hpp"
#include "support/programs.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_pki.hpp"
#include "tls/spki_pin.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace mrvn;

// Used with ":latest" as the containerd image name and in encoded form in the gateway's URLs.
constexpr std::string_view kImage = "docker.io/mrvn-bench/large";

// An empty value counts as unset. The result sets the dd size (in whole MiB) and the bytes counted
// by pull(); fetch_layer() uses the real tar size instead.
std::uint64_t layer_bytes() {
  const char* v = std::getenv("MRVN_BENCH_LAYER_BYTES");
  return v != nullptr && *v != '\0' ? std::stoull(v) : (1ull << 30);
}

using testing::find_program;

std::string b64url(std::string_view bytes) {
  return tls::base64url_no_pad(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Streams the file in 1 MiB chunks; the loop condition also takes the final partial chunk. A
// SHA-256 digest is 32 bytes, which gives 64 hex characters.
std::string sha256_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(1 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return text::hex_lower(std::span<const unsigned char>(md, len));
}

// Stores `file` as a blob of the OCI layout at `oci`; gives its digest.
std::string put_blob(const fs::path& oci, const fs::path& file) {
  // Files are named by their digest, as an OCI layout requires. The rename moves rather than
  // copies, so the source and the layout stay under dir_.
  const std::string hex = sha256_hex(file);
  fs::rename(file, oci / "blobs" / "sha256" / hex);
  return "sha256:" + hex;
}

std::string put_text_blob(const fs::path& oci, const std::string& text) {
  // Every text blob goes through the same temporary name, so these calls must not overlap.
  const fs::path tmp = oci / "blob.tmp";
  testing::write_text(tmp.string(), text);
  return put_blob(oci, tmp);
}

// Only the first failure is recorded; later commands still run, and callers check error after a
// batch of commands. Each command may run for up to 20 minutes.
testing::ProcessResult must_run(const testing::ProcessSpec& spec, std::string& error) {
  auto r = testing::run_process(spec, std::chrono::minutes(20));
  if (r.exit_code != 0 && error.empty()) error = spec.argv[0] + " failed: " + r.out + r.err;
  return r;
}

// The image in containerd, the gateway serving it, docker-registry holding
// a copy of it.
class Setup {
 public:
  // Built on first use, before any timed region. Setup failures are stored in error_ rather than
  // thrown, so every benchmark can report the same reason and skip.
  static Setup& get() {
    static Setup s;
    return s;
  }
  const std::string& error() const { return error_; }
  // The port is read from bound_, which the gateway fills in once it has bound.
  std::string front_source() const {
    return "docker://127.0.0.1:" + std::to_string(bound_->port.load()) + "/" +
           registry::encode_registry_name(kImage) + ":latest";
  }
  std::string anchor_source() const {
    return "docker://127.0.0.1:" + std::to_string(registry_port_) + "/mrvn-bench/large:latest";
  }
  std::string front_blob_url() const {
    return "https://127.0.0.1:" + std::to_string(bound_->port.load()) + "/v2/" +
           registry::encode_registry_name(kImage) + "/blobs/" + layer_digest_;
  }
  std::string anchor_blob_url() const {
    return "https://127.0.0.1:" + std::to_string(registry_port_) + "/v2/mrvn-bench/large/blobs/" + layer_digest_;
  }
  std::uint64_t layer_size() const { return layer_size_; }
  const fs::path& dir() const { return dir_; }
  const std::string& grant() const { return grant_; }

 private:
  // Each stage depends on the one before it; an early return leaves error_ set, and
  // start_docker_registry checks error_ itself because start_gateway may fail without returning a
  // status.
  Setup() {
    const char* socket = std::getenv("MRVN_TEST_CONTAINERD_SOCKET");
    if (socket == nullptr || *socket == '\0') {
      error_ = "MRVN_TEST_CONTAINERD_SOCKET is not set (tests/services/containerd-start.sh)";
      return;
    }
    socket_ = socket;
    // find_program gives an empty string for a missing program.
    for (const char* program : {"skopeo", "docker-registry", "ctr"}) {
      if (find_program(program).empty()) {
        error_ = std::string(program) + " is not installed";
        return;
      }
    }
    const char* base = std::getenv("MRVN_BENCH_DIR");
    dir_ = fs::path(base != nullptr ? base : "/var/tmp") / ("mrvn-registry-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write_credentials();
    if (!build_and_import_image()) return;
    start_gateway();
    start_docker_registry();
  }

  // Stops docker-registry first, then the gateway's io_context, and joins its thread before the
  // containerd image is removed.
  ~Setup() {
    if (registry_) {
      registry_->signal(SIGTERM);
      (void)registry_->wait(std::chrono::seconds(10));
    }
    io_.stop();
    if (runner_.joinable()) runner_.join();
    // The image is removed only if the import succeeded.
    if (imported_) {
      (void)testing::run_process(
          {.argv = {find_program("ctr"), "--address", socket_, "-n", "moby", "images", "rm", std::string(kImage) + ":latest"}});
      // The content goes with the image's garbage collection.
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write_credentials() {
    const fs::path id = dir_ / "identity";
    fs::create_directories(id);
    fs::create_directories(dir_ / "certs");
    const auto worker_ca = testing::make_ca("worker-ca");
    const auto cluster_ca = testing::make_ca("cluster-ca");
    gateway::test_support::write_test_gateway_identity(id, "node-a", worker_ca, cluster_ca, "tok-1");
    const auto peer = testing::issue_cert(
        worker_ca, {.common_name = "node-b", .alt_names = {"URI:mrvn://worker/node-b?gen=1"}, .extended_key_usage = "clientAuth"});
    testing::write_text((dir_ / "certs" / "client.cert").string(), peer.cert_pem());
    testing::write_text((dir_ / "certs" / "client.key").string(), peer.key_pem());
    testing::write_text((dir_ / "certs" / "ca.crt").string(), cluster_ca.cert_pem());
    // The grant is base64url(JSON) "." base64url(HMAC-SHA256 over the encoded payload, keyed with
    // tok-1, the gateway's token), of kind registry and valid for 86400000 ms (24 h).
    const std::string payload = b64url(R"({"sourceNodeId":"node-a","destNodeId":"node-b","kind":"registry","expiresAt":)" +
                                       std::to_string(gateway::unix_time_ms() + 86400000) + "}");
    grant_ = payload + "." + b64url(hmac_sha256("tok-1", payload));
  }

  // An OCI archive with one layer (a tar holding one file of random bytes),
  // imported into containerd without unpacking.
  bool build_and_import_image() {
    const fs::path work = dir_ / "image";
    const fs::path oci = work / "oci";
    fs::create_directories(work / "rootfs");
    fs::create_directories(oci / "blobs" / "sha256");
    // The size is rounded down to whole MiB, with at least 1: 1073741824 >> 20 = 1024, while
    // 500000 bytes would give 0 and become 1.
    const std::uint64_t mib = std::max<std::uint64_t>(1, layer_bytes() >> 20);
    must_run({.argv = {"/bin/dd", "if=/dev/urandom", "of=" + (work / "rootfs" / "weights.bin").string(), "bs=1M",
                       "count=" + std::to_string(mib), "status=none"}},
             error_);
    // A fixed mtime and fixed owners make the layer bytes depend only on the random file. The tar
    // is slightly larger than the dd output because of headers and padding.
    must_run({.argv = {"/bin/tar", "-C", (work / "rootfs").string(), "--mtime=@0", "--owner=0", "--group=0",
                       "--numeric-owner", "-cf", (work / "layer.tar").string(), "."}},
             error_);
    // Checked once, after both commands.
    if (!error_.empty()) return false;
    // The raw file is deleted to halve the disk use.
    fs::remove(work / "rootfs" / "weights.bin");
    const std::uint64_t size = fs::file_size(work / "layer.tar");
    const std::string layer = put_blob(oci, work / "layer.tar");
    layer_digest_ = layer;
    layer_size_ = size;
    // The layer is an uncompressed tar, so its diff_id equals its blob digest.
    const std::string config_text =
        R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/weights.bin"]},"rootfs":{"type":"layers","diff_ids":[")" +
        layer + R"("]}})";
    const std::string config = put_text_blob(oci, config_text);
    // The config size must be the byte length of config_text, which is exactly what the config
    // blob holds.
    const std::string manifest_text =
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
        config + R"(","size":)" + std::to_string(config_text.size()) +
        R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + layer + R"(","size":)" +
        std::to_string(size) + "}]}";
    const std::string manifest = put_text_blob(oci, manifest_text);
    testing::write_text((oci / "oci-layout").string(), R"({"imageLayoutVersion":"1.0.0"})");
    // The io.containerd.image.name annotation sets the name under which ctr imports the image.
    testing::write_text((oci / "index.json").string(),
                        R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                            manifest + R"(","size":)" + std::to_string(manifest_text.size()) +
                            R"(,"annotations":{"io.containerd.image.name":")" + std::string(kImage) +
                            R"(:latest","org.opencontainers.image.ref.name":"latest"}}]})");
    const fs::path archive = work / "image.tar";
    // The archive holds only the layout files, and the oci directory is deleted once it is packed.
    must_run({.argv = {"/bin/tar", "-C", oci.string(), "-cf", archive.string(), "oci-layout", "index.json", "blobs"}},
             error_);
    fs::remove_all(oci);
    // --no-unpack stores only the content; the gateway reads the blobs from the content store.
    must_run({.argv = {find_program("ctr"), "--address", socket_, "-n", "moby", "images", "import", "--no-unpack",
                       archive.string()}},
             error_);
    if (!error_.empty()) return false;
    imported_ = true;
    // The archive is kept for the push into docker-registry, which deletes it afterwards.
    archive_ = archive;
    return true;
  }

  void start_gateway() {
    registry::RegistryFrontDeps front;
    front.enabled = std::make_shared<registry::RegistryEnabled>(true);
    front.budget_mibps = [] { return std::uint32_t{0}; };
    front.containerd_sockets = std::vector<std::string>{socket_};
    gateway::DataGatewayDeps deps;
    deps.clock = std::make_shared<rt::RealClock>();
    front.clock = deps.clock;
    deps.identity_dir = dir_ / "identity";
    deps.bind_address = "127.0.0.1";
    deps.routes = std::make_shared<gateway::EngineRouteTable>();
    deps.streams = std::make_shared<gateway::GatewayStreamCounter>();
    deps.relay = std::make_shared<gateway::EngineRelayCounter>();
    deps.limit = std::make_shared<gateway::ListenerConnectionLimit>("data_gateway", 256);
    deps.bound_port = bound_;
    deps.reload_signal = &reload_;
    deps.registry = registry::make_registry_front(std::move(front));
    // The gateway coroutine runs detached on io_, and runner_ drives it until the destructor stops
    // io_.
    asio::co_spawn(io_, gateway::run_data_gateway(std::move(deps)), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
    // Polls up to 500 times 10 ms (5 s) for the gateway to publish a bound port.
    for (int i = 0; i < 500 && bound_->port.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (bound_->port.load() == 0) error_ = "the gateway did not bind";
  }

  // docker-registry over TLS with the gateway's certificate, the image
  // pushed into it from the same archive.
  void start_docker_registry() {
    // Nothing to push into if an earlier stage failed.
    if (!error_.empty()) return;
    registry_port_ = testing::free_loopback_port();
    const fs::path conf = dir_ / "docker-registry.yml";
    // The gateway's own certificate and key, so a client checks both servers against the same
    // cluster CA.
    std::ofstream(conf) << "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: "
                        << (dir_ / "registry-data").string() << "\nhttp:\n  addr: 127.0.0.1:" << registry_port_
                        << "\n  tls:\n    certificate: " << (dir_ / "identity" / "data_gateway_cert.pem").string()
                        << "\n    key: " << (dir_ / "identity" / "data_gateway_key.pem").string() << "\n";
    testing::ProcessSpec spec;
    spec.argv = {find_program("docker-registry"), "serve", conf.string()};
    registry_ = std::make_unique<testing::Child>(spec);
    // Waits up to 100 times 100 ms (10 s) for /v2/ to answer 200. If it never does, nothing is
    // recorded here and the following skopeo copy reports the failure.
    for (int i = 0; i < 100; ++i) {
      const auto r = testing::run_process({.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                                    (dir_ / "certs" / "ca.crt").string(),
                                                    "https://127.0.0.1:" + std::to_string(registry_port_) + "/v2/"}});
      if (r.out == "200") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The same uncompressed layer as containerd holds: skopeo would
    // compress it for a registry otherwise.
    must_run({.argv = {find_program("skopeo"), "--insecure-policy", "copy", "--preserve-digests", "--dest-cert-dir",
                       (dir_ / "certs").string(), "oci-archive:" + archive_.string(), anchor_source()},
              .env = {{"HOME", dir_.string()}, {"TMPDIR", dir_.string()}}},
             error_);
    std::error_code ec;
    fs::remove(archive_, ec);
  }

  std::string error_;
  std::string socket_;
  fs::path dir_;
  fs::path archive_;
  bool imported_ = false;
  std::string layer_digest_;
  std::uint64_t layer_size_ = 0;
  std::string grant_;
  int registry_port_ = 0;
  std::unique_ptr<testing::Child> registry_;
  // Shared with the gateway through deps.bound_port; the port stays 0 until the listener binds.
  std::shared_ptr<gateway::DataGatewayBoundPort> bound_ = std::make_shared<gateway::DataGatewayBoundPort>();
  rt::Notify reload_;
  asio::io_context io_;
  std::thread runner_;
};

// Clears the destination before and after each copy, so no copy can reuse an earlier one's files.
void pull(benchmark::State& state, bool front) {
  Setup& s = Setup::get();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  for (auto _ : state) {
    const fs::path out = s.dir() / "pulled";
    std::error_code ec;
    fs::remove_all(out, ec);
    std::vector<std::string> argv = {find_program("skopeo"), "--insecure-policy", "copy", "--src-cert-dir",
                                     (s.dir() / "certs").string()};
    // The front wants the grant as the password of user "registry"; the docker-registry copy needs
    // no credentials.
    if (front) argv.insert(argv.end(), {"--src-creds", "registry:" + s.grant()});
    argv.push_back(front ? s.front_source() : s.anchor_source());
    argv.push_back("dir:" + out.string());
    // The timed span covers the whole skopeo process: startup, TLS, manifest, config and layer.
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = testing::run_process({.argv = argv, .env = {{"HOME", s.dir().string()}, {"TMPDIR", s.dir().string()}}},
                                        std::chrono::minutes(30));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(out, ec);
    if (r.exit_code != 0) return state.SkipWithError(("skopeo failed: " + r.out + r.err).c_str());
    // The byte count is the requested layer size, not the tar size: 1073741824 bytes in 4 s give
    // 268.4 MB_per_s.
    const double bytes = static_cast<double>(layer_bytes());
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB_per_s"] = bytes / seconds / 1e6;
  }
}

// `clients` curl processes fetching the layer's blob at once, each all of
// it to /dev/null; every client must get every byte.
void fetch_layer(benchmark::State& state, bool front) {
  Setup& s = Setup::get();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // -w prints the status code and the downloaded byte count, which are checked below.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                     "--cacert", (s.dir() / "certs" / "ca.crt").string()};
    if (front) {
      // The front needs the node-b client certificate and the grant as basic-auth password;
      // docker-registry needs only the CA.
      argv.insert(argv.end(), {"--cert", (s.dir() / "certs" / "client.cert").string(), "--key",
                               (s.dir() / "certs" / "client.key").string(), "-u", "registry:" + s.grant()});
    }
    argv.push_back(front ? s.front_blob_url() : s.anchor_blob_url());
    std::vector<std::unique_ptr<testing::Child>> children;
    const auto t0 = std::chrono::steady_clock::now();
    // All clients use the same argv and start together, after the clock starts.
    for (int i = 0; i < clients; ++i) children.push_back(std::make_unique<testing::Child>(testing::ProcessSpec{.argv = argv}));
    std::string failed;
    for (auto& c : children) {
      const auto r = c->wait(std::chrono::minutes(30));
      // A client counts as successful only if it prints exactly "200 " followed by the layer's
      // size. A timeout gives no result. Only the first failure is kept, but every child is still
      // waited for.
      if ((!r || r->out != "200 " + std::to_string(s.layer_size())) && failed.empty()) {
        failed = "curl: " + (r ? r->out + " " + r->err : std::string("timed out"));
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
    // Each client downloads the whole blob, so 4 clients of a 1 GiB layer count 4 GiB.
    const double bytes = static_cast<double>(s.layer_size()) * clients;
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB_per_s"] = bytes / seconds / 1e6;
  }
}

void BM_RegistryFrontLayer(benchmark::State& state) { fetch_layer(state, true); }
// Three repetitions of one iteration each; the header suggests random interleaving so that the
// front and docker-registry runs alternate.
BENCHMARK(BM_RegistryFrontLayer)->ArgName("clients")->Arg(1)->Arg(4)->UseManualTime()->Iterations(1)->Repetitions(3)
    ->Unit(benchmark::kSecond);

void BM_DockerRegistryLayer(benchmark::State& state) { fetch_layer(state, false); }
BENCHMARK(BM_DockerRegistryLayer)->ArgName("clients")->Arg(1)->Arg(4)->UseManualTime()->Iterations(1)->Repetitions(3)
    ->Unit(benchmark::kSecond);

void BM_RegistryFrontPull(benchmark::State& state) { pull(state, true); }
BENCHMARK(BM_RegistryFrontPull)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

void BM_DockerRegistryAnchor(benchmark::State& state) { pull(state, false); }
BENCHMARK(BM_DockerRegistryAnchor)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
