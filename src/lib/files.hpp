// File helpers shared by every area: durable and private replacement of
// files, directory flushes, whole-file reads. Every descriptor opened here
// is close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/file_id.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "lib/worker_error.hpp"

namespace mrvn::files {

/// Replaces `target` with `bytes`, durably and atomically, mode 0600: a
/// unique temporary ".{name}.{uuid}.tmp" beside it (create_unique_temporary,
/// mode set on the descriptor), full write, fsync, rename, directory fsync
/// (its failure is ignored). On failure the temporary file is removed and
/// the target is untouched. Errors: Io; CertKeyGeneration when the random
/// source fails.
[[nodiscard]] WorkerResult<void> write_private_file_atomically(const std::filesystem::path& target,
                                                               std::span<const std::byte> bytes);
[[nodiscard]] WorkerResult<void> write_private_file_atomically(const std::filesystem::path& target,
                                                               std::string_view text);

/// A new temporary file staged beside a durable file.
struct UniqueTemporary {
  /// Open for writing; may be closed once the content is flushed.
  UniqueFd fd;
  /// A read-only descriptor holding an exclusive advisory lock, which tells
  /// a live temporary from the leftover of a writer that died: keep it open
  /// until the temporary has been renamed or removed.
  UniqueFd hold;
  /// ".{name}.{uuid}.tmp", relative to the directory it was made in.
  std::string name;
};

/// Creates ".{target_name}.{uuid}.tmp" in the directory `dir_fd`
/// (AT_FDCWD: the current directory): create-new, write-only, no link
/// following, close-on-exec, permission bits `mode` before the umask, then
/// locked (see UniqueTemporary). The random part never repeats, so a
/// leftover can never make a later write fail. Errors: Io;
/// CertKeyGeneration when the random source fails.
[[nodiscard]] WorkerResult<UniqueTemporary> create_unique_temporary(int dir_fd, std::string_view target_name,
                                                                    mode_t mode);

/// Creates `name` in the directory `dir_fd` and locks it as
/// create_unique_temporary does (create-new, write-only, no link
/// following, close-on-exec, `mode` before the umask). Empty when another
/// process's sweep removed the file before it was locked: the caller makes
/// it again. On an error nothing of it is left.
[[nodiscard]] IoResult<std::optional<UniqueTemporary>> create_held_file(int dir_fd, const std::string& name,
                                                                        mode_t mode);

/// Removes the leftover temporaries of the durable file `target` from its
/// directory: regular files named ".{name}.{uuid}.tmp" (or the older
/// ".{name}.{pid}.{counter}.tmp") that no live writer holds locked. Made at
/// start; returns how many were removed, and ignores what it cannot remove.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

/// The same for every durable file of `dir`, a directory only the worker
/// writes.
std::size_t remove_stale_temporaries_in(const std::filesystem::path& dir);

/// Removes `name` from the directory `dir_fd` when it is a regular file
/// that nobody holds locked (flock), and only the very file examined; false
/// when it was left.
bool remove_if_unheld(int dir_fd, const std::string& name);

/// Flushes the directory holding `path` ("." for a bare name).
[[nodiscard]] IoResult<void> sync_parent_dir(const std::filesystem::path& path);

/// Sets the permission bits of `path` to exactly 0600.
[[nodiscard]] WorkerResult<void> set_private_file_mode(const std::filesystem::path& path);

/// A random version-4 UUID, lowercase 8-4-4-4-12. Error: CertKeyGeneration
/// "could not generate installation UUID".
[[nodiscard]] WorkerResult<std::string> generate_uuid_v4();

enum class FollowLinks : bool { No, Yes };

/// Reads a whole file; with FollowLinks::No a symbolic link at the last
/// component fails (ELOOP) instead of being followed.
[[nodiscard]] IoResult<std::string> read_file(const std::filesystem::path& path,
                                              FollowLinks follow = FollowLinks::Yes);

/// Writes all of `data` to `fd`, repeating on EINTR; a write that makes no
/// progress fails with WriteZero "failed to write whole buffer".
[[nodiscard]] IoResult<void> write_all(int fd, std::string_view data);

/// `write_all` in writes of at most `piece` bytes. The page cache takes
/// folios of up to a write's size, and on a machine whose memory is
/// fragmented allocating a large one compacts memory in the writer's time;
/// pieces of 32 KiB stay below the sizes that compact.
[[nodiscard]] IoResult<void> write_all_in_pieces(int fd, std::string_view data, std::size_t piece);

/// Copies the first `size` bytes of `from` (read by offset from 0, so its
/// file position does not matter) to `to`. A file that ends before `size`
/// fails with UnexpectedEof carrying `short_text`.
[[nodiscard]] IoResult<void> copy_fd_prefix(int from, std::uint64_t size, int to, std::string_view short_text);

/// fsync, repeated on EINTR.
[[nodiscard]] IoResult<void> fsync_fd(int fd);

/// Reads a small file that others may have planted: opened without
/// blocking and without following a link at the last component, accepted
/// only when the descriptor is a regular file, and refused when it holds
/// more than `max_bytes` (InvalidData "file larger than N bytes"). A FIFO,
/// device or socket fails with InvalidInput "not a regular file"; a link
/// fails with ELOOP (with FollowLinks::Yes its target is read instead).
[[nodiscard]] IoResult<std::string> read_small_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes,
                                                            FollowLinks follow = FollowLinks::No);
