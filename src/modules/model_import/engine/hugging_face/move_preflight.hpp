// What a hub move's preflight found of one repository, and the checks that
// hold the repository to it: the renamed tree from what its take-over's
// walk saw (the move looks at each entry once), or the source in place.
#pragma once

#include <cstddef>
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

/// The same for the repository directory `directory` where it lies (walked
/// read-only; its links must stay inside it, as a move's must).
[[nodiscard]] ImportResult<void> check_source_repository(const std::filesystem::path& directory,
                                                         const MovePreflight& preflight, const ImportStopCheck& stop);

}  // namespace mrvn::model_import
