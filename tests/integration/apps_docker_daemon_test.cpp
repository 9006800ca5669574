// The apps and appcontainer modules through a real daemon's command
// dispatch, against the test run's private dockerd, Debian's docker tool
// and Debian's docker-registry on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Its own tag: the app container tests import a different stand-in script.
constexpr std::string_view kAppImage = "mrvn-test/app-daemon:1";
// The socket path every app container binds. AppContainerDaemonTest makes it a link to the private
// dockerd's socket when nothing is at this path.
constexpr std::string_view kDockerSock = "/var/run/docker.sock";

// The app container stand-in: APP_MODE serve (default), fatal or silent.
constexpr std::string_view kStartScript = R"(#!/bin/sh
mode=${APP_MODE:-serve}
echo "app starting in mode $mode"
trap 'kill $child 2>/dev/null; exit 0' TERM
case "$mode" in
  fatal) echo "[controller] FATAL: enrollment token rejected" >&2; exit 3 ;;
  silent) sleep 100000 & ;;
  *) httpd -f -p "${MRVN_WORKER_HEALTH_PORT:-8001}" -h /www & ;;
esac
child=$!
wait $child
)";

// Returns the first element of docker inspect's array, or null when the command fails, the output
// is not JSON (parse with exceptions off returns a discarded value, which is not an array) or the
// array is empty.
Json inspect_json(const std::string& name) {
  const auto out = docker_cli({"inspect", name});
  if (out.exit_code != 0) return nullptr;
  const Json parsed = Json::parse(out.out, nullptr, false);
  return parsed.is_array() && !parsed.empty() ? parsed.front() : Json(nullptr);
}

std::string gib(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
  return text;
}

// Strips trailing newlines and spaces only, which is enough for the one-line outputs of docker and
// /proc read here.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Imports the image once per dockerd, skipped when it already exists. The root filesystem holds
// busybox with the applets the start script uses, a /www/health page for httpd to serve and a root
// passwd entry. A failing ASSERT here returns only from this helper.
void ensure_app_image() {
  if (docker_cli({"image", "inspect", std::string(kAppImage)}).exit_code == 0) return;
  TempDir dir;
  const fs::path rootfs = dir.path() / "rootfs";
  for (const auto* sub : {"bin", "www", "tmp", "etc"}) fs::create_directories(rootfs / sub);
  fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
  for (const auto* applet : {"sh", "httpd", "sleep", "kill", "cat"}) fs::create_symlink("busybox", rootfs / "bin" / applet);
  write_text((rootfs / "bin" / "start").string(), std::string(kStartScript));
  // The start script is the entrypoint, so it must be executable.
  fs::permissions(rootfs / "bin" / "start", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_text((rootfs / "www" / "health").string(), "ok\n");
  write_text((rootfs / "etc" / "passwd").string(), "root:x:0:0:root:/:/bin/sh\n");
  const std::string tar = (dir.path() / "rootfs.tar").string();
  ASSERT_EQ(run_process({.argv = {"/bin/tar", "-C", rootfs.string(), "-cf", tar, "."}}).exit_code, 0);
  // PATH=/bin lets the script call the applet links by name, and the entrypoint runs the script
  // with APP_MODE taken from the container's environment.
  const auto imported = docker_cli({"import", "--change", "ENV PATH=/bin", "--change", "ENTRYPOINT [\"/bin/start\"]",
                                    tar, std::string(kAppImage)});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
}

// A listener on 0.0.0.0 holding a port.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Copying is deleted, so the descriptor is closed exactly once, which frees the port when the
  // Listener goes out of scope.
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd;
  std::uint16_t port = 0;
};

