// The registry front served by a real data gateway on loopback out of the
// test run's private containerd (tests/services), pulled by skopeo and
// probed by curl, with client certificates and registry grants.
//
// Debian's dockerd (20.10) keeps its images in its own graph driver and
// cannot report a containerd image store, so `cmd:registry_config` talks to
// it through the recording Docker proxy, which edits only the /info answer
// to report a containerd snapshotter; containerd is the daemon's own.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "containerd/containerd_client.hpp"
#include "containerd/fake_containerd_server.hpp"
#include "docker/docker_proxy.hpp"
#include "docker/docker_service.hpp"
#include "gateway/serve.hpp"
#include "gateway/test_identity.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/hmac.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "modules/registry/registry_front.hpp"
#include "modules/registry/registry_module.hpp"
#include "runtime/clock_ptr.hpp"
#include "support/async_test.hpp"
#include "support/module_command.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_pki.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DockerProxy;
using testing::FakeResponse;
using testing::RecordedRequest;

// The repository whose :latest image the tests read straight from containerd to compare against
// what the front serves.
constexpr std::string_view kRepository = "docker.io/mrvn-test/busybox";

// Default containerd limits with the process clock.
containerd::ContainerdLimits containerd_limits() { return {.clock = rt::process_clock()}; }

// Base64url without padding, the encoding both halves of a grant use.
std::string b64url(std::string_view bytes) {
  return tls::base64url_no_pad(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A grant is the base64url JSON payload, a dot, then the base64url HMAC-SHA256 of that encoded
// payload under `key`; it is issued by node-a and expires 600000 ms, ten minutes, after now.
std::string make_grant(std::string_view key, std::string_view dest, std::string_view kind) {
  const std::string payload = b64url(R"({"sourceNodeId":"node-a","destNodeId":")" + std::string(dest) +
                                     R"(","kind":")" + std::string(kind) +
                                     R"(","expiresAt":)" + std::to_string(gateway::unix_time_ms() + 600000) + "}");
  return payload + "." + b64url(hmac_sha256(key, payload));
}

// Returns "sha256:" followed by the lowercase hex of the digest, 64 digits for SHA-256.
std::string sha256_digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, then low, so each byte becomes two hex digits.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// status holds curl's -w http_code output; headers and body are read back from the files curl
// wrote.
struct CurlResult {
  int exit_code = 0;
  std::string status;
  std::string headers;
  std::string body;
};

class RegistryFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* socket = std::getenv("MRVN_TEST_CONTAINERD_SOCKET");
    ASSERT_TRUE(socket != nullptr && *socket != '\0') << "MRVN_TEST_CONTAINERD_SOCKET is not set";
    // A missing socket fails here; derived fixtures pass their own socket to start instead.
    start(socket);
  }

  // Split from SetUp so derived fixtures can serve from another containerd socket after preparing
  // it.
  void start(std::string containerd_socket) {
    containerd_ = std::move(containerd_socket);
    auto docker = testing::test_docker_endpoint();
    ASSERT_TRUE(docker) << docker.error();
    proxy_.emplace(*docker);
    // Every /info is rewritten to report a containerd snapshotter, so cmd:registry_config can
    // succeed against a daemon that uses its own graph driver.
    proxy_->set_rule([this](const RecordedRequest& r) -> std::optional<FakeResponse> {
      if (r.method != "GET" || !r.path.ends_with("/info")) return std::nullopt;
      return proxy_->pass_on_edited([](json::Value& info) {
        info["DriverStatus"] = json::Value::array({json::Value::array({"driver-type", "io.containerd.snapshotter.v1"})});
      });
    });

    const std::string root = dir_.path().string();
    id_dir_ = root + "/identity";
    std::filesystem::create_directories(id_dir_);
    std::filesystem::create_directories(root + "/certs");
    // worker-ca signs the node identity and the peers' client certificates; cluster-ca signs the
    // gateway's server certificate, which curl trusts through --cacert.
    const auto worker_ca = testing::make_ca("worker-ca");
    const auto cluster_ca = testing::make_ca("cluster-ca");
    const auto server = testing::make_server_cert(cluster_ca, "gateway");
    gateway::test_support::write_test_identity(id_dir_, "node-a", worker_ca);
    testing::write_text(id_dir_ + "/data_gateway_key.pem", server.key_pem());
    testing::write_text(id_dir_ + "/data_gateway_cert.pem", server.cert_pem());
    // This token is the key the gateway checks grants with, matching the "tok-1" used by
    // make_grant below.
    testing::write_text(id_dir_ + "/data_token", "tok-1\n");
    // Two peer client certificates: node-b is the grant's destination and node-c serves to test a
    // grant presented by the wrong peer.
    for (const std::string node : {"node-b", "node-c"}) {
      const auto peer = testing::issue_cert(worker_ca, {.common_name = node,
                                                        .alt_names = {"URI:mrvn://worker/" + node + "?gen=1"},
                                                        .extended_key_usage = "clientAuth"});
      testing::write_text(root + "/" + node + ".pem", peer.cert_pem());
      testing::write_text(root + "/" + node + ".key", peer.key_pem());
    }
    // skopeo's certificate directory: the client pair and the server's CA.
    testing::write_text(root + "/certs/client.cert", testing::read_text(root + "/node-b.pem"));
    testing::write_text(root + "/certs/client.key", testing::read_text(root + "/node-b.key"));
    testing::write_text(root + "/certs/ca.crt", cluster_ca.cert_pem());
    testing::write_text(root + "/cluster-ca.pem", cluster_ca.cert_pem());

    // The module reaches Docker only through the proxy, so its image-store check sees the edited
    // /info.
    services_.docker =
        std::make_shared<const docker::DockerConnection>(docker::DockerClient(proxy_->endpoint()));
    services_.containerd_sockets = std::vector<std::string>{containerd_};
    // The module and the front share services_.enabled, so cmd:registry_config opens and closes
    // the front.
    module_ = new_registry_module(services_);

    RegistryFrontDeps front;
    front.enabled = services_.enabled;
    // Read from the atomic on each call, so a test can pace transfers by setting budget_mibps_
    // after start.
    front.budget_mibps = [this] { return budget_mibps_.load(); };
    front.containerd_sockets = std::vector<std::string>{containerd_};
    front.clock = rt::process_clock();
    gateway::DataGatewayDeps deps;
    deps.clock = std::make_shared<rt::RealClock>();
    deps.identity_dir = id_dir_;
    deps.bind_address = "127.0.0.1";
    deps.routes = std::make_shared<gateway::EngineRouteTable>();
    deps.streams = std::make_shared<gateway::GatewayStreamCounter>();
    deps.relay = std::make_shared<gateway::EngineRelayCounter>();
    // At most 64 connections at once on the gateway listener.
    deps.limit = std::make_shared<gateway::ListenerConnectionLimit>("data_gateway", 64);
    deps.bound_port = bound_;
    deps.registry = make_registry_front(std::move(front));
    // The gateway runs on io_ in runner_; bound_ receives the port once it listens.
    asio::co_spawn(io_, gateway::run_data_gateway(std::move(deps)), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
    // Waits up to 500 × 10 ms, five seconds, for a nonzero port.
    for (int i = 0; i < 500 && bound_->port.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(bound_->port.load(), 0);
    grant_ = make_grant("tok-1", "node-b", "registry");
  }

  void TearDown() override {
    // Stopping io_ first lets run return, otherwise the join would wait on the still-running
    // gateway.
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  // Sends cmd:registry_config with only the enabled flag, as the control side would.
  module::ModuleResult config(bool enabled) {
    auto context = test::module_context();
    json::Value payload = json::Value::object();
    payload["enabled"] = enabled;
    return test::handle_command(*module_, "cmd:registry_config", payload, context);
  }

  void enable() {
    const auto reply = config(true);
    ASSERT_TRUE(reply) << reply.error().to_string();
    // An exact reply: the front reports ready with the image-store check's text as its detail.
    EXPECT_EQ(json::write_compact(*reply).value(),
              R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})");
  }

  std::string base() const { return "127.0.0.1:" + std::to_string(bound_->port.load()); }

  /// curl as peer `node` (none: no client certificate) with `password` as
  /// the registry grant (none: no credentials).
  CurlResult curl(const std::string& path, std::optional<std::string> password, std::vector<std::string> extra = {},
                  std::string node = "node-b") {
    const std::string root = dir_.path().string();
    // --path-as-is keeps dot segments so traversal forms reach the gateway unchanged; -o and -D
    // write the body and headers to files, and -w prints the status to stdout, which becomes
    // status.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--path-as-is", "--max-time", "20", "--cacert",
                                     root + "/cluster-ca.pem", "-o", root + "/body", "-D", root + "/head", "-w",
                                     "%{http_code}"};
    // An empty node sends no client certificate.
    if (!node.empty()) argv.insert(argv.end(), {"--cert", root + "/" + node + ".pem", "--key", root + "/" + node + ".key"});
    if (password) argv.insert(argv.end(), {"-u", "registry:" + *password});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://" + base() + path);
    const auto r = testing::run_process({.argv = argv});
    CurlResult c{r.exit_code, r.out, "", ""};
    std::error_code ec;
    if (std::filesystem::exists(root + "/head", ec)) c.headers = testing::read_text(root + "/head");
    if (std::filesystem::exists(root + "/body", ec)) c.body = testing::read_text(root + "/body");
    // Removing both files after each call keeps a later call from reading stale output and lets
    // the shrink test watch a body file grow from zero.
    std::filesystem::remove(root + "/head", ec);
    std::filesystem::remove(root + "/body", ec);
    return c;
  }

  // Reads a digest straight from containerd; failures come back as prefixed text, so a comparison
  // against served bytes fails visibly.
  std::string content(const std::string& digest) {
    return test::run_async([&](auto) -> asio::awaitable<std::string> {
      std::vector<std::string> sockets{containerd_};
      const containerd::ContainerdLimits limits = containerd_limits();
      auto channel = co_await containerd::connect_containerd_to(sockets, limits);
      if (!channel) co_return "connect: " + channel.error();
      auto all = co_await containerd::read_containerd_content_all(*channel, digest);
      co_return all ? *all : "read: " + all.error();
    }, {.deadline = 30s});
  }

  // The digest :latest points to in containerd, or empty on any failure, including a connected
  // lookup that finds no target.
  std::string target_digest() {
    return test::run_async([&](auto) -> asio::awaitable<std::string> {
      std::vector<std::string> sockets{containerd_};
      const containerd::ContainerdLimits limits = containerd_limits();
      auto channel = co_await containerd::connect_containerd_to(sockets, limits);
      if (!channel) co_return "";
      auto target = co_await containerd::get_containerd_image(*channel, std::string(kRepository) + ":latest");
      co_return target && *target ? **target : std::string();
    }, {.deadline = 30s});
  }

  std::string containerd_;
  std::optional<DockerProxy> proxy_;
  testing::TempDir dir_;
  std::string id_dir_;
  // The front starts disabled, so every request gets 404 until enable.
  RegistryServices services_{.enabled = std::make_shared<RegistryEnabled>(false)};
  module::WorkerModulePtr module_;
  std::shared_ptr<gateway::DataGatewayBoundPort> bound_ = std::make_shared<gateway::DataGatewayBoundPort>();
  asio::io_context io_;
  std::thread runner_;
  std::string grant_;
  std::atomic<std::uint32_t> budget_mibps_{0};
};

