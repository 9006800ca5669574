// What a hub move's preflight found of one repository, and the checks that
// hold the repository to it: the renamed tree from what its take-over's
// walk saw (the move looks at each entry once), or the source in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/stop_check.hpp"

namespace mrvn::model_import {

struct MovePreflight {
  ProbeRepository repository;
  /// Its units, as the preflight lists them.
  std::vector<ProbeImportUnit> units;
};

/// The preflight of `preflight.repositories[index]`: its units are laid out
/// in repository order. None when the preflight does not hold them.
[[nodiscard]] std::optional<MovePreflight> move_preflight_of(const ProbeModelFolderResponse& preflight,
                                                             std::size_t index);

/// Whether `tree` (a hub repository a move renamed and took over) is what
/// the preflight found: the audit of the source made from the take-over's
/// entries, links resolved among them. Else "repository {repo} changed since
/// the move preflight" (or why the audit failed).
[[nodiscard]] ImportResult<void> check_moved_repository(const MovedTree& tree, const MovePreflight& preflight,
                                                        const ImportStopCheck& stop);

/// Where the probe found a source repository.
struct SourceBounds {
  /// The selected folder its links must resolve inside; empty for the
  /// repository itself (as a move's links must).
  std::filesystem::path folder;
  /// The primary cache's device; 0 for the repository's own.
  std::uint64_t primary_device = 0;
  /// The folder is a cache the worker only references.
  bool referenced = false;
};

/// The same for the repository directory `directory` where it lies, walked
/// read-only within `bounds`.
[[nodiscard]] ImportResult<void> check_source_repository(const std::filesystem::path& directory,
                                                         const MovePreflight& preflight, const ImportStopCheck& stop,
                                                         const SourceBounds& bounds = {});

}  // namespace mrvn::model_import