/// Debian's docker-registry on 127.0.0.1 over plain HTTP (dockerd counts
/// 127.0.0.0/8 as insecure).
class LoopbackRegistry {
 public:
  // Writes the registry's config to listen on a free loopback port, starts it, and polls /v2/ up
  // to 200 times 50 ms, about 10 s. If it never answers, the test fails but the constructor still
  // returns.
  explicit LoopbackRegistry(const fs::path& dir) : port_(free_loopback_port()) {
    fs::create_directories(dir);
    write_text((dir / "config.yml").string(),
               "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " +
                   (dir / "data").string() + "\nhttp:\n  addr: " + address() + "\n");
    child_.emplace(ProcessSpec{.argv = {"/usr/bin/docker-registry", "serve", (dir / "config.yml").string()}});
    for (int i = 0; i < 200; ++i) {
      const auto probe = run_process(
          {.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + address() + "/v2/"}});
      // curl's -w prints only the status code and -o /dev/null drops the body, so the output is
      // exactly "200" once the registry is up.
      if (probe.out == "200") return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "docker-registry did not start: " << child_->err_so_far();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::optional<Child> child_;
};

// Every test needs the private dockerd address that ctest puts in MRVN_TEST_DOCKER_HOST. The same
// address is set for this process, used by docker_cli, and for the daemon's environment.
class DockerDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
    ASSERT_NE(host, nullptr) << "run through ctest (fixture \"dockerd\")";
    docker_host_ = host;
    ::setenv("DOCKER_HOST", host, 1);
    env_["DOCKER_HOST"] = docker_host_;
    env_["PATH"] = std::string("/usr/bin:") + std::getenv("PATH");
    env_["MRVN_ENGINE_RUNTIME"] = std::nullopt;
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["MRVN_DATA_PORT"] = std::to_string(free_loopback_port());
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    // Resolving symbolic links in the temporary path makes the paths built below match the
    // resolved paths the daemon puts into its error messages.
    root_ = fs::canonical(dir_.path());
    // The dockerd is shared by all tests in the run, so containers and networks left by an earlier
    // test are removed first.
    wipe();
  }

  // The daemon is stopped before wipe runs, and tmpfs and bind mounts are detached last, lazily,
  // so a busy mount does not block the unmount.
  void TearDown() override {
    if (daemon_) (void)stop(*daemon_);
    daemon_.reset();
    wipe();
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // Removes every container on the dockerd, not only this test's, and every network whose name
  // matches mrvn-app-.
  static void wipe() {
    const auto listed = docker_cli({"ps", "-aq"});
    std::istringstream ids(listed.out);
    for (std::string id; ids >> id;) (void)docker_cli({"rm", "-f", id});
    const auto nets = docker_cli({"network", "ls", "--filter", "name=mrvn-app-", "-q"});
    std::istringstream net_ids(nets.out);
    for (std::string id; net_ids >> id;) (void)docker_cli({"network", "rm", id});
  }

  void write_manifest(const Json& manifest) { write_text(dir_.file("etc/manifest.json"), manifest.dump()); }

  // Enrolls with the controller's token on standard input and then starts the daemon, which waits
  // for its connection and two frames before any command is sent.
  void start_daemon() {
    const auto enrolled = run({"enroll", "--controller", controller_.url(), "--token-stdin"}, controller_.token() + "\n");
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    daemon_.emplace(spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_connections(1, 20s)) << daemon_->err_so_far();
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon_->err_so_far();
  }

  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text_to(0, message.dump());
  }

  /// Index among the connection's frames of the response to `request_id`;
  /// none after `limit`.
  std::optional<std::size_t> response_index(const std::string& request_id, std::chrono::seconds limit) const {
    const auto found = wait_for_command_response(controller_, 0, request_id, limit);
    if (!found) return std::nullopt;
    return found->index;
  }

  /// Sends the command and returns its response's payload (null when none
  /// came within `limit`).
  Json command(const std::string& type, const Json& payload, std::chrono::seconds limit = 60s) {
    // A counter gives each command a distinct request id, so responses to repeated commands of one
    // type are not confused.
    const std::string id = "r-" + std::to_string(++requests_);
    send(type, id, payload);
    const auto at = response_index(id, limit);
    if (!at) {
      ADD_FAILURE() << type << ": no response; " << (daemon_ ? daemon_->err_so_far() : "");
      return nullptr;
    }
    // The frame list is read again and the response is taken at the index
    // wait_for_command_response found.
    return controller_.ws_texts(0)[*at]["payload"];
  }

  // Gives an empty string both when no response came and when the response carries no error
  // member.
  static std::string error_of(const Json& response) {
    return response.is_object() ? response.value("error", std::string()) : std::string();
  }

  // Returns null when host_status gave no object or lists no module of that name.
  Json module_status(const std::string& name) {
    Json status = command("cmd:host_status", Json::object());
    if (!status.is_object()) return nullptr;
    for (const auto& m : status["data"]["modules"]) {
      if (m.value("name", std::string()) == name) return m;
    }
    return nullptr;
  }

  TestController controller_;
  // Optional so TearDown stops a daemon only when the test started one.
  std::optional<Child> daemon_;
  std::string docker_host_;
  fs::path root_;
  // Mount points made by a test, detached in TearDown after the daemon and containers are gone.
  std::vector<std::string> mounts_;
  int requests_ = 0;
};

// ---------------------------------------------------------------------------
// apps

class AppsDockerDaemonTest : public DockerDaemonTest {
 protected:
  fs::path data_root() const { return root_ / "data"; }
  fs::path apps_root() const { return data_root() / "apps"; }

  // dataSubdir apps/<name> puts the container's data directory at apps_root()/name, and restart
  // policy "no" means the dockerd does not restart it by itself.
  Json launch_payload(const std::string& name) const {
    return Json{{"name", name},
                {"image", "mrvn-test/engine:latest"},
                {"dataSubdir", "apps/" + name},
                {"containerDataPath", "/data"},
                {"env", Json::object()},
                {"extraHosts", Json::array()},
                {"restartPolicy", "no"}};
  }

  // Keyed by check id, so a test asserts on a check without depending on its position; a check the
  // daemon omits shows up as absent, as the kernel assertion below uses.
  static Json checks_by_id(Json response) {
    Json out = Json::object();
    if (!response.is_object() || !response["data"].is_object()) {
      ADD_FAILURE() << "no checks: " << response.dump();
      return out;
    }
    for (const auto& c : response["data"]["checks"]) out[c["id"].get<std::string>()] = c;
    return out;
  }
};