// The files the process holds open, as their paths.
std::vector<std::string> open_files() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec) paths.push_back(target.string());
  }
  return paths;
}

// Empty if the bytes are not JSON or have no "layers" member, as with an index.
std::string first_layer(const std::string& manifest_bytes) {
  auto manifest = json::parse(manifest_bytes);
  if (!manifest || !manifest->contains("layers")) return "";
  return (*manifest)["layers"][0]["digest"].get<std::string>();
}

TEST_F(RegistryFrontTest, BlobsComeFromContainerdsContentFile) {
  enable();
  const std::string layer = first_layer(content(target_digest()));
  ASSERT_FALSE(layer.empty());
  const std::string layer_bytes = content(layer);
  const auto root = test::run_async([&](auto) -> asio::awaitable<std::optional<std::string>> {
    std::vector<std::string> sockets{containerd_};
    const containerd::ContainerdLimits limits = containerd_limits();
    auto channel = co_await containerd::connect_containerd_to(sockets, limits);
    if (!channel) co_return std::nullopt;
    auto found = co_await containerd::get_containerd_content_root(*channel);
    co_return found ? *found : std::nullopt;
  }, {.deadline = 30s});
  ASSERT_TRUE(root);
  // containerd keeps each blob under blobs/sha256 named by the hex after the "sha256:" prefix.
  const std::string file = *root + "/blobs/sha256/" + layer.substr(7);

  // Paced to 1 MiB/s, the layer's body takes a second or more: meanwhile
  // the gateway holds containerd's file open.
  budget_mibps_ = 1;
  CurlResult got;
  // The pull runs on its own thread while this one polls the open files.
  std::thread pull([&] { got = curl("/v2/" + encode_registry_name(kRepository) + "/blobs/" + layer, grant_); });
  bool seen = false;
  // Polls up to 400 × 5 ms, two seconds, for the gateway to hold the blob file open.
  for (int i = 0; i < 400 && !seen; ++i) {
    const auto files = open_files();
    seen = std::ranges::find(files, file) != files.end();
    if (!seen) std::this_thread::sleep_for(5ms);
  }
  pull.join();
  EXPECT_TRUE(seen) << file;
  EXPECT_EQ(got.status, "200");
  EXPECT_TRUE(got.body == layer_bytes);
}

