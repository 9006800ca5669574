// Deleting import units from an operator's model folder once the
// controller no longer needs them there. The folder must still be exactly
// as probed: the path, scope and ownership, the repositories and their
// units are checked again, and every repository is checked before the
// first file is removed. Units already gone are answered as already
// absent. Sources that are or hold a read-only cache are never touched.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/model_import/payloads.hpp"

namespace mrvn::model_import {

/// The reply of cmd:delete_model_folder_units.
struct ModelFolderCleanupReply {
  /// Units whose files this request removed, in byte order.
  std::vector<std::string> deletedUnitIds;
  /// Selected units that were already gone.
  std::vector<std::string> alreadyAbsentUnitIds;

  bool operator==(const ModelFolderCleanupReply&) const = default;
};

/// The checks that read no file, in order: the path, the path against the
/// probe's canonical path, a referenced source, the echoed repositories and
/// the units with the selection. Refusals are BadPayload errors, but the
/// path checks keep their own kinds.
[[nodiscard]] std::expected<void, module::ModuleError> validate_cleanup_request(
    const DeleteModelFolderUnitsPayload& request);

/// Deletes the selected units of a checked request against the node's
/// cache disks: a raw weights folder as a whole once a fresh probe equals
/// `expected`, hub repositories whole or file by file.
[[nodiscard]] std::expected<ModelFolderCleanupReply, module::ModuleError> cleanup_model_folder_source(
    const cache::ResolvedCacheDisks& disks, const DeleteModelFolderUnitsPayload& request);

/// {"deletedUnitIds": [...], "alreadyAbsentUnitIds": [...]}; "cannot
/// serialize model-folder source cleanup: {}" when a text is not UTF-8.
[[nodiscard]] std::expected<json::Value, module::ModuleError> cleanup_reply_json(const ModelFolderCleanupReply& reply);

}  // namespace mrvn::model_import
