/*
 * Holds what the moved-tree parts share: the mode an entry gets once taken over, the check that
 * every link of a taken tree stays relative and inside it, the text for a checked-place error
 * number, and an atomic test hook that the moves report their steps to.
 */
#include "modules/model_import/engine/copy/moved_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "modules/model_import/engine/copy/moved_tree_internal.hpp"
#include "modules/model_import/source/source_paths.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;
using moved_internal::fail;

namespace {

// Null means no hook; atomic so a test may set it while blocking-pool calls read it.
std::atomic<MoveStepTestHook> g_move_step_hook{nullptr};

}  // namespace

mode_t moved_internal::taken_mode(const MovedEntry& entry, uid_t self) {
  mode_t mode = entry.mode & ~kOthersWrite;
  // Only files that change hands lose set-id bits: another owner's file with mode 04775 becomes
  // 04775 & ~022 = 04755, then 0755.
  if (entry.kind == MovedEntry::Kind::File && entry.uid != self) mode &= 0777;
  return mode;
}

bool moved_internal::move_steps_watched() { return g_move_step_hook.load() != nullptr; }

ImportResult<void> check_moved_links(const MovedTree& tree) {
  // The tree is the worker's since its take-over: what it recorded is what
  // the links resolve through.
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind != MovedEntry::Kind::Link) continue;
    // An empty text is refused with the absolute ones, before any resolving.
    if (entry.link_text.empty() || entry.link_text.front() == '/') {
      return std::unexpected(fail("moved model folder holds absolute symlink " + entry.relative_path));
    }
    if (tree.index.resolve_link(entry.relative_path, entry.link_text).reach == LinkReach::Escaping) {
      return std::unexpected(fail("moved model folder symlink " + entry.relative_path + " escapes it"));
    }
  }
  return {};
}

std::string checked_place_error(const fs::path& path, int err) {
  if (err == ESTALE) return display_path(path) + " is no longer the folder that was checked";
  if (err == ELOOP || err == ENOTDIR) return display_path(path) + " is reached through a link";
  return system_error_text(err);
}

void set_move_step_hook_for_test(MoveStepTestHook hook) { g_move_step_hook.store(hook); }

void report_move_step(std::string_view step, const fs::path& path) {
  if (const MoveStepTestHook hook = g_move_step_hook.load()) hook(step, path);
}

}  // namespace mrvn::model_import