TEST_F(RegistryFrontTest, SkopeoPullsTheContainerdImageByteForByte) {
  enable();
  const std::string out = dir_.path().string() + "/pulled";
  // skopeo authenticates with the node-b certificates and the grant as password; HOME points at
  // the temp directory so no user configuration is read, and the copy has 120 s.
  const auto r = testing::run_process(
      {.argv = {"/usr/bin/skopeo", "--insecure-policy", "copy", "--src-cert-dir", dir_.path().string() + "/certs",
                "--src-creds", "registry:" + grant_,
                "docker://" + base() + "/" + encode_registry_name(kRepository) + ":latest", "dir:" + out},
       .env = {{"HOME", dir_.path().string()}}},
      120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Every file skopeo wrote is content containerd holds under its digest.
  std::size_t blobs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    // skopeo's own format marker, not image content.
    if (name == "version") continue;
    const std::string bytes = testing::read_text(entry.path().string());
    // skopeo names blobs by their hex digest but the manifest by a fixed name, so the manifest's
    // digest is computed from its own bytes; containerd must still hold that digest.
    const std::string digest = name == "manifest.json" ? sha256_digest(bytes) : "sha256:" + name;
    EXPECT_EQ(sha256_digest(bytes), digest) << name;
    EXPECT_EQ(content(digest), bytes) << name;
    blobs += name == "manifest.json" ? 0 : 1;
  }
  auto manifest = json::parse(testing::read_text(out + "/manifest.json"));
  ASSERT_TRUE(manifest);
  // One config blob plus one blob per layer.
  EXPECT_EQ(blobs, 1 + (*manifest)["layers"].size());
}

TEST_F(RegistryFrontTest, ManifestsAndBlobsWithHeadAndRange) {
  enable();
  const std::string name = encode_registry_name(kRepository);
  const std::string top = target_digest();
  ASSERT_FALSE(top.empty());
  const std::string top_bytes = content(top);

  // The manifest is served both by tag and by its digest, with the same bytes and digest header.
  for (const std::string& ref : {std::string("latest"), top}) {
    const auto get = curl("/v2/" + name + "/manifests/" + ref, grant_);
    EXPECT_EQ(get.status, "200") << ref << get.body;
    EXPECT_EQ(get.body, top_bytes);
    EXPECT_NE(get.headers.find("docker-content-digest: " + top), std::string::npos) << get.headers;
    EXPECT_NE(get.headers.find("Content-Type: " + manifest_media_type(top_bytes)), std::string::npos) << get.headers;
    const auto head = curl("/v2/" + name + "/manifests/" + ref, grant_, {"-I"});
    EXPECT_EQ(head.status, "200");
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(top_bytes.size())), std::string::npos);
    // With -I the response head is the output, so curl writes it to the body file too.
    EXPECT_EQ(head.body, head.headers);  // curl -I writes the head as its output
  }

  // A blob: the largest one the manifest tree names (the layer).
  auto doc = json::parse(top_bytes);
  ASSERT_TRUE(doc);
  std::string manifest_bytes = top_bytes;
  // When the top is an index, the first platform manifest supplies the layers.
  if (doc->contains("manifests")) manifest_bytes = content((*doc)["manifests"][0]["digest"].get<std::string>());
  auto manifest = json::parse(manifest_bytes);
  ASSERT_TRUE(manifest);
  const std::string layer = (*manifest)["layers"][0]["digest"].get<std::string>();
  const std::string layer_bytes = content(layer);
  ASSERT_GT(layer_bytes.size(), 100U);

  const auto blob = curl("/v2/" + name + "/blobs/" + layer, grant_);
  EXPECT_EQ(blob.status, "200");
  EXPECT_TRUE(blob.body == layer_bytes);
  EXPECT_NE(blob.headers.find("Content-Type: application/octet-stream"), std::string::npos) << blob.headers;
  // Any valid name serves any digest the node holds.
  const auto other_name = curl("/v2/" + encode_registry_name("x") + "/blobs/" + layer, grant_, {"-I"});
  EXPECT_EQ(other_name.status, "200");
  EXPECT_NE(other_name.headers.find("Content-Length: " + std::to_string(layer_bytes.size())), std::string::npos);
  EXPECT_EQ(other_name.body, other_name.headers);

  struct RangeCase {
    std::string range;
    std::string status;
    std::string bytes;
  };
  const std::size_t n = layer_bytes.size();
  // 2-9 gives 8 bytes; -7 is the last 7; an end past the size is clamped to the whole blob; a
  // start at the size and a multi-range request are both 416.
  const std::vector<RangeCase> ranges = {
      {"bytes=2-9", "206", layer_bytes.substr(2, 8)},
      {"bytes=100-", "206", layer_bytes.substr(100)},
      {"bytes=-7", "206", layer_bytes.substr(n - 7)},
      {"bytes=0-" + std::to_string(n + 50), "206", layer_bytes},
      {"bytes=" + std::to_string(n) + "-", "416", ""},
      {"bytes=0-1,4-5", "416", ""},
  };
  for (const auto& c : ranges) {
    const auto got = curl("/v2/" + name + "/blobs/" + layer, grant_, {"-H", "Range: " + c.range});
    EXPECT_EQ(got.status, c.status) << c.range;
    if (c.status == "206") {
      EXPECT_TRUE(got.body == c.bytes) << c.range;
      EXPECT_NE(got.headers.find("Content-Range: bytes "), std::string::npos) << got.headers;
    }
  }
}

