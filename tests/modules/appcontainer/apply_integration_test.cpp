// The app container reconcile against the test run's private dockerd,
// driven through Debian's docker tool (/usr/bin/docker, pointed at the
// daemon by DOCKER_HOST), with an app image imported from the static
// busybox: its start script serves /health with busybox httpd, prints a
// "[controller] FATAL:" line and exits, or runs without answering, as the
// manifest's environment asks. "cmd:host_update" pulls from Debian's
// docker-registry on 127.0.0.1 (an insecure registry for dockerd, so plain
// HTTP).
#include "modules/appcontainer/apply.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "docker/docker_service.hpp"
#include "lib/unique_fd.hpp"
#include "json/parse.hpp"
#include "modules/appcontainer/appcontainer_module.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::appcontainer {
namespace {

namespace fs = std::filesystem;

// Tag that ensure_app_image imports and that every fixture manifest uses as its image; a
// successful apply's report echoes it back as container.image.
constexpr std::string_view kAppImage = "mrvn-test/app:1";
// Container name the manifest asks for; the reconcile's side containers are looked up under this
// name with "-old" and "-failed" appended.
constexpr std::string_view kName = "mrvn-ac-test";
// Host path bound into every app container at the same path; SetUp points it at the test daemon's
// socket when nothing exists there.
constexpr std::string_view kDockerSock = "/var/run/docker.sock";

// Installed as the image's entrypoint /bin/start, with APP_MODE taken from the manifest's env. The
// flaky counter lives in /tmp/runs inside the container's own filesystem, which Docker keeps
// across restarts of the same container. Under restart policy "always", runs 1 to 3 therefore exit
// with status 3 and run 4 onward sleeps. The TERM trap kills the background child and exits 0, so
// a stop ends at once. httpd serves /www, where /health holds "ok".
constexpr std::string_view kStartScript = R"(#!/bin/sh
# The app stand-in: APP_MODE serve (default), fatal, silent, or flaky
# (fatal for its first three runs, then silent).
mode=${APP_MODE:-serve}
echo "app starting in mode $mode"
trap 'kill $child 2>/dev/null; exit 0' TERM
if [ "$mode" = flaky ]; then
  runs=$(cat /tmp/runs 2>/dev/null || echo 0)
  runs=$((runs + 1))
  echo "$runs" >/tmp/runs
  if [ "$runs" -le 3 ]; then mode=fatal; else mode=silent; fi
fi
case "$mode" in
  fatal) echo "[controller] FATAL: enrollment token rejected" >&2; exit 3 ;;
  silent) sleep 100000 & ;;
  *) httpd -f -p "${MRVN_WORKER_HEALTH_PORT:-8001}" -h /www & ;;
esac
child=$!
wait $child
)";

mrvn::testing::ProcessResult docker_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/docker");
  return mrvn::testing::run_process({.argv = std::move(args)}, std::chrono::seconds(120));
}

// The app image, imported once into the daemon.
void ensure_app_image() {
  // The daemon is shared by the whole run, so the image is built only when inspect cannot find it.
  if (docker_cli({"image", "inspect", std::string(kAppImage)}).exit_code == 0) return;
  mrvn::testing::TempDir dir;
  const fs::path rootfs = dir.path() / "rootfs";
  // bin holds busybox and the script, www is httpd's document root, tmp holds the flaky counter,
  // and etc holds a passwd file naming root.
  for (const auto* sub : {"bin", "www", "tmp", "etc"}) fs::create_directories(rootfs / sub);
  fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox");
  // Relative links resolve inside /bin, and busybox picks the applet from the name it is run as.
  // These five cover every external command the start script runs.
  for (const auto* applet : {"sh", "httpd", "sleep", "kill", "cat"}) fs::create_symlink("busybox", rootfs / "bin" / applet);
  mrvn::testing::write_text((rootfs / "bin" / "start").string(), std::string(kStartScript));
  // Execute bits for everyone, since the image's entrypoint runs this file directly.
  fs::permissions(rootfs / "bin" / "start", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  mrvn::testing::write_text((rootfs / "www" / "health").string(), "ok\n");
  mrvn::testing::write_text((rootfs / "etc" / "passwd").string(), "root:x:0:0:root:/:/bin/sh\n");
  const std::string tar = (dir.path() / "rootfs.tar").string();
  // Archiving "." from inside the rootfs puts bin, www, tmp and etc at the top of the tar, which
  // becomes the image's root.
  ASSERT_EQ(mrvn::testing::run_process({.argv = {"/bin/tar", "-C", rootfs.string(), "-cf", tar, "."}}).exit_code, 0);
  // The import sets PATH so the script finds its applets, and sets the entrypoint so a container
  // created with only the image name runs /bin/start.
  const auto imported = docker_cli({"import", "--change", "ENV PATH=/bin", "--change", "ENTRYPOINT [\"/bin/start\"]",
                                    tar, std::string(kAppImage)});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
}

// Null means the object does not exist (the tool exits nonzero) or its output is not a nonempty
// JSON array; otherwise the result is the first element. Tests call is_null() on it to prove a
// container is gone.
json::Value inspect_json(const std::string& name) {
  const auto out = docker_cli({"inspect", name});
  if (out.exit_code != 0) return nullptr;
  auto parsed = json::parse(out.out);
  return parsed && parsed->is_array() && !parsed->empty() ? parsed->front() : json::Value(nullptr);
}

// Tests membership by value equality; a missing or non-array value, such as a null Env, counts as
// not containing the item.
bool has(const json::Value& list, const std::string& item) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v == item) return true;
  }
  return false;
}

