/*
 * Finds the node manifest on disk, serialises changes to it and replaces it durably. Changing code
 * first calls `lock_manifest_file`, which takes the in-process mutex and then an exclusive flock
 * on the lock file. It then reads with `read_manifest_file` and writes with `write_manifest_file`,
 * and the `ManifestLock` releases both locks when it is dropped. The app container lock uses the
 * same file opening and flock steps but on a separate file. Writes go to a temporary file that is
 * renamed over the manifest, so a reader without a lock sees either the whole old file or the
 * whole new one.
 */
#include "modules/manifest/manifest_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace mrvn::manifest {
namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::modules::manifest";
constexpr mode_t kPrivateMode = 0600;

// Opens (or creates with 0600) the lock file, close-on-exec and without
// following a symbolic link in its place.
IoResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  // An exclusive create is tried first so that only a newly created file gets its mode set. If the
  // file already exists it is opened without creating it. ENOENT after EEXIST means the file was
  // removed between the two opens, so the loop tries again, up to eight times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode));
    if (fd) {
      // `fchmod` sets exactly 0600, because the mode given to `open` is reduced by the process
      // umask. An existing lock file keeps whatever mode it already has.
      if (::fchmod(fd.get(), kPrivateMode) != 0) return std::unexpected(IoError::last_os_error());
      return fd;
    }
    if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
    UniqueFd existing(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (existing) return existing;
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    // Removed between the two opens: try again.
  }
  return std::unexpected(IoError::custom(IoKind::Other, "lock file keeps disappearing"));
}

// The lock file opened and exclusively flocked, waiting as long as it takes.
IoResult<UniqueFd> lock_file_exclusive(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // A signal interrupts the wait with EINTR, and the lock is then requested again. Any other error
  // ends the attempt.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return std::move(*fd);
}

IoResult<void> write_and_sync(int fd, std::string_view text) {
  if (auto w = files::write_all(fd, text); !w) return w;
  return files::fsync_fd(fd);
}

}  // namespace

std::filesystem::path resolve_manifest_path() {
  if (auto value = env::read_env_nonempty("MRVN_MANIFEST_PATH")) return std::filesystem::path(*value);
  return std::filesystem::path(kDefaultManifestPath);
}

std::string manifest_file_name(const std::filesystem::path& manifest_path) {
  auto name = manifest_path.filename().string();
  // A name that is not valid UTF-8 falls back to "manifest.json" here. The lock-path helpers below
  // keep such a name as it is.
  if (name.empty() || !text::is_valid_utf8(name)) return "manifest.json";
  return name;
}

std::filesystem::path manifest_dir(const std::filesystem::path& manifest_path) {
  auto parent = manifest_path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest_path) {
  auto name = manifest_path.filename().string();
  if (name.empty()) name = "manifest.json";
  // Example: "/etc/gpu-morvane/manifest.json" gives "/etc/gpu-morvane/manifest.json.lock". A bare
  // "m.json" gives "m.json.lock", which resolves against the working directory.
  return manifest_path.parent_path() / (name + ".lock");
}

std::filesystem::path app_container_lock_path(const std::filesystem::path& manifest_path) {
  auto name = manifest_path.filename().string();
  if (name.empty()) name = "manifest.json";
  return manifest_path.parent_path() / (name + ".apply.lock");
}

IoResult<UniqueFd> lock_app_container_file(const std::filesystem::path& manifest_path) {
  return lock_file_exclusive(app_container_lock_path(manifest_path));
}

ManifestLock& ManifestLock::operator=(ManifestLock&& other) noexcept {
  if (this == &other) return *this;
  // Both held locks go before the object they belong to may.
  unlock_manifest_file();
  guard_ = std::move(other.guard_);
  fd_ = std::move(other.fd_);
  locks_ = std::move(other.locks_);
  return *this;
}

void ManifestLock::unlock_manifest_file() {
  if (guard_.owns_lock()) guard_.unlock();
  fd_.reset();  // closing the descriptor releases the advisory lock
}