TEST_F(RegistryFrontTest, RefusalsAndTraversalForms) {
  const std::string name = encode_registry_name(kRepository);
  const std::string unknown = "sha256:" + std::string(64, '0');
  // Disabled: nothing is found, even with good credentials.
  EXPECT_EQ(curl("/v2/", grant_).status, "404");
  enable();
  EXPECT_EQ(curl("/v2/", grant_).status, "200");

  struct Case {
    std::string what;
    std::string path;
    std::optional<std::string> password;
    std::string node;
    std::vector<std::string> extra;
    std::string status;
  };
  // Credential failures give 401: no grant, a grant of another kind, a grant for another peer, no
  // client certificate, a grant signed with another key. Methods other than GET and HEAD give 405
  // before credentials are checked; catalog, tag lists and names not made by encode_registry_name
  // give 404.
  const std::vector<Case> cases = {
      {"no credentials", "/v2/", std::nullopt, "node-b", {}, "401"},
      {"models grant", "/v2/", make_grant("tok-1", "node-b", "models"), "node-b", {}, "401"},
      {"grant of another peer", "/v2/", grant_, "node-c", {}, "401"},
      {"no client certificate", "/v2/", grant_, "", {}, "401"},
      {"wrong key", "/v2/", make_grant("tok-2", "node-b", "registry"), "node-b", {}, "401"},
      {"post", "/v2/", std::nullopt, "node-b", {"-X", "POST"}, "405"},
      {"delete", "/v2/" + name + "/blobs/" + unknown, grant_, "node-b", {"-X", "DELETE"}, "405"},
      {"unknown blob", "/v2/" + name + "/blobs/" + unknown, grant_, "node-b", {}, "404"},
      {"unknown manifest", "/v2/" + name + "/manifests/" + unknown, grant_, "node-b", {}, "404"},
      {"unknown tag", "/v2/" + name + "/manifests/nope", grant_, "node-b", {}, "404"},
      {"catalog", "/v2/_catalog", grant_, "node-b", {}, "404"},
      {"tags list", "/v2/" + name + "/tags/list", grant_, "node-b", {}, "404"},
      {"plain name", "/v2/mrvn-test/busybox/manifests/latest", grant_, "node-b", {}, "404"},
  };
  for (const auto& c : cases) {
    const auto got = curl(c.path, c.password, c.extra, c.node);
    EXPECT_EQ(got.status, c.status) << c.what;
    if (c.status == "401") {
      // Every 401 carries a Basic challenge and a JSON unauthorized code.
      EXPECT_NE(got.headers.find("WWW-Authenticate: Basic realm=\"mrvn\""), std::string::npos) << got.headers;
      EXPECT_NE(got.body.find(R"("code":"unauthorized")"), std::string::npos) << got.body;
    }
  }

  // Traversal forms in the name and the reference: each one not found.
  const std::string dots = encode_registry_name("../../etc");
  // Dot segments, percent and double-percent encoding, overlong UTF-8, backslashes, NUL bytes,
  // empty segments and trailing slashes in names and references, each expected to yield 404.
  const std::vector<std::string> forms = {
      "/v2/mrvn/../../etc/passwd/manifests/latest",
      "/v2/" + name + "/blobs/../../../etc/passwd",
      "/v2/" + name + "/blobs/sha256:..%2f..%2f..%2fetc%2fpasswd",
      "/v2/" + name + "/blobs/sha256%3a" + std::string(64, 'a'),
      "/v2/" + name + "/manifests/sha256:../../../../../../../../../../../../../../../../../etc/passwd/aaaa",
      "/v2/" + name + "/manifests/..%2f..%2fetc",
      "/v2/" + dots + "/manifests/latest",
      "/v2/" + dots + "/manifests/..",
      "/v2/mrvn/%2e%2e%2f/manifests/latest",
      "/v2/mrvn/%252e%252e/manifests/latest",
      "/v2/mrvn/c0ae/manifests/latest",
      "/v2/mrvn/%c0%ae%c0%ae/manifests/latest",
      "/v2/mrvn/2e2e5c2e2e/manifests/latest",
      "/v2/mrvn\\..\\..\\etc/manifests/latest",
      "/v2/mrvn/61%00/manifests/latest",
      "/v2/mrvn/6100/manifests/latest",
      "/v2//etc/passwd/manifests/latest",
      "/v2/" + name + "/blobs/sha256:" + std::string(63, 'a') + "%00",
      "/v2/" + name + "/blobs/" + unknown + "/",
      "/v2/" + name + "/blobs/",
  };
  for (const auto& path : forms) EXPECT_EQ(curl(path, grant_).status, "404") << path;
  // Each escape form in each place a request names something.
  const std::vector<std::string> escapes = {
      "..", "../..", "%2e%2e", "%2e%2e%2f%2e%2e", "%252e%252e%252f", "..%2f..%2fetc%2fpasswd", "%c0%ae%c0%ae",
      "%c0%af", "%e0%80%ae%e0%80%ae", "..%5c..%5c", "..\\..\\windows", "%00", "..%00", "/etc/passwd",
      "....//....//", ".%2e/.%2e", "%2e./", "..;/..;", "%u002e%u002e", "sha256:" + std::string(62, 'a') + "..",
  };
  for (const auto& e : escapes) {
    for (const std::string& path : {"/v2/mrvn/" + e + "/manifests/latest", "/v2/" + name + "/manifests/" + e,
                                    "/v2/" + name + "/blobs/" + e, "/v2/" + name + "/blobs/sha256:" + e,
                                    "/v2/" + encode_registry_name(e) + "/manifests/latest"}) {
      const auto got = curl(path, grant_);
      EXPECT_EQ(got.status, "404") << path;
      EXPECT_NE(got.body.find(R"("code":"not_found")"), std::string::npos) << path << got.body;
    }
  }

  // Disabling closes the front again.
  ASSERT_TRUE(config(false));
  EXPECT_EQ(curl("/v2/", grant_).status, "404");
}

