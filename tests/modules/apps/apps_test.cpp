// The apps module without a Docker daemon: payloads and their rules, the
// container body, the preflight checks that need no daemon, the data
// directory of a launch and the data purge.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/parse.hpp"
#include "lib/unique_fd.hpp"
#include "module/failure_kind.hpp"
#include "modules/apps/app_commands.hpp"
#include "modules/apps/app_launch.hpp"
#include "modules/apps/app_preflight.hpp"
#include "modules/apps/apps_fixture.hpp"
#include "modules/apps/apps_payloads.hpp"
#include "modules/cache/child_process.hpp"
#include "modules/cache/reservation.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::apps {
namespace {

namespace fs = std::filesystem;

json::Value parse(const std::string& text) { return json::parse(text).value(); }

// Returns the permission bits, including setuid, setgid and sticky. A path that cannot be stat'ed
// is reported and gives 0, because st starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The ending shared by every error of the container-name rule.
constexpr std::string_view kNameRule = ": a companion app container must be named mrvn-app-<slug>";

TEST(AppsRules, NameRule) {
  // Leading slashes are accepted: the daemon itself reports container names with one, as
  // "/mrvn-app-web" in the integration test.
  for (const std::string ok : {"mrvn-app-x", "/mrvn-app-x", "//mrvn-app-x", "mrvn-app-a.b_c-9"}) {
    EXPECT_TRUE(check_app_resource_name(ok)) << ok;
  }
  // Refused: an empty slug, the prefix without its dash, a missing or uppercase prefix, an empty
  // name and "/" alone. The error quotes the name exactly as given.
  for (const std::string refused : {"mrvn-app-", "mrvn-app", "app-x", "MRVN-APP-x", "", "bridge", "/"}) {
    const auto r = check_app_resource_name(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), "refusing to launch \"" + refused + "\"" + std::string(kNameRule));
  }
  // Characters that would reach a request path or query: refused, quoted.
  const struct {
    std::string name;
    std::string shown;
  } hostile[] = {
      {"mrvn-app-a\"b", "\"mrvn-app-a\\\"b\""},
      {"mrvn-app-x/../../containers/y", "\"mrvn-app-x/../../containers/y\""},
      {"mrvn-app-a b", "\"mrvn-app-a b\""},
      {std::string("mrvn-app-a\0b", 12), "\"mrvn-app-a\\0b\""},
      {"mrvn-app-a\x1b", "\"mrvn-app-a\\u{1b}\""},
      {"mrvn-app-x?force=1", "\"mrvn-app-x?force=1\""},
  };
  for (const auto& c : hostile) {
    const auto r = check_app_resource_name(c.name);
    ASSERT_FALSE(r) << c.shown;
    EXPECT_TRUE(r.error().starts_with("refusing to launch " + c.shown + ": ")) << r.error();
  }
}

// Two distinct refusals. A non-canonical path gets one message without the path: an empty, ".",
// ".." or trailing component, an absolute path, a backslash or a NUL (length 8 keeps the NUL). A
// canonical path outside apps/ gets a message quoting it.
TEST(AppsRules, DataSubdirRule) {
  EXPECT_TRUE(check_app_data_subdir("apps/x"));
  EXPECT_TRUE(check_app_data_subdir("apps/a/b"));
  const std::string canonical_cases[] = {"apps/", "apps//x", "apps/./x",  "apps/../x",
                                        "apps/x/", "/apps/x", "",          "apps/x\\y",
                                        std::string("apps/x\0y", 8), "apps/x/.."};
  for (const auto& canonical : canonical_cases) {
    const auto r = check_app_data_subdir(canonical);
    ASSERT_FALSE(r) << canonical;
    EXPECT_EQ(r.error(), "invalid dataSubdir: expected a canonical relative path") << canonical;
  }
  // "apps" itself is not under apps/, and the prefix is matched case-sensitively and by whole
  // component, so "appsx/y" fails.
  for (const std::string outside : {"apps", "data/x", "Apps/x", "appsx/y"}) {
    const auto r = check_app_data_subdir(outside);
    ASSERT_FALSE(r) << outside;
    EXPECT_EQ(r.error(), "invalid dataSubdir \"" + outside + "\": expected a path under apps/");
  }
}

// Roots are resolved through symlinks before the comparison, so link/apps matches the real
// data/apps. The sibling apps2 shares the text prefix but is not within.
TEST(AppsRules, PathWithinRoots) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "data/apps/x");
  fs::create_directories(dir.path() / "data/apps2");
  fs::create_directory_symlink(dir.path() / "data", dir.path() / "link");
  const fs::path roots[] = {dir.path() / "link/apps"};  // resolved before comparing
  const fs::path real = fs::canonical(dir.path());
  EXPECT_TRUE(path_within_roots(real / "data/apps/x", roots));
  EXPECT_TRUE(path_within_roots(real / "data/apps", roots));
  EXPECT_FALSE(path_within_roots(real / "data/apps2", roots));
  EXPECT_FALSE(path_within_roots(real / "data", roots));
  // A root not made yet is where it would be, through the links on its way.
  const fs::path later[] = {dir.path() / "link" / "later"};
  EXPECT_TRUE(path_within_roots(real / "data/later/x", later));
  EXPECT_FALSE(path_within_roots(real / "data/apps", later));
  EXPECT_FALSE(path_within_roots(real / "link/later/x", later));
}

