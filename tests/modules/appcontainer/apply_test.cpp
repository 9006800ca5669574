// The reconcile's pieces that need no Docker daemon: the create command,
// secrets, the health port, the inspection reader, and the checks that end
// an apply before any docker command, seen through a stand-in `docker`
// that records its calls.
#include "modules/appcontainer/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::appcontainer {
namespace {

namespace fs = std::filesystem;

// The smallest manifest the tests start from: everything except image, name and data root keeps
// its default, which the "defaults" case below shows as restart unless-stopped, host network and
// all GPUs.
manifest::Manifest base_manifest() {
  manifest::Manifest m;
  m.image = "registry.example/app:1";
  m.containerName = "app";
  m.dataRoot = "/srv/data";
  return m;
}

using Args = std::vector<std::string>;

// build_create_args turns a manifest, the binds the policy approved and the secret names into the
// docker create argument list; each case states the exact list.
TEST(CreateArgs, FollowTheManifest) {
  struct Case {
    std::string what;
    std::function<void(manifest::Manifest&)> change;
    Args expected;
  };
  // The flags in the order the defaults produce them.
  const Args head = {"create", "--name", "app", "--restart", "unless-stopped", "--network", "host", "--gpus", "all"};
  // The docker socket and runtime directory binds come first, followed by the binds passed in,
  // starting with the data root.
  const Args mounts = {"-v", "/var/run/docker.sock:/var/run/docker.sock", "-v", "/run/mrvn:/run/mrvn",
                       "-v", "/srv/data:/srv/data"};
  // Concatenates argument lists in the order given.
  auto joined = [](std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"defaults", [](manifest::Manifest&) {}, joined({head, mounts, {"registry.example/app:1"}})},
      {"gpu list, no restart, bridge with ports",
       [](manifest::Manifest& m) {
         // A GPU index list becomes "device=0,2", and restart "no" drops --restart altogether.
         m.gpus.value = std::vector<std::uint32_t>{0, 2};
         m.restartPolicy = "no";
         m.networkMode = "bridge";
         // Each entry is published as "-p host:container"; the expected output lists "80" before
         // "9000/tcp".
         m.ports = {{"9000/tcp", 9001}, {"80", 8080}};
       },
       joined({{"create", "--name", "app", "--network", "bridge", "--gpus", "device=0,2"},
               mounts,
               {"-p", "8080:80", "-p", "9001:9000/tcp", "registry.example/app:1"}})},
      {"host network publishes nothing; no gpus",
       [](manifest::Manifest& m) {
         // "none" drops --gpus and an empty restart policy drops --restart; on the host network
         // the ports are not published.
         m.gpus.value = std::string("none");
         m.restartPolicy = "";
         m.ports = {{"80", 8080}};
       },
       joined({{"create", "--name", "app", "--network", "host"}, mounts, {"registry.example/app:1"}})},
      {"empty gpu list",
       [](manifest::Manifest& m) { m.gpus.value = std::vector<std::uint32_t>{}; },
       joined({{"create", "--name", "app", "--restart", "unless-stopped", "--network", "host"},
               mounts,
               {"registry.example/app:1"}})},
      {"cache disks, env and secrets by name",
       [](manifest::Manifest& m) { m.env = {{"B", "2"}, {"A", "x=y"}}; },
       joined({head, mounts,
               {"-v", "/mnt/a:/mnt/a", "-v", "/mnt/b:/models:ro", "-e", "A=x=y", "-e", "B=2", "-e", "API_KEY", "-e",
                "TOKEN", "registry.example/app:1"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = base_manifest();
    c.change(m);
    std::vector<AppSecret> secrets;
    // What the policy gave back is bound, not the manifest's texts.
    AppBinds binds = {bind_policy::BindMount{"/srv/data", "/srv/data"}};
    // Only the cache-disk case adds secrets and extra binds. Env entries come out sorted by name,
    // with values kept whole ("A=x=y"), and the read-only bind gets ":ro". Each secret goes in as
    // a bare "-e NAME", so docker takes the value from its own environment.
    if (c.what.starts_with("cache")) {
      secrets = {{"API_KEY", "s3cret"}, {"TOKEN", "t0ken"}};
      binds.push_back(bind_policy::BindMount{"/mnt/a", "/mnt/a"});
      binds.push_back(bind_policy::BindMount{"/mnt/b", "/models", true});
    }
    const Args args = build_create_args(m, "/run/mrvn", binds, secrets);
    EXPECT_EQ(args, c.expected);
    // No argument ever carries a secret's value.
    for (const auto& a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  }
}

// app_health_port picks the port from the manifest's env according to the mode, falling back to a
// fixed default.
TEST(HealthPort, ByModeWithFallbacks) {
  struct Case {
    std::string mode;
    std::map<std::string, std::string> env;
    std::uint16_t port;
  };
  // For a worker the port is MRVN_WORKER_HEALTH_PORT or 8001; 70000 is out of range, and MRVN_PORT
  // is ignored. For a controller it is MRVN_PORT, then PORT, then 8080. A non-numeric MRVN_PORT
  // falls through to PORT, and " 9200" with a leading space is not accepted.
  const Case cases[] = {
      {"worker", {}, 8001},
      {"worker", {{"MRVN_WORKER_HEALTH_PORT", "9100"}, {"MRVN_PORT", "1"}}, 9100},
      {"worker", {{"MRVN_WORKER_HEALTH_PORT", "70000"}}, 8001},
      {"worker", {{"MRVN_PORT", "9000"}}, 8001},
      {"controller", {}, 8080},
      {"controller", {{"MRVN_PORT", "x"}, {"PORT", "9200"}}, 9200},
      {"controller", {{"MRVN_PORT", "9300"}, {"PORT", "9200"}}, 9300},
      {"controller", {{"PORT", " 9200"}}, 8080},
  };
  for (const auto& c : cases) {
    auto m = base_manifest();
    m.mode = c.mode;
    m.env = c.env;
    EXPECT_EQ(app_health_port(m), c.port) << c.mode;
  }
}

// parse_app_container_inspection reads only the first array element and never fails: wrong types
// fall back to defaults, and output that is not a nonempty JSON array yields a default-constructed
// inspection.
TEST(Inspection, ReadsTheFirstElementAndNothingElse) {
  struct Case {
    std::string out;
    AppContainerInspection expected;
  };
  // Case one: a network's nonempty address wins over the top-level IPAddress, and network a's
  // empty one is skipped. Case two: with no networks the top-level address is used, and a string
  // Running or a numeric Status reads as false and empty. A non-object element still counts as
  // existing.
  const Case cases[] = {
      {R"([{"State":{"Running":true,"Status":"running","Health":{"Status":"starting"}},
           "NetworkSettings":{"IPAddress":"10.0.0.9","Networks":{"a":{"IPAddress":""},"b":{"IPAddress":"10.1.0.2"}}},
           "Config":{"Image":"app:1"}}, {"State":{"Running":false}}])",
       {true, true, "running", "starting", "10.1.0.2", "app:1"}},
      {R"([{"State":{"Running":"yes","Status":3},"NetworkSettings":{"IPAddress":"10.0.0.9","Networks":{}}}])",
       {true, false, "", std::nullopt, "10.0.0.9", std::nullopt}},
      {R"([{"NetworkSettings":{"IPAddress":""}}])", {true, false, "", std::nullopt, std::nullopt, std::nullopt}},
      {"[7]", {true, false, "", std::nullopt, std::nullopt, std::nullopt}},
      {"[]", {}},
      {"{}", {}},
      {"Error: No such object: app", {}},
      {"", {}},
      {"[{\"State\":", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const auto got = parse_app_container_inspection(c.out);
    EXPECT_EQ(got.exists, c.expected.exists);
    EXPECT_EQ(got.running, c.expected.running);
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.health, c.expected.health);
    EXPECT_EQ(got.ip_address, c.expected.ip_address);
    EXPECT_EQ(got.image, c.expected.image);
  }
}

// would_be_directory canonicalises the longest existing prefix and appends the rest as written.
TEST(WouldBeDirectory, ResolvesTheExistingPartAndAppendsTheRest) {
  mrvn::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_symlink("/etc", root / "etc-link");
  fs::create_directories(root / "a");
  // Only root/a exists, so b and c are appended as given.
  EXPECT_EQ(bind_policy::would_be_directory(root / "a" / "b" / "c"), root / "a" / "b" / "c");
  // The existing symlink is followed, so the result lands under /etc.
  EXPECT_EQ(bind_policy::would_be_directory(root / "etc-link" / "mrvn" / "data"), fs::path("/etc/mrvn/data"));
  // ".." is applied even though x does not exist: root/x/../.. ends at root's parent.
  EXPECT_EQ(bind_policy::would_be_directory(root / "x" / ".." / ".." / "etc" / "y"), root.parent_path() / "etc" / "y");
  // "./" is dropped, but the trailing slash survives as an empty last element.
  EXPECT_EQ(bind_policy::would_be_directory(root / "a" / "./b/"), root / "a" / "b" / "");
}

// A stand-in for the docker tool: records each call (and the secret it
// sees in its environment at "create") and answers like a daemon on which
// containers never start.
class FakeDockerApply : public ::testing::Test {
 protected:
  // Puts a script named docker first on PATH. It logs each call's arguments and answers "image"
  // with success. It reports no container for "inspect". At "create" it logs APP_TOKEN as seen in
  // its environment and prints an id. Every "start" fails, and "logs" gives two lines, one of them
  // on stderr.
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "bin");
    log_ = root_ / "docker.log";
    const fs::path script = root_ / "bin" / "docker";
    mrvn::testing::write_text(script.string(), R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_DOCKER_LOG"
case "$1" in
  image) exit 0 ;;
  inspect) echo '[]'; echo 'Error: No such object' >&2; exit 1 ;;
  create) printf 'env APP_TOKEN=%s\n' "$APP_TOKEN" >> "$FAKE_DOCKER_LOG"; echo cid; exit 0 ;;
  start) echo 'could not select device driver' >&2; exit 1 ;;
  logs) echo 'starting'; echo '[controller] FATAL: never reached' >&2; exit 0 ;;
  *) exit 0 ;;
