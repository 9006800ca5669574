// Engine image staging against the test run's private dockerd: images that
// are present or aliased, pulls from a loopback registry (Debian's
// docker-registry) as the upstream and as a peer's LAN registry with a
// registry grant, the grant renewed once through a controller stand-in, and
// the failure texts.
//
// dockerd 20.10 counts 127.0.0.0/8 as an insecure registry: it skips server
// verification and presents no client certificate there (Docker's
// certificate directory is read for secure registries only), and its
// reference parser takes no IPv6 address. So the LAN registry here checks
// the grant but not a client certificate; the files the staging writes for
// Docker's certificate directory are checked on disk.
#include "modules/staging/image/stage_engine_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "docker/docker_service.hpp"
#include "module/ws_message.hpp"
#include "modules/registry/registry_front.hpp"
#include "modules/staging/image/lan_registry.hpp"
#include "modules/staging/image_use.hpp"
#include "runtime/channel.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::staging {
namespace {

namespace fs = std::filesystem;

/// Debian's docker-registry on 127.0.0.1 over TLS; with a password, every
/// request needs it as the Basic password of the user "registry".
class LoopbackRegistry {
 public:
  // Gets a free loopback port, then writes a server certificate signed by `ca` and its key, an
  // optional htpasswd file and a config file into `dir`, and starts the registry as a child
  // process. It then polls `/v2/` up to 200 times, 50 ms apart (about 10 s), until the registry
  // answers.
  LoopbackRegistry(const fs::path& dir, const testing::TestCert& ca, std::optional<std::string> password)
      : port_(testing::free_loopback_port()) {
    fs::create_directories(dir);
    const auto server = testing::make_server_cert(ca, "registry");
    // The server certificate comes first and the CA certificate after it, so the registry presents
    // the whole chain over TLS.
    testing::write_text((dir / "cert.pem").string(), server.cert_pem() + ca.cert_pem());
    testing::write_text((dir / "key.pem").string(), server.key_pem());
    std::string auth;
    if (password) {
      // Builds the htpasswd line "registry:<hash>" with a Blowfish crypt hash of the password. The
      // registry then accepts that password for the user "registry".
      const auto hashed = testing::run_process(
          {.argv = {"/usr/bin/python3", "-c",
                    "import crypt,sys; print('registry:' + crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH)))",
                    *password}});
      testing::write_text((dir / "htpasswd").string(), hashed.out);
      auth = "auth:\n  htpasswd:\n    realm: mrvn\n    path: " + (dir / "htpasswd").string() + "\n";
    }
    testing::write_text((dir / "config.yml").string(),
                        "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " +
                            (dir / "data").string() + "\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port_) +
                            "\n  tls:\n    certificate: " + (dir / "cert.pem").string() +
                            "\n    key: " + (dir / "key.pem").string() + "\n" + auth);
    child_.emplace(testing::ProcessSpec{.argv = {"/usr/bin/docker-registry", "serve", (dir / "config.yml").string()}});
    for (int i = 0; i < 200; ++i) {
      const auto probe = testing::run_process(
          {.argv = {"/usr/bin/curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url() + "/v2/"}});
      // With auth configured, the registry is up once an unauthenticated probe gets 401; without
      // auth, once it gets 200. Any other code, including curl's 000 while nothing listens, means
      // it keeps polling.
      if (probe.out == (password ? "401" : "200")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A constructor cannot use ASSERT_*, so the failure is recorded and the test goes on; its
    // later pushes and pulls then fail with their own messages.
    ADD_FAILURE() << "docker-registry did not start: " << child_->err_so_far();
  }

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "https://" + address(); }

  /// Copies an image of the daemon at `docker_host` into the registry as
  /// `name` (a repository and tag of the registry).
  void push(const std::string& docker_host, const std::string& image, const std::string& name,
            const std::optional<std::string>& password) const {
    // The destination's certificate chains to the test CA, which the host does not trust, so TLS
    // verification is turned off. The insecure policy skips signature policy checks for the copy.
    std::vector<std::string> argv = {"/usr/bin/skopeo", "--insecure-policy", "copy", "--dest-tls-verify=false"};
    if (password) argv.insert(argv.end(), {"--dest-creds", "registry:" + *password});
    argv.insert(argv.end(), {"--src-daemon-host", docker_host, "docker-daemon:" + image,
                             "docker://" + address() + "/" + name});
    // Pushing a whole image can be slow, so the copy gets up to 120 seconds before it counts as
    // failed.
    const auto copied = testing::run_process({.argv = argv}, std::chrono::seconds(120));
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
  }

 private:
  std::uint16_t port_;
  std::optional<testing::Child> child_;
};

/// A reference whose registry refuses connections at once.
const std::string kUnreachable = "127.0.0.1:1/mrvn-test/lan:7";

class StageEngineImageTest : public testing::DockerServiceTest {
 protected:
  // The identity is a client certificate issued by the same `ca_` that signs the loopback
  // registries' server certificates. The staging copies its CA and client pair into `certs_` for
  // Docker.
  void SetUp() override {
    DockerServiceTest::SetUp();
    // The worker's identity: its client pair and the controller CA.
    fs::create_directories(identity_);
    const auto own = testing::issue_cert(ca_, {.common_name = "node-a", .extended_key_usage = "clientAuth"});
    testing::write_text((identity_ / "identity.json").string(),
                        R"({"worker_id":"node-a","org_id":"o","role":"worker","not_after":"2030-01-01T00:00:00Z",)"
                        R"("spki_pin":"pin","controller_url":"wss://c:8443/ws/worker"})");
    testing::write_text((identity_ / "key.pem").string(), own.key_pem());
    testing::write_text((identity_ / "cert.pem").string(), own.cert_pem());
    testing::write_text((identity_ / "ca.pem").string(), ca_.cert_pem());
    ::setenv("MRVN_IDENTITY_DIR", identity_.c_str(), 1);
    ::setenv("MRVN_DOCKER_CERTS_DIR", certs_.c_str(), 1);
    // The address of the daemon under test; skopeo reads images from it as the push source.
    docker_host_ = std::getenv("MRVN_TEST_DOCKER_HOST");

    // The controller stand-in: answers each grant renewal with the next
    // answer of `renewals_`.
    auto table = std::make_shared<GrantRefreshTable>();
    // Each renewal request is recorded, and its reply comes from a one-slot channel. The n-th
    // request gets `renewals_[n-1]` pre-sent when that exists. Otherwise the receiver comes back
    // empty. For example, with one queued reply, the first request gets it and a second gets
    // nothing from here.
    table->insert = [this](const std::string& id) -> std::optional<rt::Receiver<model_transfer::GrantRefreshReply>> {
      requests_.push_back(id);
      auto slot = rt::make_channel<model_transfer::GrantRefreshReply>(1);
      if (requests_.size() <= renewals_.size()) (void)slot.sender.try_send(renewals_[requests_.size() - 1]);
      return std::move(slot.receiver);
    };
    // Nothing to remove: each reply channel is created per request and simply dropped.
    table->remove = [](const std::string&) {};
    services_.grant_refresh = table;
    services_.docker = std::make_shared<const docker::DockerConnection>(client());
  }

  // Force-removes every image a test pulled under a new name, ignoring failures, so no test finds
  // another's image already present. The environment variables are cleared before the base fixture
  // tears down.
  void TearDown() override {
    for (const auto& image : cleanup_) {
      docker::RemoveImageOptions options;
      options.force = true;
      run([&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
        std::string name = image;
        (void)co_await client().remove_image(std::move(name), options);
      });
    }
    ::unsetenv("MRVN_IDENTITY_DIR");
    ::unsetenv("MRVN_DOCKER_CERTS_DIR");
    DockerServiceTest::TearDown();
  }

  // Builds a fresh module context per call whose outbound sender is `channel_`, so the events can
  // be read back with events(). The arguments and `services_` are copied into locals that are
  // moved into the call, so the fixture's values stay intact for later cases.
  std::expected<std::string, std::string> stage(const std::string& image, std::optional<LanRegistrySource> source,
                                                std::optional<std::string> operation_id) {
    return run([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
          .node_id = "node-a", .runtime_dir = runtime_, .outbound = channel_.sender, .executor = ex,
          .clock = rt::process_clock()});
      std::string name = image;
      std::optional<LanRegistrySource> lan = source;
      std::optional<std::string> id = operation_id;
      EngineImageServices services = services_;
      co_return co_await stage_engine_image(ctx, services, std::move(name), std::move(lan), std::move(id));
    });
  }

  struct Event {
    std::string type;
    json::Value payload;
  };
  // Drains the channel without waiting. Calling it also clears the events of the previous case.
  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto message = channel_.receiver.try_recv()) out.push_back({message->type, module::payload_of(*message)});
    return out;
  }
  /// The details of the image activities sent, in order.
  static std::vector<std::string> details(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type == "worker:activity" && e.payload["activity"].is_object()) {
        out.push_back(e.payload["activity"].value("detail", ""));
      }
    }
    return out;
  }
  static bool has_images_event(const std::vector<Event>& events) {
    for (const auto& e : events) {
      if (e.type == "worker:images_event") return true;
    }
    return false;
  }

