// The links of a moved tree must resolve inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

namespace fs = std::filesystem;

TEST(MovedTree, LinksResolveInsideAsOnDisk) {
  struct Case {
    const char* name;
    const char* link;  // below snapshots/r
    const char* text;
    bool inside;
  };
  // "blobs/up" leads to the root itself: what follows it climbs from there,
  // not from "blobs" (where "b" would be the blob).
  const std::vector<Case> cases = {
      {"to a blob", "f", "../../blobs/b", true},
      {"dangling, inside by its text", "d", "../../blobs/none", true},
      {"below a file", "under", "../../blobs/b/x", true},
      {"above the root and back in by its name", "back", "../../../repo/blobs/b", true},
      {"above the root", "out", "../../../outside.bin", false},
      {"through a link, then above the root to a name the tree also holds", "esc", "../../blobs/up/../b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir.path() / "repo";
    fs::create_directories(root / "blobs");
    fs::create_directories(root / "snapshots" / "r");
    testing::write_text((root / "blobs" / "b").string(), "b");
    testing::write_text((dir.path() / "outside.bin").string(), "o");
    fs::create_symlink("..", root / "blobs" / "up");
    fs::create_symlink(c.text, root / "snapshots" / "r" / c.link);
    auto tree = take_over_moved_tree(root);
    ASSERT_TRUE(tree) << tree.error().text();
    auto checked = check_moved_links(*tree);
    if (c.inside) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), std::string("moved model folder symlink snapshots/r/") + c.link + " escapes it");
    }
  }
}

}  // namespace
}  // namespace mrvn::model_import
