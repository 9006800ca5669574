// The apps module against the test run's private dockerd: a launch of the
// engine stand-in (busybox httpd serving /health) with every container
// option, a taken host port, a name in use, network removal, the preflight
// with a daemon, and pulls from Debian's docker-registry on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "docker/docker_service.hpp"
#include "json/parse.hpp"
#include "lib/unique_fd.hpp"
#include "modules/apps/apps_fixture.hpp"
#include "modules/staging/image_use.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::apps {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Takes the parse result unchecked, so it is only for JSON text the test itself writes and knows
// to be valid.
json::Value parse(const std::string& text) { return json::parse(text).value(); }

/// Debian's docker-registry on 127.0.0.1 over plain HTTP (dockerd counts
/// 127.0.0.0/8 as insecure, so it falls back to HTTP there).
class PlainRegistry {
 public:
  // Picks a free loopback port first, because the same address() goes into the registry's config
  // and into every URL the clients use. Blobs are kept under dir/data.
  explicit PlainRegistry(const fs::path& dir) : port_(testing::free_loopback_port()) {
    fs::create_directories(dir);
    testing::write_text((dir / "config.yml").string(),
                        "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " +
                            (dir / "data").string() + "\nhttp:\n  addr: " + address() + "\n");
    // The registry is started only once its config file exists, which is why child_ is an optional
    // filled in here rather than in the initialiser list.
    child_.emplace(testing::ProcessSpec{.argv = {"/usr/bin/docker-registry", "serve", (dir / "config.yml").string()}});
    // Polls /v2/ up to 200 times at 50 ms, about ten seconds, and returns as soon as the registry
    // answers. If it never does, the loop ends in the recorded failure below.
    for (int i = 0; i < 200; ++i) {
      const auto probe = testing::run_process(
          {.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + address() + "/v2/"}});
      // With -o /dev/null and -w %{http_code}, curl prints only the status code. A refused
      // connection prints "000", so only a real 200 ends the wait.
      if (probe.out == "200") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A non-fatal failure carrying the registry's stderr so far. The test goes on, and its later
    // pushes fail with their own messages.
    ADD_FAILURE() << "docker-registry did not start: " << child_->err_so_far();
  }

  // Numeric loopback address, which dockerd treats as an insecure registry and reaches over plain
  // HTTP.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Copies an image of the daemon at `docker_host` into the registry as
  /// `name`; the digest of its manifest there.
  std::string push(const std::string& docker_host, const std::string& image, const std::string& name) const {
    // Copies straight out of the daemon at docker_host, not the one DOCKER_HOST names. TLS
    // verification is off for the plain-HTTP registry, and --insecure-policy skips the signature
    // policy. The copy is allowed 120 seconds.
    const auto copied = testing::run_process(
        {.argv = {"/usr/bin/skopeo", "--insecure-policy", "copy", "--dest-tls-verify=false", "--src-daemon-host",
                  docker_host, "docker-daemon:" + image, "docker://" + address() + "/" + name}},
        std::chrono::seconds(120));
    // EXPECT rather than ASSERT because the function returns a value. A failed copy still reaches
    // the caller, whose check on the "sha256:" prefix then fails.
    EXPECT_EQ(copied.exit_code, 0) << copied.err;
    const auto inspected = testing::run_process(
        {.argv = {"/usr/bin/skopeo", "inspect", "--tls-verify=false", "--format", "{{.Digest}}",
                  "docker://" + address() + "/" + name}});
    EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
    // skopeo ends its output with a newline. The trimming below strips it so the digest can be
    // glued into a name@digest reference.
    std::string digest = inspected.out;
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
    return digest;
  }

 private:
  std::uint16_t port_;
  std::optional<testing::Child> child_;
};

// A listener on 127.0.0.1 holding a port.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

// Runs against the private daemon that DockerServiceTest provides, through its client(), run() and
// create_network().
class AppsDockerTest : public testing::DockerServiceTest {
 protected:
  void SetUp() override {
    DockerServiceTest::SetUp();
    // The module under test finds the daemon only through DOCKER_HOST, so the test daemon's
    // address is copied into it for this test.
    docker_host_ = std::getenv("MRVN_TEST_DOCKER_HOST");
    env_.set("DOCKER_HOST", docker_host_);
  }