esac
)");
    // PATH lookup needs the execute bit, so the owner may run the script.
    fs::permissions(script, fs::perms::owner_all);
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_DOCKER_LOG", log_.string());
    // APP_TOKEN is unset, so any value logged at create must have been set by the apply itself.
    env_.set("APP_TOKEN", std::nullopt);
    fs::create_directories(root_ / "cache");
    manifest_ = base_manifest();
    manifest_.dataRoot = (root_ / "data").string();
    manifest_.cacheDisks = {manifest::CacheDisk{.hostPath = (root_ / "cache").string()}};
  }

  // Returns empty when the script never ran, which the tests read as "no docker command at all".
  std::string calls() const { return fs::exists(log_) ? mrvn::testing::read_text(log_.string()) : ""; }
  // Uses default options apart from the clock.
  std::expected<json::Value, std::string> apply() { return apply_app_container(manifest_, root_ / "run", {.clock = rt::process_clock()}); }

  mrvn::testing::TempDir dir_;
  fs::path root_;
  fs::path log_;
  test::ScopedEnv env_;
  manifest::Manifest manifest_;
};

// The token file holds "  tok-123\n"; the value reaches the tool trimmed. MRVN_CLAIM_CODE points
// at a missing file, yet the apply still goes on to start, and that name is never passed to the
// tool.
TEST_F(FakeDockerApply, SecretsReachTheToolThroughItsEnvironmentOnly) {
  mrvn::testing::write_text((root_ / "token").string(), "  tok-123\n");
  manifest_.secretsRef = {{"APP_TOKEN", (root_ / "token").string()},
                          {"MRVN_CLAIM_CODE", (root_ / "no-claim-code").string()}};
  const auto applied = apply();
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(),
            "docker start failed: could not select device driver\nthe failed container is kept, stopped, as "
            "app-failed — full log: docker logs app-failed (replaced by the next apply, removed by mrvn uninstall "
            "--purge)\nstarting\n[controller] FATAL: never reached");
  const std::string log = calls();
  EXPECT_EQ(log.find("tok-123"), log.rfind("tok-123")) << log;  // once: in the environment line
  EXPECT_NE(log.find("env APP_TOKEN=tok-123\n"), std::string::npos) << log;
  // The create line ends with the bare secret name followed by the image.
  EXPECT_NE(log.find(" -e APP_TOKEN " + manifest_.image + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("MRVN_CLAIM_CODE"), std::string::npos) << log;
}