TEST_F(AppsDockerDaemonTest, StatusAndPreflight) {
  // The data root on a small tmpfs of this test's mount namespace.
  fs::create_directories(data_root());
  // A 4 MiB tmpfs gives a small free figure that this test controls.
  ASSERT_EQ(::mount("tmpfs", data_root().c_str(), "tmpfs", 0, "size=4m"), 0);
  mounts_.push_back(data_root().string());
  write_manifest({{"image", ""}, {"dataRoot", data_root().string()}});
  start_daemon();

  EXPECT_EQ(module_status("apps"), (Json{{"name", "apps"}, {"available", true}, {"detail", "companion application containers"}}));
  EXPECT_EQ(module_status("appcontainer"),
            (Json{{"name", "appcontainer"}, {"available", true}, {"detail", "inert (no app container in manifest)"}}));

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(data_root().c_str(), &vfs), 0);
  // f_bavail blocks times f_frsize is the space an unprivileged user may use. Asking for exactly
  // that much passes, and asking for one byte more fails in the second run.
  const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  Listener port_holder;
  Listener proxy;
  // A free loopback port with nothing listening, so the proxy probe to it is refused.
  const std::uint16_t closed = free_loopback_port();
  // The bridge network's gateway is the address host.docker.internal is expected to resolve to in
  // the proxy detail.
  const std::string gateway =
      trimmed(docker_cli({"network", "inspect", "bridge", "--format", "{{(index .IPAM.Config 0).Gateway}}"}).out);
  ASSERT_FALSE(gateway.empty());
  const std::string kernel = trimmed(read_text("/proc/sys/kernel/osrelease"));

  const Json base = {{"dataSubdir", "apps/x"}, {"minMemoryBytes", 0}};
  Json first = base;
  first["minFreeBytes"] = available;
  // port_holder keeps this port bound for the whole call, so the port check fails.
  first["hostPort"] = port_holder.port;
  first["proxyBaseUrl"] = "http://127.0.0.1:" + std::to_string(proxy.port) + "/v1";
  // Every kernel release is at or above 0.1, so this kernel check fails with the given reason
  // appended; 9999.0 in the second run passes.
  first["kernelIncompatibleFrom"] = "0.1";
  first["kernelIncompatibleReason"] = "its driver needs an older kernel";
  Json checks = checks_by_id(command("cmd:app_preflight", first));
  EXPECT_EQ(checks["docker"], (Json{{"id", "docker"}, {"verdict", "pass"}, {"detail", "the Docker daemon answers"}, {"fix", ""}}));
  EXPECT_EQ(checks["disk"]["verdict"], "pass") << checks.dump();
  EXPECT_EQ(checks["disk"]["detail"], gib(available) + " free on " + data_root().string() + ", " + gib(available) + " needed");
  EXPECT_EQ(checks["port"]["verdict"], "fail");
  EXPECT_TRUE(checks["port"]["detail"].get<std::string>().starts_with(
      "port " + std::to_string(port_holder.port) + " is already in use ("))
      << checks["port"].dump();
  EXPECT_EQ(checks["memory"]["verdict"], "pass");
  EXPECT_EQ(checks["proxy"], (Json{{"id", "proxy"},
                                   {"verdict", "pass"},
                                   {"detail", "the proxy answers at 127.0.0.1:" + std::to_string(proxy.port)},
                                   {"fix", ""}}));
  EXPECT_EQ(checks["kernel"]["verdict"], "fail");
  EXPECT_TRUE(checks["kernel"]["detail"].get<std::string>().ends_with(", and its driver needs an older kernel"))
      << checks["kernel"].dump();

  Json second = base;
  second["minFreeBytes"] = available + 1;
  // No node has the maximum uint64 bytes of memory, so the memory check fails.
  second["minMemoryBytes"] = std::numeric_limits<std::uint64_t>::max();
  second["hostPort"] = 0;
  // host.docker.internal is reported with the bridge gateway address and the closed port.
  second["proxyBaseUrl"] = "http://host.docker.internal:" + std::to_string(closed);
  second["kernelIncompatibleFrom"] = "9999.0";
  second["kernelIncompatibleReason"] = "unused";
  checks = checks_by_id(command("cmd:app_preflight", second));
  EXPECT_EQ(checks["disk"]["verdict"], "fail") << checks.dump();
  EXPECT_EQ(checks["disk"]["detail"],
            "only " + gib(available) + " free on " + data_root().string() + ", " + gib(available + 1) + " needed");
  EXPECT_EQ(checks["disk"]["fix"], "Free disk space on this node, or install on a node with more room.");
  EXPECT_EQ(checks["port"], (Json{{"id", "port"}, {"verdict", "pass"}, {"detail", "port 0 is free"}, {"fix", ""}}));
  EXPECT_EQ(checks["memory"]["verdict"], "fail");
  EXPECT_EQ(checks["proxy"]["detail"], "the application would not reach the proxy at host.docker.internal (" + gateway +
                                           ":" + std::to_string(closed) + ")");
  EXPECT_EQ(checks["proxy"]["verdict"], "fail");
  EXPECT_EQ(checks["kernel"]["verdict"], "pass");
  EXPECT_TRUE(checks["kernel"]["detail"].get<std::string>().ends_with(" is below the 9999.0 this install refuses"))
      << checks["kernel"].dump() << " " << kernel;

  // A blank data root cannot be measured; an unparsable proxy is unknown.
  write_manifest({{"image", ""}, {"dataRoot", "  "}});
  // The manifest was rewritten after the daemon started; the disk verdict below shows the daemon
  // reads it again for each command.
  Json third = base;
  third["minFreeBytes"] = 0;
  const std::uint16_t free_port = free_loopback_port();
  third["hostPort"] = free_port;
  third["proxyBaseUrl"] = "proxy.internal:3128";
  checks = checks_by_id(command("cmd:app_preflight", third));
  EXPECT_EQ(checks["port"]["detail"], "port " + std::to_string(free_port) + " is free");
  EXPECT_EQ(checks["disk"], (Json{{"id", "disk"},
                                  {"verdict", "unknown"},
                                  {"detail", "this node's manifest declares no data root, so free space cannot be measured"},
                                  {"fix", ""}}));
  EXPECT_EQ(checks["proxy"]["detail"], "proxy.internal:3128 is not an address this check can parse");
  // Without kernelIncompatibleFrom in the payload, no kernel check is made at all.
  EXPECT_FALSE(checks.contains("kernel"));
}