  // Smallest payload the module launches. name and dataSubdir come from the same string, so each
  // app gets its own directory: "mrvn-app-web" gives "apps/mrvn-app-web".
  json::Value launch_payload(const std::string& name) {
    json::Value p = parse(R"({"image": "mrvn-test/engine:latest", "containerDataPath": "/data", "env": {},
                              "extraHosts": [], "restartPolicy": "no"})");
    p["name"] = name;
    p["dataSubdir"] = "apps/" + name;
    return p;
  }

  // A null Value means inspection failed, which is how the tests show that no container of a name
  // or id exists.
  json::Value inspect(const std::string& id) {
    return run([&](asio::any_io_executor) -> asio::awaitable<json::Value> {
      std::string ref = id;
      auto inspected = co_await client().inspect_container(std::move(ref));
      co_return inspected ? inspected->raw : json::Value();
    });
  }

  // Lists every network and keeps exact name matches. A failed listing gives an empty vector, so
  // the size checks catch it.
  std::vector<docker::NetworkInfo> networks_named(const std::string& name) {
    auto all = run([&](asio::any_io_executor) -> asio::awaitable<std::vector<docker::NetworkInfo>> {
      auto listed = co_await client().list_networks({});
      co_return listed ? *listed : std::vector<docker::NetworkInfo>{};
    });
    std::erase_if(all, [&](const docker::NetworkInfo& n) { return n.name != name; });
    return all;
  }

  // The daemon writes no firewall rules here: keep the new bridge local.
  static void stop_forwarding(const std::string& network_id) {
    // The bridge interface is "br-" plus the first 12 characters of the network id. Writing its
    // forwarding sysctl needs root and an interface that already exists.
    std::ofstream("/proc/sys/net/ipv4/conf/br-" + network_id.substr(0, 12) + "/forwarding") << "0\n";
  }

  std::string docker_host_;
  mrvn::test::ScopedEnv env_;
  harness::AppsHarness apps_;
};

