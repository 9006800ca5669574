// The host module: a small remote browser of host directories and the
// creation of cache folders, under the fixed node policy.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "module/worker_module.hpp"

namespace mrvn::host {

/// The `cmd:host_browse` reply for `path` (blank: "/"): the subdirectories
/// of the directory with their verdicts, or {"error", "scope"}.
json::Value host_browse(std::string_view path);

/// Creates the directory `path` and its missing parents when the policy
/// allows it as a cache folder; the reply {"ok", "path", "exists"} or the
/// error text.
std::expected<json::Value, std::string> host_mkdir(std::string_view path);

module::WorkerModulePtr new_host_module();

}  // namespace mrvn::host