  // An empty string means the daemon has no such image; the tests use that as "not present".
  std::string image_id_of(const std::string& image) {
    return run([&](boost::asio::any_io_executor) -> boost::asio::awaitable<std::string> {
      std::string name = image;
      auto inspected = co_await client().inspect_image(std::move(name));
      co_return inspected ? inspected->id : std::string();
    });
  }

  // The serving node id "node-b" is what the grant renewal requests must name as their source
  // node.
  LanRegistrySource lan_source(std::uint16_t port, std::string grant) {
    return LanRegistrySource{.host = "127.0.0.1", .port = port, .grant = std::move(grant), .servingNodeId = "node-b"};
  }

  // Members initialise in declaration order, so `dir_` must stay above the paths built from it.
  testing::TempDir dir_;
  fs::path runtime_ = dir_.path() / "run";
  fs::path identity_ = dir_.path() / "identity";
  fs::path certs_ = dir_.path() / "certs.d";
  // One CA signs both the worker identity and the registries' server certificates.
  testing::TestCert ca_ = testing::make_ca("cluster");
  std::string docker_host_;
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(1024);
  EngineImageServices services_;
  std::vector<model_transfer::GrantRefreshReply> renewals_;
  std::vector<std::string> requests_;
  std::vector<std::string> cleanup_;
};