// Content whose size containerd misreports, and manifests at the size
// limit, from a stand-in containerd behind the same gateway.
class RegistryFrontFakeStoreTest : public RegistryFrontTest {
 protected:
  void SetUp() override {
    // Content keyed by the digest of a label: "short" claims 20 bytes for 10, "long" claims 4,
    // "negative" claims -5; "limit" is exactly kManifestSizeLimit and "over" one byte more; app:v1
    // points at "plain" and app:none has no target.
    auto& state = fake_.state();
    state.chunk_size = 65536;
    state.content[digest_of("short")] = "0123456789";
    state.reported_sizes[digest_of("short")] = 20;
    state.content[digest_of("long")] = "0123456789";
    state.reported_sizes[digest_of("long")] = 4;
    state.content[digest_of("negative")] = "0123456789";
    state.reported_sizes[digest_of("negative")] = -5;
    state.content[digest_of("limit")] = std::string(kManifestSizeLimit, 'x');
    state.content[digest_of("over")] = std::string(kManifestSizeLimit + 1, 'x');
    state.content[digest_of("plain")] = R"({"schemaVersion":2})";
    state.images["docker.io/library/app:v1"] = digest_of("plain");
    state.images["docker.io/library/app:none"] = std::nullopt;
    // The gateway reads from the FakeContainerdServer's socket, prepared above.
    start(fake_.socket_path());
  }