TEST_F(AppsDockerDaemonTest, PullsFromTheLoopbackRegistry) {
  write_manifest({{"image", ""}, {"dataRoot", data_root().string()}});
  LoopbackRegistry registry(root_ / "registry");
  // The registry starts empty, so busybox is pushed to it under a new name, and skopeo reads the
  // digest over plain HTTP for the digest form of the pull.
  const std::string pushed = registry.address() + "/mrvn-test/app:1";
  ASSERT_EQ(docker_cli({"tag", "mrvn-test/busybox:latest", pushed}).exit_code, 0);
  const auto sent = docker_cli({"push", pushed});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const auto inspected = run_process({.argv = {"/usr/bin/skopeo", "inspect", "--tls-verify=false", "--format",
                                                "{{.Digest}}", "docker://" + pushed}});
  const std::string digest = trimmed(inspected.out);
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest << inspected.err;
  // Removing the local tag forces the daemon's pull to fetch the image from the registry.
  ASSERT_EQ(docker_cli({"rmi", pushed}).exit_code, 0);
  start_daemon();
  // The images event of the connection itself comes first.
  for (int i = 0; i < 200; ++i) {
    // Waiting up to 200 times 50 ms keeps the connection's own images event out of the frames
    // counted from `before` below.
    const auto texts = controller_.ws_texts(0);
    if (std::any_of(texts.begin(), texts.end(),
                    [](const Json& j) { return j.value("type", "") == "worker:images_event"; })) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  // True when some regular file under the runtime directory holds exactly the image string; the
  // assertions use it as the daemon's record of a successful pull.
  const auto marker_of = [&](const std::string& image) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.file("runtime"))) {
      if (entry.is_regular_file() && read_text(entry.path().string()) == image) return true;
    }
    return false;
  };
  // Both the tag form and the digest form must pull.
  for (const std::string& image : {pushed, registry.address() + "/mrvn-test/app@" + digest}) {
    SCOPED_TRACE(image);
    const std::size_t before = controller_.ws_texts(0).size();
    // The image is padded with spaces and a newline, so the daemon must trim it before pulling.
    send("cmd:app_pull", "pull-" + image, Json{{"image", "  " + image + "\n"}});
    const auto at = response_index("pull-" + image, 120s);
    ASSERT_TRUE(at.has_value());
    auto texts = controller_.ws_texts(0);
    EXPECT_EQ(texts[*at]["payload"].value("data", Json()), (Json{{"ok", true}})) << texts[*at].dump();
    bool event_first = false;
    // An images event must arrive after the command was sent and before its reply.
    for (std::size_t i = before; i < *at; ++i) event_first = event_first || texts[i].value("type", "") == "worker:images_event";
    EXPECT_TRUE(event_first) << "no worker:images_event before the reply";
    EXPECT_EQ(docker_cli({"image", "inspect", image}).exit_code, 0);
    EXPECT_TRUE(marker_of(image));
  }

  const std::string missing = registry.address() + "/mrvn-test/app:missing";
  const std::size_t before = controller_.ws_texts(0).size();
  // A failed pull gives "pull <image>: " followed by a nonempty reason, sends no images event and
  // records no marker.
  send("cmd:app_pull", "pull-missing", Json{{"image", " " + missing}});
  const auto at = response_index("pull-missing", 120s);
  ASSERT_TRUE(at.has_value());
  auto texts = controller_.ws_texts(0);
  const std::string error = error_of(texts[*at]["payload"]);
  EXPECT_TRUE(error.starts_with("pull " + missing + ": ")) << error;
  EXPECT_GT(error.size(), ("pull " + missing + ": ").size());
  for (std::size_t i = before; i < texts.size(); ++i) EXPECT_NE(texts[i].value("type", ""), "worker:images_event");
  EXPECT_FALSE(marker_of(missing));
  (void)docker_cli({"rmi", "-f", pushed});
}

