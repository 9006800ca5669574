// The import of a raw-weights folder as the private repository "mrvn/" +
// slug, a source of the repository transfer: under the repository's model
// target lock its content is hashed into a proof and checked against the
// controller's expectation and an existing destination (the preparation),
// then linked, copied or moved into its staging place (the fill), vouched
// for, flushed and published by one rename (the publication).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modules/model_import/engine/hugging_face/hub_import.hpp"

namespace mrvn::model_import {

/// "mrvn/" + `slug`.
std::string private_repository_id(std::string_view slug);

/// Imports the raw-weights folder `source` (canonical, re-probed) as the
/// request asks; the report's only entry is the private repository's.
[[nodiscard]] boost::asio::awaitable<ImportResult<ImportReport>> import_private_model(
    HubImportScope scope, ImportModelFolderPayload request, std::filesystem::path source);

}  // namespace mrvn::model_import
