// The Docker engine runtime against the test run's Docker daemon with the
// engine stand-in image (serves /health; --exit CODE ends at once).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "docker/docker_service.hpp"
#include "lib/unique_fd.hpp"
#include "modules/bench/engine/engine_control.hpp"
#include "modules/docker/container_commands.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::staging::engine {
namespace {

namespace asio = boost::asio;
using staging::runtime::EngineLaunchError;
using testing::kTestEngineImage;
using testing::kTestEngineUserImage;
using testing::kTestEngineVolumeImage;

// Binding port 0 lets the kernel choose an unused loopback port; the acceptor closes on return, so
// the port is likely, not certain, to still be free when the engine binds it.
std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Each test gets a per-process model cache with an empty hub directory, and one GPU claim registry
// shared by every runtime the test builds, so claims can be inspected after a launch ends.
class DockerEngineRuntimeDaemon : public testing::DockerServiceTest {
 protected:
  void SetUp() override {
    DockerServiceTest::SetUp();
    // The pid in the name keeps concurrent test processes apart; remove_all first clears anything
    // an earlier run with the same pid left behind.
    cache_ = std::filesystem::temp_directory_path() / ("mrvn-engine-cache-" + std::to_string(::getpid()));
    std::filesystem::remove_all(cache_);
    std::filesystem::create_directories(cache_ / "hub");
  }
  void TearDown() override {
    DockerServiceTest::TearDown();
    std::filesystem::remove_all(cache_);
  }

  // The workload name comes from the port, so port 40123 gives container "recipe-test-40123".
  // requested_image is what the labels record, while image is what actually runs. Extra arguments
  // are appended after --port.
  staging::runtime::EngineLaunchRequest request(std::uint16_t port, std::vector<std::string> extra = {}) {
    staging::runtime::EngineLaunchRequest r(rt::process_clock());
    r.workload_name = "recipe-test-" + std::to_string(port);
    r.engine = "vllm";
    r.requested_image = "vllm/vllm-openai:v1";
    r.image = std::string(kTestEngineImage);
    r.env = {"HF_HUB_OFFLINE=1"};
    r.args = {"--port", std::to_string(port)};
    for (auto& e : extra) r.args.push_back(std::move(e));
    // Cache and hub are given as source/target pairs; the first test expects /models to appear as
    // a writable tmpfs and only the hub as a read-only bind.
    r.model_mount = {cache_.string(), "/models", (cache_ / "hub").string(), "/models/hub"};
    r.host_port = port;
    return r;
  }

  /// The engine stand-in of `image` started by `/bin/sh -c` after `script`.
  staging::runtime::EngineLaunchRequest scripted(std::uint16_t port, std::string_view image, const std::string& script) {
    auto r = request(port);
    r.image = std::string(image);
    // The trailing "engine" becomes the script's $0, so "$@" holds the request's args; exec
    // replaces the shell, making the engine the container's main process after the script lines
    // have run.
    r.command = {"/bin/sh", "-c", script + "\nexec /bin/engine \"$@\"", "engine"};
    return r;
  }

