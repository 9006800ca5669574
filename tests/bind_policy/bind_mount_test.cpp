/*
 * Tests how bind-mount sources and container paths are judged against a BindPolicy of denied
 * trees. Sources are trimmed and resolved to canonical paths, and refused ones carry a kind, a
 * text and a storage-fault flag. The tests cover ":" and "," separators and container-path rules,
 * and prechecks of paths not yet made. Denied trees are reached through links, as ancestors,
 * through non-root or writable directories on the way, and through bind and overlay aliases.
 * containerd data roots may be known or unknown. The fixture works in the HostTree temporary
 * root_; the mount, chown and namespace steps need root.
 */
#include "bind_policy/bind_mount.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "modules/host/host_tree.hpp"
#include "runtime/clock_ptr.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::bind_policy {
namespace {

namespace fs = std::filesystem;

// Fixture whose policy is the host's, built after the worker's directory variables are cleared.
class BindMountSource : public host::testing::HostTree {
 protected:
  void SetUp() override {
    HostTree::SetUp();
    // The worker's own places where the daemon keeps them by default.
    for (const char* name : {"MRVN_IDENTITY_DIR", "MRVN_RUNTIME_DIR", "MRVN_BENCH_DIR", "MRVN_BENCH_EXEC_DIR",
                             "MRVN_BENCH_CORPUS_DIR"}) {
      // Unsetting these makes host_bind_policy use the daemon's default places, which the expected
      // texts name, whatever the test environment sets.
      env_.set(name, std::nullopt);
    }
    policy_ = host_bind_policy();
    // A copy of the policy's trees, for tests that append their own and build a new policy.
    trees_ = policy_->trees();
  }

