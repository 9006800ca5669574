/*
 * Tests check_engine_bind_mount, which judges an engine's model cache root and its container path
 * against the given denied trees. On acceptance it returns a staging::runtime::ModelMount holding
 * the canonical host path and the container path; on refusal it returns a message and an optional
 * failure-kind code. The messages use the same wording as the app container's refusals, and among
 * these cases only the Not a directory failure carries a code.
 */
#include "modules/appcontainer/engine_bind_mount.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "modules/host/host_tree.hpp"

namespace mrvn::appcontainer {
namespace {

namespace fs = std::filesystem;

class EngineBindMount : public host::testing::HostTree {};

TEST_F(EngineBindMount, RefusesWhatThePolicyRefusesWithItsCode) {
  fs::create_directories(root_ / "hub");
  fs::create_symlink("/usr/lib", root_ / "usr-lib");
  std::ofstream(root_ / "file") << "x";
  struct Case {
    std::string root;
    std::string engine_root;
    std::optional<std::string> message;  // none: accepted
    std::optional<mrvn::module::FailureKind> code;
  };
  const std::string hub = (root_ / "hub").string();
  // The first case is the one accepted; each later case is refused, either for what the path
  // resolves to or for its shape.
  const Case cases[] = {
      {hub, "/models", std::nullopt, std::nullopt},
      {(root_ / "usr-lib").string(), "/models", "\"/usr/lib\" is at or under the system directory /usr", std::nullopt},
      {"", "/models", "refusing an empty bind-mount source", std::nullopt},
      {(root_ / "gone").string(), "/models",
       "refusing to bind-mount " + (root_ / "gone").string() +
           ": cannot resolve path (No such file or directory (os error 2))",
       std::nullopt},
      {(root_ / "file" / "x").string(), "/models",
       "refusing to bind-mount " + (root_ / "file" / "x").string() +
           ": cannot resolve path (Not a directory (os error 20))",
       mrvn::module::FailureKind::Storage},
      // Docker would split these at ":": the host's /var/lib/docker at /x.
      {"/var/lib/docker:/x", "rw", "refusing to bind-mount /var/lib/docker:/x: a bind-mount path cannot hold \":\"",
       std::nullopt},
      {hub, "/x:/y", "refusing to bind-mount " + hub + " at /x:/y: a bind-mount path cannot hold \":\"", std::nullopt},
      {hub, "models", "refusing to bind-mount " + hub + " at models: the container path must be absolute",
       std::nullopt},
      {hub, "/models/../etc", "refusing to bind-mount " + hub + " at /models/../etc: the container path must not hold \"..\"",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " at " + c.engine_root);
    const auto mount = check_engine_bind_mount(c.root, c.engine_root, host_denied_trees());
    // A message is expected exactly when the mount is refused, so an unexpected acceptance or
    // refusal stops the case here.
    ASSERT_EQ(!mount.has_value(), c.message.has_value());
    if (mount) continue;
    EXPECT_EQ(mount.error().message, *c.message);
    EXPECT_EQ(mount.error().kind_code, c.code);
  }
}

TEST_F(EngineBindMount, TheEngineGetsTheCanonicalRoot) {
  fs::create_directories(root_ / "disk" / "hub");
  fs::create_symlink(root_ / "disk", root_ / "link");
  // The link, the "." part and the trailing slash all collapse to disk/hub, so the engine binds
  // the same canonical root that the policy judged.
  const auto mount =
      check_engine_bind_mount((root_ / "link" / "." / "hub").string() + "/", "/models", host_denied_trees());
  ASSERT_TRUE(mount.has_value()) << mount.error().message;
  EXPECT_EQ(*mount, (staging::runtime::ModelMount{(root_ / "disk" / "hub").string(), "/models"}));
}

}  // namespace
}  // namespace mrvn::appcontainer