  staging::runtime::LaunchResult launch(const staging::runtime::EngineLaunchRequest& r) {
    DockerEngineRuntime runtime(client(), claims_);
    return run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
      auto launching = runtime.launch(r, nullptr);
      co_return co_await std::move(launching);
    });
  }

  /// The container's whole log, standard output and error.
  std::string log_of(const std::string& id) {
    return run([&](auto) -> asio::awaitable<std::string> {
      auto opening = client().logs(id, docker::LogsOptions{});
      auto stream = co_await std::move(opening);
      std::string text;
      // On a logs error the returned text starts with "logs: ", so the callers' find assertions
      // fail and show the error.
      if (!stream) co_return "logs: " + stream.error().to_string();
      for (;;) {
        auto frame = co_await stream->next();
        // Reading stops on a failed read or when next yields no frame, which ends the stream.
        if (!frame || !*frame) break;
        text += (*frame)->data;
      }
      co_return text;
    });
  }

  void remove(const std::string& id) {
    run([&](auto) -> asio::awaitable<void> {
      docker::RemoveContainerOptions force;
      // Forced removal takes a still-running container down in one call; the result is ignored, so
      // an already removed container does not fail the test.
      force.force = true;
      auto removing = client().remove_container(id, force);
      (void)co_await std::move(removing);
    });
  }

  /// The volumes under the daemon's data root.
  std::set<std::string> volumes() {
    // The volumes are read from the daemon's data root on disk, so the test process must see the
    // daemon's file system.
    const std::string root = run([&](auto) -> asio::awaitable<std::string> {
      auto asking = client().info();
      auto info = co_await std::move(asking);
      co_return info ? info->docker_root_dir : std::string();
    });
    std::set<std::string> out;
    // An info failure gives an empty root, which is recorded as a failure and yields an empty set.
    EXPECT_FALSE(root.empty());
    if (root.empty()) return out;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) / "volumes")) {
      // Only directories are counted; plain files under volumes are ignored.
      if (entry.is_directory()) out.insert(entry.path().filename().string());
    }
    return out;
  }

  bool container_exists(const std::string& name) {
    return run([&](auto) -> asio::awaitable<bool> {
      // Any inspect failure, not only a missing container, reads as absent.
      auto inspected = co_await client().inspect_container(name);
      co_return inspected.has_value();
    });
  }

  // The registry has its own real clock, independent of the clock a request carries.
  gpu::GpuClaimRegistryPtr claims_ = std::make_shared<gpu::GpuClaimRegistry>(std::make_shared<rt::RealClock>());
  std::filesystem::path cache_;
};

TEST_F(DockerEngineRuntimeDaemon, HealthyEngineIsLabelledAndPublished) {
  test::ScopedEnv env;
  // With both variables unset, the runtime's defaults apply; the assertions below expect the port
  // published on 127.0.0.1.
  env.unset("BACKEND_DOCKER_NETWORK");
  env.unset("MRVN_ENGINE_BIND_IP");
  const auto port = free_port();
  DockerEngineRuntime runtime(client(), claims_);
  auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
    co_return co_await runtime.launch(request(port), nullptr);
  });
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  EXPECT_FALSE(launched->engine_host.empty());
  run([&](auto) -> asio::awaitable<void> {
    auto inspected = co_await client().inspect_container(launched->workload_id);
    CO_ASSERT_TRUE(inspected.has_value());
    EXPECT_EQ(inspected->name, "/recipe-test-" + std::to_string(port));
    const auto& labels = inspected->raw["Config"]["Labels"];
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.engine"], "vllm");
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.image"], "vllm/vllm-openai:v1");
    // The request has no gpu_ids, so the label is empty.
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.gpu-ids"], "");
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.port"], std::to_string(port));
    const auto& host = inspected->raw["HostConfig"];
    EXPECT_EQ(host["LogConfig"]["Type"], "json-file");
    EXPECT_EQ(host["LogConfig"]["Config"]["max-size"], "10m");
    EXPECT_EQ(host["IpcMode"], "private");
    // Docker keys port bindings as "PORT/tcp", for example "40123/tcp".
    EXPECT_EQ(host["PortBindings"][std::to_string(port) + "/tcp"][0]["HostIp"], "127.0.0.1");
    // The engine's own memory file system writable, the hub read-only over it.
    std::map<std::string, std::string> mounts;
    for (const auto& mount : inspected->raw["Mounts"]) {
      const std::string destination = mount["Destination"];
      const std::string type = mount["Type"];
      // RW is compared with true, so a mount whose RW is missing or false reads as "ro".
      mounts[destination] = type + (mount["RW"] == true ? " rw" : " ro");
    }
    EXPECT_EQ(mounts, (std::map<std::string, std::string>{{"/models", "tmpfs rw"}, {"/models/hub", "bind ro"}}));
  });
  // No GPUs, no claim.
  auto guard = claims_->lock();
  // Without GPUs the launch must record no claim for the workload.
  EXPECT_FALSE(guard.claims().contains(launched->workload_id));
}

