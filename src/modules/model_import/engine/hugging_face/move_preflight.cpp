#include "modules/model_import/engine/hugging_face/move_preflight.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/text.hpp"
#include "modules/model_import/plan/hub_audit.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;

namespace {

// Links followed while one target is resolved, as the kernel allows.
constexpr int kMaxLinksFollowed = 40;
// Sizes a walk accepts stay below 2^53.
constexpr std::uint64_t kSafeTotal = std::uint64_t{1} << 53;

ImportError changed(const MovePreflight& preflight) {
  return ImportError::message("repository " + preflight.repository.hfRepo + " changed since the move preflight");
}

// The audit, its place in the source as the preflight gave it, compared.
ImportResult<void> compare(std::expected<AuditedRepository, std::string> audit, const MovePreflight& preflight) {
  if (!audit) return std::unexpected(ImportError::message(std::move(audit.error())));
  audit->repository.sourceRelativePath = preflight.repository.sourceRelativePath;
  if (!(audit->repository == preflight.repository) || !(audit->units == preflight.units)) {
    return std::unexpected(changed(preflight));
  }
  return {};
}

// The entries of a taken-over tree by relative path.
class TreeIndex {
 public:
  explicit TreeIndex(const MovedTree& tree) : tree_(tree) {
    at_.reserve(tree.entries.size());
    for (std::size_t i = 0; i < tree.entries.size(); ++i) at_.emplace(tree.entries[i].relative_path, i);
  }

  const MovedEntry* find(std::string_view relative) const {
    const auto it = at_.find(relative);
    return it == at_.end() ? nullptr : &tree_.entries[it->second];
  }

  // What `text` names from the directory `dir` ("" for the root), followed
  // as a path is through these entries: the relative path of the entry,
  // or none when it leaves the tree, meets nothing, goes on below a file or
  // follows too many links.
  std::optional<std::string> resolve(std::string dir, std::string_view text, int& links_left) const {
    std::string at = std::move(dir);
    bool file = false;
    std::size_t from = 0;
    while (from <= text.size()) {
      std::size_t end = text.find('/', from);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view name = text.substr(from, end - from);
      from = end + 1;
      if (file) return std::nullopt;
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (at.empty()) return std::nullopt;
        const std::size_t slash = at.rfind('/');
        at.resize(slash == std::string::npos ? 0 : slash);
        continue;
      }
      std::string next = at;
      if (!next.empty()) next += '/';
      next += name;
      const MovedEntry* entry = find(next);
      if (entry == nullptr) return std::nullopt;
      if (entry->kind == MovedEntry::Kind::Link) {
        if (--links_left < 0 || entry->link_text.empty() || entry->link_text.front() == '/') return std::nullopt;
        auto resolved = resolve(std::move(at), entry->link_text, links_left);
        if (!resolved) return std::nullopt;
        at = std::move(*resolved);
        const MovedEntry* target = find(at);
        file = target != nullptr && target->kind == MovedEntry::Kind::File;
      } else {
        at = std::move(next);
        file = entry->kind == MovedEntry::Kind::File;
      }
    }
    return at;
  }

 private:
  const MovedTree& tree_;
  std::unordered_map<std::string_view, std::size_t> at_;
};