/// The same, for `name` relative to the directory open as `dir_fd`.
[[nodiscard]] IoResult<std::string> read_small_regular_file_at(int dir_fd, const char* name, std::size_t max_bytes);

/// Opens the directory `name` under `dir_fd` without following a link
/// (read-only, non-blocking, close-on-exec); an invalid descriptor and errno
/// on failure.
[[nodiscard]] UniqueFd open_directory_nofollow_at(int dir_fd, const char* name);
/// Opens `relative` beneath the directory open as `dir_fd` with `flags`
/// (close-on-exec added): every step of its resolution, links included,
/// stays inside that directory; an absolute path or link and a magic link
/// fail, and with FollowLinks::No so does any link. Errors: errno values
/// (EXDEV or ELOOP for an escape). Without openat2 the same resolution is
/// made one component at a time, each opened without following a link, a
/// link's text walked in its place; a link of the proc file system fails
/// there (ELOOP).
[[nodiscard]] std::expected<UniqueFd, int> open_beneath(int dir_fd, const std::string& relative, int flags,
                                                        FollowLinks follow);
/// The test switch of `open_beneath`: with true it takes the way used on
/// kernels without openat2 even where openat2 exists.
void force_open_beneath_fallback_for_test(bool force);

/// The names of a path, empty components and "." dropped ("/a//./b" gives
/// "a", "b"; ".." is kept).
[[nodiscard]] std::vector<std::string> path_names(std::string_view path);

/// An absolute path opened from "/" one component at a time, each relative
/// to the directory before it and without following a link (O_NOFOLLOW): a
/// link anywhere on the way fails its step (ELOOP, or ENOTDIR where a
/// directory is needed) instead of leading elsewhere. Empty components
/// ("a//b") and "." are skipped; a relative path or a ".." component fails
/// with EINVAL. Every level stays open, "/" first; directories are opened
/// O_PATH, which every *at call accepts.
class DirectoryChain {
 public:
  DirectoryChain() = default;

  /// Every component of `dir`, each a directory. Errors: errno.
  [[nodiscard]] static std::expected<DirectoryChain, int> open(const std::filesystem::path& dir);

  /// As far as `path` can be opened: its ancestors as directories, its last
  /// component with `last_flags` (O_NOFOLLOW and O_CLOEXEC added; with
  /// O_PATH it need not be a directory, and a link there is opened itself,
  /// never followed). The walk ends quietly at the first
  /// component that cannot be opened: `stop_error()` tells why, `rest()`
  /// what was left. Errors: EINVAL as above, or "/" cannot be opened.
  [[nodiscard]] static std::expected<DirectoryChain, int> open_prefix(const std::filesystem::path& path,
                                                                      int last_flags);

  /// 0 when every component was opened, else the errno of the first that
  /// could not be.
  int stop_error() const { return stop_error_; }
  /// The components not opened, the failed one first.
  const std::vector<std::string>& rest() const { return rest_; }
  /// The names opened below "/", outermost first.
  const std::vector<std::string>& names() const { return names_; }

  /// The innermost level's descriptor.
  int fd() const { return fds_.back().get(); }
  /// The descriptor of `level` ("/" is 0).
  int fd_at(std::size_t level) const { return fds_[level].get(); }
  /// Levels open, "/" included.
  std::size_t depth() const { return fds_.size(); }
  /// The path of the innermost level.
  const std::filesystem::path& path() const { return path_; }