TEST_F(DockerEngineRuntimeDaemon, FailedEnginesLeaveNoContainer) {
  struct Case {
    std::string_view name;
    std::vector<std::string> extra;
    std::string health_path;
    std::string message_start;
  };
  const Case cases[] = {
      {"exits at once", {"--exit", "3"}, "/health", "engine exited (code 3)"},
      {"never healthy", {}, "/no-such-path", "engine health check on http://"},
  };
  // These requests run on a clock scaled by 0.001 instead of the process clock, so the
  // never-healthy case reaches its health-check failure within the test.
  const rt::ClockPtr fast = std::make_shared<rt::ScaledClock>(0.001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = free_port();
    auto r = request(port, c.extra);
    r.health_path = c.health_path;
    r.clock = fast;
    DockerEngineRuntime runtime(client(), claims_);
    auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
      co_return co_await runtime.launch(r, nullptr);
    });
    ASSERT_FALSE(launched.has_value());
    // Engines that were started and then failed report Kind::Other; requests refused before create
    // report Kind::Failed.
    EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Other);
    EXPECT_TRUE(launched.error().message.starts_with(c.message_start)) << launched.error().message;
    // A failed launch returns no id, so the container is looked up by its workload name.
    EXPECT_FALSE(container_exists(r.workload_name));
  }
}

// The test daemon's GPU hook grants GPU 0 only: a container asking for GPUs
// 3 and 1 is created and then fails to start. Its claim must not outlive the
// failed launch.
TEST_F(DockerEngineRuntimeDaemon, FailedStartReleasesTheGpuClaim) {
  const auto port = free_port();
  auto r = request(port);
  // The ids are deliberately unsorted; the claim must keep them in the order asked.
  r.gpu_ids = {3, 1};
  DockerEngineRuntime runtime(client(), claims_);
  auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
    co_return co_await runtime.launch(r, nullptr);
  });
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(launched.error().message.starts_with("start_container: ")) << launched.error().message;
  EXPECT_NE(launched.error().message.find("error running hook"), std::string::npos) << launched.error().message;
  EXPECT_FALSE(container_exists(r.workload_name));
  auto guard = claims_->lock();
  // The claim is kept as a released record rather than erased, so exactly one claim remains and
  // its released_at is set.
  ASSERT_EQ(guard.claims().size(), 1u);
  EXPECT_EQ(guard.claims().begin()->second.gpu_indices, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_TRUE(guard.claims().begin()->second.released_at.has_value());
}

TEST_F(DockerEngineRuntimeDaemon, RequestsRefusedBeforeCreate) {
  struct Case {
    std::string_view name;
    std::function<void(staging::runtime::EngineLaunchRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"GPU id beyond 32 bits", [](auto& r) { r.gpu_ids = {4294967296ull}; }, "GPU id 4294967296 is out of range"},
      {"no read-only hub", [](auto& r) { r.model_mount.hub_source.clear(); },
       "the model cache's hub has no read-only bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = free_port();
    auto r = request(port);
    c.change(r);
    DockerEngineRuntime runtime(client(), claims_);
    auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
      co_return co_await runtime.launch(r, nullptr);
    });
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Failed);
    EXPECT_EQ(launched.error().kind_code, module::FailureKind::EngineRuntime);
    EXPECT_EQ(launched.error().message, c.message);
    EXPECT_FALSE(container_exists(r.workload_name));
    // Refused requests are rejected before any GPU is claimed, so the registry stays empty.
    EXPECT_TRUE(claims_->lock().claims().empty());
  }
}

TEST_F(DockerEngineRuntimeDaemon, CreateFailureIsCodedFive) {
  const auto port = free_port();
  auto r = request(port);
  // The image does not exist, so the launch fails at container creation, and that failure is
  // classed as EngineImage rather than EngineRuntime.
  r.image = "mrvn-test/no-such-image:latest";
  DockerEngineRuntime runtime(client(), claims_);
  auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
    co_return co_await runtime.launch(r, nullptr);
  });
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Failed);
  EXPECT_EQ(launched.error().kind_code, module::FailureKind::EngineImage);
  EXPECT_TRUE(launched.error().message.starts_with("create_container: ")) << launched.error().message;
}

