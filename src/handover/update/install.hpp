// Installing a verified release over the worker's executable, in an order
// that a kill at any step leaves old-or-new, and a new executable always on
// probation.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "handover/release_download.hpp"
#include "lib/required.hpp"
#include "handover/update/release_trial.hpp"
#include "handover/rollback/rollback.hpp"

namespace mrvn::handover {

struct InstallRequest {
  /// The verified release.
  ArtifactFile binary;
  std::filesystem::path executable;
  std::filesystem::path marker_path;
  /// The signed build id: the release must report it, and the marker
  /// records it.
  std::string version;
  /// The file the process runs: the backup is taken from it.
  std::filesystem::path running_executable = kRunningExecutable;
  std::chrono::milliseconds trial_limit = kReleaseTrialLimit;
  /// The clock of the trial's pauses.
  Required<rt::Clock> clock;
};

/// Blocking, in this order:
///   1. removes a ".new" beside the executable and what interrupted backups
///      left, then writes the release to a new ".new" (created exclusively,
///      without following a link), mode 0755, flushed, and locked until
///      the installation ends, so that a start's sweep leaves it;
///   2. runs it (run_release_trial): a release that does not report the
///      signed build id is refused;
///   3. copies the running build, with the executable's mode, to ".bak" (a
///      flushed temporary renamed over it, the directory flushed); refused
///      when the file at the executable's path does not hold the running
///      build's bytes (it was replaced after this process started);
///   4. writes the "fresh" update marker naming the release;
///   5. renames ".new" over the executable;
///   6. flushes the directory.
/// The marker comes before the swap, so that a new executable is always on
/// probation; after a kill in between, the next start of the previous
/// build marks the update rolled back as not installed. A failure before step 5 removes
/// ".new" and leaves the executable; one after step 4 marks the update
/// rolled back, and one after step 5 first puts the backup back. Errors:
/// "cannot stage new binary: {}", "cannot chmod new binary: {}", "cannot
/// flush new binary: {}", those of run_release_trial, "cannot create
/// rollback backup {}: {}", "{executable} is not the running worker build
/// (replaced since the worker started): restart the worker, then update",
/// "cannot persist update probation marker: {}",
/// "cannot swap binary: {}", "cannot flush the swapped binary's directory: {}".
std::expected<void, std::string> install_release(InstallRequest request);

/// Whether `binary` holds the bytes of the file installed at `executable`
/// (sizes first, then contents); false when that cannot be read. It may be
/// a release this process installed and has not restarted into yet.
/// Blocking.
bool release_is_installed(const ArtifactFile& binary, const std::filesystem::path& executable);

/// Takes back an installation that cannot go on (a handover that failed
/// to start): puts the backup back, then removes the marker. When the
/// backup cannot be restored the marker is marked rolled back with
/// `reason` instead, so that the next start finishes the rollback.
/// Blocking.
void undo_install(const std::filesystem::path& executable, const std::filesystem::path& marker_path,
                  std::string_view reason);

}  // namespace mrvn::handover