// Each test gets a fresh canonical temp root, a free health port and a manifest that applies
// cleanly with the app in serve mode; tests change the manifest or options before calling apply().
class AppContainerApplyTest : public mrvn::testing::DockerServiceTest {
 protected:
  void SetUp() override {
    DockerServiceTest::SetUp();
    const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
    // Without the private daemon's address there is nothing to test against, so the assertion ends
    // SetUp here.
    ASSERT_NE(host, nullptr);
    docker_host_ = host;
    env_.set("DOCKER_HOST", docker_host_);
    // Debian's docker tool before any other on the search path.
    env_.set("PATH", std::string("/usr/bin:") + std::getenv("PATH"));
    // The reconcile runs with this variable unset, whatever the surrounding environment holds.
    env_.set("MRVN_ENGINE_RUNTIME", std::nullopt);
    ensure_app_image();
    // Every app container mounts the Docker socket; without one on this
    // machine, the daemon's own stands in (dockerd would otherwise make a
    // directory there).
    struct stat st{};
    if (::lstat(std::string(kDockerSock).c_str(), &st) != 0) {
      fs::create_symlink(docker_host_.substr(std::string_view("unix://").size()), kDockerSock);
      made_sock_link_ = true;
    }
    // Canonical form is needed because the reconcile binds canonical paths, and the tests compare
    // Binds against paths built from root_.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "run");
    // The trailing newline does not reach the container: the first test expects exactly
    // APP_SECRET=s3cret-value in Config.Env.
    mrvn::testing::write_text((root_ / "secret").string(), "s3cret-value\n");
    // The container runs on the host network, so its httpd listens on this loopback port, which is
    // passed in through MRVN_WORKER_HEALTH_PORT below.
    port_ = mrvn::testing::free_loopback_port();
    manifest_.image = std::string(kAppImage);
    manifest_.containerName = std::string(kName);
    // "none" keeps --gpus off the create command and "no" keeps --restart off, so the daemon needs
    // no GPU driver and an exited app stays down.
    manifest_.gpus.value = std::string("none");
    manifest_.restartPolicy = "no";
    manifest_.dataRoot = (root_ / "data").string();
    // readOnly shows up in the container's Binds as a trailing ":ro".
    manifest_.cacheDisks = {manifest::CacheDisk{.hostPath = (root_ / "cache").string(), .readOnly = true}};
    manifest_.env = {{"MRVN_WORKER_HEALTH_PORT", std::to_string(port_)}};
    manifest_.secretsRef = {{"APP_SECRET", (root_ / "secret").string()}};
    // This is long enough for a serving container to answer; tests that expect a timeout shorten
    // it.
    options_.health_timeout = std::chrono::seconds(20);
    options_.probe_interval = std::chrono::milliseconds(200);
  }

  // The socket link is removed only when SetUp made it, so a real host socket is left in place.
  void TearDown() override {
    DockerServiceTest::TearDown();
    if (made_sock_link_) ::unlink(std::string(kDockerSock).c_str());
  }

  // root_/run is the runtime directory, which appears among the container's binds at the same
  // path.
  std::expected<json::Value, std::string> apply() { return apply_app_container(manifest_, root_ / "run", options_); }