TEST_F(FakeDockerApply, FailuresBeforeAnyDockerCommand) {
  mrvn::testing::write_text((root_ / "token").string(), "tok");
  struct Case {
    std::string what;
    std::function<void(manifest::Manifest&)> change;
    std::string error;
  };
  const std::string missing_disk = (root_ / "unmounted").string();
  const std::string missing_secret = (root_ / "missing-secret").string();
  const Case cases[] = {
      {"blank image", [](manifest::Manifest& m) { m.image = " \t"; }, "manifest has no app container image"},
      {"blank data root", [](manifest::Manifest& m) { m.dataRoot = " "; }, "manifest.dataRoot is empty"},
      {"missing cache disk",
       [&](manifest::Manifest& m) { m.cacheDisks.push_back(manifest::CacheDisk{.hostPath = missing_disk}); },
       "cache disk path does not exist: " + missing_disk + " (is the disk mounted?)"},
      {"cache disk in a system tree",
       [](manifest::Manifest& m) { m.cacheDisks.push_back(manifest::CacheDisk{.hostPath = "/usr/share"}); },
       "\"/usr/share\" is at or under the system directory /usr"},
      // The running container must not be touched for a secret it cannot
      // read: no docker command runs at all.
      {"unreadable secret",
       [&](manifest::Manifest& m) {
         // With one readable and one missing secret, the whole read fails, not just the missing
         // entry.
         m.secretsRef = {{"A_TOKEN", (root_ / "token").string()}, {"B_TOKEN", missing_secret}};
       },
       "cannot read secret files: No such file or directory (os error 2)"},
      {"secret that is a directory", [&](manifest::Manifest& m) { m.secretsRef = {{"A_TOKEN", root_.string()}}; },
       "cannot read secret files: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restoring manifest_ after each case keeps one fault from leaking into the next.
    const auto saved = manifest_;
    c.change(manifest_);
    const auto applied = apply();
    manifest_ = saved;
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(calls(), "");
  }
}

// The data root is judged at the directory it would resolve to. A path through a symlink into
// /etc, or one that climbs via ".." to /usr, is refused with the resolved path named, and nothing
// is created. "/var" itself gets a different refusal asking for a subdirectory.
TEST_F(FakeDockerApply, DataRootInASystemTreeIsRefusedBeforeItIsCreated) {
  fs::create_symlink("/etc", root_ / "etc-link");
  struct Case {
    std::string data_root;
    fs::path created;  // must not exist afterwards
    std::string error;
  };
  const Case cases[] = {
      {"/etc/mrvn-appcontainer-test/data", "/etc/mrvn-appcontainer-test",
       "\"/etc/mrvn-appcontainer-test/data\" is at or under the system directory /etc"},
      {(root_ / "etc-link" / "mrvn-appcontainer-test").string(), "/etc/mrvn-appcontainer-test",
       "\"/etc/mrvn-appcontainer-test\" is at or under the system directory /etc"},
      {(root_ / "new" / ".." / ".." / ".." / "usr" / "mrvn-appcontainer-test").string(),
       "/usr/mrvn-appcontainer-test", "\"/usr/mrvn-appcontainer-test\" is at or under the system directory /usr"},
      {"/var", "", "Browse to a specific subdirectory before selecting a cache folder."},
  };
  // root_/new/../../.. climbs past new, root_ and /tmp to reach /, so the third case ends at
  // /usr/mrvn-appcontainer-test only when root_ sits directly under /tmp.
  ASSERT_EQ(root_.parent_path(), fs::path("/tmp")) << "the '..' case assumes a folder directly under /tmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_root);
    manifest_.dataRoot = c.data_root;
    const auto applied = apply();
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.error);
    if (!c.created.empty()) {
      EXPECT_FALSE(fs::exists(c.created));
    }
    // The nonexistent "new" directory from the ".." case is never created either.
    EXPECT_FALSE(fs::exists(root_ / "new"));
    EXPECT_EQ(calls(), "");
  }
}