// An image the daemon already has is returned under the reference as given, and its use marker
// holds that reference. No events are sent, and no certificate directory appears even though a LAN
// source was given, so the local lookup comes before any LAN attempt.
TEST_F(StageEngineImageTest, PresentImageIsReturnedAsGivenAndMarked) {
  const std::string image = "mrvn-test/busybox:latest";
  const auto staged = stage(image, lan_source(1, "g"), "op-1");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, image);
  EXPECT_EQ(testing::read_text(image_use_marker_path(runtime_, image).string()), image);
  EXPECT_TRUE(events().empty());
  // No LAN attempt was made.
  EXPECT_FALSE(fs::exists(certs_));
}

// An alias file maps a reference to a local image id. It is honoured only when the alias names the
// requested reference and the daemon has that image. In the other two cases staging goes on to the
// upstream pull, which fails at once on port 1.
TEST_F(StageEngineImageTest, AliasLeadsToItsImageOnlyForItsOwnReference) {
  const std::string id = image_id_of("mrvn-test/busybox:latest");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string what;
    ImageAlias alias;
    bool used;
  } cases[] = {
      {"alias of the reference", {kUnreachable, id}, true},
      {"alias naming another reference", {"127.0.0.1:1/mrvn-test/other:7", id}, false},
      {"alias of an image the daemon lacks", {kUnreachable, "sha256:" + std::string(64, '0')}, false},
  };
  for (const auto& c : cases) {
    // The alias directory is reset each case so an alias from the previous case cannot be read.
    fs::remove_all(runtime_ / "image-aliases");
    fs::create_directories(runtime_ / "image-aliases");
    // Stored under the requested reference's name whatever it names.
    testing::write_text(image_alias_path(runtime_, kUnreachable).string(), *encode_image_alias(c.alias));
    const auto staged = stage(kUnreachable, std::nullopt, std::nullopt);
    if (c.used) {
      ASSERT_TRUE(staged) << c.what << ": " << staged.error();
      EXPECT_EQ(*staged, id) << c.what;
      EXPECT_TRUE(events().empty()) << c.what;
    } else {
      ASSERT_FALSE(staged) << c.what;
      EXPECT_TRUE(staged.error().starts_with("All engine image sources failed for " + kUnreachable +
                                             ": upstream registry: pull " + kUnreachable + ": "))
          << c.what << ": " << staged.error();
    }
  }
}