// Every case must fail before any effect: no data root made and no event sent.
TEST(AppsPayloads, HostileAndMistypedPayloadsAreBadPayloadsWithoutEffect) {
  harness::AppsHarness h;
  const struct {
    std::string command;
    std::string payload;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {"cmd:app_pull", R"({})", "bad payload: missing field `image`"},
      {"cmd:app_pull", R"({"image": "  \t"})", "bad payload: image is required"},
      {"cmd:app_pull", R"({"image": 7})", "bad payload: invalid type"},
      {"cmd:app_pull", R"([])", "bad payload: invalid type"},
      {"cmd:app_purge_data", R"({"dataSubdir": "apps/../etc"})",
       "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {"cmd:app_purge_data", R"({"dataSubdir": "apps/x\u0000y"})",
       "bad payload: invalid dataSubdir: expected a canonical relative path"},
      {"cmd:app_network_remove", R"({"network": "bridge"})",
       "bad payload: refusing to launch \"bridge\"" + std::string(kNameRule)},
      {"cmd:app_network_remove", R"({"network": "mrvn-app-\"x"})", "bad payload: refusing to launch \"mrvn-app-\\\"x\""},
      {"cmd:app_preflight",
       R"({"dataSubdir": "apps/x", "hostPort": 70000, "minFreeBytes": 0, "minMemoryBytes": 0, "proxyBaseUrl": ""})",
       "bad payload: invalid value: integer `70000`, expected u16"},
      {"cmd:app_preflight",
       R"({"dataSubdir": "apps/x", "hostPort": -1, "minFreeBytes": 0, "minMemoryBytes": 0, "proxyBaseUrl": ""})",
       "bad payload: invalid value"},
      {"cmd:app_preflight",
       R"({"dataSubdir": "apps/x", "hostPort": 1, "minFreeBytes": 18446744073709551616, "minMemoryBytes": 0,
           "proxyBaseUrl": ""})",
       "bad payload: invalid type"},
      {"cmd:app_preflight",
       R"({"dataSubdir": "data/x", "hostPort": 1, "minFreeBytes": 0, "minMemoryBytes": 0, "proxyBaseUrl": ""})",
       "bad payload: invalid dataSubdir \"data/x\": expected a path under apps/"},
      {"cmd:app_launch", R"({"name": "mrvn-app-x"})", "bad payload: missing field `image`"},
  };
  for (const auto& c : cases) {
    const auto r = h.run(c.command, parse(c.payload));
    EXPECT_TRUE(test::error_text(r).starts_with(c.error)) << c.payload << "\n" << test::error_text(r);
  }
  EXPECT_FALSE(fs::exists(h.data_root()));
  EXPECT_TRUE(h.event_types().empty());
}

// A launch payload that decodes. The extra unknownMember shows unknown members are ignored, since
// the decode in ContainerBody succeeds with it.
json::Value launch_payload() {
  return parse(R"({"name": "mrvn-app-x", "image": "img:1", "dataSubdir": "apps/x", "containerDataPath": "/data",
                   "env": {}, "extraHosts": [], "restartPolicy": "unless-stopped", "unknownMember": [1]})");
}

// Each case changes one member of a valid payload. restartPolicy is matched exactly, so a capital
// letter or a leading blank is refused.
TEST(AppsLaunch, PayloadRefusalsComeBeforeAnySideEffect) {
  harness::AppsHarness h;
  const struct {
    std::string member;
    json::Value value;
    std::string error;
  } cases[] = {
      {"name", "app-x", "bad payload: refusing to launch \"app-x\"" + std::string(kNameRule)},
      {"dataSubdir", "apps", "bad payload: invalid dataSubdir \"apps\": expected a path under apps/"},
      {"containerDataPath", " \t ", "bad payload: containerDataPath is required"},
      {"restartPolicy", "Always", "bad payload: unsupported restartPolicy \"Always\""},
      {"restartPolicy", " no", "bad payload: unsupported restartPolicy \" no\""},
      {"restartPolicy", nullptr, "bad payload: invalid type: null"},
      {"hostPort", 65536, "bad payload: invalid value: integer `65536`, expected u16"},
      {"env", parse(R"({"A": 1})"), "bad payload: invalid type"},
  };
  for (const auto& c : cases) {
    json::Value payload = launch_payload();
    payload[c.member] = c.value;
    const auto r = h.run("cmd:app_launch", payload);
    EXPECT_TRUE(test::error_text(r).starts_with(c.error)) << c.member << ": " << test::error_text(r);
  }
  EXPECT_FALSE(fs::exists(h.data_root()));

  // A data directory Docker would read as a bind with a mode: refused
  // before anything is made.
  json::Value colon = launch_payload();
  // With containerDataPath "ro" the bind would read "<root>/apps/q:/srv:ro", which Docker would
  // take as source, target and mode. So a ":" in the source is refused before the directory is
  // made.
  colon["dataSubdir"] = "apps/q:/srv";
  colon["containerDataPath"] = "ro";
  EXPECT_EQ(test::error_text(h.run("cmd:app_launch", colon)),
            "refusing to bind " + (h.data_root() / "apps/q:/srv").string() + ": a bind-mount source cannot hold \":\"");
  EXPECT_FALSE(fs::exists(h.data_root()));

  // The container side of the bind: absolute, without "..", ":" or ",".
  const std::string dir = (h.data_root() / "apps/x").string();
  // The launch refuses these targets, but build_app_container_body alone does not check them: the
  // ContainerBody test passes " /data " through unchanged.
  for (const auto& [target, why] : std::vector<std::pair<std::string, std::string>>{
           {"/data:/etc", "a bind-mount path cannot hold \":\""},
           {"/data,readonly", "a bind-mount path cannot hold \",\""},
           {"data", "the container path must be absolute"},
           {" /data ", "the container path must be absolute"},
           {"/data/../..", "the container path must not hold \"..\""}}) {
    json::Value payload = launch_payload();
    payload["containerDataPath"] = target;
    EXPECT_EQ(test::error_text(h.run("cmd:app_launch", payload)),
              "bad payload: refusing to bind-mount " + dir + " at " + target + ": " + why);
  }
  EXPECT_FALSE(fs::exists(h.data_root()));
}