// Docker splits "-v hostPath:containerPath[:opts]" at ":": a data root or a
// cache disk named "{dir}:/x" would bind {dir} itself. Every such path is
// refused before anything is created or run.
TEST_F(FakeDockerApply, PathsDockerWouldSplitAreRefusedBeforeAnythingIsMade) {
  // root_/secret exists, so a split "secret:/x" would bind a real directory; "made:/x" exists,
  // which shows the colon is refused even for a path present on disk.
  fs::create_directories(root_ / "secret");
  fs::create_directories(root_ / "made:" / "x");
  const std::string root = root_.string();
  struct Case {
    std::string what;
    std::function<void(manifest::Manifest&)> change;
    std::string error;
    // Empty means the runtime directory root_/run; only the last case overrides it.
    fs::path runtime_dir = {};
  };
  const Case cases[] = {
      {"data root with a colon", [&](manifest::Manifest& m) { m.dataRoot = root + "/secret:/x"; },
       "refusing to bind-mount " + root + "/secret:/x: a bind-mount path cannot hold \":\""},
      {"data root with a comma", [&](manifest::Manifest& m) { m.dataRoot = root + "/secret,x"; },
       "refusing to bind-mount " + root + "/secret,x: a bind-mount path cannot hold \",\""},
      {"relative data root", [&](manifest::Manifest& m) { m.dataRoot = "data"; },
       "refusing to bind-mount data at data: the container path must be absolute"},
      {"cache disk with a colon, existing",
       [&](manifest::Manifest& m) {
         // The host path's colon is the fault reported here, not the relative containerPath "rw".
         m.cacheDisks = {manifest::CacheDisk{.hostPath = root + "/made:/x", .containerPath = "rw"}};
       },
       "refusing to bind-mount " + root + "/made:/x: a bind-mount path cannot hold \":\""},
      {"cache disk with a colon, missing",
       [&](manifest::Manifest& m) { m.cacheDisks = {manifest::CacheDisk{.hostPath = root + "/secret:/y"}}; },
       "refusing to bind-mount " + root + "/secret:/y: a bind-mount path cannot hold \":\""},
      {"container path with a colon",
       [&](manifest::Manifest& m) {
         // The colon check applies to the container side too.
         m.cacheDisks = {manifest::CacheDisk{.hostPath = root + "/cache", .containerPath = "/models:ro"}};
       },
       "refusing to bind-mount " + root + "/cache at /models:ro: a bind-mount path cannot hold \":\""},
      {"relative container path",
       [&](manifest::Manifest& m) {
         // Container paths must be absolute.
         m.cacheDisks = {manifest::CacheDisk{.hostPath = root + "/cache", .containerPath = "models"}};
       },
       "refusing to bind-mount " + root + "/cache at models: the container path must be absolute"},
      {"container path leaving its root",
       [&](manifest::Manifest& m) {
         // ".." in a container path is refused as written, without resolving it.
         m.cacheDisks = {manifest::CacheDisk{.hostPath = root + "/cache", .containerPath = "/models/../../etc"}};
       },
       "refusing to bind-mount " + root + "/cache at /models/../../etc: the container path must not hold \"..\""},
      {"runtime directory with a colon", [](manifest::Manifest&) {},
       "refusing to bind-mount " + root + "/run:x: a bind-mount path cannot hold \":\"", root_ / "run:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = manifest_;
    c.change(m);
    const auto applied =
        apply_app_container(m, c.runtime_dir.empty() ? root_ / "run" : c.runtime_dir, {.clock = rt::process_clock()});
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(calls(), "");
    // Neither the colon name nor the comma name produced a directory.
    EXPECT_FALSE(fs::exists(root_ / "secret:"));
    EXPECT_FALSE(fs::exists(root_ / "secret,x"));
    // The data root is made only once every bind was judged.
    EXPECT_FALSE(fs::exists(root_ / "data"));
  }
}

// What is bound is the canonical directory the policy judged.
TEST_F(FakeDockerApply, TheCanonicalPathsAreBound) {
  // The cache disk is named through a symlink and with a trailing slash; the data root is named
  // through the same link and does not exist yet.
  fs::create_directories(root_ / "disks" / "nvme");
  fs::create_symlink(root_ / "disks", root_ / "disk-link");
  manifest_.cacheDisks = {manifest::CacheDisk{.hostPath = (root_ / "disk-link" / "nvme").string() + "/",
                                              .containerPath = "/models", .readOnly = true}};
  manifest_.dataRoot = (root_ / "disk-link" / "data").string();
  const auto applied = apply();
  ASSERT_FALSE(applied.has_value());  // the stand-in never starts a container
  // The data root is created at its canonical place behind the link.
  EXPECT_TRUE(fs::is_directory(root_ / "disks" / "data"));
  const std::string log = calls();
  const std::string data = (root_ / "disks" / "data").string();
  // The data root binds its canonical host path to the manifest's own text inside the container,
  // and the cache disk binds canonically at /models with ":ro".
  EXPECT_NE(log.find(" -v " + data + ":" + manifest_.dataRoot + " "), std::string::npos) << log;
  EXPECT_NE(log.find(" -v " + (root_ / "disks" / "nvme").string() + ":/models:ro "), std::string::npos) << log;
}

}  // namespace
}  // namespace mrvn::appcontainer