  test::ScopedEnv env_;
  // The host's policy, and its trees for tests that add their own.
  std::optional<BindPolicy> policy_;
  DeniedTrees trees_;
};

// Doubled and trailing slashes, ".", "..", surrounding whitespace and a symlinked directory all
// give the same canonical path.
TEST_F(BindMountSource, AcceptedSourcesComeBackCanonical) {
  fs::create_directories(root_ / "srv" / "models");
  fs::create_symlink(root_ / "srv", root_ / "link");
  const std::string expected = (root_ / "srv" / "models").string();
  for (const std::string& source : {root_.string() + "/srv//models/", root_.string() + "/srv/./models",
                                   "  " + root_.string() + "/srv/models\t", root_.string() + "/link/models",
                                   root_.string() + "/srv/models/../models"}) {
    SCOPED_TRACE(source);
    const auto resolved = resolve_bind_mount_source(source, *policy_);
    ASSERT_TRUE(resolved.has_value()) << describe_bind_mount_refusal(resolved.error());
    EXPECT_EQ(resolved->string(), expected);
  }
}

// Empty or blank sources are Empty. A missing path is Unresolvable without a storage fault, while
// a file used as a directory, a link loop or a NUL byte carries one. Links are judged by their
// target, and "/" and "/var" get the advice to pick a subdirectory.
TEST_F(BindMountSource, RefusalsAndTheirTexts) {
  fs::create_symlink("/etc", root_ / "etc");
  fs::create_symlink("/proc/self", root_ / "self");
  // A regular file, so "file/x" fails with "Not a directory".
  std::ofstream(root_ / "file") << "x";
  // A link to itself, so resolving it fails with "Too many levels of symbolic links".
  fs::create_symlink(root_ / "loop", root_ / "loop");
  struct Case {
    std::string source;
    BindMountRefusal::Kind kind;
    std::string text;
    bool coded;  // carries the failure kind code 10
  };
  // Never created, so resolving it fails with "No such file or directory".
  const std::string missing = root_.string() + "/srv/models";
  const Case cases[] = {
      {"", BindMountRefusal::Kind::Empty, "refusing an empty bind-mount source", false},
      {"   ", BindMountRefusal::Kind::Empty, "refusing an empty bind-mount source", false},
      {" " + missing + " ", BindMountRefusal::Kind::Unresolvable,
       "refusing to bind-mount " + missing + ": cannot resolve path (No such file or directory (os error 2))", false},
      {root_.string() + "/file/x", BindMountRefusal::Kind::Unresolvable,
       "refusing to bind-mount " + root_.string() + "/file/x: cannot resolve path (Not a directory (os error 20))",
       true},
      {root_.string() + "/loop", BindMountRefusal::Kind::Unresolvable,
       "refusing to bind-mount " + root_.string() +
           "/loop: cannot resolve path (Too many levels of symbolic links (os error 40))",
       true},
      {root_.string() + std::string("\0/etc", 5), BindMountRefusal::Kind::Unresolvable,
       "refusing to bind-mount " + root_.string() + std::string("\0/etc", 5) +
           ": cannot resolve path (path contains a NUL character)",
       true},
      // A link into a system tree is judged where it leads.
      {root_.string() + "/etc", BindMountRefusal::Kind::Refused,
       "\"/etc\" is at or under the system directory /etc", false},
      {root_.string() + "/self", BindMountRefusal::Kind::Refused, "", false},
      {"/var/run", BindMountRefusal::Kind::Refused, "\"/run\" is at or under the system directory /run", false},
      {"/var", BindMountRefusal::Kind::Refused,
       "Browse to a specific subdirectory before selecting a cache folder.", false},
      {"/", BindMountRefusal::Kind::Refused, "Browse to a specific subdirectory before selecting a cache folder.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto resolved = resolve_bind_mount_source(c.source, *policy_);
    ASSERT_FALSE(resolved.has_value()) << resolved->string();
    EXPECT_EQ(resolved.error().kind, c.kind);
    const std::string text = describe_bind_mount_refusal(resolved.error());
    // The /proc/self case resolves to a per-process path under /proc, so only the end of its text
    // is checked.
    if (c.text.empty()) {
      EXPECT_TRUE(text.ends_with("is at or under the system directory /proc")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(resolved.error().storage_fault(), c.coded);
  }
}

// Docker splits "hostPath:containerPath[:opts]" at ":": a directory named
// "docker:" under /var/lib would be bound as /var/lib/docker. No path that
// reaches a bind may hold ":" or ",", as written or once resolved.
TEST_F(BindMountSource, SeparatorsAreRefusedInEveryPath) {
  // "d:" holds the separator in its own name, and "plain" links to it, so only the resolved form
  // shows the ":".
  const std::string root = root_.string();
  fs::create_directories(root_ / "d:" / "x");
  fs::create_directories(root_ / "a,b");
  fs::create_directories(root_ / "hub");
  fs::create_symlink(root_ / "d:", root_ / "plain");
  struct Case {
    std::string source;
    std::string target;
    std::string text;
  };
  // The same refusals apply to the container path, which must also be absolute and free of "..".
  const Case cases[] = {
      {root + "/d:/x", "/x", "refusing to bind-mount " + root + "/d:/x: a bind-mount path cannot hold \":\""},
      {" /var/lib/docker:/x ", "rw", "refusing to bind-mount /var/lib/docker:/x: a bind-mount path cannot hold \":\""},
      {root + "/a,b", "/m", "refusing to bind-mount " + root + "/a,b: a bind-mount path cannot hold \",\""},
      {root + "/plain/x", "/m",
       "refusing to bind-mount " + root + "/plain/x: it resolves to " + root +
           "/d:/x, and a bind-mount path cannot hold \":\""},
      {root + "/hub", "rw", "refusing to bind-mount " + root + "/hub at rw: the container path must be absolute"},
      {root + "/hub", "", "refusing to bind-mount " + root + "/hub at : the container path must be absolute"},
      {root + "/hub", "/m:ro", "refusing to bind-mount " + root + "/hub at /m:ro: a bind-mount path cannot hold \":\""},
      {root + "/hub", "/m,readonly", "refusing to bind-mount " + root + "/hub at /m,readonly: a bind-mount path cannot hold \",\""},
      {root + "/hub", "/m/../..", "refusing to bind-mount " + root + "/hub at /m/../..: the container path must not hold \"..\""},
      {root + "/hub", std::string("/m\0/x", 5),
       "refusing to bind-mount " + root + "/hub at " + std::string("/m\0/x", 5) + ": a bind-mount path cannot hold a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " at " + c.target);
    const auto checked = check_bind_mount(c.source, c.target, *policy_);
    ASSERT_FALSE(checked.has_value()) << checked->source;
    EXPECT_EQ(checked.error().kind, BindMountRefusal::Kind::Malformed);
    EXPECT_EQ(describe_bind_mount_refusal(checked.error()), c.text);
    EXPECT_FALSE(checked.error().storage_fault());
    // Judged the same way before a source exists.
    const auto prechecked = precheck_bind_mount(c.source, c.target, *policy_);
    ASSERT_FALSE(prechecked.has_value());
    EXPECT_EQ(describe_bind_mount_refusal(prechecked.error()), c.text);
  }
  // "plain/.." resolves back to root, so the source is root/hub. The last argument marks the bind
  // read-only, which the spec shows as ":ro".
  const auto accepted = check_bind_mount(root + "/plain/../hub/", "/models", *policy_, true);
  ASSERT_TRUE(accepted.has_value()) << describe_bind_mount_refusal(accepted.error());
  EXPECT_EQ(*accepted, (BindMount{root_ / "hub", "/models", true}));
  EXPECT_EQ(bind_mount_spec(*accepted), root + "/hub:/models:ro");
}

TEST_F(BindMountSource, APrecheckJudgesWhereTheDirectoryWouldBe) {
  fs::create_symlink("/etc", root_ / "etc-link");
  const std::string root = root_.string();
  // A path that does not exist yet comes back as where it would be.
  const auto fresh = precheck_bind_mount(root + "/new/data", root + "/new/data", *policy_);
  ASSERT_TRUE(fresh.has_value()) << describe_bind_mount_refusal(fresh.error());
  EXPECT_EQ(*fresh, root_ / "new" / "data");
  // The existing link in the way is followed, so the text names the /etc path.
  const auto into_etc = precheck_bind_mount(root + "/etc-link/mrvn/data", "/data", *policy_);
  ASSERT_FALSE(into_etc.has_value());
  EXPECT_EQ(describe_bind_mount_refusal(into_etc.error()), "\"/etc/mrvn/data\" is at or under the system directory /etc");
  // Nothing is made by a precheck.
  EXPECT_FALSE(fs::exists(root_ / "new"));
  // check_bind_mount_texts gives no refusal for an acceptable pair and the refusal otherwise.
  EXPECT_EQ(check_bind_mount_texts("/run/gpu-morvane", "/run/gpu-morvane"), std::nullopt);
  const auto runtime = check_bind_mount_texts("/run/a:b", "/run/a:b");
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(describe_bind_mount_refusal(*runtime), "refusing to bind-mount /run/a:b: a bind-mount path cannot hold \":\"");
}

// A source is refused when it is at or under a denied tree or contains
// one, in its canonical form and as its normalised text, against the tree
// as written and as it resolves; and when a directory on its way is one
// that someone other than root could swap. A source that exists is judged
// the same way by the check and the precheck.
TEST_F(BindMountSource, DeniedTreesAndAncestors) {
  // Builds a relocated Docker directory reached through a link, and directories on the way owned
  // by uid 65534 or writable by others, with and without the sticky bit.
  const std::string root = root_.string();
  // Docker's data directory moved to a larger disk and linked back.
  fs::create_directories(root_ / "data" / "docker" / "volumes");
  fs::create_directories(root_ / "data" / "models");
  fs::create_directories(root_ / "var" / "lib");
  fs::create_directory_symlink(root_ / "data" / "docker", root_ / "var" / "lib" / "docker");
  fs::create_directory_symlink(root_ / "data" / "models", root_ / "data" / "docker" / "models-link");
  fs::create_directories(root_ / "docker-root" / "overlay2");
  // Directories on the way that another user could change, or not.
  fs::create_directories(root_ / "alice" / "models");
  // chown to another uid needs root.
  ASSERT_EQ(::chown((root_ / "alice").c_str(), 65534, 65534), 0);
  fs::create_directories(root_ / "shared" / "models");
  fs::permissions(root_ / "shared", fs::perms(0775));
  fs::create_directories(root_ / "tmp" / "models");
  fs::create_directories(root_ / "tmp" / "alices");
  // World-writable but sticky, so a root-owned directory under it stays acceptable.
  fs::permissions(root_ / "tmp", fs::perms(01777));
  ASSERT_EQ(::chown((root_ / "tmp" / "alices").c_str(), 65534, 65534), 0);
  fs::create_directories(root_ / "own");
  ASSERT_EQ(::chown((root_ / "own").c_str(), 65534, 65534), 0);
  // Both the relocated Docker tree and its link path are denied, so refusals can name either
  // spelling.
  DeniedTrees trees = trees_;
  trees.push_back({root_ / "docker-root", "Docker's data root"});
  trees.push_back({root_ / "var" / "lib" / "docker", "the system directory"});
  const BindPolicy policy = BindPolicy::make(trees);

  const std::string containerd = "contains the system directory /var/lib/containerd";
  const std::string relocated = "the system directory " + root + "/data/docker";
  struct Case {
    std::string source;
    std::string text;  // empty: accepted
  };
  // A source is refused as at or under a tree or as containing one. Under a writable sticky
  // directory, only a source owned by another uid is refused. A source owned by another uid under
  // a root-owned parent, such as "own", is accepted.
  const Case cases[] = {
      {"/var/lib", "\"/var/lib\" " + containerd},
      {"/var/lib/.", "\"/var/lib\" " + containerd},
      {"/var/lib/docker/..", "\"/var/lib\" " + containerd},
      {"/proc/self/root/var/lib", "\"/var/lib\" " + containerd},
      {"/var/lib/containerd/io.containerd.content.v1.content",
       "\"/var/lib/containerd/io.containerd.content.v1.content\" is at or under the system directory /var/lib/containerd"},
      {"/root/.ssh", "\"/root/.ssh\" is at or under the system directory /root/.ssh"},
      {"/root/.bashrc", "\"/root/.bashrc\" is at or under the system directory /root/.bashrc"},
      {"/var/spool/cron/crontabs", "\"/var/spool/cron/crontabs\" is at or under the system directory /var/spool/cron"},
      {"/var/spool", "\"/var/spool\" contains the system directory /var/spool/cron"},
      // The worker's state directory holds its update marker; the default
      // cache disk in it stays bindable.
      {"/var/lib/gpu-morvane",
       "\"/var/lib/gpu-morvane\" contains the worker's update marker /var/lib/gpu-morvane/workerd-update.json"},
      {"/var/lib/gpu-morvane/hf-cache", ""},
      {"/var/lib/gpu-morvane/prompt-corpus",
       "\"/var/lib/gpu-morvane/prompt-corpus\" is at or under the worker's benchmark directory "
       "/var/lib/gpu-morvane/prompt-corpus"},
      // A relocated data directory, reached through its link or directly.
      {root + "/var/lib/docker", "\"" + root + "/data/docker\" is at or under " + relocated},
      {root + "/data/docker/volumes", "\"" + root + "/data/docker/volumes\" is at or under " + relocated},
      {root + "/data", "\"" + root + "/data\" contains " + relocated},
      {root + "/var/lib", "\"" + root + "/var/lib\" contains the system directory " + root + "/var/lib/docker"},
      {root + "/var/lib/docker/..", "\"" + root + "/data\" contains " + relocated},
      {root + "/data/models", ""},
      // Where it resolves is allowed; the text names the denied tree.
      {root + "/var/lib/docker/models-link",
       "\"" + root + "/var/lib/docker/models-link\" is at or under the system directory " + root + "/var/lib/docker"},
      // Docker's data root as the daemon reports it, and its parent.
      {root + "/docker-root/overlay2",
       "\"" + root + "/docker-root/overlay2\" is at or under Docker's data root " + root + "/docker-root"},
      {root, "\"" + root + "\" contains Docker's data root " + root + "/docker-root"},
      // Directories on the way.
      {root + "/alice/models",
       "\"" + root + "/alice/models\" lies under " + root + "/alice, which is owned by uid 65534, not root"},
      {root + "/alice/new/data",
       "\"" + root + "/alice/new/data\" lies under " + root + "/alice, which is owned by uid 65534, not root"},
      {root + "/shared/models", "\"" + root + "/shared/models\" lies under " + root +
                                    "/shared, which group or others may write and which is not sticky"},
      {root + "/tmp/models", ""},
      {root + "/tmp/alices", "\"" + root + "/tmp/alices\" is owned by uid 65534, not root, and lies in " + root +
                                 "/tmp, which group or others may write"},
      {root + "/tmp/alices/models", "\"" + root + "/tmp/alices/models\" lies under " + root +
                                        "/tmp/alices, which is owned by uid 65534, not root"},
      {root + "/own", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto prechecked = precheck_bind_mount_source(c.source, policy);
    EXPECT_EQ(prechecked ? "" : describe_bind_mount_refusal(prechecked.error()), c.text);
    // Resolution needs an existing path, so only existing sources are checked both ways; the
    // precheck covers all of them.
    if (!fs::exists(c.source)) continue;
    const auto resolved = resolve_bind_mount_source(c.source, policy);
    EXPECT_EQ(resolved ? "" : describe_bind_mount_refusal(resolved.error()), c.text);
    if (!resolved) {
      // A tree refusal is always the Refused kind and never a storage fault.
      EXPECT_EQ(resolved.error().kind, BindMountRefusal::Kind::Refused);
      EXPECT_FALSE(resolved.error().storage_fault());
    }
  }
  // Nothing is made.
  EXPECT_FALSE(fs::exists(root_ / "alice" / "new"));
}

// Bind mounts made by a test, taken down before its tree is removed.
class Mounts {
 public:
  // Unmounting newest first takes nested mounts down before the mounts holding them; MNT_DETACH
  // detaches even a busy mount.
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  void bind(const fs::path& from, const fs::path& at) {
    fs::create_directories(at);
    ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at << ": " << std::strerror(errno);
    points_.push_back(at);
  }
  // An overlay of `lower` (its layers, joined with ":"), with `upper` and
  // its work directory when given.
  void overlay(const std::vector<fs::path>& lower, const std::optional<fs::path>& upper, const fs::path& at) {
    fs::create_directories(at);
    std::string options = "lowerdir=";
    // Layers join with ":" after "lowerdir=": two layers give "lowerdir=/a:/b".
    for (const auto& layer : lower) options += (options.back() == '=' ? "" : ":") + layer.string();
    if (upper) {
      // Overlay needs an upper and a work directory on one file system, so both go under the given
      // directory.
      fs::create_directories(*upper / "upper");
      fs::create_directories(*upper / "work");
      options += ",upperdir=" + (*upper / "upper").string() + ",workdir=" + (*upper / "work").string();
    }
    ASSERT_EQ(::mount("overlay", at.c_str(), "overlay", 0, options.c_str()), 0)
        << at << " (" << options << "): " << std::strerror(errno);
    points_.push_back(at);
  }
  void tmpfs(const fs::path& at) {
    fs::create_directories(at);
    ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755"), 0) << at << ": " << std::strerror(errno);
    points_.push_back(at);
  }

 private:
  std::vector<fs::path> points_;
};

// A second path of a denied tree made by a bind mount is judged by what it
// is: the tree, one of its directories, its parent, a directory under which
// it is mounted, a directory holding a denied file.
TEST_F(BindMountSource, BindMountAliasesOfDeniedTreesAreRefused) {
  // The mounts live in a private mount namespace.
  ASSERT_EQ(mrvn::testing::enter_private_lock_namespace(), "");
  const fs::path real = root_ / "real";
  fs::create_directories(real / "docker-root" / "volumes" / "vol1");
  fs::create_directories(real / "state" / "hf-cache");
  std::ofstream(real / "state" / "weights.key") << "key";
  fs::create_directories(root_ / "data" / "models");
  DeniedTrees trees = trees_;
  trees.push_back({real / "docker-root", "Docker's data root"});
  trees.push_back({real / "state" / "weights.key", "the worker's weights-marker key"});
  // This key does not exist yet; its directory's alias must still be refused.
  trees.push_back({real / "later" / "weights.key", "the worker's weights-marker key"});
  fs::create_directories(real / "later");

  const fs::path srv = root_ / "srv";
  Mounts mounts;
  mounts.bind(real / "docker-root", srv / "alias-docker");
  mounts.bind(real / "docker-root" / "volumes", srv / "x" / "y");
  mounts.tmpfs(srv / "x" / "tmp");
  mounts.bind(real, srv / "alias-real");
  mounts.bind(real / "state", srv / "alias-state");
  mounts.bind(root_ / "data", srv / "alias-data");
  mounts.bind(real / "later", srv / "alias-later");
  // Overlays have devices of their own and "/" as their root: what they
  // show is named by their layers.
  fs::create_directories(root_ / "lay er");
  mounts.overlay({root_ / "lay er", real / "state"}, std::nullopt, srv / "ovl-state");
  mounts.overlay({real / "docker-root", root_ / "data"}, std::nullopt, srv / "ovl-docker");
  mounts.overlay({root_ / "data", root_ / "lay er"}, real / "docker-root" / "ovl", srv / "ovl-up");
  mounts.overlay({root_ / "data", root_ / "lay er"}, root_ / "ovl", srv / "ovl-data");
  mounts.overlay({root_ / "lay er", real / "state"}, std::nullopt, srv / "deep" / "ovl");
  // A failed ASSERT in a Mounts helper only returns from the helper, so the test stops here.
  if (HasFatalFailure()) return;
  // The operation's policy sees the mount table as it is now.
  const BindPolicy policy = BindPolicy::make(trees);

  const std::string docker = " Docker's data root " + (real / "docker-root").string();
  const std::string key = " the worker's weights-marker key " + (real / "state" / "weights.key").string();
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  struct Case {
    fs::path source;
    std::string text;  // empty: accepted
  };
  // Aliases are refused for what they show: the tree, a directory in it, a parent, a directory a
  // bind sits under, or a directory holding a denied file. Overlays are judged by their lower and
  // upper layers. Binds of harmless directories and a tmpfs stay accepted.
  const Case cases[] = {
      {srv / "alias-docker", quoted(srv / "alias-docker") + " is at or under" + docker},
      {srv / "alias-docker" / "volumes", quoted(srv / "alias-docker" / "volumes") + " is at or under" + docker},
      {srv / "x" / "y", quoted(srv / "x" / "y") + " is at or under" + docker},
      {srv / "x" / "y" / "vol1", quoted(srv / "x" / "y" / "vol1") + " is at or under" + docker},
      {srv / "x", quoted(srv / "x") + " contains" + docker},
      {srv / "alias-real", quoted(srv / "alias-real") + " contains" + docker},
      {srv / "alias-state", quoted(srv / "alias-state") + " contains" + key},
      // A denied file not made yet would appear in the alias of its directory.
      {srv / "alias-later", quoted(srv / "alias-later") + " contains the worker's weights-marker key " +
                                (real / "later" / "weights.key").string()},
      {srv, quoted(srv) + " contains" + docker},
      {srv / "ovl-state", quoted(srv / "ovl-state") + " contains" + key},
      {srv / "ovl-state" / "hf-cache", quoted(srv / "ovl-state" / "hf-cache") + " contains" + key},
      {srv / "ovl-docker", quoted(srv / "ovl-docker") + " is at or under" + docker},
      {srv / "ovl-docker" / "models", quoted(srv / "ovl-docker" / "models") + " is at or under" + docker},
      {srv / "ovl-up", quoted(srv / "ovl-up") + " is at or under" + docker},
      {srv / "deep", quoted(srv / "deep") + " contains" + key},
      // The earlier spellings.
      {real / "docker-root" / "volumes", quoted(real / "docker-root" / "volumes") + " is at or under" + docker},
      {real / "state", quoted(real / "state") + " contains" + key},
      // Harmless binds and directories beside them.
      {srv / "alias-state" / "hf-cache", ""},
      {srv / "alias-data" / "models", ""},
      {srv / "x" / "tmp", ""},
      {srv / "ovl-data", ""},
      {srv / "ovl-data" / "models", ""},
      {root_ / "data", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    const auto resolved = resolve_bind_mount_source(c.source.string(), policy);
    EXPECT_EQ(resolved ? "" : describe_bind_mount_refusal(resolved.error()), c.text);
    const auto prechecked = precheck_bind_mount_source(c.source.string(), policy);
    EXPECT_EQ(prechecked ? "" : describe_bind_mount_refusal(prechecked.error()), c.text);
  }
  // A directory not made yet inside an alias.
  const auto missing = precheck_bind_mount_source((srv / "alias-docker" / "new").string(), policy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(describe_bind_mount_refusal(missing.error()),
            quoted(srv / "alias-docker" / "new") + " is at or under" + docker);
}

// When containerd's data root cannot be determined, no source is safe;
// when it can, each of its data roots is denied.
TEST_F(BindMountSource, AnUnknownContainerdRootRefusesEverySource) {
  fs::create_directories(root_ / "data");
  const std::string why = "containerd's data root cannot be determined: its configuration /x cannot be read fully "
                          "(not TOML) and no containerd answers (containerd socket not found)";
  // With no roots and a reason, nothing can be judged, and every refusal quotes the reason.
  const BindPolicy policy = host_bind_policy(containerd::ContainerdDataRoots{.roots = {}, .unknown = why});
  const auto resolved = resolve_bind_mount_source((root_ / "data").string(), policy);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(describe_bind_mount_refusal(resolved.error()),
            "\"" + (root_ / "data").string() + "\" cannot be judged: " + why);
  // Its root, its state directory and a snapshotter's root elsewhere.
  const auto known = host_bind_policy(containerd::ContainerdDataRoots{
      .roots = {root_ / "ctrd-root", root_ / "ctrd-state", root_ / "disk" / "ctrd-snap"}, .unknown = ""});
  // Once the roots are known, a source outside them is accepted.
  EXPECT_TRUE(resolve_bind_mount_source((root_ / "data").string(), known).has_value());
  const fs::path content = root_ / "ctrd-root" / "io.containerd.content.v1.content";
  fs::create_directories(content);
  fs::create_directories(root_ / "ctrd-state" / "io.containerd.runtime.v2.task");
  fs::create_directories(root_ / "disk" / "ctrd-snap" / "snapshots");
  const std::string named = "containerd's data root " + root_.string();
  // Each known root is denied as a tree, including a snapshotter root on another disk whose parent
  // "disk" counts as containing it.
  const std::pair<fs::path, std::string> cases[] = {
      {content, "is at or under " + named + "/ctrd-root"},
      {root_ / "ctrd-state" / "io.containerd.runtime.v2.task", "is at or under " + named + "/ctrd-state"},
      {root_ / "disk" / "ctrd-snap" / "snapshots", "is at or under " + named + "/disk/ctrd-snap"},
      {root_ / "disk", "contains " + named + "/disk/ctrd-snap"},
  };
  for (const auto& [source, text] : cases) {
    const auto inside = resolve_bind_mount_source(source.string(), known);
    ASSERT_FALSE(inside.has_value()) << source;
    EXPECT_EQ(describe_bind_mount_refusal(inside.error()), "\"" + source.string() + "\" " + text);
  }
}

// An operation's trees with containerd's configuration unreadable and no
// containerd answering: every bind is refused, and the refusal says why.
TEST_F(BindMountSource, GatheredTreesRefuseEveryBindWhenContainerdsRootIsUnknown) {
  fs::create_directories(root_ / "data");
  // The TOML string is never closed, so the configuration cannot be read fully.
  testing::write_text((root_ / "config.toml").string(), "root = '/srv/ctrd-root\n");
  containerd::ContainerdRootQuery query{.config = root_ / "config.toml",
                                        .sockets = std::vector{(root_ / "containerd.sock").string()}};
  // The policy is gathered the way an operation does, with Docker absent, the unreadable
  // configuration and a socket that does not exist.
  const BindPolicy policy = test::run_async([&](auto) {
    return gather_bind_policy(std::unexpected(std::string("no Docker here")), rt::process_clock(), query);
  });
  const auto resolved = resolve_bind_mount_source((root_ / "data").string(), policy);
  ASSERT_FALSE(resolved.has_value());
  const std::string text = describe_bind_mount_refusal(resolved.error());
  // Only the start and end of the text are fixed; the TOML error between them is not checked.
  EXPECT_TRUE(text.starts_with("\"" + (root_ / "data").string() +
                               "\" cannot be judged: containerd's data root cannot be determined: its configuration " +
                               (root_ / "config.toml").string() + " cannot be read fully ("))
      << text;
  EXPECT_TRUE(text.ends_with(") and no containerd answers (containerd socket not found)")) << text;
}

}  // namespace
}  // namespace mrvn::bind_policy