// Each failure must list the LAN error first ("LAN registry: ...") and then "; upstream registry:
// ...". Without a LAN source the message starts with the upstream part. The events, the use marker
// and the files written for Docker are checked as well.
TEST_F(StageEngineImageTest, FailuresNameEverySourceInOrder) {
  const std::string lan_name = registry::encode_registry_name("127.0.0.1:1/mrvn-test/lan");
  const std::string upstream = "upstream registry: pull " + kUnreachable + ": ";
  const std::string prefix = "All engine image sources failed for " + kUnreachable + ": ";
  struct Case {
    std::string what;
    std::optional<LanRegistrySource> source;
    std::string lan_error;  // "" without a LAN source
    std::function<void()> before;
  } cases[] = {
      {"no LAN source", std::nullopt, "", {}},
      {"host with a slash", LanRegistrySource{"10.0.0.1/x", 1, "g", "node-b"}, "invalid registry host", {}},
      {"host with a backslash", LanRegistrySource{"a\\b", 1, "g", "node-b"}, "invalid registry host", {}},
      {"host with a NUL", LanRegistrySource{std::string("a\0b", 3), 1, "g", "node-b"}, "invalid registry host", {}},
      {"no identity", lan_source(1, "g"), "load worker identity: ",
       [this] { ::setenv("MRVN_IDENTITY_DIR", (dir_.path() / "none").c_str(), 1); }},
      {"registry not answering", lan_source(1, "g"), "pull 127.0.0.1:1/" + lan_name + ":7: ", {}},
  };
  for (const auto& c : cases) {
    ::setenv("MRVN_IDENTITY_DIR", identity_.c_str(), 1);
    if (c.before) c.before();
    const auto staged = stage(kUnreachable, c.source, std::nullopt);
    ASSERT_FALSE(staged) << c.what;
    const std::string expected_start = c.lan_error.empty() ? prefix + upstream : prefix + "LAN registry: " + c.lan_error;
    EXPECT_TRUE(staged.error().starts_with(expected_start)) << c.what << ": " << staged.error();
    if (!c.lan_error.empty()) {
      EXPECT_NE(staged.error().find("; " + upstream), std::string::npos) << c.what;
    }
    // Without an operation: only the announced steps, as stage phases.
    std::vector<std::string> expected_details;
    // A LAN source adds its own activity step, which comes before the upstream step.
    if (c.source) expected_details.push_back("pulling from LAN image registry");
    expected_details.push_back("pulling from registry");
    const auto sent = events();
    EXPECT_EQ(details(sent), expected_details) << c.what;
    for (const auto& e : sent) {
      EXPECT_FALSE(e.payload.contains("operationId")) << c.what;
      EXPECT_EQ(e.payload["activity"].value("kind", ""), "image") << c.what;
      EXPECT_EQ(e.payload["activity"].value("name", ""), kUnreachable) << c.what;
    }
    // A failed staging still marks the image.
    EXPECT_TRUE(fs::exists(image_use_marker_path(runtime_, kUnreachable))) << c.what;
  }
  // None of these failures led to a grant renewal.
  EXPECT_TRUE(requests_.empty());

  // The identity was written for Docker: the CA and the client pair, the
  // key private.
  const fs::path dir = certs_ / "127.0.0.1:1";
  EXPECT_EQ(testing::read_text((dir / "ca.crt").string()), ca_.cert_pem());
  EXPECT_EQ(testing::read_text((dir / "client.cert").string()), testing::read_text((identity_ / "cert.pem").string()));
  EXPECT_EQ(testing::read_text((dir / "client.key").string()), testing::read_text((identity_ / "key.pem").string()));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "client.key").c_str(), &st), 0);
  // The client key must be readable by its owner only (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Exactly the CA, the client certificate and the key, with nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

TEST_F(StageEngineImageTest, TooLongRepositoryFallsBackUpstream) {
  const std::string image = "127.0.0.1:1/" + std::string(120, 'a') + ":7";  // 132 bytes of repository
  const auto staged = stage(image, lan_source(1, "g"), std::nullopt);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().starts_with("All engine image sources failed for " + image +
                                         ": LAN registry: image repository is too long for the LAN registry "
                                         "encoding; upstream registry: pull " + image + ": "))
      << staged.error();
}

// Pushes the test busybox image to a registry without auth and stages it by that registry's
// address. The pulled image has busybox's id, activities carry the operation id, and an images
// event is sent.
TEST_F(StageEngineImageTest, UpstreamPullFromALoopbackRegistry) {
  LoopbackRegistry registry(dir_.path() / "upstream", ca_, std::nullopt);
  registry.push(docker_host_, "mrvn-test/busybox:latest", "mrvn-test/upstream:3", std::nullopt);
  const std::string image = registry.address() + "/mrvn-test/upstream:3";
  cleanup_.push_back(image);

  const auto staged = stage(image, std::nullopt, "op-up");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, image);
  EXPECT_EQ(image_id_of(image), image_id_of("mrvn-test/busybox:latest"));
  const auto sent = events();
  EXPECT_TRUE(has_images_event(sent));
  const auto lines = details(sent);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "pulling from registry");
  for (const auto& e : sent) {
    if (e.type == "worker:activity") {
      EXPECT_EQ(e.payload.value("operationId", ""), "op-up");
    }
  }
  EXPECT_TRUE(fs::exists(image_use_marker_path(runtime_, image)));
}