// Checks the request body the launch would send, built without a daemon.
TEST(AppsLaunch, ContainerBody) {
  AppLaunchPayload launch = json::decode<AppLaunchPayload>(launch_payload()).value();
  // The defaults: no port, no network, no command, no extra hosts.
  EXPECT_EQ(build_app_container_body(launch, "/d/apps/x"), parse(R"({
    "Image": "img:1", "Env": [], "ExposedPorts": {},
    "HostConfig": {"Binds": ["/d/apps/x:/data"], "PortBindings": {}, "RestartPolicy": {"Name": "unless-stopped"},
                   "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}}}})"));

  launch.hostPort = 8080;
  launch.containerPort = 80;
  launch.env = {{"B", "2"}, {"A", "1"}};
  launch.command = std::vector<std::string>{"httpd", "-f"};
  launch.network = "mrvn-app-net";
  launch.networkAlias = "web";
  launch.extraHosts = {"host.docker.internal:host-gateway"};
  launch.containerDataPath = " /data ";
  const json::Value body = build_app_container_body(launch, "/d/apps/x");
  // Env entries are sorted by key. Cmd appears only with a command. NetworkingConfig with the
  // alias appears only with a network.
  EXPECT_EQ(body, parse(R"({
    "Image": "img:1", "Env": ["A=1", "B=2"], "Cmd": ["httpd", "-f"], "ExposedPorts": {"80/tcp": {}},
    "HostConfig": {"Binds": ["/d/apps/x: /data "],
                   "PortBindings": {"80/tcp": [{"HostIp": "0.0.0.0", "HostPort": "8080"}]},
                   "RestartPolicy": {"Name": "unless-stopped"}, "NetworkMode": "mrvn-app-net",
                   "ExtraHosts": ["host.docker.internal:host-gateway"],
                   "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m", "max-file": "3"}}},
    "NetworkingConfig": {"EndpointsConfig": {"mrvn-app-net": {"Aliases": ["web"]}}}})"));
  // The body's text survives a parse and re-dump unchanged.
  EXPECT_EQ(body.dump(), parse(body.dump()).dump()) << "member order kept";

  // Only a container port: exposed, not published; only a host port: neither.
  AppLaunchPayload only_container = json::decode<AppLaunchPayload>(launch_payload()).value();
  only_container.containerPort = 80;
  auto b = build_app_container_body(only_container, "/d");
  EXPECT_EQ(b["ExposedPorts"], parse(R"({"80/tcp": {}})"));
  EXPECT_EQ(b["HostConfig"]["PortBindings"], json::Value::object());
  AppLaunchPayload only_host = json::decode<AppLaunchPayload>(launch_payload()).value();
  only_host.hostPort = 80;
  only_host.networkAlias = "ignored";
  b = build_app_container_body(only_host, "/d");
  EXPECT_EQ(b["ExposedPorts"], json::Value::object());
  EXPECT_EQ(b["HostConfig"]["PortBindings"], json::Value::object());
  EXPECT_FALSE(b.contains("NetworkingConfig"));

  // A null command is no command.
  json::Value null_command = launch_payload();
  null_command["command"] = nullptr;
  // A null command decodes the same as an absent one: no Cmd member.
  EXPECT_FALSE(build_app_container_body(json::decode<AppLaunchPayload>(null_command).value(), "/d").contains("Cmd"));

  // The exact text of the network-creation body, members in this order.
  EXPECT_EQ(build_app_network_body("mrvn-app-n").dump(),
            R"({"Name":"mrvn-app-n","CheckDuplicate":false,"Driver":"","Internal":false,"Attachable":false,)"
            R"("Ingress":false,"IPAM":{},"EnableIPv6":false,"Options":{},"Labels":{}})");
}