TEST_F(AppsDockerTest, LaunchesTheContainerThePayloadDescribes) {
  const std::uint16_t port = testing::free_loopback_port();
  json::Value payload = launch_payload("mrvn-app-web");
  payload["hostPort"] = port;
  payload["containerPort"] = 8000;
  payload["env"] = parse(R"({"B": "2", "A": "1"})");
  payload["command"] = parse(R"(["--port", "8000"])");
  payload["network"] = "mrvn-app-net";
  payload["networkAlias"] = "web";
  payload["extraHosts"] = parse(R"(["extra.example:10.0.0.1"])");
  // One launch with every option set: port, env, command, network with alias, and extra hosts.
  const auto launched = apps_.run("cmd:app_launch", payload);
  ASSERT_TRUE(launched) << mrvn::test::error_text(launched);
  const std::string id = (*launched)["containerId"].get<std::string>();
  auto nets = networks_named("mrvn-app-net");
  ASSERT_EQ(nets.size(), 1u);
  // Done as soon as the launch has made the network, before anything is sent over it.
  stop_forwarding(nets[0].id);

  // Canonical, because the Binds entry checked below carries the resolved data directory.
  const fs::path data = fs::canonical(apps_.apps_root() / "mrvn-app-web");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // Only the permission bits are compared, so setuid, setgid and sticky bits would count as a
  // difference too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const json::Value c = inspect(id);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["Name"], "/mrvn-app-web");
  const auto env = c["Config"]["Env"];
  ASSERT_GE(env.size(), 2u);
  // The payload gave B before A, and the container's first entries are in key order.
  EXPECT_EQ(env[0], "A=1");
  EXPECT_EQ(env[1], "B=2");
  EXPECT_EQ(c["Config"]["Cmd"], parse(R"(["--port", "8000"])"));
  // A null member and an empty object both count as no labels.
  EXPECT_TRUE(c["Config"]["Labels"].is_null() || c["Config"]["Labels"].empty()) << c["Config"]["Labels"].dump();
  EXPECT_EQ(c["Config"]["ExposedPorts"], parse(R"({"8000/tcp": {}})"));
  const auto& host = c["HostConfig"];
  EXPECT_EQ(host["Binds"], json::Value::array({data.string() + ":/data"}));
  // Published on all interfaces, with the host port as a string, as the daemon reports it.
  EXPECT_EQ(host["PortBindings"], parse(R"({"8000/tcp": [{"HostIp": "0.0.0.0", "HostPort": ")" +
                                        std::to_string(port) + R"("}]})"));
  EXPECT_EQ(host["RestartPolicy"]["Name"], "no");
  EXPECT_EQ(host["NetworkMode"], "mrvn-app-net");
  EXPECT_EQ(host["ExtraHosts"], parse(R"(["extra.example:10.0.0.1"])"));
  EXPECT_EQ(host["LogConfig"], parse(R"({"Type": "json-file", "Config": {"max-file": "3", "max-size": "10m"}})"));
  EXPECT_TRUE(host["DeviceRequests"].is_null() || host["DeviceRequests"].empty());
  // The default of true makes a missing Privileged member fail the check.
  EXPECT_FALSE(host.value("Privileged", true));
  const auto aliases = c["NetworkSettings"]["Networks"]["mrvn-app-net"]["Aliases"];
  // The alias only has to be among the endpoint's aliases, not the only one.
  EXPECT_NE(std::find(aliases.begin(), aliases.end(), json::Value("web")), aliases.end()) << aliases.dump();

  // The app answers on its published port.
  std::string health;
  // Up to 100 tries at 100 ms while the app starts, stopping at the first "ok\n".
  for (int i = 0; i < 100 && health != "ok\n"; ++i) {
    health = testing::run_process({.argv = {"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/health"}}).out;
    if (health != "ok\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(health, "ok\n");

  // A second app on the network: the network is not made again.
  json::Value second = launch_payload("mrvn-app-second");
  second["network"] = "mrvn-app-net";
  // Launching onto an existing network must reuse it: the count stays one.
  const auto again = apps_.run("cmd:app_launch", second);
  ASSERT_TRUE(again) << mrvn::test::error_text(again);
  nets = networks_named("mrvn-app-net");
  ASSERT_EQ(nets.size(), 1u);
}

// The Listener holds the port for the whole test, so the daemon cannot publish it.
TEST_F(AppsDockerTest, ATakenHostPortLeavesNoContainer) {
  Listener taken;
  json::Value payload = launch_payload("mrvn-app-busy");
  payload["hostPort"] = taken.port;
  payload["containerPort"] = 8000;
  EXPECT_EQ(mrvn::test::error_text(apps_.run("cmd:app_launch", payload)),
            "host port " + std::to_string(taken.port) + " is already in use");
  // Looked up by name, since the failed launch returned no id.
  const json::Value left = inspect("mrvn-app-busy");
  EXPECT_TRUE(left.is_null()) << left.dump();
}

TEST_F(AppsDockerTest, ANetworkOutsideTheNameRuleIsRefusedWithoutAContainer) {
  json::Value payload = launch_payload("mrvn-app-net-refused");
  // "bridge" fails the mrvn-app- name rule, so it is refused before anything is made.
  payload["network"] = "bridge";
  EXPECT_EQ(mrvn::test::error_text(apps_.run("cmd:app_launch", payload)),
            "bad payload: refusing to launch \"bridge\": a companion app container must be named mrvn-app-<slug>");
  EXPECT_TRUE(inspect("mrvn-app-net-refused").is_null());
}

TEST_F(AppsDockerTest, ANameInUseRemovesNothing) {
  const auto first = apps_.run("cmd:app_launch", launch_payload("mrvn-app-one"));
  ASSERT_TRUE(first) << mrvn::test::error_text(first);
  // The second launch fails at the daemon's create_container. The first container is neither
  // removed nor stopped.
  const auto second = apps_.run("cmd:app_launch", launch_payload("mrvn-app-one"));
  EXPECT_TRUE(mrvn::test::error_text(second).starts_with("create_container: ")) << mrvn::test::error_text(second);
  const json::Value kept = inspect((*first)["containerId"].get<std::string>());
  ASSERT_TRUE(kept.is_object());
  EXPECT_TRUE(kept["State"]["Running"].get<bool>());
}

TEST_F(AppsDockerTest, NetworkRemoval) {
  create_network("mrvn-app-gone");
  const json::Value payload = parse(R"({"network": "mrvn-app-gone"})");
  auto r = apps_.run("cmd:app_network_remove", payload);
  ASSERT_TRUE(r) << mrvn::test::error_text(r);
  // The first removal reports true. Removing a network already gone is not an error: it reports
  // false.
  EXPECT_EQ(*r, parse(R"({"removed": true})"));
  r = apps_.run("cmd:app_network_remove", payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, parse(R"({"removed": false})"));
  // Built-in networks are refused by the name rule as bad payloads, and "bridge" is still there
  // afterwards.
  for (const std::string name : {"bridge", "host"}) {
    json::Value refused = json::Value::object();
    refused["network"] = name;
    EXPECT_TRUE(mrvn::test::error_text(apps_.run("cmd:app_network_remove", refused)).starts_with("bad payload: "));
  }
  EXPECT_EQ(networks_named("bridge").size(), 1u);
}

TEST_F(AppsDockerTest, PreflightWithTheDaemon) {
  // The gateway of the default bridge's first IPAM entry. host.docker.internal is expected to
  // resolve to it, as the proxy detail below shows.
  const std::string gateway = run([&](asio::any_io_executor) -> asio::awaitable<std::string> {
    auto bridge = co_await client().inspect_network("bridge");
    co_return bridge && !bridge->ipam.empty() ? bridge->ipam[0].gateway : std::string();
  });
  ASSERT_FALSE(gateway.empty());
  const std::uint16_t closed = testing::free_loopback_port();
  // Zero port and zero minimums, so only the docker and proxy checks depend on this test's setup.
  json::Value payload = parse(R"({"dataSubdir": "apps/x", "hostPort": 0, "minFreeBytes": 0, "minMemoryBytes": 0})");
  payload["proxyBaseUrl"] = "http://host.docker.internal:" + std::to_string(closed) + "/v1";
  const auto r = apps_.run("cmd:app_preflight", payload);
  ASSERT_TRUE(r) << mrvn::test::error_text(r);
  EXPECT_EQ((*r)["checks"][0], parse(R"({"id": "docker", "verdict": "pass", "detail": "the Docker daemon answers",
                                         "fix": ""})"));
  EXPECT_EQ((*r)["checks"][4]["detail"], "the application would not reach the proxy at host.docker.internal (" +
                                             gateway + ":" + std::to_string(closed) + ")");
}

TEST_F(AppsDockerTest, PullsByTagAndByDigest) {
  testing::TempDir dir;
  PlainRegistry registry(dir.path() / "registry");
  // Pushes a local busybox image under a new name. The returned digest allows a by-digest pull of
  // the same image.
  const std::string digest = registry.push(docker_host_, "mrvn-test/busybox:latest", "mrvn-test/app:1");
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;
  const std::string by_tag = registry.address() + "/mrvn-test/app:1";
  const std::string by_digest = registry.address() + "/mrvn-test/app@" + digest;
  const auto image_present = [&](const std::string& image) {
    return run([&](asio::any_io_executor) -> asio::awaitable<bool> {
      std::string name = image;
      co_return (co_await client().inspect_image(std::move(name))).has_value();
    });
  };
  for (const std::string& image : {by_tag, by_digest}) {
    json::Value payload = json::Value::object();
    // Blanks and a newline around the reference must be trimmed. The later checks use the bare
    // reference.
    payload["image"] = "  " + image + "\n";
    const auto r = apps_.run("cmd:app_pull", payload);
    ASSERT_TRUE(r) << image << ": " << mrvn::test::error_text(r);
    EXPECT_EQ(*r, parse(R"({"ok": true})"));
    EXPECT_TRUE(image_present(image)) << image;
    EXPECT_TRUE(fs::exists(staging::image_use_marker_path(apps_.runtime_dir(), image))) << image;
    // event_types drains the channel, so each pass sees exactly its own single images event.
    EXPECT_EQ(apps_.event_types(), std::vector<std::string>{"worker:images_event"}) << image;
  }

  const std::string missing = registry.address() + "/mrvn-test/app:missing";
  json::Value payload = json::Value::object();
  // A missing tag fails. The error starts with "pull <reference>: " and carries the daemon's text
  // after it. It leaves neither an event nor a use marker.
  payload["image"] = " " + missing;
  const std::string error = mrvn::test::error_text(apps_.run("cmd:app_pull", payload));
  EXPECT_TRUE(error.starts_with("pull " + missing + ": ")) << error;
  EXPECT_GT(error.size(), ("pull " + missing + ": ").size());
  EXPECT_TRUE(apps_.event_types().empty());
  EXPECT_FALSE(fs::exists(staging::image_use_marker_path(apps_.runtime_dir(), missing)));

  for (const std::string& image : {by_tag, by_digest}) {
    // Removes both references by force, ignoring the result, so the images do not outlive the
    // test.
    run([&](asio::any_io_executor) -> asio::awaitable<void> {
      std::string name = image;
      docker::RemoveImageOptions force;
      force.force = true;
      (void)co_await client().remove_image(std::move(name), force);
    });
  }
}

}  // namespace
}  // namespace mrvn::apps
