// The worker's own state file, worker-state.json beside the node manifest:
// the local models folder and the durable LED effects.
//
// Every read-modify-write holds the worker state lock of the manifest's
// `ManifestLocks` (WORKER_STATE_LOCK) and follows the update rule of
// `update_worker_state`. Nothing guards the
// file between processes: each save replaces it whole through its own
// temporary file, and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "lib/io_error.hpp"
#include "modules/manifest/manifest_locks.hpp"

namespace mrvn::manifest {

/// worker-state.json: {version, localModelsPath, ledEffects}.
struct WorkerLocalState {
  std::uint32_t version = 1;
  std::optional<std::string> localModelsPath;
  /// `PersistedLedEffect` objects, owned by the LED subsystem and kept as
  /// they were read.
  std::vector<json::Value> ledEffects;

  /// Same version and path, and LED entries pairwise equal as JSON.
  friend bool operator==(const WorkerLocalState& a, const WorkerLocalState& b);
};

/// "worker-state.json" in the manifest's directory; "worker-state.json"
/// (relative) for a bare manifest file name; /etc/gpu-morvane/worker-state.json
/// when the manifest path is empty or the root.
std::filesystem::path resolve_worker_state_path(const std::filesystem::path& manifest_path);

/// Reads the state. A missing file gives the default state; another read
/// error is returned as it is; a file that does not parse (not one JSON
/// object, wrong types, unknown or repeated key, no "version") or whose
/// version is not 1 ("unsupported worker state version {}") gives an
/// invalid-data error.
[[nodiscard]] IoResult<WorkerLocalState> load_worker_state(const std::filesystem::path& path);

/// `load_worker_state` under the worker state lock of `locks`, for readers
/// that must not see a half-finished update. "worker state lock poisoned"
/// (kind Other) when poisoned.
[[nodiscard]] IoResult<WorkerLocalState> load_worker_state_locked(ManifestLocks& locks,
                                                                  const std::filesystem::path& path);

/// Writes the state: pretty JSON and a newline, "localModelsPath" only when
/// set and "ledEffects" only when not empty. Creates the missing
/// directories, then writes a new temporary file ".{name}.{uuid}.tmp"
/// beside the target (files::create_unique_temporary, mode 0600 set on the
/// descriptor), fsyncs it, renames it over the target and flushes the
/// directory (that last failure is ignored). On failure the temporary file
/// is removed and the target is unchanged. Errors: "worker state path has
/// no parent" (invalid input); "Locate is transient and cannot be
/// persisted" (invalid data) for an LED entry whose effect is "locate".
[[nodiscard]] IoResult<void> save_worker_state(const std::filesystem::path& path, const WorkerLocalState& state);

/// Removes leftover temporaries of saves that died (at start).
void remove_stale_worker_state_temporaries(const std::filesystem::path& path);

/// True when the file's permission bits are exactly 0600 (symbolic links
/// followed); false otherwise, also when it cannot be examined.
bool check_private_file_mode(const std::filesystem::path& path);

/// The update rule: under the worker state lock of `locks`, load, apply
/// `change` to a copy, and save unless the copy equals what was loaded and
/// the file already has mode 0600. An error of `change` ends the update
/// with nothing written.
[[nodiscard]] IoResult<void> update_worker_state(ManifestLocks& locks, const std::filesystem::path& path,
                                                 const std::function<IoResult<void>(WorkerLocalState&)>& change);

/// Records the local models folder (trimmed of Unicode white space) in the
/// state beside the manifest. "local models path is empty" (invalid input)
/// when nothing is left.
[[nodiscard]] IoResult<void> save_local_models_path(ManifestLocks& locks,
                                                    const std::filesystem::path& manifest_path,
                                                    std::string_view models_path);

}  // namespace mrvn::manifest