TEST_F(StageEngineImageTest, LanPullWithAGrantRenewedOnce) {
  LoopbackRegistry registry(dir_.path() / "lan", ca_, std::string("grant-2"));
  const std::string lan_name = registry::encode_registry_name("127.0.0.1:1/mrvn-test/lan");
  registry.push(docker_host_, "mrvn-test/busybox:latest", lan_name + ":7", std::string("grant-2"));
  const std::string lan_reference = registry.address() + "/" + lan_name + ":7";
  const std::string busybox_id = image_id_of("mrvn-test/busybox:latest");
  cleanup_.push_back(kUnreachable);
  cleanup_.push_back(lan_reference);

  using Reply = model_transfer::GrantRefreshReply;
  struct Case {
    std::string what;
    std::string grant;
    std::vector<Reply> renewals;
    std::size_t requests;
    std::string lan_error;  // "": the LAN pull succeeds
  } cases[] = {
      {"renewed grant refused again", "grant-1", {Reply{true, "grant-3"}}, 1, "pull " + lan_reference + ": "},
      {"controller refuses to renew", "grant-1", {Reply{false, "grant revoked"}}, 1, "grant revoked"},
      {"current grant", "grant-2", {}, 0, ""},
      {"renewed grant", "grant-1", {Reply{true, "grant-2"}}, 1, ""},
  };
  for (const auto& c : cases) {
    renewals_ = c.renewals;
    requests_.clear();
    // A previous success leaves the image under both names, and it would be found present, so both
    // names are removed first.
    for (const auto& image : {kUnreachable, lan_reference}) {
      run([&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
        std::string name = image;
        docker::RemoveImageOptions options;
        (void)co_await client().remove_image(std::move(name), options);
      });
    }
    // The alias written by an earlier success would otherwise satisfy the request without a pull.
    fs::remove_all(runtime_ / "image-aliases");

    // The LAN source points at the live registry's port.
    const auto staged = stage(kUnreachable, lan_source(registry.port(), c.grant), "op-lan");
    EXPECT_EQ(requests_.size(), c.requests) << c.what;
    const auto sent = events();
    if (!c.lan_error.empty()) {
      ASSERT_FALSE(staged) << c.what;
      EXPECT_TRUE(staged.error().starts_with("All engine image sources failed for " + kUnreachable +
                                             ": LAN registry: " + c.lan_error))
          << c.what << ": " << staged.error();
      EXPECT_NE(staged.error().find("; upstream registry: pull " + kUnreachable + ": "), std::string::npos)
          << c.what << ": " << staged.error();
      continue;
    }
    ASSERT_TRUE(staged) << c.what << ": " << staged.error();
    // The local image id, under the canonical name; the LAN name is gone.
    EXPECT_EQ(*staged, busybox_id) << c.what;
    EXPECT_EQ(image_id_of(kUnreachable), busybox_id) << c.what;
    EXPECT_EQ(image_id_of(lan_reference), "") << c.what;
    // A successful LAN pull leaves an alias from the requested reference to the pulled image id.
    auto alias = read_image_alias(runtime_, kUnreachable);
    ASSERT_TRUE(alias) << c.what;
    EXPECT_EQ(alias->image_id, busybox_id) << c.what;
    EXPECT_TRUE(has_images_event(sent)) << c.what;
    const auto lines = details(sent);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.front(), "pulling from LAN image registry") << c.what;
    for (const auto& e : sent) {
      if (e.type == "worker:activity") {
        EXPECT_EQ(e.payload.value("operationId", ""), "op-lan") << c.what;
      }
      // A renewal request names the serving node and the registry kind, and carries no model
      // repository.
      if (e.type == "worker:transfer_grant_refresh_request") {
        EXPECT_EQ(e.payload.value("sourceNodeId", ""), "node-b") << c.what;
        EXPECT_EQ(e.payload.value("kind", ""), "registry") << c.what;
        EXPECT_FALSE(e.payload.contains("hfRepo")) << c.what;
      }
    }
    // The certificates Docker reads for this registry.
    const fs::path certs = certs_ / registry.address();
    EXPECT_EQ(testing::read_text((certs / "client.key").string()), testing::read_text((identity_ / "key.pem").string()));
  }
}

}  // namespace
}  // namespace mrvn::staging