TEST(AppsLaunch, DataDirectoryIsPrivateAndStaysInTheAppsRoot) {
  harness::AppsHarness h;
  test::ScopedEnv env;
  // The socket does not exist, so every launch fails at the Docker connection. That step comes
  // after the data directory is made, which lets these tests inspect the directory.
  env.set("DOCKER_HOST", "unix://" + (h.dir() / "no-docker.sock").string());

  // Created 0700 (also when it existed with another mode), then Docker is
  // missing: Unavailable.
  fs::create_directories(h.apps_root() / "old");
  fs::permissions(h.apps_root() / "old", fs::perms(0755));
  // A new nested directory and an existing 0755 one both end at mode 0700.
  for (const std::string subdir : {"apps/new/deep", "apps/old"}) {
    json::Value payload = launch_payload();
    payload["dataSubdir"] = subdir;
    const auto r = h.run("cmd:app_launch", payload);
    EXPECT_TRUE(test::error_text(r).starts_with("capability unavailable: docker socket unavailable: ")) << test::error_text(r);
    EXPECT_EQ(mode_of(h.data_root() / subdir), 0700u) << subdir;
  }

  // The network's name is judged only once Docker is connected.
  {
    json::Value payload = launch_payload();
    payload["network"] = "bridge";
    EXPECT_TRUE(test::error_text(h.run("cmd:app_launch", payload)).starts_with("capability unavailable: "));
  }

  // A link leading out of the apps root, or into /etc: refused, and the
  // target keeps its mode.
  const fs::path outside = h.dir() / "outside";
  fs::create_directories(outside);
  fs::permissions(outside, fs::perms(0751));
  fs::create_directory_symlink(outside, h.apps_root() / "out");
  fs::create_directory_symlink("/etc", h.apps_root() / "etc");
  // A directory on the way that another user could swap.
  fs::create_directories(h.apps_root() / "alice");
  // A non-root owner anywhere on the way is refused, because that user could swap the directory.
  // chown needs the test to run as root.
  ASSERT_EQ(::chown((h.apps_root() / "alice").c_str(), 65534, 65534), 0);
  const mode_t etc_mode = mode_of("/etc");
  const fs::path real_apps = fs::canonical(h.apps_root());
  const struct {
    std::string subdir;
    std::string error;
  } refused[] = {
      {"apps/out", "refusing to bind " + fs::canonical(outside).string() + ": it resolves outside " +
                       h.apps_root().string()},
      {"apps/out/new", "refusing to bind " + (fs::canonical(outside) / "new").string() + ": it resolves outside " +
                           h.apps_root().string()},
      {"apps/etc", "\"/etc\" is at or under the system directory /etc"},
      {"apps/etc/mrvn-new", "\"/etc/mrvn-new\" is at or under the system directory /etc"},
      {"apps/alice/x", "\"" + (real_apps / "alice" / "x").string() + "\" lies under " +
                           (real_apps / "alice").string() + ", which is owned by uid 65534, not root"},
  };
  for (const auto& c : refused) {
    json::Value payload = launch_payload();
    payload["dataSubdir"] = c.subdir;
    EXPECT_EQ(test::error_text(h.run("cmd:app_launch", payload)), c.error) << c.subdir;
  }
  // A data directory whose way the storage breaks is a storage failure.
  std::ofstream(h.apps_root() / "file") << "x";
  {
    json::Value payload = launch_payload();
    payload["dataSubdir"] = "apps/file/x";
    const auto r = h.run("cmd:app_launch", payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), module::ModuleError::Kind::Coded);
    EXPECT_EQ(r.error().code(), module::failure_code(module::FailureKind::Storage));
    EXPECT_EQ(r.error().text(), "refusing to bind-mount " + (h.apps_root() / "file" / "x").string() +
                                    ": cannot resolve path (Not a directory (os error 20))");
  }
  // None of the refused launches created or re-moded anything outside the apps root or in /etc.
  EXPECT_EQ(mode_of(outside), 0751u);
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(h.apps_root() / "alice" / "x"));
  EXPECT_EQ(mode_of("/etc"), etc_mode);
  EXPECT_FALSE(fs::exists("/etc/mrvn-new"));

  // Blanks at the end of dataSubdir name another directory than the one
  // without them, which keeps its mode and is not bound.
  fs::create_directories(h.apps_root() / "shared");
  fs::permissions(h.apps_root() / "shared", fs::perms(0755));
  {
    json::Value payload = launch_payload();
    payload["dataSubdir"] = "apps/shared ";
    // The refusal names the path as given, with its blank, and the existing directory it resolves
    // to. The existing directory keeps 0755.
    EXPECT_EQ(test::error_text(h.run("cmd:app_launch", payload)),
              "refusing to bind " + (h.apps_root() / "shared ").string() + ": it resolves to " +
                  (real_apps / "shared").string());
    EXPECT_EQ(mode_of(h.apps_root() / "shared"), 0755u);
  }

  // An apps root that is itself a link (to a larger disk) is followed.
  harness::AppsHarness linked;
  fs::create_directories(linked.data_root());
  fs::create_directories(linked.dir() / "elsewhere");
  // The apps root itself is a link. The launch follows it and makes the directory at the link's
  // target.
  fs::create_directory_symlink(linked.dir() / "elsewhere", linked.apps_root());
  {
    // `l` only names the second harness inside this block. no_docker gives it its own missing
    // socket.
    harness::AppsHarness* l = &linked;
    test::ScopedEnv no_docker;
    no_docker.set("DOCKER_HOST", "unix://" + (l->dir() / "no-docker.sock").string());
    EXPECT_TRUE(test::error_text(l->run("cmd:app_launch", launch_payload())).starts_with("capability unavailable: "));
  }
  EXPECT_EQ(mode_of(linked.dir() / "elsewhere/x"), 0700u);
}