TEST_F(AppsDockerDaemonTest, LaunchNetworkRemovalAndPurge) {
  write_manifest({{"image", ""}, {"dataRoot", data_root().string()}});
  start_daemon();

  const std::uint16_t port = free_loopback_port();
  Json payload = launch_payload("mrvn-app-web");
  payload["hostPort"] = port;
  payload["containerPort"] = 8000;
  // The env members are given B first; the inspect below expects A=1 before B=2.
  payload["env"] = {{"B", "2"}, {"A", "1"}};
  payload["command"] = {"--port", "8000"};
  payload["network"] = "mrvn-app-net";
  payload["networkAlias"] = "web";
  payload["extraHosts"] = {"extra.example:10.0.0.1"};
  Json launched = command("cmd:app_launch", payload);
  ASSERT_TRUE(launched.contains("data")) << launched.dump();
  const std::string id = launched["data"]["containerId"];
  const fs::path data = apps_root() / "mrvn-app-web";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The data directory is created with mode 0700 before the container starts.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  Json c = inspect_json(id);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["Name"], "/mrvn-app-web");
  auto& env = c["Config"]["Env"];
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[0], "A=1");
  EXPECT_EQ(env[1], "B=2");
  EXPECT_EQ(c["Config"]["Cmd"], (Json{"--port", "8000"}));
  EXPECT_TRUE(c["Config"]["Labels"].is_null() || c["Config"]["Labels"].empty()) << c["Config"]["Labels"].dump();
  // containerPort 8000 is exposed and published on all addresses at the chosen host port.
  EXPECT_EQ(c["Config"]["ExposedPorts"], Json::parse(R"({"8000/tcp": {}})"));
  auto& host = c["HostConfig"];
  EXPECT_EQ(host["Binds"], (Json{data.string() + ":/data"}));
  EXPECT_EQ(host["PortBindings"], Json::parse(R"({"8000/tcp": [{"HostIp": "0.0.0.0", "HostPort": ")" +
                                              std::to_string(port) + R"("}]})"));
  EXPECT_EQ(host["RestartPolicy"]["Name"], "no");
  EXPECT_EQ(host["NetworkMode"], "mrvn-app-net");
  EXPECT_EQ(host["ExtraHosts"], (Json{"extra.example:10.0.0.1"}));
  // Container logs are rotated at 10m with at most three files.
  EXPECT_EQ(host["LogConfig"], Json::parse(R"({"Type": "json-file", "Config": {"max-file": "3", "max-size": "10m"}})"));
  EXPECT_TRUE(host["DeviceRequests"].is_null() || host["DeviceRequests"].empty());
  EXPECT_TRUE(host["Devices"].is_null() || host["Devices"].empty());
  auto& aliases = c["NetworkSettings"]["Networks"]["mrvn-app-net"]["Aliases"];
  EXPECT_NE(std::find(aliases.begin(), aliases.end(), Json("web")), aliases.end()) << aliases.dump();
  std::string health;
  // Polls the published host port up to 100 times 100 ms, about 10 s, until the health page
  // answers "ok\n".
  for (int i = 0; i < 100 && health != "ok\n"; ++i) {
    health = run_process({.argv = {"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/health"}}).out;
    if (health != "ok\n") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(health, "ok\n");

  // The network is made once.
  Json second = launch_payload("mrvn-app-second");
  second["network"] = "mrvn-app-net";
  EXPECT_TRUE(command("cmd:app_launch", second).contains("data"));
  // After trimming, no newline means the filter matched at most one network, so the second launch
  // reused mrvn-app-net.
  EXPECT_EQ(trimmed(docker_cli({"network", "ls", "--filter", "name=^mrvn-app-net$", "-q"}).out).find('\n'),
            std::string::npos);

  // A taken host port leaves no container.
  Listener taken;
  Json busy = launch_payload("mrvn-app-busy");
  busy["hostPort"] = taken.port;
  busy["containerPort"] = 8000;
  // The port is checked before a container is made, so mrvn-app-busy never exists.
  EXPECT_EQ(error_of(command("cmd:app_launch", busy)), "host port " + std::to_string(taken.port) + " is already in use");
  EXPECT_TRUE(inspect_json("mrvn-app-busy").is_null());

  // A name in use removes nothing.
  EXPECT_TRUE(error_of(command("cmd:app_launch", launch_payload("mrvn-app-second"))).starts_with("create_container: "));
  // A second launch under a taken name fails in container creation and does not remove the running
  // container.
  EXPECT_EQ(inspect_json("mrvn-app-second")["State"]["Running"], true);

  // A data directory linked out of the apps root, or into /etc: refused,
  // the target's mode unchanged.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  fs::create_symlink(outside, apps_root() / "mrvn-app-out");
  fs::create_symlink("/etc", apps_root() / "mrvn-app-etc");
  struct stat etc_before {};
  ASSERT_EQ(::stat("/etc", &etc_before), 0);
  // A link leading out of the apps root is refused, and the message names the resolved target.
  EXPECT_EQ(error_of(command("cmd:app_launch", launch_payload("mrvn-app-out"))),
            "refusing to bind " + outside.string() + ": it resolves outside " + apps_root().string());
  // A link to /etc is refused with the system-directory message, checked after resolving.
  EXPECT_EQ(error_of(command("cmd:app_launch", launch_payload("mrvn-app-etc"))),
            "\"/etc\" is at or under the system directory /etc");
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat("/etc", &st), 0);
  EXPECT_EQ(st.st_mode, etc_before.st_mode);
  EXPECT_TRUE(inspect_json("mrvn-app-out").is_null());
  EXPECT_TRUE(inspect_json("mrvn-app-etc").is_null());

  // Network removal: true, then false; the daemon's own are refused.
  ASSERT_EQ(docker_cli({"network", "create", "mrvn-app-gone"}).exit_code, 0);
  EXPECT_EQ(command("cmd:app_network_remove", {{"network", "mrvn-app-gone"}})["data"], (Json{{"removed", true}}));
  EXPECT_EQ(command("cmd:app_network_remove", {{"network", "mrvn-app-gone"}})["data"], (Json{{"removed", false}}));
  // Network removal applies the same mrvn-app-<slug> name rule as launch, so the dockerd's bridge
  // network is refused and still exists after.
  EXPECT_EQ(error_of(command("cmd:app_network_remove", {{"network", "bridge"}})),
            "bad payload: refusing to launch \"bridge\": a companion app container must be named mrvn-app-<slug>");
  EXPECT_EQ(docker_cli({"network", "inspect", "bridge"}).exit_code, 0);

  // Purge: the data directory goes, a link in it is removed without
  // following it; absent is false; links out or onto the apps root are
  // refused.
  write_text((outside / "keep").string(), "kept");
  fs::create_directories(apps_root() / "mrvn-app-old" / "sub");
  // A link inside the data directory points at `outside`; purge removes the link without following
  // it, so outside/keep survives.
  fs::create_symlink(outside, apps_root() / "mrvn-app-old" / "sub" / "link");
  EXPECT_EQ(command("cmd:app_purge_data", {{"dataSubdir", "apps/mrvn-app-old"}})["data"],
            (Json{{"ok", true}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(apps_root() / "mrvn-app-old"));
  EXPECT_EQ(read_text((outside / "keep").string()), "kept");
  // Purging a directory that is already gone succeeds with removed false.
  EXPECT_EQ(command("cmd:app_purge_data", {{"dataSubdir", "apps/mrvn-app-old"}})["data"],
            (Json{{"ok", true}, {"removed", false}}));
  EXPECT_EQ(error_of(command("cmd:app_purge_data", {{"dataSubdir", "apps/mrvn-app-out"}})),
            "refusing to purge " + outside.string() + ": it resolves outside " + apps_root().string());
  // A link that resolves to the apps root itself is refused instead of purging every app's data.
  fs::create_symlink(apps_root(), apps_root() / "mrvn-app-root");
  EXPECT_EQ(error_of(command("cmd:app_purge_data", {{"dataSubdir", "apps/mrvn-app-root"}})),
            "refusing to purge the whole apps data root");
  EXPECT_EQ(read_text((outside / "keep").string()), "kept");
  // mrvn-app-web's data is still there, so none of the purges above reached beyond their own
  // directory.
  EXPECT_TRUE(fs::exists(apps_root() / "mrvn-app-web"));
}

// A companion app's data directory inside the daemon's data root, or under
// a directory that another user owns: refused, nothing made or started.
TEST_F(AppsDockerDaemonTest, DataDirectoriesInDockersDataOrUnderAUsersDirectoryAreRefused) {
  // The dockerd's data root as docker info reports it; the cases below put an app's data inside
  // it.
  const std::string docker_root = trimmed(docker_cli({"info", "--format", "{{.DockerRootDir}}"}).out);
  ASSERT_TRUE(fs::is_directory(docker_root)) << docker_root;
  const fs::path alice = root_ / "alice";
  fs::create_directories(alice);
  // The directory's owner becomes uid 65534, which the expected message names.
  ASSERT_EQ(::chown(alice.c_str(), 65534, 65534), 0);
  struct Case {
    fs::path data_root;
    std::string error;
  };
  // With dataRoot set to the dockerd's root, the app's directory would be <root>/apps/mrvn-app-x.
  const std::string in_docker = docker_root + "/apps/mrvn-app-x";
  const Case cases[] = {
      {docker_root, "\"" + in_docker + "\" is at or under Docker's data root " + docker_root},
      {alice / "data", "\"" + (alice / "data" / "apps" / "mrvn-app-x").string() + "\" lies under " + alice.string() +
                           ", which is owned by uid 65534, not root"},
  };
  // The daemon starts with a harmless data root; each case then rewrites the manifest, which is
  // read again for every command.
  write_manifest({{"image", ""}, {"dataRoot", data_root().string()}});
  start_daemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_root.string());
    write_manifest({{"image", ""}, {"dataRoot", c.data_root.string()}});
    EXPECT_EQ(error_of(command("cmd:app_launch", launch_payload("mrvn-app-x"))), c.error);
    // No apps directory is created, so the check happens before anything is made.
    EXPECT_FALSE(fs::exists(c.data_root / "apps"));
    EXPECT_TRUE(inspect_json("mrvn-app-x").is_null());
  }
}