  // Returns an empty string when no container of that name exists.
  std::string container_id(const std::string& name) {
    const auto c = inspect_json(name);
    return c.is_object() ? c.value("Id", "") : "";
  }

  std::string docker_host_;
  test::ScopedEnv env_;
  mrvn::testing::TempDir dir_;
  fs::path root_;
  std::uint16_t port_ = 0;
  // Keeps the health port bound (not listening) for a container that never
  // serves it: probes are refused and no other process can take the port.
  mrvn::UniqueFd held_port_;

  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // never listens, so connects to it fail with ECONNREFUSED (os error 111), the text the probe
  // reports. The manifest is then switched to this port.
  void hold_health_port() {
    held_port_ = mrvn::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(held_port_.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held_port_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(held_port_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    manifest_.env["MRVN_WORKER_HEALTH_PORT"] = std::to_string(port_);
  }
  bool made_sock_link_ = false;
  manifest::Manifest manifest_;
  // The reconcile uses the process clock, so the waits in these tests take real time.
  ApplyOptions options_{.clock = rt::process_clock()};
};

TEST_F(AppContainerApplyTest, CreatesTheContainerFromTheManifestAndWaitsForHealth) {
  // Overrides the fixture's "no" so that RestartPolicy.Name can be checked.
  manifest_.restartPolicy = "unless-stopped";
  const auto report = apply();
  ASSERT_TRUE(report.has_value()) << report.error();
  const std::string port = std::to_string(port_);
  // Compares the whole report, key order included; the note names the probed address and path.
  EXPECT_EQ(report->dump(), R"({"ok":true,"note":"HTTP 200 on 127.0.0.1:)" + port +
                                R"(/health","container":{"exists":true,"running":true,"status":"running","health":null,"image":"mrvn-test/app:1"}})");

  const auto c = inspect_json(std::string(kName));
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["HostConfig"]["NetworkMode"], "host");
  EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  const std::string run = (root_ / "run").string();
  const std::string data = (root_ / "data").string();
  const std::string cache = (root_ / "cache").string();
  // The tool does not keep the order of its "-v" arguments.
  std::vector<std::string> binds = c["HostConfig"]["Binds"].get<std::vector<std::string>>();
  // Sorting both sides compares the binds as a set: the docker socket, the runtime dir, the data
  // root and the read-only cache disk.
  std::ranges::sort(binds);
  std::vector<std::string> expected = {std::string(kDockerSock) + ":" + std::string(kDockerSock), run + ":" + run,
                                       data + ":" + data, cache + ":" + cache + ":ro"};
  std::ranges::sort(expected);
  EXPECT_EQ(binds, expected);
  // The secret reaches the container's environment by value, read from the file that secretsRef
  // names.
  EXPECT_TRUE(has(c["Config"]["Env"], "APP_SECRET=s3cret-value")) << c["Config"]["Env"].dump();
  EXPECT_TRUE(has(c["Config"]["Env"], "MRVN_WORKER_HEALTH_PORT=" + port)) << c["Config"]["Env"].dump();
  // The data root did not exist before the apply; the reconcile creates it.
  EXPECT_TRUE(fs::is_directory(data));
}

// After a replacement, once the new container is healthy, nothing is left under the "-old" name
// and the first container's Id no longer resolves.
TEST_F(AppContainerApplyTest, ASecondApplyReplacesTheContainer) {
  ASSERT_TRUE(apply().has_value());
  const std::string first = container_id(std::string(kName));
  const auto again = apply();
  ASSERT_TRUE(again.has_value()) << again.error();
  const std::string second = container_id(std::string(kName));
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_TRUE(inspect_json(std::string(kName) + "-old").is_null());
  EXPECT_TRUE(inspect_json(first).is_null());
}