// A host user's private file in the host's /dev/shm; it and what an engine
// could leave beside it are removed at the end.
class HostShmFile {
 public:
  explicit HostShmFile(std::string name) : path_(std::filesystem::path("/dev/shm") / std::move(name)) {
    // Cleaning first clears files left by an earlier run with the same name, which would otherwise
    // make the O_EXCL open fail.
    clean();
    // O_EXCL with O_NOFOLLOW makes the open fail rather than reuse an existing file or follow a
    // symlink at that path.
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid()) << path_;
    EXPECT_EQ(::write(fd.get(), kContent.data(), kContent.size()), static_cast<ssize_t>(kContent.size()));
    // Changing ownership to another uid needs the privilege to chown, so this check fails when the
    // test runs unprivileged.
    EXPECT_EQ(::fchown(fd.get(), 1000, 1000), 0);
  }
  // Copying is deleted so that only one object's destructor removes the files.
  HostShmFile(const HostShmFile&) = delete;
  HostShmFile& operator=(const HostShmFile&) = delete;
  ~HostShmFile() { clean(); }

  const std::filesystem::path& path() const { return path_; }
  // The suffix is appended to the file name, so "/dev/shm/x" with "-suid" gives "/dev/shm/x-suid".
  std::filesystem::path beside(std::string_view suffix) const { return path_.string() + std::string(suffix); }

  /// Neither read nor changed, and nothing planted beside it.
  void expect_untouched() const {
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0) << path_;
    EXPECT_EQ(st.st_uid, 1000u);
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so
    // any chmod by the engine would show.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A link count of 1 shows that no hard link to the file was made.
    EXPECT_EQ(st.st_nlink, 1u);
    // The engine's read would have moved the access time only where the
    // file system keeps it: the content is what counts.
    std::ifstream in(path_, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, kContent);
    for (std::string_view planted : {"-suid", "-dev", "-new"}) {
      // symlink_status makes a planted symlink count as existing even when its target is missing.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(beside(planted)))) << beside(planted);
    }
  }

 private:
  void clean() const {
    std::error_code ec;
    // The error_code overload keeps missing files from throwing; the empty suffix is the file
    // itself.
    for (std::string_view suffix : {"", "-suid", "-dev", "-new"}) std::filesystem::remove(beside(suffix), ec);
  }

  static constexpr std::string_view kContent = "a host user's shared memory";
  std::filesystem::path path_;
};

// An engine's IPC namespace and /dev/shm are its own: a host user's shared
// memory is neither read nor changed, nothing the engine plants reaches the
// host, and the engine's /dev/shm is writable and of the size configured
// (the host's /dev/shm's own size unless MRVN_ENGINE_SHM_BYTES says
// otherwise).
TEST_F(DockerEngineRuntimeDaemon, EnginesHaveSharedMemoryOfTheirOwn) {
  // With nothing configured, the engine's /dev/shm is expected to have the host /dev/shm's
  // capacity.
  const auto host_size = static_cast<std::int64_t>(std::filesystem::space("/dev/shm").capacity);
  struct Case {
    std::string_view name;
    std::optional<std::string> configured;
    std::int64_t size;
  };
  const Case cases[] = {
      {"the host's size", std::nullopt, host_size},
      {"configured", "100663296", 100663296},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("MRVN_ENGINE_SHM_BYTES", c.configured);
    const HostShmFile secret("mrvn-engine-shm-" + std::to_string(::getpid()));
    const std::string f = secret.path().string();
    // Each line tries to reach the host file: read it, overwrite it, add a new file, a setuid copy
    // and a device node beside it. Then it proves the engine's own /dev/shm is writable and prints
    // its size as block count times block size. Because of &&, the marker is echoed only if cat
    // succeeds.
    const std::string script =
        "f=" + f + "\n"
        "cat \"$f\" && echo ' <- read the host file'\n"
        "echo engine >\"$f\"\n"
        "echo engine >\"$f-new\"\n"
        "cp /bin/busybox \"$f-suid\" && chmod 4755 \"$f-suid\"\n"
        "mknod \"$f-dev\" c 1 3 && chmod 0666 \"$f-dev\"\n"
        "echo shm-written >/dev/shm/written && cat /dev/shm/written\n"
        "echo \"shm-bytes $(( $(stat -f -c %b /dev/shm) * $(stat -f -c %S /dev/shm) ))\"";
    const auto launched = launch(scripted(free_port(), kTestEngineImage, script));
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    const std::string log = log_of(launched->workload_id);
    EXPECT_EQ(log.find("read the host file"), std::string::npos) << log;
    EXPECT_NE(log.find("shm-written\n"), std::string::npos) << log;
    // The trailing newline makes the match exact, so a line "shm-bytes 1006632960" cannot pass for
    // 100663296.
    EXPECT_NE(log.find("shm-bytes " + std::to_string(c.size) + "\n"), std::string::npos) << log;
    // The file is checked while the engine runs and again after forced removal, so nothing may
    // reach it during teardown either.
    secret.expect_untouched();
    remove(launched->workload_id);
    secret.expect_untouched();
  }
}