// ---------------------------------------------------------------------------
// appcontainer

class AppContainerDaemonTest : public DockerDaemonTest {
 protected:
  void SetUp() override {
    DockerDaemonTest::SetUp();
    // A fatal failure in the base SetUp returns only from that call, so this stops before images
    // and links are made for a test that will not run.
    if (HasFatalFailure()) return;
    ensure_app_image();
    // Every app container mounts the Docker socket; without one on this
    // machine, the daemon's own stands in.
    struct stat st {};
    // lstat sees a dangling link too, so an existing link at the socket path is left alone.
    if (::lstat(std::string(kDockerSock).c_str(), &st) != 0) {
      fs::create_symlink(docker_host_.substr(std::string_view("unix://").size()), kDockerSock);
      made_sock_link_ = true;
    }
    fs::create_directories(root_ / "cache");
    // The secret file ends in a newline, and the env check expects APP_SECRET without it.
    write_text((root_ / "secret").string(), "s3cret-value\n");
    app_port_ = free_loopback_port();
    // The base manifest every test copies and varies: no GPUs, no restart, a data root, one
    // read-only cache disk, the health port in env and one secret taken from a file.
    manifest_ = {{"image", std::string(kAppImage)},
                 {"containerName", name_},
                 {"gpus", "none"},
                 {"restartPolicy", "no"},
                 {"dataRoot", (root_ / "acdata").string()},
                 {"cacheDisks", Json::array({{{"hostPath", (root_ / "cache").string()}, {"readOnly", true}}})},
                 {"env", {{"MRVN_WORKER_HEALTH_PORT", std::to_string(app_port_)}}},
                 {"secretsRef", {{"APP_SECRET", (root_ / "secret").string()}}}};
  }

  void TearDown() override {
    DockerDaemonTest::TearDown();
    // Removes the socket link only when this fixture created it, so a real socket path is never
    // unlinked.
    if (made_sock_link_) ::unlink(std::string(kDockerSock).c_str());
  }

  /// A manifest member and the error its patch gets.
  struct RefusedMember {
    std::string member;
    Json value;
    std::string error;
  };

  /// With the daemon started on `manifest_`: each member is refused by a
  /// manifest patch (the file stays as written) and, written into the
  /// manifest by hand, by the reconcile (the same error without the
  /// member's name, and no container).
  void expect_members_refused(std::span<const RefusedMember> cases) {
    const std::string path = dir_.file("etc/manifest.json");
    const std::string written = read_text(path);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value.dump());
      EXPECT_EQ(error_of(command("cmd:host_manifest", {{"patch", {{c.member, c.value}}}})), c.error);
      // A refused patch leaves the manifest file byte for byte as it was.
      EXPECT_EQ(read_text(path), written);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value.dump());
      Json manifest = manifest_;
      manifest[c.member] = c.value;
      write_manifest(manifest);
      EXPECT_EQ(error_of(command("cmd:host_apply", Json::object(), 120s)), c.error.substr(c.error.find(": ") + 2));
      EXPECT_TRUE(inspect_json(name_).is_null());
    }
  }

  // Empty when no container has that name.
  std::string container_id(const std::string& name) {
    const Json c = inspect_json(name);
    return c.is_object() ? c.value("Id", "") : "";
  }

  const std::string name_ = "mrvn-ac-daemon";
  Json manifest_;
  std::uint16_t app_port_ = 0;
  bool made_sock_link_ = false;
};

