// The `install-manifest` command: puts an installer's rendered manifest in
// place of the node manifest, merging with the installed one or, with
// --reset, replacing it whole after archiving the previous file.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "lib/worker_error.hpp"
#include "modules/manifest/manifest_locks.hpp"

namespace mrvn::manifest {

/// Installs the manifest rendered at `rendered_path` as the node manifest
/// (`resolve_manifest_path`). Prints the JSON report and a newline on `out`
/// and, with `reset`, two lines for the operator on `err`. Errors are of
/// the configuration kind.
[[nodiscard]] WorkerResult<void> run_install_manifest(const std::filesystem::path& rendered_path,
                                                      const std::vector<std::string>& own_env, bool reset,
                                                      std::ostream& out, std::ostream& err);

/// `run_install_manifest` for the node manifest at `manifest_path`, whose
/// in-process lock is in `locks`.
[[nodiscard]] WorkerResult<void> install_manifest(ManifestLocksPtr locks, const std::filesystem::path& manifest_path,
                                                  const std::filesystem::path& rendered_path,
                                                  const std::vector<std::string>& own_env, bool reset,
                                                  std::ostream& out, std::ostream& err);

}  // namespace mrvn::manifest
