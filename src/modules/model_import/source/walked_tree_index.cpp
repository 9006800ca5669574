#include "modules/model_import/source/walked_tree_index.hpp"

#include <algorithm>
#include <utility>

#include "lib/files.hpp"

namespace mrvn::model_import {

namespace {

// Links followed while one text is resolved, as the kernel allows.
constexpr int kMaxLinksFollowed = 40;

}  // namespace

/// Where a resolution stands: `above` levels above the root (then `at` is
/// empty), else at `at` below it.
struct WalkedTreeIndex::Position {
  std::size_t above = 0;
  std::string at;
};

enum class WalkedTreeIndex::Reached : std::uint8_t {
  /// An entry, the root or a directory above it.
  Entry,
  /// A path below the root by its text alone.
  Text,
  /// Somewhere out of the tree.
  Out,
};

WalkedTreeIndex::WalkedTreeIndex(const std::filesystem::path& root) {
  if (root.empty()) return;
  rooted_ = true;
  root_names_ = files::path_names(root.native());
}

void WalkedTreeIndex::add(std::string relative, TreeNode node, std::size_t at, std::string link_text) {
  slots_.insert_or_assign(std::move(relative), Slot{node, at, std::move(link_text)});
}

std::optional<WalkedTreeIndex::Found> WalkedTreeIndex::find(std::string_view relative) const {
  const auto it = slots_.find(relative);
  if (it == slots_.end()) return std::nullopt;
  return Found{it->second.node, it->second.at};
}

LinkResolution WalkedTreeIndex::resolve_link(std::string_view relative, std::string_view text) const {
  const std::size_t slash = relative.rfind('/');
  Position position;
  if (slash != std::string_view::npos) position.at = std::string(relative.substr(0, slash));
  int links_left = kMaxLinksFollowed;
  const Reached reached = walk(position, text, links_left);
  if (reached == Reached::Out || position.above > 0) return LinkResolution{LinkReach::Escaping, {}};
  return LinkResolution{reached == Reached::Entry ? LinkReach::Inside : LinkReach::Dangling, std::move(position.at)};
}

WalkedTreeIndex::Reached WalkedTreeIndex::walk(Position& position, std::string_view text, int& links_left) const {
  // An empty text leads nowhere (ENOENT).
  if (text.empty()) return Reached::Text;
  if (text.front() == '/') {
    if (!rooted_) return Reached::Out;
    position = Position{root_names_.size(), {}};
  }
  // Past a name that leads nowhere: the rest is taken as written.
  bool by_text = false;
  // The position is a file: a name after it leads nowhere.
  bool file = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('/', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(from, end - from);
    from = end + 1;
    // Anything after a file's name ("file/", "file/x") leads nowhere.
    if (file) {
      by_text = true;
      file = false;
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (position.above > 0) {
        position.above = std::min(position.above + 1, root_names_.size());
      } else if (!position.at.empty()) {
        const std::size_t slash = position.at.rfind('/');
        position.at.resize(slash == std::string::npos ? 0 : slash);
      } else if (!rooted_) {
        return Reached::Out;
      } else {
        // "/.." is "/".
        position.above = std::min<std::size_t>(1, root_names_.size());
      }
      continue;
    }
    if (position.above > 0) {
      // Above the root only its own path leads back into it.
      if (name != root_names_[root_names_.size() - position.above]) return Reached::Out;
      --position.above;
      continue;
    }
    std::string next = position.at;
    if (!next.empty()) next += '/';
    next += name;
    const auto slot = by_text ? slots_.end() : slots_.find(next);
    if (slot == slots_.end() || (slot->second.node == TreeNode::Link && --links_left < 0)) {
      by_text = true;
      position.at = std::move(next);
      continue;
    }
    if (slot->second.node != TreeNode::Link) {
      position.at = std::move(next);
      file = slot->second.node == TreeNode::File;
      continue;
    }
    // From the link's directory along its text.
    Position target = position;
    const Reached reached = walk(target, slot->second.link_text, links_left);
    if (reached == Reached::Out) return Reached::Out;
    if (reached == Reached::Text) {
      // Leads nowhere: the path goes on from the link's own name.
      by_text = true;
      position.at = std::move(next);
      continue;
    }
    position = std::move(target);
    const auto reached_slot = position.above > 0 ? slots_.end() : slots_.find(position.at);
    file = reached_slot != slots_.end() && reached_slot->second.node == TreeNode::File;
  }
  return by_text ? Reached::Text : Reached::Entry;
}

}  // namespace mrvn::model_import