TEST_F(AppContainerDaemonTest, ApplyReplaceFailAndRestore) {
  write_manifest(manifest_);
  start_daemon();
  EXPECT_EQ(module_status("appcontainer"),
            (Json{{"name", "appcontainer"}, {"available", true}, {"detail", "app container configured"}}));

  const std::string port = std::to_string(app_port_);
  // The first apply starts the container and reports HTTP 200 on the health path of the env-given
  // port.
  const Json applied = command("cmd:host_apply", Json::object(), 120s);
  EXPECT_EQ(applied.value("data", Json()),
            (Json{{"ok", true},
                  {"note", "HTTP 200 on 127.0.0.1:" + port + "/health"},
                  {"container",
                   {{"exists", true}, {"running", true}, {"status", "running"}, {"health", nullptr}, {"image", std::string(kAppImage)}}}}))
      << applied.dump();
  Json c = inspect_json(name_);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "host");
  // Restart policy "no" may come back as "no" or as an empty name, so either is accepted.
  EXPECT_TRUE(c["HostConfig"]["RestartPolicy"]["Name"] == "no" || c["HostConfig"]["RestartPolicy"]["Name"] == "")
      << c["HostConfig"]["RestartPolicy"].dump();
  std::vector<std::string> binds = c["HostConfig"]["Binds"].get<std::vector<std::string>>();
  std::ranges::sort(binds);
  const std::string run_dir = dir_.file("runtime");
  const std::string data = (root_ / "acdata").string();
  const std::string cache = (root_ / "cache").string();
  // Each bind uses the same path inside and outside: the Docker socket, the runtime directory, the
  // data root and the cache disk, which is read-only.
  std::vector<std::string> expected = {std::string(kDockerSock) + ":" + std::string(kDockerSock),
                                       run_dir + ":" + run_dir, data + ":" + data, cache + ":" + cache + ":ro"};
  std::ranges::sort(expected);
  EXPECT_EQ(binds, expected);
  const auto& env = c["Config"]["Env"];
  // The secret is read from its file into the environment with the trailing newline gone.
  EXPECT_NE(std::find(env.begin(), env.end(), Json("APP_SECRET=s3cret-value")), env.end()) << env.dump();
  EXPECT_NE(std::find(env.begin(), env.end(), Json("MRVN_WORKER_HEALTH_PORT=" + port)), env.end()) << env.dump();
  EXPECT_EQ(c["Config"]["Image"], std::string(kAppImage));

  // A second apply replaces it.
  const std::string first = container_id(name_);
  ASSERT_TRUE(command("cmd:host_apply", Json::object(), 120s).contains("data"));
  const std::string second = container_id(name_);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // After the replacement no "-old" container is left.
  EXPECT_TRUE(inspect_json(name_ + "-old").is_null());

  // A new container that exits: the whole story in the error, the failed
  // one kept stopped, the old one back and running.
  Json fatal = manifest_;
  fatal["env"]["APP_MODE"] = "fatal";
  write_manifest(fatal);
  // The error carries the exit status, the stderr line, the name of the kept failed container and
  // the last lines of its log.
  EXPECT_EQ(error_of(command("cmd:host_apply", Json::object(), 120s)),
            "new container failed health check: container exited (status: exited)\n"
            "[controller] FATAL: enrollment token rejected\n"
            "the failed container is kept, stopped, as " + name_ + "-failed — full log: docker logs " + name_ +
                "-failed (replaced by the next apply, removed by mrvn uninstall --purge)\n"
                "--- last lines of the container ---\n"
                "app starting in mode fatal\n"
                "[controller] FATAL: enrollment token rejected");
  Json restored = inspect_json(name_);
  ASSERT_TRUE(restored.is_object());
  // The restored container is the one from the second apply, running again.
  EXPECT_EQ(restored.value("Id", ""), second);
  EXPECT_EQ(restored["State"]["Running"], true);
  EXPECT_EQ(inspect_json(name_ + "-failed")["State"]["Running"], false);

  // Faults found before any docker command leave it alone.
  Json no_disk = manifest_;
  // A cache disk path that does not exist is reported before any Docker command, as is a blank
  // image.
  no_disk["cacheDisks"].push_back({{"hostPath", (root_ / "unmounted").string()}});
  write_manifest(no_disk);
  EXPECT_EQ(error_of(command("cmd:host_apply", Json::object())),
            "cache disk path does not exist: " + (root_ / "unmounted").string() + " (is the disk mounted?)");
  Json blank = manifest_;
  blank["image"] = "  ";
  write_manifest(blank);
  EXPECT_EQ(error_of(command("cmd:host_apply", Json::object())),
            "no app container in manifest (this node runs GPU workloads only)");
  // Neither refused apply touched the running container or the kept failed one.
  EXPECT_EQ(container_id(name_), second);
  EXPECT_TRUE(inspect_json(name_ + "-failed").is_object());
}

TEST_F(AppContainerDaemonTest, UpdatePullsThenApplies) {
  LoopbackRegistry registry(root_ / "registry");
  const std::string pushed = registry.address() + "/mrvn-test/app:2";
  const std::string absent = registry.address() + "/mrvn-test/absent:1";
  // Both names are tagged locally, but only `pushed` is pushed, so `absent` exists here and not in
  // the registry.
  for (const auto& image : {pushed, absent}) ASSERT_EQ(docker_cli({"tag", std::string(kAppImage), image}).exit_code, 0);
  const auto sent = docker_cli({"push", pushed});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // Removing the local tag means the update must pull it again from the registry.
  ASSERT_EQ(docker_cli({"rmi", pushed}).exit_code, 0);

  // Present here, absent from its registry: the pull fails, nothing runs.
  Json manifest = manifest_;
  manifest["image"] = absent;
  write_manifest(manifest);
  start_daemon();
  // The update pulls before it applies, so a failed pull leaves no container even though the image
  // is present locally.
  const std::string refused = error_of(command("cmd:host_update", Json::object(), 120s));
  EXPECT_TRUE(refused.starts_with("docker pull failed: ")) << refused;
  EXPECT_TRUE(inspect_json(name_).is_null());

  manifest["image"] = pushed;
  write_manifest(manifest);
  Json updated = command("cmd:host_update", Json::object(), 120s);
  ASSERT_TRUE(updated.contains("data")) << updated.dump();
  EXPECT_EQ(updated["data"]["container"]["image"], pushed);
  EXPECT_EQ(docker_cli({"image", "inspect", pushed}).exit_code, 0);
  for (const auto& image : {pushed, absent}) (void)docker_cli({"rmi", "-f", image});
}

TEST_F(AppContainerDaemonTest, ManifestPatchWaitsForTheLockAndRecordsTheDefaultDisk) {
  write_manifest({{"image", ""}, {"dataRoot", (root_ / "acdata").string()}});
  start_daemon();
  const std::string path = dir_.file("etc/manifest.json");
  // Patch payload errors: no patch member, a patch that is not an object, and secretsRef, which
  // cannot be changed by patch.
  EXPECT_EQ(error_of(command("cmd:host_manifest", Json::object())), "cmd:host_manifest requires a 'patch' object");
  EXPECT_EQ(error_of(command("cmd:host_manifest", {{"patch", 3}})), "patch must be a JSON object");
  EXPECT_EQ(error_of(command("cmd:host_manifest", {{"patch", {{"secretsRef", Json::object()}}}})),
            "secretsRef cannot be modified via patch");

  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  // Holding an exclusive flock on manifest.json.lock makes the daemon's patch wait; no reply
  // within 1 s, then closing the descriptor releases the lock and the reply follows.
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  send("cmd:host_manifest", "patch-1",
       {{"patch", {{"cacheDisks", Json::array({{{"hostPath", disk.string()}, {"label", "d"}}})}}}});
  EXPECT_FALSE(response_index("patch-1", 1s).has_value()) << "answered while the lock file was held";
  ::close(fd);
  const auto at = response_index("patch-1", 30s);
  ASSERT_TRUE(at.has_value());
  Json reply = controller_.ws_texts(0)[*at]["payload"];
  ASSERT_TRUE(reply.contains("data")) << reply.dump();
  EXPECT_EQ(reply["data"]["ok"], true);
  EXPECT_EQ(reply["data"]["manifest"]["cacheDisks"][0]["hostPath"], disk.string());
  // The first cache disk of the patch is also recorded as localModelsPath in worker-state.json.
  const Json state = Json::parse(read_text(dir_.file("etc/worker-state.json")));
  EXPECT_EQ(state.value("localModelsPath", ""), disk.string()) << state.dump();

  fs::remove(path);
  // With no manifest file, a patch fails and the message names the path.
  const std::string missing = error_of(command("cmd:host_manifest", {{"patch", Json::object()}}));
  EXPECT_TRUE(missing.starts_with("no manifest to patch at " + path + " (")) << missing;
  EXPECT_TRUE(missing.ends_with("); it is written locally at install")) << missing;
}