TEST_F(AppContainerApplyTest, ANewContainerThatExitsIsKeptAndTheOldOneRestored) {
  ASSERT_TRUE(apply().has_value());
  const std::string old_id = container_id(std::string(kName));
  // APP_MODE fatal makes the new container print the FATAL line and exit with status 3 at once.
  manifest_.env["APP_MODE"] = "fatal";
  const auto failed = apply();
  ASSERT_FALSE(failed.has_value());
  const std::string name(kName);
  // The error gives the health verdict, then the FATAL line picked out of the logs, then where the
  // failed container is kept, then the tail of its output.
  EXPECT_EQ(failed.error(), "new container failed health check: container exited (status: exited)\n"
                            "[controller] FATAL: enrollment token rejected\n"
                            "the failed container is kept, stopped, as " + name + "-failed — full log: docker logs " +
                                name + "-failed (replaced by the next apply, removed by mrvn uninstall --purge)\n"
                                "--- last lines of the container ---\n"
                                "app starting in mode fatal\n"
                                "[controller] FATAL: enrollment token rejected");
  const auto restored = inspect_json(name);
  ASSERT_TRUE(restored.is_object());
  // The same Id under the original name means the old container itself was brought back and is
  // running, not recreated.
  EXPECT_EQ(restored.value("Id", ""), old_id);
  EXPECT_EQ(restored["State"]["Running"], true);
  const auto kept = inspect_json(name + "-failed");
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["State"]["Running"], false);
  // The restore leaves no "-old" container behind.
  EXPECT_TRUE(inspect_json(name + "-old").is_null());
  // The next apply clears the kept one away.
  manifest_.env.erase("APP_MODE");
  ASSERT_TRUE(apply().has_value());
  EXPECT_TRUE(inspect_json(name + "-failed").is_null());
}

TEST_F(AppContainerApplyTest, ManifestFaultsLeaveTheRunningContainerAlone) {
  // Each case below copies manifest_, so the faults do not add up. Each must fail with its own
  // message while this first container keeps its Id, keeps running and is never renamed aside.
  ASSERT_TRUE(apply().has_value());
  const std::string id = container_id(std::string(kName));
  const std::string missing = (root_ / "unmounted").string();
  struct Case {
    std::string what;
    std::function<void(manifest::Manifest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"missing cache disk",
       [&](manifest::Manifest& m) { m.cacheDisks.push_back(manifest::CacheDisk{.hostPath = missing}); },
       "cache disk path does not exist: " + missing + " (is the disk mounted?)"},
      {"blank image", [](manifest::Manifest& m) { m.image = " "; }, "manifest has no app container image"},
      {"unreadable secret", [&](manifest::Manifest& m) { m.secretsRef["B_SECRET"] = missing; },
       "cannot read secret files: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = manifest_;
    c.change(m);
    // Passes the copy m directly, since apply() reads manifest_.
    const auto failed = apply_app_container(m, root_ / "run", options_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.error);
    const auto current = inspect_json(std::string(kName));
    ASSERT_TRUE(current.is_object());
    EXPECT_EQ(current.value("Id", ""), id);
    EXPECT_EQ(current["State"]["Running"], true);
    EXPECT_TRUE(inspect_json(std::string(kName) + "-old").is_null());
  }
}

TEST_F(AppContainerApplyTest, ARunningContainerThatNeverAnswersIsAcceptedAfterTheWait) {
  // With the port held, the probe is refused instead of reaching some other listener.
  hold_health_port();
  manifest_.env["APP_MODE"] = "silent";
  options_.health_timeout = std::chrono::seconds(2);
  const auto began = std::chrono::steady_clock::now();
  const auto report = apply();
  ASSERT_TRUE(report.has_value()) << report.error();
  // The apply waits out the whole timeout before accepting a running but silent container, so at
  // least 2 seconds pass.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ((*report)["note"], "running but health probe inconclusive (connect 127.0.0.1:" + std::to_string(port_) +
                                   ": Connection refused (os error 111)); accepted as up");
  EXPECT_EQ((*report)["container"]["running"], true);
}

TEST_F(AppContainerApplyTest, AContainerSeenRestartingIsNotAcceptedAfterTheWait) {
  // In flaky mode the app exits fatally three times and Docker restarts it each time under policy
  // "always"; after that it stays up without answering.
  hold_health_port();
  manifest_.env["APP_MODE"] = "flaky";
  manifest_.restartPolicy = "always";
  options_.health_timeout = std::chrono::seconds(3);
  // A 50 ms probe interval lets the waits observe the exits and restarts within the 3-second
  // timeout.
  options_.probe_interval = std::chrono::milliseconds(50);
  const auto failed = apply();
  ASSERT_FALSE(failed.has_value());
  const std::string name(kName);
  const std::string& error = failed.error();
  // Only the start of the message is checked, up to the kept name; the FATAL line comes from the
  // container's earlier runs.
  EXPECT_TRUE(error.starts_with("new container failed health check: timed out after 3s (connect 127.0.0.1:" +
                                std::to_string(port_) + ": Connection refused (os error 111))\n"
                                "[controller] FATAL: enrollment token rejected\n"
                                "the failed container is kept, stopped, as " + name + "-failed"))
      << error;
  const auto kept = inspect_json(name + "-failed");
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["State"]["Running"], false);
  // There was no earlier container to restore, so nothing remains under the plain name.
  EXPECT_TRUE(inspect_json(name).is_null());
}

