// Pure pieces of the command line: flag values, the controller authority
// check and the install-manifest grammar.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/worker_error.hpp"

namespace mrvn::cli {

/// The value of flag `name`: the argument after the first argument equal to
/// `name`, or the text after "=" of the first argument "name=...", whichever
/// comes first. None when `name` is the last argument.
std::optional<std::string> cli_flag_value(const std::vector<std::string>& args, std::string_view name);

/// Accepts a controller URL that names an authority only (an optional
/// "/ws/worker" path is tolerated); a Config error otherwise.
[[nodiscard]] WorkerResult<void> validate_controller_authority(std::string_view url);

struct InstallManifestArgs {
  std::string from;
  std::vector<std::string> own_env;
  bool reset = false;
};

/// Reads the arguments after `install-manifest`.
[[nodiscard]] WorkerResult<InstallManifestArgs> parse_install_manifest_args(
    const std::vector<std::string>& args_after_verb);

/// The refusal line for the first of --insecure, --no-verify,
/// --allow-plaintext found (exact match), or none.
std::optional<std::string> refused_flag_line(const std::vector<std::string>& args);

}  // namespace mrvn::cli