// The walk of the source the take-over's entries stand for: what
// `walk_repository_tree` of the repository gives, rooted at the tree's
// place. None when the source walk would not have accepted the tree.
std::optional<RepositoryTreeWalk> walk_of_taken_tree(const MovedTree& tree) {
  RepositoryTreeWalk walk;
  walk.root = tree.root;
  walk.canonical_root = tree.root;
  walk.entries.reserve(tree.entries.size());
  const TreeIndex index(tree);
  std::string target = tree.root.native();
  if (target.empty() || target.back() != '/') target += '/';
  const std::size_t target_base = target.size();
  std::uint64_t total = 0;
  for (const MovedEntry& entry : tree.entries) {
    if (entry.relative_path.empty()) continue;
    if (!text::is_valid_utf8(entry.relative_path)) return std::nullopt;
    WalkedEntry walked;
    walked.relative_path = entry.relative_path;
    switch (entry.kind) {
      case MovedEntry::Kind::Directory:
        walked.kind = WalkedEntry::Kind::Directory;
        break;
      case MovedEntry::Kind::File:
        walked.kind = WalkedEntry::Kind::Regular;
        walked.size_bytes = entry.size;
        walked.device = entry.device;
        walked.inode = entry.inode;
        if (__builtin_add_overflow(total, entry.size, &total) || total >= kSafeTotal) return std::nullopt;
        break;
      case MovedEntry::Kind::Link: {
        const std::size_t slash = entry.relative_path.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : entry.relative_path.substr(0, slash);
        int links_left = kMaxLinksFollowed;
        if (entry.link_text.empty() || entry.link_text.front() == '/') return std::nullopt;
        const auto resolved = index.resolve(dir, entry.link_text, links_left);
        const MovedEntry* file = resolved ? index.find(*resolved) : nullptr;
        if (file == nullptr || file->kind != MovedEntry::Kind::File) return std::nullopt;
        walked.kind = WalkedEntry::Kind::Link;
        target.resize(target_base);
        target += *resolved;
        walked.target = target;
        walked.size_bytes = file->size;
        walked.device = file->device;
        walked.inode = file->inode;
        break;
      }
    }
    walk.entries.push_back(std::move(walked));
  }
  walk.summary.total_bytes = total;
  return walk;
}

HubAuditInput audit_input(const MovePreflight& preflight, const fs::path& directory, std::uint64_t device) {
  HubAuditInput input;
  input.repo_id = preflight.repository.hfRepo;
  input.revision = preflight.repository.revision;
  input.repository_dir = directory;
  input.source_folder = directory.parent_path();
  input.primary_device = device;
  // A move was offered: the source was the preflight's own, on the
  // primary's filesystem.
  input.referenced = false;
  return input;
}

}  // namespace

std::optional<MovePreflight> move_preflight_of(const ProbeModelFolderResponse& preflight, std::size_t index) {
  if (index >= preflight.repositories.size()) return std::nullopt;
  std::size_t from = 0;
  for (std::size_t i = 0; i < index; ++i) from += preflight.repositories[i].unitIds.size();
  const ProbeRepository& repository = preflight.repositories[index];
  if (from > preflight.units.size() || repository.unitIds.size() > preflight.units.size() - from) return std::nullopt;
  MovePreflight out;
  out.repository = repository;
  const auto first = preflight.units.begin() + static_cast<std::ptrdiff_t>(from);
  out.units.assign(first, first + static_cast<std::ptrdiff_t>(repository.unitIds.size()));
  return out;
}

ImportResult<void> check_moved_repository(const MovedTree& tree, const MovePreflight& preflight,
                                          const ImportStopCheck& stop) {
  if (tree.entries.empty() || !tree.entries.front().relative_path.empty()) return std::unexpected(changed(preflight));
  auto walk = walk_of_taken_tree(tree);
  if (!walk) return std::unexpected(changed(preflight));
  HubAuditInput input = audit_input(preflight, tree.root, tree.entries.front().device);
  attach_repository_walk(input, *walk);
  return compare(audit_hub_repository(input, stop), preflight);
}

ImportResult<void> check_source_repository(const fs::path& directory, const MovePreflight& preflight,
                                           const ImportStopCheck& stop) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return std::unexpected(ImportError::message("cannot inspect residual repository " + preflight.repository.hfRepo +
                                                ": " + system_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(changed(preflight));
  auto walk = walk_repository_tree(directory, directory, static_cast<std::uint64_t>(st.st_dev), stop);
  if (!walk) return std::unexpected(ImportError::message(std::move(walk.error())));
  HubAuditInput input = audit_input(preflight, directory, static_cast<std::uint64_t>(st.st_dev));
  attach_repository_walk(input, *walk);
  return compare(audit_hub_repository(input, stop), preflight);
}

}  // namespace mrvn::model_import
