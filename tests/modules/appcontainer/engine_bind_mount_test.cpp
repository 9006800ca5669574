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
    std::optional<std::string> message;  // none: accepted
    std::optional<mrvn::module::FailureKind> code;
  };
  const Case cases[] = {
      {(root_ / "hub").string(), std::nullopt, std::nullopt},
      {(root_ / "usr-lib").string(), "\"/usr/lib\" is at or under the system directory /usr", std::nullopt},
      {"", "refusing an empty bind-mount source", std::nullopt},
      {(root_ / "gone").string(),
       "refusing to bind-mount " + (root_ / "gone").string() +
           ": cannot resolve path (No such file or directory (os error 2))",
       std::nullopt},
      {(root_ / "file" / "x").string(),
       "refusing to bind-mount " + (root_ / "file" / "x").string() +
           ": cannot resolve path (Not a directory (os error 20))",
       mrvn::module::FailureKind::Storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    const auto refused = check_engine_bind_mount(c.root);
    ASSERT_EQ(refused.has_value(), c.message.has_value());
    if (!refused) continue;
    EXPECT_EQ(refused->message, *c.message);
    EXPECT_EQ(refused->kind_code, c.code);
  }
}

}  // namespace
}  // namespace mrvn::appcontainer