IoResult<ManifestLock> lock_manifest_file(ManifestLocksPtr locks, const std::filesystem::path& manifest_path) {
  // The mutex is taken before the file lock, so threads in this process queue on the mutex and not
  // on flock. If locking the file fails, `guard` is released on return.
  std::unique_lock guard(locks->manifest);
  auto fd = lock_file_exclusive(manifest_lock_path(manifest_path));
  if (!fd) return std::unexpected(std::move(fd.error()));
  return ManifestLock(std::move(locks), std::move(guard), std::move(*fd));
}

IoResult<Manifest> read_manifest_file(const std::filesystem::path& path) {
  auto bytes = files::read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = parse_manifest(*bytes);
  // A parse failure becomes an invalid-data I/O error, so callers can tell it apart from a missing
  // or unreadable file by its kind.
  if (!manifest) return std::unexpected(IoError::custom(IoKind::InvalidData, std::move(manifest.error())));
  return std::move(*manifest);
}

std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& manifest_path) {
  auto manifest = read_manifest_file(manifest_path);
  if (!manifest) return std::unexpected("cannot read manifest: " + manifest.error().to_string());
  return std::move(*manifest);
}

IoResult<void> write_manifest_file(const Manifest& manifest, const std::filesystem::path& manifest_path) {
  // Rendering happens before any file is touched, so a manifest that cannot be rendered leaves the
  // directory unchanged.
  auto text = render_manifest(manifest);
  if (!text) return std::unexpected(IoError::custom(IoKind::InvalidData, std::move(text.error())));

  const auto dir = manifest_dir(manifest_path);
  // The directory descriptor names the temporary file for `renameat` and `unlinkat`, and it is
  // fsynced after the rename.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(IoError::last_os_error());
  auto tmp = files::create_unique_temporary(dir_fd.get(), manifest_file_name(manifest_path), kPrivateMode);
  if (!tmp) {
    if (tmp.error().kind() == WorkerError::Kind::Io) return std::unexpected(tmp.error().io_error());
    return std::unexpected(IoError::custom(IoKind::Other, tmp.error().to_string()));
  }

  // The temporary stays locked until it is renamed or removed.
  IoResult<void> done = {};
  if (::fchmod(tmp->fd.get(), kPrivateMode) != 0) done = std::unexpected(IoError::last_os_error());
  if (done) done = write_and_sync(tmp->fd.get(), *text);
  tmp->fd.reset();
  // The rename runs only if the mode, write and fsync all succeeded, so a partly written temporary
  // file never replaces the manifest.
  if (done && ::renameat(dir_fd.get(), tmp->name.c_str(), AT_FDCWD, manifest_path.c_str()) != 0) {
    done = std::unexpected(IoError::last_os_error());
  }
  if (!done) {
    // The first error is what gets returned. A temporary file that cannot be removed is only
    // logged, and one that has already gone counts as removed.
    if (::unlinkat(dir_fd.get(), tmp->name.c_str(), 0) != 0 && errno != ENOENT) {
      const auto cause = IoError::last_os_error();
      log::warn(kLogTarget, "could not remove the temporary manifest file",
                {{"path", (dir / tmp->name).string()}, {"error", cause}});
    }
    return done;
  }
  // Fsyncing the directory makes the rename itself survive a crash, not just the new file's
  // contents.
  return files::fsync_fd(dir_fd.get());
}

void remove_stale_manifest_temporaries(const std::filesystem::path& manifest_path) {
  const auto removed = files::remove_stale_temporaries(manifest_dir(manifest_path) / manifest_file_name(manifest_path));
  // A log line is written only when at least one leftover temporary file was actually removed.
  if (removed > 0) {
    log::info(kLogTarget, "removed stale temporary manifest files",
              {{"directory", manifest_dir(manifest_path).string()}, {"count", removed}});
  }
}

}  // namespace mrvn::manifest