// A data root or cache disk "{dir}:/x" would have Docker bind {dir} itself
// at /x. Through the module: the patch is refused and writes nothing, a
// manifest that already holds such a path is refused by the reconcile, and
// neither creates a directory or touches the running container.
TEST_F(AppContainerApplyTest, PathsDockerWouldSplitAreRefusedThroughTheModule) {
  // The module reads its manifest from this file; host_apply with an empty payload installs it
  // first, so that a running container exists to protect.
  const fs::path manifest_path = root_ / "manifest.json";
  ASSERT_TRUE(manifest::write_manifest_file(manifest_, manifest_path).has_value());
  auto ctx = *test::module_context();
  ctx.manifest_path = manifest_path;
  ctx.runtime_dir = root_ / "run";
  // One immutable shared context serves every command below.
  const auto context = std::make_shared<const module::ModuleContext>(std::move(ctx));
  AppcontainerServices services = new_standalone_appcontainer_services(rt::process_clock());
  // Applies through the module use the fixture's health timeout and probe interval.
  services.apply = options_;
  const auto module = new_appcontainer_module(services);
  ASSERT_TRUE(test::handle_command(*module, "cmd:host_apply", json::Value::object(), context).has_value());
  const std::string id = container_id(std::string(kName));

  fs::create_directories(root_ / "private");
  mrvn::testing::write_text((root_ / "private" / "key").string(), "private\n");
  // Gives a path such as "/tmp/x/private:/x"; Docker's split of this would bind root_/private at
  // /x.
  const std::string split = (root_ / "private").string() + ":/x";
  const std::string written = mrvn::testing::read_text(manifest_path.string());
  // Both fields get the same refusal text: through cmd:host_manifest it is prefixed with the field
  // path, and through cmd:host_apply it stands alone.
  const std::string refusal = "refusing to bind-mount " + split + ": a bind-mount path cannot hold \":\"";
  // A patch that sets only dataRoot.
  const json::Value data_root_patch = {{"patch", {{"dataRoot", split}}}};
  EXPECT_EQ(test::error_text(test::handle_command(*module, "cmd:host_manifest", data_root_patch, context)),
            "manifest.dataRoot: " + refusal);
  // A patch with one cache disk whose hostPath is the split path.
  const json::Value disk_patch = {
      {"patch", {{"cacheDisks", json::Value::array({{{"hostPath", split}, {"containerPath", "rw"}}})}}}};
  EXPECT_EQ(test::error_text(test::handle_command(*module, "cmd:host_manifest", disk_patch, context)),
            "manifest.cacheDisks[0]: " + refusal);
  // Refused patches leave the manifest file byte for byte as it was.
  EXPECT_EQ(mrvn::testing::read_text(manifest_path.string()), written);

  // The same paths in a manifest installed on the node.
  for (const bool as_data_root : {true, false}) {
    // Here the split path is written straight into the manifest file, past the patch checks, so
    // the reconcile's own check must refuse it.
    SCOPED_TRACE(as_data_root ? "data root" : "cache disk");
    auto m = manifest_;
    if (as_data_root) {
      m.dataRoot = split;
    } else {
      m.cacheDisks = {manifest::CacheDisk{.hostPath = split, .containerPath = "rw"}};
    }
    ASSERT_TRUE(manifest::write_manifest_file(m, manifest_path).has_value());
    EXPECT_EQ(test::error_text(test::handle_command(*module, "cmd:host_apply", json::Value::object(), context)),
              refusal);
  }

  // This first path component "private:" would exist had the data root been created before the
  // refusal.
  EXPECT_FALSE(fs::exists(root_ / "private:"));
  const auto current = inspect_json(std::string(kName));
  ASSERT_TRUE(current.is_object());
  EXPECT_EQ(current.value("Id", ""), id);
  EXPECT_EQ(current["State"]["Running"], true);
  EXPECT_TRUE(inspect_json(std::string(kName) + "-old").is_null());
  // None of the current binds come from the private directory.
  for (const auto& bind : current["HostConfig"]["Binds"]) {
    EXPECT_FALSE(bind.get<std::string>().starts_with((root_ / "private").string())) << bind.dump();
  }
}

