// Reconciliation of the worker's own app container with the node manifest.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace mrvn::manifest {
struct Manifest;
}

namespace mrvn::appcontainer {

/// Runs the reconciliation to completion; its JSON report or an error text.
std::expected<nlohmann::json, std::string> apply_app_container(const manifest::Manifest& manifest,
                                                               const std::filesystem::path& runtime_dir);

}  // namespace mrvn::appcontainer