// A cache disk or data root that holds the daemon's data root or lies in it,
// or lies under a directory that another user owns, is refused by the
// manifest patch before it is written and by the reconcile before any
// container is made.
TEST_F(AppContainerDaemonTest, BindsReachingDockersDataOrUnderAUsersDirectoryAreRefused) {
  const std::string docker_root = trimmed(docker_cli({"info", "--format", "{{.DockerRootDir}}"}).out);
  ASSERT_TRUE(fs::is_directory(docker_root)) << docker_root;
  // The parent of the dockerd's data root, which contains it and must be refused as a cache disk.
  const std::string holder = fs::path(docker_root).parent_path().string();
  const std::string inside = docker_root + "/app-data";
  const fs::path alice = root_ / "alice";
  fs::create_directories(alice / "models");
  ASSERT_EQ(::chown(alice.c_str(), 65534, 65534), 0);
  const std::string user_disk = (alice / "models").string();
  const std::string contains = "\"" + holder + "\" contains Docker's data root " + docker_root;
  const std::string in_docker = "\"" + inside + "\" is at or under Docker's data root " + docker_root;
  const std::string user_owned =
      "\"" + user_disk + "\" lies under " + alice.string() + ", which is owned by uid 65534, not root";
  const auto disk = [](const std::string& path) { return Json::array({{{"hostPath", path}}}); };

  write_manifest(manifest_);
  start_daemon();
  const RefusedMember cases[] = {
      {"cacheDisks", disk(holder), "manifest.cacheDisks[0]: " + contains},
      {"cacheDisks", disk(docker_root), "manifest.cacheDisks[0]: \"" + docker_root +
                                            "\" is at or under Docker's data root " + docker_root},
      {"dataRoot", inside, "manifest.dataRoot: " + in_docker},
      {"cacheDisks", disk(user_disk), "manifest.cacheDisks[0]: " + user_owned},
  };
  expect_members_refused(cases);
  // The refused dataRoot inside the dockerd's root was never created.
  EXPECT_FALSE(fs::exists(inside));
}

// The daemon's data root bound at a second path (as an fstab bind moves
// it): the alias, a directory in it and a directory under which it is
// mounted are refused by the manifest patch and by the reconcile.
TEST_F(AppContainerDaemonTest, BindMountAliasesOfDockersDataAreRefused) {
  const std::string docker_root = trimmed(docker_cli({"info", "--format", "{{.DockerRootDir}}"}).out);
  ASSERT_TRUE(fs::is_directory(docker_root)) << docker_root;
  const fs::path alias = root_ / "alias-docker";
  const fs::path holder = root_ / "holder";
  for (const fs::path& at : {alias, holder / "docker"}) {
    fs::create_directories(at);
    // The dockerd's data root is bind-mounted at `alias` and at holder/docker, both recorded in
    // mounts_ for detaching in TearDown.
    ASSERT_EQ(::mount(docker_root.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounts_.push_back(at.string());
  }
  const std::string in_docker = " is at or under Docker's data root " + docker_root;
  const auto disk = [](const fs::path& path) { return Json::array({{{"hostPath", path.string()}}}); };

  write_manifest(manifest_);
  start_daemon();
  const RefusedMember cases[] = {
      {"cacheDisks", disk(alias), "manifest.cacheDisks[0]: \"" + alias.string() + "\"" + in_docker},
      {"dataRoot", (alias / "app-data").string(),
       "manifest.dataRoot: \"" + (alias / "app-data").string() + "\"" + in_docker},
      {"cacheDisks", disk(holder),
       "manifest.cacheDisks[0]: \"" + holder.string() + "\" contains Docker's data root " + docker_root},
  };
  expect_members_refused(cases);
  // Neither the patch nor the reconcile created app-data through the alias.
  EXPECT_FALSE(fs::exists(fs::path(docker_root) / "app-data"));
}

TEST_F(AppContainerDaemonTest, ARunningContainerThatNeverAnswersIsAcceptedAfterAMinute) {
  Json silent = manifest_;
  // In silent mode the container runs but nothing listens on the health port.
  silent["env"]["APP_MODE"] = "silent";
  write_manifest(silent);
  start_daemon();
  const auto began = std::chrono::steady_clock::now();
  Json applied = command("cmd:host_apply", Json::object(), 150s);
  // The apply waits at least a minute of failed probes before accepting the container.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 60s);
  ASSERT_TRUE(applied.contains("data")) << applied.dump();
  // The note keeps the last probe error, a refused connection on the health port, and calls the
  // container up.
  EXPECT_EQ(applied["data"]["note"], "running but health probe inconclusive (connect 127.0.0.1:" +
                                         std::to_string(app_port_) + ": Connection refused (os error 111)); accepted as up");
  EXPECT_EQ(applied["data"]["container"]["running"], true);
}

}  // namespace
}  // namespace mrvn::testing