// Debian's docker-registry on 127.0.0.1, plain HTTP.
class LoopbackRegistry {
 public:
  // Starts docker-registry with a minimal config: filesystem storage under dir/data, listening on
  // a free loopback port. The loop then polls /v2/ with curl every 50 ms, up to 200 times (about
  // 10 seconds plus the curls' own time), and returns at the first HTTP 200. Otherwise it records
  // a non-fatal failure with the registry's stderr, and the test goes on.
  explicit LoopbackRegistry(const fs::path& dir) : port_(mrvn::testing::free_loopback_port()) {
    fs::create_directories(dir);
    mrvn::testing::write_text((dir / "config.yml").string(),
                              "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " +
                                  (dir / "data").string() + "\nhttp:\n  addr: " + address() + "\n");
    // child_ keeps the registry process for the object's lifetime.
    child_.emplace(mrvn::testing::ProcessSpec{.argv = {"/usr/bin/docker-registry", "serve", (dir / "config.yml").string()}});
    for (int i = 0; i < 200; ++i) {
      const auto probe = mrvn::testing::run_process(
          {.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://" + address() + "/v2/"}});
      if (probe.out == "200") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "docker-registry did not start: " << child_->err_so_far();
  }

  // Host:port form, used both in the config and as the registry part of image names.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::optional<mrvn::testing::Child> child_;
};

TEST_F(AppContainerApplyTest, HostUpdatePullsTheImageThenApplies) {
  LoopbackRegistry registry(root_ / "registry");
  // This name is pushed to the registry, so a pull of it can succeed.
  const std::string pushed = registry.address() + "/mrvn-test/app:2";
  // This name is tagged locally but never pushed, so pulling it from the registry fails.
  const std::string absent = registry.address() + "/mrvn-test/absent:1";
  for (const auto& name : {pushed, absent}) {
    ASSERT_EQ(docker_cli({"tag", std::string(kAppImage), name}).exit_code, 0);
  }
  const auto sent = docker_cli({"push", pushed});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // Pulled anew, not taken from the local copy: gone here, back after.
  ASSERT_EQ(docker_cli({"rmi", pushed}).exit_code, 0);

  const fs::path manifest_path = root_ / "manifest.json";
  auto ctx = *test::module_context();
  ctx.manifest_path = manifest_path;
  ctx.runtime_dir = root_ / "run";
  const auto context = std::make_shared<const module::ModuleContext>(std::move(ctx));
  AppcontainerServices services = new_standalone_appcontainer_services(rt::process_clock());
  services.apply = options_;
  const auto module = new_appcontainer_module(services);

  // host_update with an image the registry lacks must fail at the pull and create nothing.
  manifest_.image = absent;
  ASSERT_TRUE(manifest::write_manifest_file(manifest_, manifest_path).has_value());
  const auto refused = test::handle_command(*module, "cmd:host_update", json::Value::object(), context);
  ASSERT_FALSE(refused.has_value());
  // The tool's own complaint, naming the image.
  const std::string refusal = test::error_text(refused);
  EXPECT_TRUE(refusal.starts_with("docker pull failed: ")) << refusal;
  EXPECT_NE(refusal.find(absent), std::string::npos) << refusal;
  // No container exists after the failed pull.
  EXPECT_TRUE(inspect_json(std::string(kName)).is_null());

  manifest_.image = pushed;
  ASSERT_TRUE(manifest::write_manifest_file(manifest_, manifest_path).has_value());
  const auto updated = test::handle_command(*module, "cmd:host_update", json::Value::object(), context);
  ASSERT_TRUE(updated.has_value()) << test::error_text(updated);
  // The new container runs the pulled image under its registry-qualified name.
  EXPECT_EQ((*updated)["container"]["image"], pushed);
  // The image is present locally again only because host_update pulled it after the rmi above.
  EXPECT_EQ(docker_cli({"image", "inspect", pushed}).exit_code, 0);
  // cmd:host_apply of the same manifest replaces the container without a pull.
  const auto applied = test::handle_command(*module, "cmd:host_apply", json::Value::object(), context);
  ASSERT_TRUE(applied.has_value()) << test::error_text(applied);
  // Removes both local tags and ignores failures; the absent tag still exists locally from the tag
  // step.
  for (const auto& name : {pushed, absent}) (void)docker_cli({"rmi", "-f", name});
}

}  // namespace
}  // namespace mrvn::appcontainer
