// Stable ids of import units.
#pragma once

#include <string>
#include <string_view>

namespace mrvn::model_import {

/// The domain every unit id is hashed under (followed by one zero byte).
inline constexpr std::string_view kImportUnitHashDomain = "gpu-morvane-model-import-unit-v1";

/// SHA-256 over the domain, one zero byte and each field as its byte length
/// (unsigned 64-bit, big-endian) and its bytes; 64 lowercase hex digits.
/// Fields: ("repository", repo id, revision, ""), ("gguf_quant", repo id,
/// revision, group key) or ("raw_weights", canonical path, "", "").
std::string hash_import_unit_id(std::string_view field1, std::string_view field2, std::string_view field3,
                                std::string_view field4);

}  // namespace mrvn::model_import