  // Each label is keyed by its own SHA-256, so every digest is well formed.
  static std::string digest_of(std::string_view label) {
    std::string d = sha256_digest(label);
    return d;
  }

  testing::FakeContainerdServer fake_;
};

TEST_F(RegistryFrontFakeStoreTest, BodiesNeverDisagreeWithTheirLength) {
  enable();
  const std::string name = encode_registry_name("docker.io/library/app");
  // Content shorter than announced: the transfer is cut, never completed.
  const auto short_body = curl("/v2/" + name + "/blobs/" + digest_of("short"), grant_);
  // Content-Length follows containerd's reported 20 bytes; only 10 exist, so the connection is cut
  // and curl exits 18.
  EXPECT_EQ(short_body.exit_code, 18) << "curl: a partial file";
  EXPECT_NE(short_body.headers.find("Content-Length: 20"), std::string::npos) << short_body.headers;
  // Content longer than announced: exactly the announced bytes.
  const auto long_body = curl("/v2/" + name + "/blobs/" + digest_of("long"), grant_);
  EXPECT_EQ(long_body.status, "200");
  EXPECT_EQ(long_body.exit_code, 0);
  // With 4 reported, exactly "0123" is sent and the transfer completes.
  EXPECT_EQ(long_body.body, "0123");
  const auto negative = curl("/v2/" + name + "/blobs/" + digest_of("negative"), grant_);
  EXPECT_EQ(negative.status, "200");
  // A negative reported size is served as zero bytes.
  EXPECT_NE(negative.headers.find("Content-Length: 0"), std::string::npos) << negative.headers;
  EXPECT_EQ(negative.body, "");

  struct Case {
    std::string reference;
    std::string status;
  };
  const std::vector<Case> manifests = {
      {digest_of("limit"), "200"}, {digest_of("over"), "404"}, {"v1", "200"}, {"none", "404"}, {"v2", "404"},
  };
  for (const auto& c : manifests) {
    const auto got = curl("/v2/" + name + "/manifests/" + c.reference, grant_);
    EXPECT_EQ(got.status, c.status) << c.reference;
    if (c.reference == "v1") {
      EXPECT_EQ(got.body, R"({"schemaVersion":2})");
      // A manifest without a mediaType field is served as an OCI image manifest.
      EXPECT_NE(got.headers.find("Content-Type: application/vnd.oci.image.manifest.v1+json"), std::string::npos);
      EXPECT_NE(got.headers.find("docker-content-digest: " + digest_of("plain")), std::string::npos);
    }
    if (c.status == "200" && c.reference == digest_of("limit")) {
      EXPECT_EQ(got.body.size(), kManifestSizeLimit);
    }
  }
  // Every containerd call carries the namespace "moby".
  std::lock_guard lock(fake_.state().mutex);
  EXPECT_FALSE(fake_.state().namespaces.empty());
  for (const auto& ns : fake_.state().namespaces) EXPECT_EQ(ns, "moby");
}

// A stand-in containerd whose content store root is a directory of the
// test: its gRPC reads give other bytes than the files there, so every
// answer shows which of the two it came from.
class RegistryFrontBlobFileTest : public RegistryFrontFakeStoreTest {
 protected:
  void SetUp() override {
    // content_root points the gateway at files this test controls, whose bytes differ from the
    // gRPC content of repeated 'g'.
    blobs_ = dir_.path() / "content" / "blobs" / "sha256";
    std::filesystem::create_directories(blobs_);
    auto& state = fake_.state();
    state.chunk_size = 65536;
    state.content_root = (dir_.path() / "content").string();
    // The same length over gRPC, other bytes.
    file_bytes_ = pattern(2621440);
    // Every label has 3000 bytes of 'g' over gRPC except "file", whose gRPC length matches its
    // file.
    for (const std::string label : {"file", "link", "short", "long", "dir", "missing", "shrinks"}) {
      state.content[digest_of(label)] = std::string(label == "file" ? file_bytes_.size() : 3000, 'g');
    }
    // "shrinks" is 3 MiB both as a file and over gRPC, so its file is served.
    state.content[digest_of("shrinks")] = std::string(3 * 1048576, 'g');
    put("file", file_bytes_);
    // "short" and "long" files are one byte off containerd's size, so gRPC serves them; "unknown"
    // has a file but no containerd entry; "link" is a symlink to "elsewhere" and "dir" is a
    // directory.
    put("short", pattern(2999));
    put("long", pattern(3001));
    put("shrinks", pattern(3 * 1048576));
    put("unknown", pattern(3000));
    put("elsewhere", pattern(3000));
    std::filesystem::create_symlink(blob_path("elsewhere"), blob_path("link"));
    std::filesystem::create_directory(blob_path("dir"));
    start(fake_.socket_path());
  }

