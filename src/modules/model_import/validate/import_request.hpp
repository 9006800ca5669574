// The checks of an import request against itself: the echoed preflight
// must be internally consistent and the selection, mode and slug must fit
// it. They read no file; refusals are BadPayload errors unless noted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/worker_module.hpp"
#include "modules/model_import/payloads.hpp"

namespace mrvn::model_import {

/// Operation ids are 1 to 128 bytes and not blank.
inline constexpr std::size_t kMaxOperationIdBytes = 128;

using RequestCheck = std::expected<void, module::ModuleError>;

/// "operationId must contain 1 to 128 characters"; the id is used as sent.
[[nodiscard]] RequestCheck validate_operation_id(std::string_view operation_id);

/// `path` equals the preflight's `canonicalPath` byte for byte: "path must
/// equal the canonical path returned by the preflight".
[[nodiscard]] RequestCheck validate_path_matches_preflight(std::string_view path,
                                                           const ProbeModelFolderResponse& expected);

/// The repositories of the preflight agree with its kind, counts and
/// totals: "raw weights require one anonymous expected repository" or
/// "expected Hugging Face repository plan is inconsistent".
[[nodiscard]] RequestCheck validate_expected_repositories(const ProbeModelFolderResponse& expected);

/// The units, the selection and (when given) the import mode: ids are
/// unique lowercase SHA-256 digests, the selection a non-empty unique
/// subset, every selected unit allows the mode, a move takes whole
/// repositories, and for hub folders the repositories account for the
/// units exactly. Hash sets keep 2,048 units cheap.
[[nodiscard]] RequestCheck validate_expected_units(const ProbeModelFolderResponse& expected,
                                                   const std::vector<std::string>& selected_unit_ids,
                                                   std::optional<ImportMode> mode);

/// Every repository with a selected unit has a safe repository id
/// (`cache::is_safe_repo_id`), the one every model arriving in a cache
/// needs: "hfRepo {} is not a safe repository id".
[[nodiscard]] RequestCheck validate_selected_repository_ids(const ProbeModelFolderResponse& expected,
                                                            const std::vector<std::string>& selected_unit_ids);

/// Every check of cmd:import_model_folder in order: operation id, source
/// path, path against the preflight, repositories, units with the mode,
/// then the slug and root digest rules of the folder kind and, for hub
/// folders, the ids of the selected repositories.
[[nodiscard]] RequestCheck validate_import_request(const ImportModelFolderPayload& payload);

}  // namespace mrvn::model_import