TEST(AppsLaunch, ManifestWithoutDataRoot) {
  harness::AppsHarness h;
  // An empty and an all-blank dataRoot both count as none. Launch and purge each give their own
  // message.
  for (const std::string root : {"", "  \t"}) {
    h.set_data_root(root);
    EXPECT_EQ(test::error_text(h.run("cmd:app_launch", launch_payload())),
              "the node manifest declares no dataRoot — cannot place the app's data");
    EXPECT_EQ(test::error_text(h.run("cmd:app_purge_data", parse(R"({"dataSubdir": "apps/x"})"))),
              "the node manifest declares no dataRoot — nothing to purge");
  }
  // With no manifest file at all, the error is a read failure instead.
  fs::remove(h.manifest_path());
  EXPECT_TRUE(test::error_text(h.run("cmd:app_launch", launch_payload())).starts_with("cannot read manifest: "));
}

TEST(AppsLaunch, PortTakenTexts) {
  // Both the daemon's "already allocated" wording and a listen error's "address already in use"
  // count as a taken port.
  EXPECT_TRUE(is_port_taken_error("driver failed programming external connectivity: Bind for 0.0.0.0:80 failed: "
                                  "port is already allocated"));
  EXPECT_TRUE(is_port_taken_error("listen tcp4 0.0.0.0:8080: bind: Address Already In Use"));
  EXPECT_FALSE(is_port_taken_error("no such image"));
}

// Purging removes links as links: the targets in `keep` survive.
TEST(AppsPurge, DeletesWithoutFollowingLinks) {
  harness::AppsHarness h;
  const fs::path keep = h.dir() / "keep";
  fs::create_directories(keep);
  testing::write_text((keep / "precious").string(), "keep");
  const fs::path app = h.apps_root() / "a";
  fs::create_directories(app / "sub/deeper");
  testing::write_text((app / "sub/deeper/f").string(), "x");
  fs::create_directory_symlink(keep, app / "sub/dir-link");
  fs::create_symlink(keep / "precious", app / "file-link");
  // A directory without write permission is still emptied, as the process runs as root.
  fs::permissions(app / "sub", fs::perms(0500));  // root still deletes below it

  const auto purge = [&](const std::string& subdir) {
    json::Value payload = json::Value::object();
    payload["dataSubdir"] = subdir;
    return h.run("cmd:app_purge_data", payload);
  };
  auto r = purge("apps/a");
  ASSERT_TRUE(r) << test::error_text(r);
  EXPECT_EQ(*r, parse(R"({"ok": true, "removed": true})"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app)));
  EXPECT_EQ(testing::read_text((keep / "precious").string()), "keep");
  EXPECT_TRUE(fs::exists(h.apps_root()));

  // Absent, or through a missing directory: nothing to delete.
  for (const std::string subdir : {"apps/a", "apps/none/x"}) {
    r = purge(subdir);
    ASSERT_TRUE(r) << test::error_text(r);
    EXPECT_EQ(*r, parse(R"({"ok": true, "removed": false})"));
  }

  // Links out of the apps root or onto it, and a file: refused, nothing gone.
  fs::create_directory_symlink(keep, h.apps_root() / "out");
  fs::create_directory_symlink(h.apps_root(), h.apps_root() / "root");
  testing::write_text((h.apps_root() / "file").string(), "f");
  EXPECT_EQ(test::error_text(purge("apps/out")), "refusing to purge " + fs::canonical(keep).string() +
                                                     ": it resolves outside " + h.apps_root().string());
  EXPECT_EQ(test::error_text(purge("apps/root")), "refusing to purge the whole apps data root");
  EXPECT_TRUE(test::error_text(purge("apps/file")).starts_with("cannot purge " +
                                                              fs::canonical(h.apps_root() / "file").string() + ": "));
  EXPECT_TRUE(fs::exists(keep / "precious"));
  EXPECT_TRUE(fs::exists(h.apps_root() / "file"));
  EXPECT_TRUE(fs::exists(h.apps_root() / "root"));
}

