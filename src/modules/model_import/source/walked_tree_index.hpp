// The entries of a walked tree by their relative path, and where a link
// among them leads, worked out from what the walk saw alone: the source
// walk finds the entries it met in it, a moved tree's take-over (the
// worker's alone since) judges its links by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mrvn::model_import {

enum class TreeNode : std::uint8_t { Directory, File, Link };

/// Where the text of a link leads.
enum class LinkReach : std::uint8_t {
  /// To an entry of the tree, or its root.
  Inside,
  /// Nowhere, inside the root by its text: a name the tree does not hold,
  /// one below a file or a loop of links stands on the way (the kernel's
  /// ENOENT, ENOTDIR or ELOOP); what follows it is taken as written.
  Dangling,
  /// Out of the tree: to a name above the root that does not lead back
  /// into it, or to a directory above it.
  Escaping,
};

struct LinkResolution {
  LinkReach reach = LinkReach::Escaping;
  /// Inside: the entry reached ("" for the root); Dangling: the path its
  /// text names below the root.
  std::string relative;
  friend bool operator==(const LinkResolution&, const LinkResolution&) = default;
};

class WalkedTreeIndex {
 public:
  /// Where an entry is in its walk.
  struct Found {
    TreeNode node = TreeNode::File;
    std::size_t at = 0;
  };

  /// `root`: the root's canonical path, along which a text that climbs
  /// above the root may come back into it (an absolute text starts at
  /// "/"). Without it every climb above the root and every absolute text
  /// escapes.
  explicit WalkedTreeIndex(const std::filesystem::path& root = {});

  /// Adds the entry `at` of the walk, below the root at `relative`
  /// ("/"-separated; "" for the root itself), a link with its text.
  void add(std::string relative, TreeNode node, std::size_t at, std::string link_text = {});
  [[nodiscard]] std::optional<Found> find(std::string_view relative) const;
  [[nodiscard]] std::size_t size() const { return slots_.size(); }

  /// Where the link at `relative` with the text `text` leads, followed as
  /// the kernel follows a path, through the entries added alone (links
  /// among them too, at most 40 in all): a name not added counts as
  /// absent.
  [[nodiscard]] LinkResolution resolve_link(std::string_view relative, std::string_view text) const;

 private:
  struct Slot {
    TreeNode node = TreeNode::File;
    std::size_t at = 0;
    std::string link_text;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Position;
  enum class Reached : std::uint8_t;

  Reached walk(Position& position, std::string_view text, int& links_left) const;

  bool rooted_ = false;
  /// The root's path, outermost first.
  std::vector<std::string> root_names_;
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots_;
};

}  // namespace mrvn::model_import