  /// Opens the sub-directory `name` of the innermost level without
  /// following a link; with `device`, requires it on that device (EXDEV).
  [[nodiscard]] std::expected<void, int> descend(const std::string& name,
                                                 std::optional<dev_t> device = std::nullopt);
  /// Closes the innermost level (never "/") and gives its name.
  std::string pop();

 private:
  std::vector<UniqueFd> fds_;
  std::vector<std::string> names_;
  std::vector<std::string> rest_;
  std::filesystem::path path_;
  int stop_error_ = 0;
};

/// The absolute `path` opened as DirectoryChain walks it, its last
/// component with `flags` (O_NOFOLLOW and O_CLOEXEC added; "/" itself with
/// `flags`). Errors: errno.
[[nodiscard]] std::expected<UniqueFd, int> open_from_root(const std::filesystem::path& path, int flags);

/// Every name of the directory open at `fd` but "." and "..", in byte order;
/// the listing is read whole first, from the start (the descriptor's offset
/// moves). Errors: errno.
[[nodiscard]] std::expected<std::vector<std::string>, int> list_directory_names(int fd);

/// A listed name with the kind the listing gave for it (a `DT_*` value):
/// a hint, as the entry may have been replaced since; `DT_UNKNOWN` when the
/// file system does not tell.
struct DirectoryEntry {
  std::string name;
  unsigned char type = 0;
};
/// `list_directory_names` with each name's listed kind.
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, int> list_directory_entries(int fd);

/// Test hook called by write_private_file_atomically after each stage:
/// "created", "written", "synced", "renamed", "dir_synced". nullptr removes it.
using WriteStageTestHook = void (*)(std::string_view stage);
void set_write_stage_hook_for_test(WriteStageTestHook hook);

// ---- acting on a checked place ----
// A place that others may write (a user's folder) is looked at once and
// then acted on only through the descriptors looked at: its directory
// opened from "/" without following a link, the entry held to the
// identity found or expected.

/// `FileId` and `file_id_of` (lib/file_id.hpp) name the identities held.

/// The entry `name` of a directory held open.
struct CheckedPlace {
  /// The directory holding it (read-only, close-on-exec).
  UniqueFd dir;
  std::string name;
  /// The directory as opened.
  FileId dir_id;
  /// The entry as found, a link not followed.
  struct stat entry {};
};

/// The place of the absolute `path`: the directory holding it opened from
/// "/" as `DirectoryChain` walks (no link followed anywhere), its last
/// component looked at without following a link. With `dir` the directory
/// must be that one, with `entry` the entry must be that one (ESTALE).
/// Errors: errno (ENOENT when the entry is absent, ELOOP or ENOTDIR when a
/// link stands on the way).
[[nodiscard]] std::expected<CheckedPlace, int> open_checked_place(const std::filesystem::path& path,
                                                                  std::optional<FileId> dir = std::nullopt,
                                                                  std::optional<FileId> entry = std::nullopt);

/// Opens the checked entry, a directory, without following a link; it must
/// still be the entry checked (ESTALE). Errors: errno.
[[nodiscard]] std::expected<UniqueFd, int> open_checked_directory(const CheckedPlace& place);

/// renameat2 of `from_name` in `from_dir` to `to_name` in `to_dir`, never
/// over anything: RENAME_NOREPLACE, or on a file system that cannot
/// refuse to replace, a plain rename only while nothing stands there.
/// Errors: errno.
[[nodiscard]] std::expected<void, int> rename_noreplace(int from_dir, const std::string& from_name, int to_dir,
                                                        const std::string& to_name);

/// Renames the checked entry to `to_name` in the directory `to_dir`, never
/// over anything, once it is still the entry checked; then what arrived
/// must be that entry, else it goes back where it came from and the
/// rename fails with ESTALE. Errors: errno.
[[nodiscard]] std::expected<void, int> rename_checked(const CheckedPlace& from, int to_dir, const std::string& to_name);

/// The directory `relative` beneath the directory open as `dir_fd`, as
/// `DirectoryChain` walks from "/": one component at a time, each opened
/// relative to the one before without following a link (O_PATH), every
/// level kept, a duplicate of `dir_fd` first. Empty components and "." are
/// skipped ("" gives `dir_fd`'s level alone); an absolute path or a ".."
/// component fails with EINVAL. Errors: errno.
[[nodiscard]] std::expected<std::vector<UniqueFd>, int> open_levels_beneath(int dir_fd, std::string_view relative);

}  // namespace mrvn::files