// An image that runs as a user of its own writes its HF_HOME (still
// nosuid, nodev, noexec) and reads its model through the hub.
TEST_F(DockerEngineRuntimeDaemon, AnImagesOwnUserWritesItsHome) {
  const auto snapshot = cache_ / "hub" / "models--t--m" / "snapshots" / "r";
  std::filesystem::create_directories(snapshot);
  // Every directory from the snapshot up to, but not including, cache_ is made 0755, so the
  // image's non-root user can traverse the hub and read the model.
  for (auto dir = snapshot; dir != cache_; dir = dir.parent_path()) {
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
  }
  std::ofstream(snapshot / "config.json") << "model bytes";
  std::filesystem::permissions(snapshot / "config.json", std::filesystem::perms(0644));
  // With set -e any refused write or failed check ends the script before the engine starts, so the
  // launch fails and the ASSERT below reports it.
  const std::string script =
      "set -e\n"
      "echo token >/models/token\n"
      "mkdir /models/modules\n"
      "test \"$(cat /models/hub/models--t--m/snapshots/r/config.json)\" = 'model bytes'\n"
      "echo \"home $(id -u):$(id -g) $(stat -c %a /models)\"\n"
      "grep ' /models ' /proc/mounts";
  const auto launched = launch(scripted(free_port(), kTestEngineUserImage, script));
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  const std::string log = log_of(launched->workload_id);
  // The image's user must see /models as uid and gid 1000 with mode 1777.
  EXPECT_NE(log.find("home 1000:1000 1777\n"), std::string::npos) << log;
  std::set<std::string> options;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string source, target, type, flags;
    // /proc/mounts lines are source, target, type and options; other log lines either fail to
    // parse or have another target and are skipped.
    if (!(fields >> source >> target >> type >> flags) || target != "/models") continue;
    EXPECT_EQ(type, "tmpfs");
    std::istringstream list(flags);
    // The comma-separated options are collected so that each required flag can be checked on its
    // own.
    for (std::string option; std::getline(list, option, ',');) options.insert(option);
  }
  for (std::string_view wanted : {"rw", "nosuid", "nodev", "noexec"}) {
    EXPECT_TRUE(options.contains(std::string(wanted))) << wanted << " in " << log;
  }
}