// On tmpfs mounts in a private mount namespace (a forked child, which
// calls the blocking steps directly).
TEST(AppsPurge, NeverCrossesAMount) {
  harness::AppsHarness h;
  const fs::path mounted = h.apps_root() / "m";
  const fs::path inner = h.apps_root() / "a/mnt";
  // The mounts exist only in the child's private namespace, so purge_app_data is called directly
  // there.
  const auto status = cache::test::run_in_child([&] {
    CHILD_CHECK(cache::test::mount_private_tmpfs(mounted, "1m"));
    CHILD_CHECK(cache::test::mount_private_tmpfs(inner, "1m"));
    testing::write_text((mounted / "f").string(), "m");
    testing::write_text((inner / "f").string(), "i");
    const std::string cross = IoError::from_errno(EXDEV).to_string();
    // A mount at the directory itself, or one below it, stops the purge with EXDEV. The mounted
    // files stay.
    auto r = purge_app_data(h.data_root(), "apps/m");
    CHILD_CHECK(!r && r.error().text() == "cannot purge " + fs::canonical(mounted).string() + ": " + cross);
    CHILD_CHECK(fs::exists(mounted / "f"));
    r = purge_app_data(h.data_root(), "apps/a");
    CHILD_CHECK(!r && r.error().text() == "cannot purge " + fs::canonical(h.apps_root() / "a").string() + ": " + cross);
    CHILD_CHECK(fs::exists(inner / "f"));
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0) << "failed at line ~" << status.exit_code;
}

TEST(AppsPreflight, DiskSpaceOfATmpfs) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "data";
  const auto status = cache::test::run_in_child([&] {
    // A 1m tmpfs has exactly 1048576 bytes free. Needing that much passes, one byte more fails. 1
    // MiB shows as 0.0 GiB.
    CHILD_CHECK(cache::test::mount_private_tmpfs(root, "1m"));
    const auto available = cache::query_available_disk_bytes(root);
    CHILD_CHECK(available == 1048576u);
    CHILD_CHECK(disk_check(root.string(), available, 1048576) ==
                (PreflightCheck{"disk", "pass", "0.0 GiB free on " + root.string() + ", 0.0 GiB needed", ""}));
    CHILD_CHECK(disk_check(root.string(), available, 1048577).verdict == "fail");
    // A path not made yet reports the free space of the tmpfs it would be on.
    CHILD_CHECK(cache::query_available_disk_bytes(root / "apps/not-yet") == available);
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0) << "failed at line ~" << status.exit_code;
}

TEST(AppsPreflight, KernelVersions) {
  using V = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Blanks and text before the first digit are skipped, and a missing minor is 0. A minor too
  // large for 32 bits becomes 0. A major too large, or no number at all, gives no version.
  EXPECT_EQ(parse_kernel_version("6.8.0-45-generic"), V({6, 8}));
  EXPECT_EQ(parse_kernel_version(" 5.15\n"), V({5, 15}));
  EXPECT_EQ(parse_kernel_version("6"), V({6, 0}));
  EXPECT_EQ(parse_kernel_version("release-6.1"), V({6, 1}));
  EXPECT_EQ(parse_kernel_version("6.99999999999"), V({6, 0}));
  EXPECT_EQ(parse_kernel_version("99999999999.1"), std::nullopt);
  EXPECT_EQ(parse_kernel_version("none"), std::nullopt);

  const IoResult<std::string> release = std::string("6.8.0-45-generic\n");
  const struct {
    std::string from;
    std::string verdict;
    std::string detail;
  } cases[] = {
      {"6.8", "fail", "this node runs Linux 6.8, and too new"},
      {"6.9", "pass", "Linux 6.8 is below the 6.9 this install refuses"},
      {"7", "pass", "Linux 6.8 is below the 7 this install refuses"},
      {"6.7", "fail", "this node runs Linux 6.8, and too new"},
      {"none", "unknown", "cannot compare kernel 6.8.0-45-generic with none"},
  };
  for (const auto& c : cases) {
    // The check fails when the running 6.8 is at or above `from`: 6.8 and 6.7 fail, 6.9 and 7
    // pass. An unparsable `from` is unknown. Only a failure carries a fix.
    const auto k = kernel_check(release, c.from, "too new");
    EXPECT_EQ(k.verdict, c.verdict) << c.from;
    EXPECT_EQ(k.detail, c.detail) << c.from;
    EXPECT_EQ(k.fix.empty(), c.verdict != "fail") << c.from;
  }
  // An unreadable release file gives a detail carrying the I/O error text.
  const IoResult<std::string> unreadable = std::unexpected(IoError::from_errno(ENOENT));
  EXPECT_EQ(kernel_check(unreadable, "6.8", "r").detail,
            "cannot read the kernel version: " + IoError::from_errno(ENOENT).to_string());
}

TEST(AppsPreflight, MemoryAndSizes) {
  // One decimal of GiB. 5368709120 bytes is exactly 5 GiB.
  EXPECT_EQ(format_gib(5368709120), "5.0 GiB");
  EXPECT_EQ(format_gib(0), "0.0 GiB");
  // MemAvailable is read in kB, also without a unit. A value too large to multiply by 1024 comes
  // out as UINT64_MAX. The key must start its line.
  EXPECT_EQ(parse_mem_available("MemTotal: 10 kB\nMemAvailable:    2048 kB\n"), 2048u * 1024);
  EXPECT_EQ(parse_mem_available("MemAvailable: 7"), 7u * 1024);
  EXPECT_EQ(parse_mem_available("MemAvailable: 18446744073709551615 kB"), UINT64_MAX);
  EXPECT_EQ(parse_mem_available("MemTotal: 10 kB\nMemFree: 5 kB\n"), std::nullopt);
  EXPECT_EQ(parse_mem_available("MemAvailable: x kB"), std::nullopt);
  EXPECT_EQ(parse_mem_available(" MemAvailable: 1 kB"), std::nullopt);

  const IoResult<std::string> info = std::string("MemAvailable: 5242880 kB\n");
  // 5242880 kB is exactly 5 GiB, so needing 5 GiB passes. One byte more fails, although both round
  // to the same figure.
  EXPECT_EQ(memory_check(info, 5368709120), (PreflightCheck{"memory", "pass", "5.0 GiB available, 5.0 GiB needed", ""}));
  const auto low = memory_check(info, 5368709121);
  EXPECT_EQ(low.verdict, "fail");
  EXPECT_EQ(low.detail, "only 5.0 GiB available, 5.0 GiB needed");
  EXPECT_EQ(low.fix, "Free memory on this node, or install on a node with more.");
  EXPECT_EQ(memory_check(std::string("MemFree: 1 kB\n"), 0).verdict, "unknown");

  // An empty root cannot be measured. An unread amount is unknown, with no fix.
  EXPECT_EQ(disk_check("", 1, 0).detail,
            "this node's manifest declares no data root, so free space cannot be measured");
  EXPECT_EQ(disk_check("/d", std::nullopt, 0), (PreflightCheck{"disk", "unknown", "free space on /d could not be read", ""}));
  EXPECT_EQ(disk_check("/d", 1073741824, 1073741824).verdict, "pass");
  EXPECT_EQ(disk_check("/d", 1073741824, 1073741825).detail, "only 1.0 GiB free on /d, 1.0 GiB needed");
}

TEST(AppsPreflight, ProxyAddresses) {
  using A = std::optional<ProxyAddress>;
  // Without a port, https gives 443 and http gives 80. "HTTPS" in capitals also gives 80.
  EXPECT_EQ(parse_proxy_address("http://proxy:3128/v1"), A({"proxy", 3128}));
  EXPECT_EQ(parse_proxy_address("https://proxy/v1"), A({"proxy", 443}));
  EXPECT_EQ(parse_proxy_address("HTTPS://proxy"), A({"proxy", 80}));
  EXPECT_EQ(parse_proxy_address("http://a://b:9"), A({"a", 80}));
  // Refused: no scheme, an empty host, an empty, non-numeric or out-of-range port, a bracketed
  // IPv6 address, and an embedded NUL (length 12 keeps it).
  const std::string bad_urls[] = {"proxy",         "proxy:3128",      "http://",
                                  "http://:80",    "http://h:",       "http://h:70000",
                                  "http://h:8x",   "http://[::1]:80", std::string("http://a\0b:1", 12)};
  for (const auto& bad : bad_urls) {
    EXPECT_EQ(parse_proxy_address(bad), std::nullopt) << bad;
  }
}

// A listener on 127.0.0.1: the port in use, and a proxy that answers.
struct Listener {
  // Same loopback listener as in the integration test: the kernel picks the port, and the socket
  // holds it while the object lives.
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

// Zero minimums, so the disk and memory checks pass wherever the test runs.
json::Value preflight_payload(std::uint16_t port, const std::string& proxy) {
  json::Value p = parse(R"({"dataSubdir": "apps/x", "minFreeBytes": 0, "minMemoryBytes": 0})");
  p["hostPort"] = port;
  p["proxyBaseUrl"] = proxy;
  return p;
}

// With no daemon, every check is still made and in a fixed order: docker, disk, port, memory,
// proxy, kernel.
TEST(AppsPreflight, WithoutDockerEveryCheckIsStillMade) {
  harness::AppsHarness h;
  test::ScopedEnv env;
  const std::string missing = (h.dir() / "docker.sock").string();
  env.set("DOCKER_HOST", "unix://" + missing);
  Listener taken;
  Listener proxy;
  const std::uint16_t closed = testing::free_loopback_port();

  json::Value payload = preflight_payload(taken.port, "http://host.docker.internal:3128");
  // Both kernel members are given, even with an empty reason, so the kernel check is made. A
  // threshold of 99999 passes.
  payload["kernelIncompatibleFrom"] = "99999";
  payload["kernelIncompatibleReason"] = "";
  auto r = h.run("cmd:app_preflight", payload);
  ASSERT_TRUE(r) << test::error_text(r);
  const auto& checks = (*r)["checks"];
  ASSERT_EQ(checks.size(), 6u) << r->dump();
  EXPECT_EQ(checks[0]["id"], "docker");
  EXPECT_EQ(checks[0]["verdict"], "fail");
  EXPECT_EQ(checks[0]["detail"].get<std::string>(),
            "no Docker socket on this node: capability unavailable: docker socket unavailable: " + missing + ": " +
                IoError::from_errno(ENOENT).to_string());
  EXPECT_EQ(checks[0]["fix"], "Install Docker on this node, or pick another one.");
  EXPECT_EQ(checks[1]["id"], "disk");
  // Binding the held port fails with EADDRINUSE, and the error text appears in the detail.
  EXPECT_EQ(checks[2], (PreflightCheck{"port", "fail",
                                       "port " + std::to_string(taken.port) + " is already in use (" +
                                           IoError::from_errno(EADDRINUSE).to_string() + ")",
                                       "Stop whatever holds that port on this node, or uninstall the application "
                                       "that took it."}
                            .to_json()));
  EXPECT_EQ(checks[3]["id"], "memory");
  EXPECT_EQ(checks[3]["verdict"], "pass");
  // host.docker.internal needs the daemon to learn the gateway, so without it the proxy check is
  // unknown, not failed.
  EXPECT_EQ(checks[4]["detail"].get<std::string>(),
            "the host gateway could not be resolved without Docker: capability unavailable: docker socket "
            "unavailable: " + missing + ": " + IoError::from_errno(ENOENT).to_string());
  EXPECT_EQ(checks[4]["verdict"], "unknown");
  EXPECT_EQ(checks[5]["id"], "kernel");
  EXPECT_EQ(checks[5]["verdict"], "pass");

  // The proxy: answering, refusing, unparsable, unresolvable; the port: free.
  const struct {
    std::string url;
    std::string verdict;
    std::string detail;
  } proxies[] = {
      {"http://127.0.0.1:" + std::to_string(proxy.port) + "/x", "pass",
       "the proxy answers at 127.0.0.1:" + std::to_string(proxy.port)},
      {"http://127.0.0.1:" + std::to_string(closed), "fail",
       "the application would not reach the proxy at 127.0.0.1:" + std::to_string(closed)},
      {"proxy.example:3128", "unknown", "proxy.example:3128 is not an address this check can parse"},
      {"http://mrvn-no-such-host.invalid:3128", "unknown",
       "mrvn-no-such-host.invalid:3128 could not be resolved from this node"},
  };
  for (const auto& c : proxies) {
    // Port 0 counts as free, and without the kernel members only five checks come back.
    r = h.run("cmd:app_preflight", preflight_payload(0, c.url));
    ASSERT_TRUE(r) << test::error_text(r);
    ASSERT_EQ((*r)["checks"].size(), 5u) << "no kernel check without both members";
    EXPECT_EQ((*r)["checks"][2]["verdict"], "pass");
    EXPECT_EQ((*r)["checks"][2]["detail"], "port 0 is free");
    EXPECT_EQ((*r)["checks"][4]["verdict"], c.verdict) << c.url;
    EXPECT_EQ((*r)["checks"][4]["detail"], c.detail) << c.url;
  }

  // Disk: no data root; an unreadable manifest fails the command.
  h.set_data_root(" ");
  r = h.run("cmd:app_preflight", preflight_payload(0, "x"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["checks"][1]["verdict"], "unknown");
  testing::write_text(h.manifest_path().string(), "{");
  EXPECT_TRUE(test::error_text(h.run("cmd:app_preflight", preflight_payload(0, "x"))).starts_with("cannot read manifest: "));
}

// A socket that accepts connections and never answers.
TEST(AppsPreflight, ASilentDockerSocket) {
  // The 300 ms Docker timeout bounds how long the silent socket can stall the preflight.
  harness::AppsHarness h(AppsModuleOptions{.docker_timeout = std::chrono::milliseconds(300)});
  const std::string path = (h.dir() / "silent.sock").string();
  UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit sun_path with room left for the zero that the value-initialised address
  // supplies.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The listen backlog lets the connection complete, but nothing ever accepts or answers it.
  ASSERT_EQ(::listen(silent.get(), 16), 0);
  test::ScopedEnv env;
  env.set("DOCKER_HOST", "unix://" + path);

  const auto r = h.run("cmd:app_preflight", preflight_payload(0, "http://host.docker.internal:3128"));
  ASSERT_TRUE(r) << test::error_text(r);
  const auto& checks = (*r)["checks"];
  EXPECT_EQ(checks[0]["verdict"], "fail");
  EXPECT_TRUE(checks[0]["detail"].get<std::string>().starts_with("the Docker daemon did not answer: ")) << r->dump();
  // A socket that exists but does not answer is told to start Docker. A missing socket is told to
  // install it.
  EXPECT_EQ(checks[0]["fix"], "Start Docker on this node, then try again.");
  EXPECT_EQ(checks[4], (PreflightCheck{"proxy", "unknown",
                                       "the address host.docker.internal resolves to on this node is unknown", ""}
                            .to_json()));
}

TEST(AppsModule, IdentityAndUnknownCommands) {
  harness::AppsHarness h;
  EXPECT_EQ(h.module().name(), "apps");
  // The module reports itself available without any daemon.
  const auto cap = h.module().capability(*mrvn::test::module_context());
  EXPECT_TRUE(cap.available);
  EXPECT_EQ(cap.detail, "companion application containers");
  ASSERT_EQ(h.module().commands().size(), 5u);
  // Five commands, with cmd:app_launch third in the list.
  EXPECT_EQ(h.module().commands()[2], "cmd:app_launch");
  // An unknown command is reported as an unavailable capability, not as a bad payload.
  EXPECT_EQ(test::error_text(h.run("cmd:app_stop", json::Value::object())),
            "capability unavailable: apps owns no command cmd:app_stop");
}

}  // namespace
}  // namespace mrvn::apps
