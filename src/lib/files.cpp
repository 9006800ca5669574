/*
 * Provides low-level file operations: private files written atomically through uniquely named,
 * flock-held temporaries, a sweep that removes temporaries whose lock is free, bounded reads of
 * regular files, and path opening that follows no links or stays beneath a directory. openat2 does
 * that resolution where the kernel has it, and a walk of one component at a time does it
 * elsewhere. DirectoryChain keeps one descriptor per level from the root. CheckedPlace pins a
 * parent directory and an entry's device and inode so that later opens and renames can tell when
 * the place was replaced.
 */
#include "lib/files.hpp"
#include "lib/link_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::files {

namespace fs = std::filesystem;

// Removes a regular file only when its exclusive flock is free and the name still leads to the
// inode that was locked. O_NONBLOCK keeps the open from hanging on a FIFO. A link, a non-regular
// file or a held lock leaves the file in place and gives false; the lock is released when fd
// closes after the unlink.
bool remove_if_unheld(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat seen {};
  if (::fstat(fd.get(), &seen) != 0 || !S_ISREG(seen.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a live writer's
  struct stat now {};
  // This is checked again after locking: had the name been renamed or replaced since the open, the
  // unlink would hit a different file.
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != seen.st_dev ||
      now.st_ino != seen.st_ino) {
    return false;
  }
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

namespace {

constexpr mode_t kPrivateMode = 0600;

// Test hook called with a stage name at each step of the atomic write; null when unset. The
// acquire load pairs with the release store in set_write_stage_hook_for_test.
std::atomic<WriteStageTestHook> g_write_stage_hook{nullptr};

void stage_reached(std::string_view stage) {
  if (auto hook = g_write_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

// A bare file name has an empty parent, so "." is used; "a/b" gives "a".
std::filesystem::path staging_dir(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

IoResult<void> fchmod_private(int fd) {
  while (::fchmod(fd, kPrivateMode) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// The name a target's temporaries are made from.
std::string temporary_base(const std::filesystem::path& target) {
  auto name = target.filename().native();
  // A target with no file name, such as one ending in "/", or a non-UTF-8 file name, uses "secret"
  // as the base instead.
  if (name.empty() || !text::is_valid_utf8(name)) name = "secret";
  return name;
}

bool is_uuid_text(std::string_view s) {
  // Accepts only lowercase hex in the 8-4-4-4-12 layout that generate_uuid_v4 produces.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_decimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The durable file a temporary of ours stands for: ".{name}.{uuid}.tmp" or
// the older ".{name}.{pid}.{counter}.tmp"; none for any other name.
std::optional<std::string_view> temporary_target(std::string_view entry) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!entry.starts_with('.') || !entry.ends_with(kSuffix)) return std::nullopt;
  const std::string_view body = entry.substr(1, entry.size() - 1 - kSuffix.size());
  // Example: ".key.<36-char uuid>.tmp" has the body "key.<uuid>", and the dot 37 characters from
  // the end splits off "key". Requiring more than 37 characters keeps the target from being empty.
  if (body.size() > 37 && body[body.size() - 37] == '.' && is_uuid_text(body.substr(body.size() - 36))) {
    return body.substr(0, body.size() - 37);
  }
  // Example of the older form: ".key.1234.7.tmp" has the body "key.1234.7"; the last dot splits
  // off the counter "7", the one before it the pid "1234", leaving "key". A pid dot at position 0
  // is refused so the target is never empty.
  const auto counter_dot = body.rfind('.');
  if (counter_dot == std::string_view::npos || !is_decimal(body.substr(counter_dot + 1))) return std::nullopt;
  const std::string_view rest = body.substr(0, counter_dot);
  const auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0 || !is_decimal(rest.substr(pid_dot + 1))) return std::nullopt;
  return rest.substr(0, pid_dot);
}

std::size_t sweep_temporaries(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view target)>& wanted) {
  // Opened once, so that each removal is made relative to this directory descriptor even if the
  // path changes meanwhile.
  UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  std::vector<std::string> candidates;
  {
    // fdopendir takes ownership of the descriptor it is given, so a duplicate is listed and dir_fd
    // stays open for the removals.
    const int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return 0;
    DIR* listing = ::fdopendir(listing_fd);
    // On failure fdopendir has not taken the descriptor, so it is closed here.
    if (listing == nullptr) {
      ::close(listing_fd);
      return 0;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      // Names are collected first and removed only after the listing is closed, so the directory
      // is not changed while readdir walks it.
      if (const auto target = temporary_target(name); target && wanted(*target)) candidates.emplace_back(name);
    }
    ::closedir(listing);
  }
  std::size_t removed = 0;
  for (const auto& name : candidates) {
    if (remove_if_unheld(dir_fd.get(), name)) ++removed;
  }
  return removed;
}

}  // namespace

// Creates `name` exclusively and returns it with an exclusive flock held on a second descriptor.
// nullopt means a sweeper removed or replaced the name between the create and the lock, and the
// caller should retry under a new name. Other failures unlink what was created.
IoResult<std::optional<UniqueTemporary>> create_held_file(int dir_fd, const std::string& name, mode_t mode) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(IoError::last_os_error());
  // The lock sits on a descriptor of its own, so that the writer may close
  // its descriptor before the rename.
  UniqueFd hold(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!hold) {
    // ENOENT here means the new name disappeared right after its creation, the case that a retry
    // handles.
    if (errno == ENOENT) return std::nullopt;
    const auto error = IoError::last_os_error();
    ::unlinkat(dir_fd, name.c_str(), 0);
    return std::unexpected(error);
  }
  int locked = 0;
  // A blocking lock, retried on EINTR; a sweeper holds it only until remove_if_unheld returns.
  while ((locked = ::flock(hold.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  struct stat written {};
  struct stat held {};
  if (locked != 0 || ::fstat(fd.get(), &written) != 0 || ::fstat(hold.get(), &held) != 0) {
    const auto error = IoError::last_os_error();
    ::unlinkat(dir_fd, name.c_str(), 0);
    return std::unexpected(error);
  }
  // st_nlink 0 means a sweeper unlinked the file before the lock was taken. A different inode or
  // device means the name now leads elsewhere. Either way the written descriptor refers to no
  // usable file, and a fresh name is needed.
  if (held.st_nlink == 0 || held.st_ino != written.st_ino || held.st_dev != written.st_dev) return std::nullopt;
  return UniqueTemporary{std::move(fd), std::move(hold), name};
}

WorkerResult<UniqueTemporary> create_unique_temporary(int dir_fd, std::string_view target_name, mode_t mode) {
  // A start-up sweep of another process may remove the file between its
  // creation and its lock; a fresh name is then made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Each attempt uses a random UUID name. A clash with an existing name fails O_EXCL and comes
    // back as an error, not as a retry.
    auto uuid = generate_uuid_v4();
    if (!uuid) return std::unexpected(uuid.error());
    auto created = create_held_file(dir_fd, "." + std::string(target_name) + "." + *uuid + ".tmp", mode);
    if (!created) return std::unexpected(WorkerError::io(created.error()));
    if (*created) return std::move(**created);
  }
  // Eight creations in a row that were removed before locking end in an error.
  return std::unexpected(WorkerError::io(IoError::custom(IoKind::Other, "temporary files keep being removed")));
}

std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string base = temporary_base(target);
  // Sweeps the target's parent directory, but only temporaries made for this target's file name.
  return sweep_temporaries(staging_dir(target), [&base](std::string_view name) { return name == base; });
}

std::size_t remove_stale_temporaries_in(const std::filesystem::path& dir) {
  return sweep_temporaries(dir, [](std::string_view) { return true; });
}

void set_write_stage_hook_for_test(WriteStageTestHook hook) {
  g_write_stage_hook.store(hook, std::memory_order_release);
}

WorkerResult<std::string> generate_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(WorkerError::cert_key_generation("could not generate installation UUID"));
  }
  // Sets the version nibble to 4 and the top two variant bits to binary 10, the layout of a
  // version-4 UUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = text::hex_lower(b);
  // Dashes are inserted left to right, so each index already counts the dashes before it: 32 hex
  // digits become the 36-character 8-4-4-4-12 form.
  for (const std::size_t dash : {8, 13, 18, 23}) out.insert(dash, 1, '-');
  return out;
}

IoResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // A write that makes no progress would otherwise loop forever, so it is reported as WriteZero.
    if (n == 0) {
      return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> write_all_in_pieces(int fd, std::string_view data, std::size_t piece) {
  // A piece size of 0 means the whole buffer goes in a single write_all.
  if (piece == 0) piece = data.size();
  while (!data.empty()) {
    const std::size_t n = std::min(piece, data.size());
    if (auto written = write_all(fd, data.substr(0, n)); !written) return written;
    data.remove_prefix(n);
  }
  return {};
}

IoResult<void> copy_fd_prefix(int from, std::uint64_t size, int to, std::string_view short_text) {
  // pread at the running offset leaves the source descriptor's file position untouched; copies go
  // in 64 KiB steps.
  std::vector<char> buffer(std::size_t{1} << 16);
  std::uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // The source ended before `size` bytes; short_text becomes the error message.
    if (n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, std::string(short_text)));
    if (auto ok = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !ok) return ok;
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Flushes the parent directory so that a create or rename in it is on disk.
IoResult<void> sync_parent_dir(const std::filesystem::path& path) {
  const auto dir = staging_dir(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fsync_fd(fd.get());
}

WorkerResult<void> set_private_file_mode(const std::filesystem::path& path) {
  while (::chmod(path.c_str(), kPrivateMode) != 0) {
    if (errno != EINTR) return std::unexpected(WorkerError::io(IoError::last_os_error()));
  }
  return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path, FollowLinks follow) {
  // FollowLinks::No makes a link at the final component fail to open; links in earlier components
  // are still followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow == FollowLinks::No ? O_NOFOLLOW : 0)));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

WorkerResult<void> write_private_file_atomically(const std::filesystem::path& target,
                                                 std::string_view text) {
  const auto dir = staging_dir(target);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(WorkerError::io(IoError::last_os_error()));

  // Create-new with 0600 and no link following: the secret is never
  // readable by others, not even before the mode is fixed.
  auto tmp = create_unique_temporary(dir_fd.get(), temporary_base(target), kPrivateMode);
  if (!tmp) return std::unexpected(tmp.error());
  stage_reached("created");

  // After creation, any failure unlinks the temporary by name and closes its write descriptor; the
  // lock descriptor goes when tmp is destroyed.
  auto fail = [&](IoError e) -> WorkerResult<void> {
    ::unlinkat(dir_fd.get(), tmp->name.c_str(), 0);
    tmp->fd.reset();
    return std::unexpected(WorkerError::io(std::move(e)));
  };

  // The umask may have removed owner bits; set the exact mode on the descriptor.
  if (auto r = fchmod_private(tmp->fd.get()); !r) return fail(r.error());
  if (auto r = write_all(tmp->fd.get(), text); !r) return fail(r.error());
  stage_reached("written");
  // Synced before the rename, so the target never names a file whose contents have not reached the
  // disk.
  if (auto r = fsync_fd(tmp->fd.get()); !r) return fail(r.error());
  stage_reached("synced");
  // The temporary sits in the target's parent directory, so this rename replaces the target within
  // one directory.
  if (::renameat(dir_fd.get(), tmp->name.c_str(), AT_FDCWD, target.c_str()) != 0) {
    return fail(IoError::last_os_error());
  }
  stage_reached("renamed");

  // The replacement has happened; a failed directory flush only weakens durability.
  (void)fsync_fd(dir_fd.get());
  stage_reached("dir_synced");
  return {};
}

namespace {

// Reads a regular file of at most max_bytes. O_NONBLOCK keeps opening a FIFO or device from
// blocking before the type check, and O_NOCTTY keeps a terminal from becoming the controlling one.
IoResult<std::string> read_small_regular(int dir_fd, const char* name, std::size_t max_bytes, FollowLinks follow) {
  int raw = -1;
  const int no_follow = follow == FollowLinks::No ? O_NOFOLLOW : 0;
  do {
    raw = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | no_follow | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
  const auto too_large = [max_bytes] {
    return IoError::custom(IoKind::InvalidData, "file larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large());
  // The size may change while the file is read: read one byte past the
  // limit so that a file grown beyond it is still refused.
  std::string out(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // Example with max_bytes 100: a file with a recorded size of 10 starts with an 11-byte buffer.
    // If it has grown, the buffer goes to 22, 44, 88, then 101, and filling all 101 bytes means
    // more than 100 were read, so the file is refused. A recorded size of 0 starts with one byte.
    if (got == out.size()) {
      if (got > max_bytes) return std::unexpected(too_large());
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

IoResult<std::string> read_small_regular_file_at(int dir_fd, const char* name, std::size_t max_bytes) {
  return read_small_regular(dir_fd, name, max_bytes, FollowLinks::No);
}

IoResult<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                              FollowLinks follow) {
  return read_small_regular(AT_FDCWD, path.c_str(), max_bytes, follow);
}

WorkerResult<void> write_private_file_atomically(const std::filesystem::path& target,
                                                 std::span<const std::byte> bytes) {
  return write_private_file_atomically(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Splits on "/" and drops empty and "." names but keeps ".."; "/a//./b/" gives {"a", "b"}, and "/"
// or "" gives none.
std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto name = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return names;
}

namespace {

std::atomic<bool> g_force_beneath_fallback{false};

// One step of a walk: `name` in the directory `dir_fd`, never through a
// link at it (O_NOFOLLOW, close-on-exec added).
int open_step(int dir_fd, const char* name, int flags) {
  int raw = -1;
  do {
    raw = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  return raw;
}


constexpr int kMaxLinks = 40;

// openat2's resolution done one component at a time: each step opened
// without following a link; ".." steps back to the level it came from and
// fails (EXDEV) above `dir_fd`; a link is taken apart and its relative
// text walked in its place (an absolute one fails with EXDEV, one of the
// proc file system with ELOOP), and with FollowLinks::No fails (ELOOP).
std::expected<UniqueFd, int> walk_beneath(int dir_fd, std::string_view relative, int flags, FollowLinks follow) {
  if (relative.empty()) return std::unexpected(ENOENT);
  if (relative.starts_with('/')) return std::unexpected(EXDEV);
  // A trailing "/" or "/." asks for a directory.
  if (relative.ends_with('/') || relative.ends_with("/.") || relative == ".") flags |= O_DIRECTORY;
  std::vector<std::string> pending = path_names(relative);
  std::ranges::reverse(pending);  // next name last
  // Descriptors of the directories entered so far; ".." pops one, so the walk cannot rise above
  // dir_fd.
  std::vector<UniqueFd> levels;
  const auto at = [&] { return levels.empty() ? dir_fd : levels.back().get(); };
  int links = 0;
  // Walks the text of the link open as `link` in its place.
  const auto splice = [&](int link) -> int {
    // Each link taken counts toward kMaxLinks (40), so a cycle of links ends in ELOOP.
    if (follow == FollowLinks::No || ++links > kMaxLinks) return ELOOP;
    struct statfs fs_info {};
    if (::fstatfs(link, &fs_info) != 0) return errno;
    // Links on the proc file system are refused, matching RESOLVE_NO_MAGICLINKS on the openat2
    // path.
    if (fs_info.f_type == PROC_SUPER_MAGIC) return ELOOP;
    // The empty name makes readlinkat read the link that the O_PATH descriptor itself refers to.
    const auto read = read_link_text(link, "");
    if (!read) return read.error();
    const std::string_view text(*read);
    if (text.starts_with('/')) return EXDEV;
    auto names = path_names(text);
    // Pushed in reverse so that the link's first name is popped next, ahead of the names that
    // followed the link.
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(std::move(*it));
    return 0;
  };
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (name == "..") {
      if (levels.empty()) return std::unexpected(EXDEV);
      levels.pop_back();
      continue;
    }
    // Every intermediate name is examined; the last is examined only when links are to be followed
    // and the caller did not pass O_NOFOLLOW. Otherwise it is opened directly below.
    if (!last || (follow == FollowLinks::Yes && (flags & O_NOFOLLOW) == 0)) {
      // Looked at before it is entered or opened: a link is walked instead.
      UniqueFd step(open_step(at(), name.c_str(), O_PATH));
      if (!step) {
        if (last && errno == ENOENT) {
          pending.push_back(name);  // opened below, so that O_CREAT may make it
          break;
        }
        return std::unexpected(errno);
      }
      struct stat st {};
      if (::fstat(step.get(), &st) != 0) return std::unexpected(errno);
      if (S_ISLNK(st.st_mode)) {
        if (const int err = splice(step.get()); err != 0) return std::unexpected(err);
        continue;
      }
      if (!last) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        levels.push_back(std::move(step));
        continue;
      }
    }
    pending.push_back(name);
    break;
  }
  if (pending.empty()) {
    // The path ends at a level already walked ("a/..", "."): reopened.
    UniqueFd self(open_step(at(), ".", flags));
    if (!self) return std::unexpected(errno);
    return self;
  }
  // open_step adds O_NOFOLLOW, so a link that appeared at the last name after its check fails
  // instead of being followed.
  UniqueFd out(open_step(at(), pending.back().c_str(), flags));
  if (!out) return std::unexpected(errno);
  if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0) {
    // O_PATH with O_NOFOLLOW opens a link itself: only asked for then.
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return out;
}

}  // namespace

void force_open_beneath_fallback_for_test(bool force) { g_force_beneath_fallback.store(force); }

// Prefers openat2, whose kernel resolution keeps the path beneath dir_fd. Only ENOSYS or the test
// switch falls back to walk_beneath; every other error is returned as it is.
std::expected<UniqueFd, int> open_beneath(int dir_fd, const std::string& relative, int flags, FollowLinks follow) {
  if (!g_force_beneath_fallback.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // FollowLinks::No adds RESOLVE_NO_SYMLINKS, refusing a link at any component, as walk_beneath
    // refuses it with ELOOP.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow == FollowLinks::Yes ? 0 : RESOLVE_NO_SYMLINKS);
    // EAGAIN: a rename elsewhere raced the resolution; tried again a few times.
    long fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
      fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
      if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(errno);
  }
  // Kernels before 5.6: the same resolution, one component at a time.
  return walk_beneath(dir_fd, relative, flags, follow);
}

// Opens each directory from "/" downward with O_PATH and the last name with last_flags, following
// no link at any step. A failing step is not an error: the chain stops there, keeping errno in
// stop_error_ and the unopened names in rest_, so callers see how much of the path exists.
// Relative paths and paths with ".." give EINVAL.
std::expected<DirectoryChain, int> DirectoryChain::open_prefix(const fs::path& path, int last_flags) {
  if (!path.is_absolute()) return std::unexpected(EINVAL);
  std::vector<std::string> names = path_names(path.native());
  if (std::ranges::find(names, "..") != names.end()) return std::unexpected(EINVAL);
  DirectoryChain chain;
  // For "/" there are no names, so the root itself is opened with last_flags.
  UniqueFd root(open_step(AT_FDCWD, "/", names.empty() ? last_flags : O_PATH | O_DIRECTORY));
  if (!root) return std::unexpected(errno);
  chain.fds_.push_back(std::move(root));
  chain.path_ = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int flags = i + 1 == names.size() ? last_flags : O_PATH | O_DIRECTORY;
    UniqueFd next(open_step(chain.fd(), names[i].c_str(), flags));
    if (!next) {
      chain.stop_error_ = errno;
      chain.rest_.assign(names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
      break;
    }
    chain.fds_.push_back(std::move(next));
    chain.path_ /= names[i];
    chain.names_.push_back(names[i]);
  }
  return chain;
}

std::expected<DirectoryChain, int> DirectoryChain::open(const fs::path& dir) {
  auto chain = open_prefix(dir, O_PATH | O_DIRECTORY);
  // A stop at any level becomes the error, so only a fully opened chain is returned.
  if (chain && chain->stop_error() != 0) return std::unexpected(chain->stop_error());
  return chain;
}

// Adds one level below the current one and takes only a single plain name. With `device` given, a
// directory on another file system is refused with EXDEV, so the chain stays on one device.
std::expected<void, int> DirectoryChain::descend(const std::string& name, std::optional<dev_t> device) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(EINVAL);
  }
  UniqueFd sub(open_step(fd(), name.c_str(), O_PATH | O_DIRECTORY));
  if (!sub) return std::unexpected(errno);
  if (device) {
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0) return std::unexpected(errno);
    if (st.st_dev != *device) return std::unexpected(EXDEV);
  }
  fds_.push_back(std::move(sub));
  names_.push_back(name);
  path_ /= name;
  return {};
}

std::string DirectoryChain::pop() {
  // The root level is never popped; at the root an empty name is returned.
  if (fds_.size() <= 1) return {};
  fds_.pop_back();
  std::string name = std::move(names_.back());
  names_.pop_back();
  path_ = path_.parent_path();
  return name;
}

// Opens the path from "/" without following links and returns a close-on-exec duplicate of the
// last level, because the chain's own descriptors close when the chain goes out of scope.
std::expected<UniqueFd, int> open_from_root(const fs::path& path, int flags) {
  auto chain = DirectoryChain::open_prefix(path, flags);
  if (!chain) return std::unexpected(chain.error());
  if (chain->stop_error() != 0) return std::unexpected(chain->stop_error());
  UniqueFd out(::fcntl(chain->fd(), F_DUPFD_CLOEXEC, 0));
  if (!out) return std::unexpected(errno);
  return out;
}

UniqueFd open_directory_nofollow_at(int dir_fd, const char* name) {
  int raw = -1;
  do {
    raw = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  return UniqueFd(raw);
}

namespace {

/// Calls `take(name, d_type)` for every name of the directory open at `fd`
/// but "." and "..", read from the start; an errno value on failure.
template <typename Take>
int read_directory(int fd, Take&& take) {
  // Rewound first, so each call lists the whole directory even if the descriptor was read before.
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    // Each call fills the 32 KiB buffer with records of varying length; d_reclen steps from one
    // record to the next.
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") take(name, entry->d_type);
    }
  }
}

}  // namespace

std::expected<std::vector<std::string>, int> list_directory_names(int fd) {
  std::vector<std::string> names;
  if (const int err = read_directory(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
      err != 0) {
    return std::unexpected(err);
  }
  // Sorted so the result does not depend on the order in which the file system lists names.
  std::ranges::sort(names);
  return names;
}

std::expected<std::vector<DirectoryEntry>, int> list_directory_entries(int fd) {
  std::vector<DirectoryEntry> entries;
  if (const int err = read_directory(
          fd, [&](std::string_view name, unsigned char type) { entries.push_back(DirectoryEntry{std::string(name), type}); });
      err != 0) {
    return std::unexpected(err);
  }
  std::ranges::sort(entries, {}, &DirectoryEntry::name);
  return entries;
}


// ---- acting on a checked place ----

FileId file_id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens the parent of `path` from the root without following links, and stats the final name
// without following it. A given dir or entry id that differs from what is found gives ESTALE,
// meaning the place changed since it was identified. "/" and paths without a file name give
// EINVAL.
std::expected<CheckedPlace, int> open_checked_place(const fs::path& path, std::optional<FileId> dir,
                                                    std::optional<FileId> entry) {
  if (!path.is_absolute() || !path.has_filename() || path.parent_path() == path) return std::unexpected(EINVAL);
  auto opened = open_from_root(path.parent_path(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error());
  CheckedPlace place;
  place.dir = std::move(*opened);
  place.name = path.filename().native();
  struct stat st {};
  if (::fstat(place.dir.get(), &st) != 0) return std::unexpected(errno);
  place.dir_id = file_id_of(st);
  if (dir && *dir != place.dir_id) return std::unexpected(ESTALE);
  if (::fstatat(place.dir.get(), place.name.c_str(), &place.entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  if (entry && *entry != file_id_of(place.entry)) return std::unexpected(ESTALE);
  return place;
}

std::expected<UniqueFd, int> open_checked_directory(const CheckedPlace& place) {
  UniqueFd fd = open_directory_nofollow_at(place.dir.get(), place.name.c_str());
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // The directory opened by name must be the checked entry; otherwise it was replaced in between.
  if (file_id_of(st) != file_id_of(place.entry)) return std::unexpected(ESTALE);
  return fd;
}

// Renames without replacing an existing destination. When renameat2 answers EINVAL to
// RENAME_NOREPLACE, this falls back to two steps: a lookup of the destination, then a plain rename
// when it is absent.
std::expected<void, int> rename_noreplace(int from_dir, const std::string& from_name, int to_dir,
                                          const std::string& to_name) {
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(errno);
  struct stat st {};
  if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
  if (errno != ENOENT) return std::unexpected(errno);
  if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> rename_checked(const CheckedPlace& from, int to_dir, const std::string& to_name) {
  // The rename goes ahead only if from.name still leads to this inode, and afterwards the
  // destination must hold the same inode.
  const FileId checked = file_id_of(from.entry);
  struct stat st {};
  if (::fstatat(from.dir.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (file_id_of(st) != checked) return std::unexpected(ESTALE);
  if (auto renamed = rename_noreplace(from.dir.get(), from.name, to_dir, to_name); !renamed) return renamed;
  // Replaced between the look and the rename: it goes back.
  if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || file_id_of(st) != checked) {
    (void)rename_noreplace(to_dir, to_name, from.dir.get(), from.name);
    return std::unexpected(ESTALE);
  }
  return {};
}

// Returns a duplicate of dir_fd followed by one O_PATH descriptor for each directory in
// `relative`, each opened without following a link. Absolute paths and ".." give EINVAL; an empty
// path gives just the duplicate.
std::expected<std::vector<UniqueFd>, int> open_levels_beneath(int dir_fd, std::string_view relative) {
  if (relative.starts_with('/')) return std::unexpected(EINVAL);
  const std::vector<std::string> names = path_names(relative);
  if (std::ranges::find(names, "..") != names.end()) return std::unexpected(EINVAL);
  std::vector<UniqueFd> levels;
  levels.reserve(names.size() + 1);
  levels.emplace_back(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!levels.back()) return std::unexpected(errno);
  for (const std::string& name : names) {
    UniqueFd next(open_step(levels.back().get(), name.c_str(), O_PATH | O_DIRECTORY));
    if (!next) return std::unexpected(errno);
    levels.push_back(std::move(next));
  }
  return levels;
}

std::expected<std::string, int> read_link_text(int dir_fd, const char* name) {
  char text[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, name, text, sizeof text);
  if (n < 0) return std::unexpected(errno);
  // A result that fills the whole buffer may have been cut short, so it is refused with
  // ENAMETOOLONG.
  if (static_cast<std::size_t>(n) == sizeof text) return std::unexpected(ENAMETOOLONG);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace mrvn::files
