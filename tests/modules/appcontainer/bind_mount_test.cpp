/*
 * Tests the bind-mount checks used before a host directory is handed to Docker.
 * resolve_bind_mount_source turns a host path into its canonical directory or a BindMountRefusal.
 * check_bind_mount and precheck_bind_mount judge a host and container path pair, and
 * check_bind_mount_texts judges the texts alone. describe_bind_mount_refusal and
 * bind_mount_refusal_error turn a refusal into its text and a module error, and each test checks
 * that both give the same wording. Every test builds its directories and links under the fixture's
 * root_ before calling the code under test.
 */
#include "modules/appcontainer/bind_mount.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "modules/host/host_tree.hpp"

namespace mrvn::appcontainer {
namespace {

namespace fs = std::filesystem;

// Adds nothing of its own: root_ and its setup and teardown come from HostTree.
class BindMountSource : public host::testing::HostTree {};

TEST_F(BindMountSource, AcceptedSourcesComeBackCanonical) {
  fs::create_directories(root_ / "srv" / "models");
  // The link makes link/models reach srv/models, so resolution must follow it and answer with srv,
  // not link.
  fs::create_symlink(root_ / "srv", root_ / "link");
  const std::string expected = (root_ / "srv" / "models").string();
  // Doubled and trailing slashes, a "." part, surrounding whitespace, a symlink and a ".." step
  // all resolve to the one canonical path, so every caller binds and compares the same string.
  for (const std::string& source : {root_.string() + "/srv//models/", root_.string() + "/srv/./models",
                                   "  " + root_.string() + "/srv/models\t", root_.string() + "/link/models",
                                   root_.string() + "/srv/models/../models"}) {
    SCOPED_TRACE(source);
    const auto resolved = resolve_bind_mount_source(source);
    ASSERT_TRUE(resolved.has_value()) << describe_bind_mount_refusal(resolved.error());
    EXPECT_EQ(resolved->string(), expected);
  }
}

TEST_F(BindMountSource, RefusalsAndTheirTexts) {
  fs::create_symlink("/etc", root_ / "etc");
  // Where /proc/self leads differs per process, so this case checks only the ending of its text
  // (see the empty text below).
  fs::create_symlink("/proc/self", root_ / "self");
  std::ofstream(root_ / "file") << "x";
  // The link points at itself, so resolving it fails with "Too many levels of symbolic links" (os
  // error 40).
  fs::create_symlink(root_ / "loop", root_ / "loop");
  struct Case {
    std::string source;
    BindMountRefusal::Kind kind;
    std::string text;
    bool coded;  // carries the failure kind code 10
  };
  const std::string missing = root_.string() + "/srv/models";
  // Whitespace is trimmed first: "   " counts as empty, and the missing path is reported without
  // its surrounding spaces.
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
    const auto resolved = resolve_bind_mount_source(c.source);
    ASSERT_FALSE(resolved.has_value()) << resolved->string();
    EXPECT_EQ(resolved.error().kind, c.kind);
    const std::string text = describe_bind_mount_refusal(resolved.error());
    // An empty expected text marks the /proc/self case, whose resolved path cannot be written in
    // advance.
    if (c.text.empty()) {
      EXPECT_TRUE(text.ends_with("is at or under the system directory /proc")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // Here only the Not a directory, link loop and NUL failures come back Coded with code 10; a
    // missing path and every policy refusal come back Failed.
    const auto error = bind_mount_refusal_error(resolved.error());
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(error.kind(), c.coded ? module::ModuleError::Kind::Coded : module::ModuleError::Kind::Failed);
    if (c.coded) {
      EXPECT_EQ(error.code(), 10);
    }
  }
}

// Docker splits "hostPath:containerPath[:opts]" at ":": a directory named
// "docker:" under /var/lib would be bound as /var/lib/docker. No path that
// reaches a bind may hold ":" or ",", as written or once resolved.
TEST_F(BindMountSource, SeparatorsAreRefusedInEveryPath) {
  const std::string root = root_.string();
  fs::create_directories(root_ / "d:" / "x");
  fs::create_directories(root_ / "a,b");
  fs::create_directories(root_ / "hub");
  // The written path plain/x holds no separator, but it resolves into d:, so the refusal text
  // names both the path as written and where it leads.
  fs::create_symlink(root_ / "d:", root_ / "plain");
  struct Case {
    std::string source;
    std::string target;
    std::string text;
  };
  // A target of "rw" mirrors how Docker would read the split source as host, container and
  // options, so the container path is judged as well.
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
    const auto checked = check_bind_mount(c.source, c.target);
    // Every separator and shape refusal is Malformed and maps to a Failed module error without a
    // code.
    ASSERT_FALSE(checked.has_value()) << checked->source;
    EXPECT_EQ(checked.error().kind, BindMountRefusal::Kind::Malformed);
    EXPECT_EQ(describe_bind_mount_refusal(checked.error()), c.text);
    const auto error = bind_mount_refusal_error(checked.error());
    EXPECT_EQ(error.kind(), module::ModuleError::Kind::Failed);
    EXPECT_EQ(error.text(), c.text);
    // Judged the same way before a source exists.
    const auto prechecked = precheck_bind_mount(c.source, c.target);
    ASSERT_FALSE(prechecked.has_value());
    EXPECT_EQ(describe_bind_mount_refusal(prechecked.error()), c.text);
  }
  // Passing through the link and back with ".." is accepted because neither the written nor the
  // resolved path holds a separator; the third argument marks the mount read-only.
  const auto accepted = check_bind_mount(root + "/plain/../hub/", "/models", true);
  ASSERT_TRUE(accepted.has_value()) << describe_bind_mount_refusal(accepted.error());
  EXPECT_EQ(*accepted, (BindMount{root_ / "hub", "/models", true}));
  // The spec is the "source:target:ro" string that Docker splits at ":", the reason no path in it
  // may hold ":" or ",".
  EXPECT_EQ(bind_mount_spec(*accepted), root + "/hub:/models:ro");
}

TEST_F(BindMountSource, APrecheckJudgesWhereTheDirectoryWouldBe) {
  fs::create_symlink("/etc", root_ / "etc-link");
  const std::string root = root_.string();
  // The directory does not exist yet, so the precheck answers where it would be rather than a
  // canonical path.
  const auto fresh = precheck_bind_mount(root + "/new/data", root + "/new/data");
  ASSERT_TRUE(fresh.has_value()) << describe_bind_mount_refusal(fresh.error());
  EXPECT_EQ(*fresh, root_ / "new" / "data");
  // The part that exists is resolved through the link, so the path is judged as /etc/mrvn/data and
  // refused for /etc.
  const auto into_etc = precheck_bind_mount(root + "/etc-link/mrvn/data", "/data");
  ASSERT_FALSE(into_etc.has_value());
  EXPECT_EQ(describe_bind_mount_refusal(into_etc.error()), "\"/etc/mrvn/data\" is at or under the system directory /etc");
  // Nothing is made by a precheck.
  EXPECT_FALSE(fs::exists(root_ / "new"));
  // The texts check returns nullopt on acceptance; it passes /run/gpu-morvane although /run is
  // refused as a system directory above, and still refuses "/run/a:b" for its colon.
  EXPECT_EQ(check_bind_mount_texts("/run/gpu-morvane", "/run/gpu-morvane"), std::nullopt);
  const auto runtime = check_bind_mount_texts("/run/a:b", "/run/a:b");
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(describe_bind_mount_refusal(*runtime), "refusing to bind-mount /run/a:b: a bind-mount path cannot hold \":\"");
}

TEST_F(BindMountSource, VarLibIsAcceptedWhileVarIsABroadRoot) {
  // /var/lib resolves to itself and is accepted, while /var alone is refused as a root too broad
  // to cache in.
  const auto lib = resolve_bind_mount_source("/var/lib");
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->string(), "/var/lib");
}

}  // namespace
}  // namespace mrvn::appcontainer