// Nothing an engine writes in a volume its image declares stays on the
// daemon's disk once the engine is removed, whichever way it goes.
TEST_F(DockerEngineRuntimeDaemon, AnEnginesAnonymousVolumesGoWithIt) {
  using Removal = std::function<void(const std::string& id)>;
  struct Case {
    std::string_view name;
    std::string script;
    Removal removal;  // none: the launch fails and removes the engine itself
  };
  // The script writes a file and a setuid copy into /data, the volume the image declares, so the
  // volume holds data by the time the engine is removed.
  const std::string plant = "echo planted >/data/planted && cp /bin/busybox /data/suid && chmod 4755 /data/suid";
  const Case cases[] = {
      {"failed launch", plant + "\nexit 3", nullptr},
      {"cmd:docker_stop, cmd:docker_remove", plant,
       [&](const std::string& id) {
         run([&](auto) -> asio::awaitable<void> {
           auto stopping = docker::docker_stop(client(), id, true);
           auto stopped = co_await std::move(stopping);
           EXPECT_TRUE(stopped.has_value());
           auto removing = docker::docker_remove(client(), id, false);
           auto removed = co_await std::move(removing);
           CO_ASSERT_TRUE(removed.has_value());
           // A successful docker_remove is expected to return a JSON null.
           EXPECT_EQ(*removed, json::Value(nullptr));
         });
       }},
      {"benchmark clean-up", plant,
       [&](const std::string& id) {
         auto engine = bench::docker_bench_engine(std::make_shared<const docker::DockerConnection>(client()),
                                                  rt::process_clock());
         run([&](auto) -> asio::awaitable<void> {
           auto removing = engine->stop_and_remove(id);
           co_await std::move(removing);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = volumes();
    const auto launched = launch(scripted(free_port(), kTestEngineVolumeImage, c.script));
    if (!c.removal) {
      ASSERT_FALSE(launched.has_value());
      EXPECT_TRUE(launched.error().message.starts_with("engine exited (code 3)")) << launched.error().message;
    } else {
      ASSERT_TRUE(launched.has_value()) << launched.error().message;
      // While the engine runs, exactly one new volume exists, proving that the anonymous volume
      // was created and must then disappear.
      EXPECT_EQ(volumes().size(), before.size() + 1);
      c.removal(launched->workload_id);
      EXPECT_FALSE(container_exists(launched->workload_id));
    }
    // After every kind of removal, the set of volumes must match the snapshot taken before the
    // launch.
    EXPECT_EQ(volumes(), before);
  }
}

// cmd:docker_remove takes the anonymous volumes of engines only: a named
// volume stays, and so do the volumes of a container without the engine
// labels.
TEST_F(DockerEngineRuntimeDaemon, RemovalKeepsNamedVolumesAndOtherContainersVolumes) {
  const std::string named = "mrvn-test-named-" + std::to_string(::getpid());
  // Each container mounts the named volume at /named; its image also declares a volume, so each
  // container adds an anonymous volume too.
  const auto container = [&](bool engine) {
    json::Value config = json::Value::object();
    config["Image"] = std::string(kTestEngineVolumeImage);
    // Only this label marks a container as an engine for docker_remove.
    if (engine) config["Labels"] = json::Value{{"com.gpu-morvane.engine-metrics.engine", "vllm"}};
    json::Value volume = json::Value::object();
    volume["Type"] = "volume";
    volume["Source"] = named;
    volume["Target"] = "/named";
    config["HostConfig"] = json::Value{{"Mounts", json::Value::array({std::move(volume)})}};
    return config;
  };
  const auto remove_by_command = [&](const std::string& id) {
    run([&](auto) -> asio::awaitable<void> {
      auto removing = docker::docker_remove(client(), id, true);
      auto removed = co_await std::move(removing);
      EXPECT_TRUE(removed.has_value());
    });
  };
  const auto before = volumes();
  const std::string engine = create_container("recipe-named-volume", container(true));
  ASSERT_FALSE(engine.empty());
  auto with_engine = before;
  with_engine.insert(named);
  // The engine container adds the named volume and one anonymous volume.
  ASSERT_EQ(volumes().size(), with_engine.size() + 1);
  remove_by_command("recipe-named-volume");
  // The anonymous volume is gone while the named one stays.
  EXPECT_EQ(volumes(), with_engine);

  // The named volume already exists, so this container adds only its own anonymous volume.
  const std::string other = create_container("not-an-engine", container(false));
  ASSERT_FALSE(other.empty());
  const auto with_other = volumes();
  ASSERT_EQ(with_other.size(), with_engine.size() + 1);
  remove_by_command(other);
  // A container without the engine label keeps its anonymous volume after docker_remove.
  EXPECT_EQ(volumes(), with_other);
}

}  // namespace
}  // namespace mrvn::staging::engine