  static std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    // A letter pattern that never equals the run of 'g', so any response shows whether it came
    // from the file.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return out;
  }

  // The file name is the digest without its "sha256:" prefix.
  std::string blob_path(std::string_view label) const { return (blobs_ / digest_of(label).substr(7)).string(); }
  void put(std::string_view label, const std::string& bytes) const { testing::write_text(blob_path(label), bytes); }
  std::string blob_url(std::string_view label) const {
    return "/v2/" + encode_registry_name("docker.io/library/app") + "/blobs/" + digest_of(label);
  }

  std::filesystem::path blobs_;
  std::string file_bytes_;
};

TEST_F(RegistryFrontBlobFileTest, TheFileServesOnlyAsARegularFileOfContainerdsSize) {
  enable();
  const std::string grpc_bytes(3000, 'g');
  struct Case {
    std::string label;
    std::vector<std::string> extra;
    std::string status;
    std::string body;
  };
  // The first range spans the offset 1048576, the 1 MiB mark; every label other than "file" falls
  // back to the gRPC bytes, and Range applies to that fallback too.
  const std::vector<Case> cases = {
      {"file", {}, "200", file_bytes_},
      {"file", {"-H", "Range: bytes=1048000-1049999"}, "206", file_bytes_.substr(1048000, 2000)},
      {"file", {"-H", "Range: bytes=-5"}, "206", file_bytes_.substr(file_bytes_.size() - 5)},
      {"link", {}, "200", grpc_bytes},
      {"short", {}, "200", grpc_bytes},
      {"long", {}, "200", grpc_bytes},
      {"long", {"-H", "Range: bytes=2990-"}, "206", grpc_bytes.substr(2990)},
      {"dir", {}, "200", grpc_bytes},
      {"missing", {}, "200", grpc_bytes},
      // Unknown to containerd: not found, whatever lies in its store.
      {"unknown", {}, "404", ""},
  };
  for (const auto& c : cases) {
    const auto got = curl(blob_url(c.label), grant_, c.extra);
    EXPECT_EQ(got.status, c.status) << c.label;
    // Every case ends with exit 0, so no fallback cuts a transfer.
    EXPECT_EQ(got.exit_code, 0) << c.label;
    if (c.status != "404") {
      EXPECT_TRUE(got.body == c.body) << c.label << ": " << got.body.size() << " bytes";
      EXPECT_NE(got.headers.find("Content-Length: " + std::to_string(c.body.size())), std::string::npos)
          << got.headers;
    }
  }
  const auto head = curl(blob_url("file"), grant_, {"-I"});
  EXPECT_EQ(head.status, "200");
  EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(file_bytes_.size())), std::string::npos);
  // The store's root was asked for once.
  EXPECT_EQ(fake_.state().plugin_calls.load(), 1);
}

TEST_F(RegistryFrontBlobFileTest, AFileThatShrinksWhileServedCutsTheTransfer) {
  enable();
  // At 1 MiB a second the first mebibyte arrives before the rest, leaving time to shrink the file.
  budget_mibps_ = 1;  // one 1 MiB piece a second
  CurlResult got;
  std::thread pull([&] { got = curl(blob_url("shrinks"), grant_); });
  const std::string body = dir_.file("body");
  std::error_code ec;
  // Waits up to 2000 × 2 ms, four seconds, for the body file to reach 1 MiB.
  for (int i = 0; i < 2000; ++i) {
    const auto received = std::filesystem::file_size(body, ec);
    if (!ec && received >= 1048576) break;
    std::this_thread::sleep_for(2ms);
  }
  // The file is cut to 1000 bytes past 1 MiB; the gateway stops rather than send those bytes, so
  // exactly 1048576 arrive after the 200 and curl exits 18.
  std::filesystem::resize_file(blob_path("shrinks"), 1048576 + 1000);
  pull.join();
  EXPECT_EQ(got.status, "200");
  EXPECT_EQ(got.exit_code, 18) << "curl: a partial file";
  EXPECT_EQ(got.body.size(), 1048576U);
  EXPECT_TRUE(got.body == pattern(1048576));
}

}  // namespace
}  // namespace mrvn::registry
