// Where a link of a walked tree leads, worked out from the tree's entries
// alone: inside, dangling and escaping told apart without the disk.
#include "modules/model_import/source/walked_tree_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mrvn::model_import {
namespace {

struct Node {
  const char* path;
  TreeNode node;
  const char* text = "";
};

// A repository at /data/hub/repo: the hub's layout, links among its
// entries, and two links that follow each other round.
WalkedTreeIndex repository_index(const char* root = "/data/hub/repo") {
  const std::vector<Node> nodes = {
      {"", TreeNode::Directory},
      {"blobs", TreeNode::Directory},
      {"blobs/b", TreeNode::File},
      {"blobs/up", TreeNode::Link, ".."},
      {"blobs/up2", TreeNode::Link, "../.."},
      {"snapshots", TreeNode::Directory},
      {"snapshots/r", TreeNode::Directory},
      {"snapshots/r/f", TreeNode::Link, "../../blobs/b"},
      {"snapshots/r/chain1", TreeNode::Link, "chain2"},
      {"snapshots/r/chain2", TreeNode::Link, "./f"},
      {"dangle", TreeNode::Link, "blobs/none"},
      {"out", TreeNode::Link, "../elsewhere"},
      {"la", TreeNode::Link, "lb"},
      {"lb", TreeNode::Link, "la"},
  };
  WalkedTreeIndex index{std::filesystem::path(root)};
  for (std::size_t i = 0; i < nodes.size(); ++i) index.add(nodes[i].path, nodes[i].node, i, nodes[i].text);
  return index;
}

TEST(WalkedTreeIndex, LinksAreToldInsideDanglingOrEscaping) {
  struct Case {
    const char* name;
    const char* link;
    const char* text;
    LinkReach reach;
    const char* relative;  // Inside: the entry; Dangling: what the text names
  };
  constexpr auto kIn = LinkReach::Inside;
  constexpr auto kDangling = LinkReach::Dangling;
  constexpr auto kOut = LinkReach::Escaping;
  const std::vector<Case> cases = {
      {"to a blob", "snapshots/r/x", "../../blobs/b", kIn, "blobs/b"},
      {"to the root", "snapshots/r/x", "../..", kIn, ""},
      {"to a name the tree does not hold", "snapshots/r/x", "../../blobs/none", kDangling, "blobs/none"},
      {"below a file", "snapshots/r/x", "../../blobs/b/x", kDangling, "blobs/b/x"},
      {"a file taken for a directory", "snapshots/r/x", "../../blobs/b/", kDangling, "blobs/b"},
      {"empty", "snapshots/r/x", "", kDangling, "snapshots/r"},
      {"above the root", "snapshots/r/x", "../../../outside.bin", kOut, ""},
      {"dangling, then above the root by its text", "snapshots/r/x", "../../none/../../x", kOut, ""},
      {"above the root and back in by its name", "snapshots/r/x", "../../../repo/blobs/b", kIn, "blobs/b"},
      {"up to \"/\" and down the root's path", "x", "../../../../../../data/hub/repo/blobs/b", kIn, "blobs/b"},
      {"chained links", "snapshots/r/x", "chain1", kIn, "blobs/b"},
      {"through a link to the root, then its names", "x", "blobs/up/blobs/b", kIn, "blobs/b"},
      {"through a link, then above the root to a name the tree holds", "x", "blobs/up/../b", kOut, ""},
      {"through a link above the root, back in by its name", "x", "blobs/up2/repo/blobs/b", kIn, "blobs/b"},
      {"a link that ends above the root", "x", "blobs/up2", kOut, ""},
      {"through a link that leaves the tree", "x", "out/../repo/blobs/b", kOut, ""},
      {"through a dangling link, on by its text", "x", "dangle/../blobs/b", kDangling, "blobs/b"},
      {"absolute, into the tree", "x", "/data/hub/repo/blobs/b", kIn, "blobs/b"},
      {"absolute, through \"/..\" into the tree", "x", "/../data/hub/repo/snapshots/r/f", kIn, "blobs/b"},
      {"absolute, elsewhere", "x", "/etc/passwd", kOut, ""},
      {"absolute, to a folder above the root", "x", "/data/hub", kOut, ""},
      {"a loop of links", "x", "la", kDangling, "la"},
      {"a loop of links, then above the root by its text", "x", "la/../../x", kOut, ""},
  };
  const WalkedTreeIndex index = repository_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinkResolution resolved = index.resolve_link(c.link, c.text);
    EXPECT_EQ(resolved.reach, c.reach);
    EXPECT_EQ(resolved.relative, c.relative);
  }
}

// Without the root's path nothing above the root is known: every climb
// above it and every absolute text escapes; what stays inside is judged
// as before.
TEST(WalkedTreeIndex, WithoutItsRootsPathNothingAboveTheRootLeadsBack) {
  WalkedTreeIndex index;
  index.add("", TreeNode::Directory, 0);
  index.add("blobs", TreeNode::Directory, 1);
  index.add("blobs/b", TreeNode::File, 2);
  EXPECT_EQ(index.resolve_link("x", "blobs/b"), (LinkResolution{LinkReach::Inside, "blobs/b"}));
  EXPECT_EQ(index.resolve_link("blobs/x", "../../repo/blobs/b").reach, LinkReach::Escaping);
  EXPECT_EQ(index.resolve_link("x", "/blobs/b").reach, LinkReach::Escaping);
  // At "/" itself ".." stays at "/".
  WalkedTreeIndex at_slash{std::filesystem::path("/")};
  at_slash.add("", TreeNode::Directory, 0);
  at_slash.add("etc", TreeNode::Directory, 1);
  EXPECT_EQ(at_slash.resolve_link("x", "../../etc"), (LinkResolution{LinkReach::Inside, "etc"}));
}

// Each link followed counts, whichever text it is met in: the forty-first
// leads nowhere, as the kernel's ELOOP.
TEST(WalkedTreeIndex, FortyLinksAreFollowedNotMore) {
  for (const int links : {40, 41}) {
    SCOPED_TRACE(links);
    WalkedTreeIndex index{std::filesystem::path("/repo")};
    index.add("", TreeNode::Directory, 0);
    index.add("file", TreeNode::File, 1);
    // l1 -> l2 -> ... -> l{links} -> file
    for (int i = 1; i <= links; ++i) {
      const std::string next = i == links ? "file" : "l" + std::to_string(i + 1);
      index.add("l" + std::to_string(i), TreeNode::Link, static_cast<std::size_t>(i + 1), next);
    }
    const LinkResolution resolved = index.resolve_link("x", "l1");
    EXPECT_EQ(resolved.reach, links == 40 ? LinkReach::Inside : LinkReach::Dangling);
  }
}

}  // namespace
}  // namespace mrvn::model_import
