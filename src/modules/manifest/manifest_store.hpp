// The node manifest on disk: where it is, the lock around its changes, and
// reading and durable replacement.
//
// Only changing actors take the `ManifestLock` (the manifest's in-process
// mutex, then an advisory flock on "{manifest name}.lock" beside it) around
// their whole read-modify-write; readers take nothing and, as every change
// is a rename, see either the old or the new file. All calls block.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "modules/manifest/manifest.hpp"
#include "modules/manifest/manifest_locks.hpp"

namespace mrvn::manifest {

inline constexpr std::string_view kDefaultManifestPath = "/etc/gpu-morvane/manifest.json";

/// `MRVN_MANIFEST_PATH` when set, valid UTF-8 and not empty (used as it
/// is), otherwise /etc/gpu-morvane/manifest.json.
std::filesystem::path resolve_manifest_path();

/// The manifest's file name, or "manifest.json" when the path has none.
std::string manifest_file_name(const std::filesystem::path& manifest_path);

/// The directory of the manifest: its parent, or "." when it has none.
std::filesystem::path manifest_dir(const std::filesystem::path& manifest_path);

/// "{manifest file name}.lock" in the manifest's directory.
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest_path);

/// "{manifest file name}.apply.lock" in the manifest's directory.
std::filesystem::path app_container_lock_path(const std::filesystem::path& manifest_path);

/// The open app container lock file with its exclusive advisory lock,
/// held by every reconcile of the app container, in any process, for its
/// whole run; waits as long as it takes. Closing the descriptor releases
/// it. Created, opened and protected like the manifest's lock file.
[[nodiscard]] IoResult<UniqueFd> lock_app_container_file(const std::filesystem::path& manifest_path);

/// Proof that the holder may change the manifest: the in-process mutex
/// and the open lock file with its exclusive advisory lock. Dropping it
/// releases the mutex first, then closes the descriptor. It keeps the
/// locks it holds alive.
class ManifestLock {
 public:
  ManifestLock(ManifestLock&& other) noexcept = default;
  ManifestLock& operator=(ManifestLock&& other) noexcept;
  ~ManifestLock() { unlock_manifest_file(); }

  /// Releases both (idempotent).
  void unlock_manifest_file();

 private:
  friend IoResult<ManifestLock> lock_manifest_file(ManifestLocksPtr locks,
                                                   const std::filesystem::path& manifest_path);
  ManifestLock(ManifestLocksPtr locks, std::unique_lock<std::mutex> guard, UniqueFd fd)
      : locks_(std::move(locks)), guard_(std::move(guard)), fd_(std::move(fd)) {}

  ManifestLocksPtr locks_;
  std::unique_lock<std::mutex> guard_;
  UniqueFd fd_;
};

/// Takes the manifest lock (the mutex of `locks`, then the lock file),
/// waiting as long as it takes. The lock file is created with mode 0600
/// when missing; it is opened close-on-exec and without following a
/// symbolic link.
[[nodiscard]] IoResult<ManifestLock> lock_manifest_file(ManifestLocksPtr locks,
                                                        const std::filesystem::path& manifest_path);

/// Reads and parses a manifest file without validating it. A file that
/// cannot be opened or read gives that I/O error unchanged (a missing file
/// keeps its not-found kind); a parse failure gives an invalid-data error
/// with the reader's message, line and column.
[[nodiscard]] IoResult<Manifest> read_manifest_file(const std::filesystem::path& path);

/// `read_manifest_file` with its error as "cannot read manifest: {}".
[[nodiscard]] std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& manifest_path);

/// Replaces the file at `manifest_path` with the manifest, durably: a new
/// unique temporary file ".{name}.{uuid}.tmp" beside it
/// (files::create_unique_temporary, mode 0600 set on the descriptor), full
/// write, fsync, rename over the manifest, directory fsync. On failure the
/// temporary file is removed; up to the rename the old manifest stays. It
/// neither locks nor validates.
[[nodiscard]] IoResult<void> write_manifest_file(const Manifest& manifest, const std::filesystem::path& manifest_path);

/// Removes leftover temporaries of manifest writes that died (at start).
void remove_stale_manifest_temporaries(const std::filesystem::path& manifest_path);

}  // namespace mrvn::manifest
