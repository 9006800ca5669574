#include "modules/appcontainer/bind_mount.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "modules/host/host_tree.hpp"

namespace mrvn::appcontainer {
namespace {

namespace fs = std::filesystem;

class BindMountSource : public host::testing::HostTree {};

TEST_F(BindMountSource, AcceptedSourcesComeBackCanonical) {
  fs::create_directories(root_ / "srv" / "models");
  fs::create_symlink(root_ / "srv", root_ / "link");
  const std::string expected = (root_ / "srv" / "models").string();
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
  fs::create_symlink("/proc/self", root_ / "self");
  std::ofstream(root_ / "file") << "x";
  fs::create_symlink(root_ / "loop", root_ / "loop");
  struct Case {
    std::string source;
    BindMountRefusal::Kind kind;
    std::string text;
    bool coded;  // carries the failure kind code 10
  };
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
    const auto resolved = resolve_bind_mount_source(c.source);
    ASSERT_FALSE(resolved.has_value()) << resolved->string();
    EXPECT_EQ(resolved.error().kind, c.kind);
    const std::string text = describe_bind_mount_refusal(resolved.error());
    if (c.text.empty()) {
      EXPECT_TRUE(text.ends_with("is at or under the system directory /proc")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    const auto error = bind_mount_refusal_error(resolved.error());
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(error.kind(), c.coded ? module::ModuleError::Kind::Coded : module::ModuleError::Kind::Failed);
    if (c.coded) {
      EXPECT_EQ(error.code(), 10);
    }
  }
}

TEST_F(BindMountSource, VarLibIsAcceptedWhileVarIsABroadRoot) {
  const auto lib = resolve_bind_mount_source("/var/lib");
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->string(), "/var/lib");
}

}  // namespace
}  // namespace mrvn::appcontainer
