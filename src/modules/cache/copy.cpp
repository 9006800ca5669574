#include "modules/cache/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/weights_format.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/offload_indexed.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkingDetail = "linking from referenced cache";
constexpr std::string_view kFlushStep = "flush staged dir failed";
// An unpaced copy moves up to this many bytes per blocking call.
constexpr std::size_t kCopyBatch = 8 * kCopyChunk;
// Staged files and directories flushed at once before publication.
constexpr std::size_t kFlushParallelism = 16;

using CopyResult = std::expected<void, CopyError>;

IoError last_error() { return IoError::last_os_error(); }
IoError from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }
CopyResult io_fail() { return std::unexpected(CopyError::io(last_error())); }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::vector<std::string> list_names(const fs::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return names;
    names.push_back(it->path().filename().native());
  }
  return names;
}

IoResult<std::size_t> read_some(int fd, char* buf, std::size_t len) {
  while (true) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// The link `source` made again as `name` in the directory open as `dir_fd`.
IoResult<void> recreate_symlink(const fs::path& source, int dir_fd, const std::string& name) {
  std::error_code ec;
  const fs::path link_target = fs::read_symlink(source, ec);
  if (ec) return std::unexpected(from_ec(ec));
  ::unlinkat(dir_fd, name.c_str(), 0);
  if (::symlinkat(link_target.c_str(), dir_fd, name.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// A staged directory, entered only as a real directory below the cache root
// (anything else planted at its name goes), made when missing.
IoResult<UniqueFd> open_staged_dir(const fs::path& anchor, const fs::path& staged) {
  auto parent = open_dir_within(anchor, staged.parent_path(), true);
  if (!parent) return parent;
  const std::string name = staged.filename().native();
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      ::unlinkat(parent->get(), name.c_str(), 0) != 0) {
    return std::unexpected(last_error());
  }
  return open_dir_beneath_at(parent->get(), name, true);
}

/// Entries the copies carry over; sockets, pipes and devices are left out
/// (opening a pipe would block the copy forever).
enum class EntryKind : std::uint8_t { Directory, Link, File, Other };

EntryKind entry_kind(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

// A staged file or directory that must reach the disk before publication.
struct FlushEntry {
  fs::path path;
  bool directory = false;
};

IoResult<void> flush_entry(const FlushEntry& entry) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (entry.directory ? O_DIRECTORY : 0);
  UniqueFd fd(::open(entry.path.c_str(), flags));
  if (!fd) return std::unexpected(last_error());
  return files::fsync_fd(fd.get());
}

// The staged directory about to become `dest` is marked as the worker's
// own first (unless `dest` carries the marker already), so that a kill
// before the caller writes the marker leaves no repository that every
// later publication refuses.
CopyResult mark_pending_ownership(const fs::path& staging, const fs::path& dest) {
  if (has_ownership_marker(dest)) return {};
  UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(CopyError::step("mark pending ownership failed", last_error()));
  if (auto ok = write_pending_ownership(fd.get()); !ok) {
    return std::unexpected(CopyError::step("mark pending ownership failed", ok.error()));
  }
  return {};
}

// Renames the flushed staging tree onto the destination and flushes the
// directory holding both.
// The hub directory holding a destination and its staging directories
// (siblings), entered without following links below the cache root; the
// renames between them are made relative to it.
struct HubDir {
  UniqueFd fd;
  static std::expected<HubDir, CopyError> open(const fs::path& dest) {
    auto fd = open_dir_within(cache_root_of_repo(dest), dest.parent_path());
    if (!fd) return std::unexpected(CopyError::step("rename staged dir failed", fd.error()));
    return HubDir{std::move(*fd)};
  }
  bool rename(const fs::path& from, const fs::path& to, unsigned flags = 0) const {
    return ::renameat2(fd.get(), from.filename().c_str(), fd.get(), to.filename().c_str(), flags) == 0;
  }
  CopyResult flush() const {
    if (auto ok = files::fsync_fd(fd.get()); !ok) {
      return std::unexpected(CopyError::step("flush destination dir failed", ok.error()));
    }
    return {};
  }
};

CopyResult rename_and_flush_parent(const fs::path& staging, const fs::path& dest) {
  auto hub = HubDir::open(dest);
  if (!hub) return std::unexpected(hub.error());
  if (!hub->rename(staging, dest)) {
    const IoError cause = last_error();
    return std::unexpected(CopyError::step("rename staged dir failed", cause));
  }
  return hub->flush();
}

std::atomic<LinkStageTestHook> g_link_stage_hook{nullptr};
std::atomic<bool> g_rename_exchange{true};

void link_stage_reached(std::string_view stage) {
  if (auto hook = g_link_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

// Replaces the repository at `dest` by the flushed `staging` so that `dest`
// always names a whole repository: the two are exchanged in one step where
// the file system can; elsewhere the old one is moved to `replaced`, the
// new one renamed in (a kill in between is mended by the next replacement,
// which moves the old one back), and only then is the old one removed.
CopyResult replace_repository(const fs::path& staging, const fs::path& dest, const fs::path& replaced) {
  if (auto ok = mark_pending_ownership(staging, dest); !ok) return ok;
  auto hub = HubDir::open(dest);
  if (!hub) return std::unexpected(hub.error());
  struct stat st {};
  if (::fstatat(hub->fd.get(), dest.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(CopyError::step("rename staged dir failed", last_error()));
    return rename_and_flush_parent(staging, dest);
  }
  std::error_code ec;
  if (g_rename_exchange.load() && hub->rename(staging, dest, RENAME_EXCHANGE)) {
    link_stage_reached("exchanged");
    if (auto ok = hub->flush(); !ok) return ok;
    fs::remove_all(staging, ec);
    return {};
  }
  if (g_rename_exchange.load() && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return std::unexpected(CopyError::step("rename staged dir failed", last_error()));
  }
  if (!hub->rename(dest, replaced)) {
    return std::unexpected(CopyError::step("move replaced repository aside failed", last_error()));
  }
  link_stage_reached("moved_aside");
  if (!hub->rename(staging, dest)) {
    const IoError cause = last_error();
    (void)hub->rename(replaced, dest);
    return std::unexpected(CopyError::step("rename staged dir failed", cause));
  }
  link_stage_reached("renamed");
  if (auto ok = hub->flush(); !ok) return ok;
  fs::remove_all(replaced, ec);
  return {};
}

// ---- the resumable copy --------------------------------------------------

bool is_set(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// What the first blocking step of a copy found.
struct StagingStart {
  bool same_directory = false;
  std::string revision;
  fs::path staging;
  bool reset = false;
  std::uint64_t present = 0;
};

std::expected<StagingStart, CopyError> begin_staged_copy(const fs::path& source_repo, const fs::path& dest_repo) {
  StagingStart start;
  if (same_directory(source_repo, dest_repo)) {
    start.same_directory = true;
    return start;
  }
  auto revision = read_main_ref_revision(source_repo);
  if (!revision) return std::unexpected(CopyError::message("source repo has no valid revision"));
  start.revision = std::move(*revision);
  start.staging = append_path_suffix(dest_repo, std::string(kCopyStagingInfix) + start.revision);
  const fs::path identity = start.staging / kStagingIdentityName;
  std::error_code ec;
  struct stat st {};
  if (::lstat(start.staging.c_str(), &st) == 0) {
    auto content = S_ISDIR(st.st_mode) ? files::read_small_regular_file(identity, kRefFileMaxBytes)
                                       : IoResult<std::string>(std::unexpected(IoError()));
    if (!(content && text::trim_unicode(*content) == start.revision)) {
      fs::remove_all(start.staging, ec);
      if (ec) return std::unexpected(CopyError::step("reset stale staging dir failed", from_ec(ec)));
      start.reset = true;
    }
  }
  fs::create_directories(start.staging, ec);
  if (ec) return std::unexpected(CopyError::step("create staging dir failed", from_ec(ec)));
  if (auto ok = write_fixed_name_file(identity, start.revision); !ok) {
    return std::unexpected(CopyError::step("write staging identity failed", ok.error()));
  }
  auto present = measure_resumable_copy_bytes(source_repo, start.staging, 0);
  if (!present) return std::unexpected(present.error());
  start.present = *present;
  return start;
}

// One directory level: the staged directory made real, the links
// recreated, the files and subdirectories listed for the caller.
struct StagedLevel {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

std::expected<StagedLevel, CopyError> stage_level(const fs::path& anchor, const fs::path& source,
                                                 const fs::path& staged) {
  std::error_code ec;
  auto dir = open_staged_dir(anchor, staged);
  if (!dir) return std::unexpected(CopyError::io(dir.error()));
  const auto names = list_names(source, ec);
  if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
  StagedLevel level;
  for (const auto& name : names) {
    if (name == kPendingOwnerName) continue;  // the source's own mark, not its content
    struct stat entry {};
    if (::lstat((source / name).c_str(), &entry) != 0) return std::unexpected(CopyError::io(last_error()));
    switch (entry_kind(entry.st_mode)) {
      case EntryKind::Directory:
        level.dirs.push_back(name);
        break;
      case EntryKind::Link:
        if (auto ok = recreate_symlink(source / name, dir->get(), name); !ok) {
          return std::unexpected(CopyError::io(ok.error()));
        }
        break;
      case EntryKind::File:
        level.files.push_back(name);
        break;
      case EntryKind::Other:
        break;
    }
  }
  return level;
}

// The byte mover of one file, shared by both copies: copy_file_range from
// `in`'s offset to `out`'s while the file systems allow it, else read and
// write through a buffer.
struct ByteCopy {
  UniqueFd in;
  UniqueFd out;
  bool kernel_copy = true;   // copy_file_range until the file system refuses it
  std::vector<char> buffer;  // the read/write fallback's buffer

  // Moves up to `len` bytes; 0 at the end of the source.
  IoResult<std::size_t> chunk(std::size_t len) {
    while (kernel_copy) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, len, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        return std::unexpected(last_error());
      }
      kernel_copy = false;
    }
    if (buffer.empty()) buffer.resize(kCopyChunk);
    auto n = read_some(in.get(), buffer.data(), std::min(len, buffer.size()));
    if (!n || *n == 0) return n;
    if (auto ok = files::write_all(out.get(), std::string_view(buffer.data(), *n)); !ok) {
      return std::unexpected(ok.error());
    }
    return *n;
  }
};

// One file of a resumable copy, shared by the awaiting task and the
// blocking calls that work on it (they may outlive a cancelled task).
struct FileCopy {
  fs::path anchor;  // the destination's cache root
  fs::path source;
  fs::path staged;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  ByteCopy bytes;
  std::uint64_t source_size = 0;
  std::uint64_t offset = 0;  // bytes the staged file holds
};

struct OpenedFile {
  bool discarded = false;  // an over-long staged file was dropped
  bool complete = false;   // nothing left to copy; nothing was opened
};

std::expected<OpenedFile, CopyError> open_file_copy(const std::shared_ptr<FileCopy>& file) {
  struct stat src {};
  if (::stat(file->source.c_str(), &src) != 0) return std::unexpected(CopyError::io(last_error()));
  file->source_size = static_cast<std::uint64_t>(src.st_size);
  OpenedFile opened;
  std::uint64_t start = 0;
  bool staged_exists = false;
  // The staged file is reached from its directory, entered without
  // following links below the cache root.
  auto dir = open_dir_within(file->anchor, file->staged.parent_path());
  if (!dir) return std::unexpected(CopyError::io(dir.error()));
  const std::string name = file->staged.filename().native();
  struct stat dst {};
  if (::fstatat(dir->get(), name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(dst.st_mode)) {
      start = static_cast<std::uint64_t>(dst.st_size);
      staged_exists = true;
    } else if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      // Only a regular file is resumed; anything else planted here goes.
      return std::unexpected(CopyError::io(last_error()));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(CopyError::io(last_error()));
  }
  if (start > file->source_size) {
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return std::unexpected(CopyError::io(last_error()));
    opened.discarded = true;
    staged_exists = false;
    start = 0;
  }
  // An empty source still needs its (empty) staged file.
  if (start == file->source_size && staged_exists) {
    opened.complete = true;
    return opened;
  }
  ByteCopy& bytes = file->bytes;
  bytes.in.reset(::open(file->source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!bytes.in) return std::unexpected(CopyError::io(last_error()));
  (void)::posix_fadvise(bytes.in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (::lseek(bytes.in.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(CopyError::io(last_error()));
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
  bytes.out.reset(::openat(dir->get(), name.c_str(), flags, 0666));
  if (!bytes.out) return std::unexpected(CopyError::io(last_error()));
  if (::lseek(bytes.out.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(CopyError::io(last_error()));
  }
  file->offset = start;
  return opened;
}

// Copies up to `limit` bytes chunk by chunk, checking cancellation before
// each, and starts the write-back of what it wrote so that the final flush
// finds little left to do. Fewer than `limit` bytes: the source ended.
std::expected<std::uint64_t, CopyError> copy_file_batch(const std::shared_ptr<FileCopy>& file, std::uint64_t limit) {
  std::uint64_t done = 0;
  while (done < limit) {
    if (is_set(file->cancelled)) return std::unexpected(CopyError::cancelled());
    auto n = file->bytes.chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, limit - done)));
    if (!n) return std::unexpected(CopyError::io(n.error()));
    if (*n == 0) break;
    done += *n;
  }
  if (done > 0) {
    (void)::sync_file_range(file->bytes.out.get(), static_cast<off_t>(file->offset), static_cast<off_t>(done),
                            SYNC_FILE_RANGE_WRITE);
    file->offset += done;
  }
  return done;
}

// The awaiting task's side of one copy.
struct StagedCopy {
  fs::path anchor;  // the destination's cache root
  const CopyProgress& progress;
  const CopyOptions& options;
  std::vector<FlushEntry> flush;  // every staged directory and file, for the final flush
};

boost::asio::awaitable<CopyResult> copy_file(StagedCopy& copy, fs::path source, fs::path staged) {
  auto file = std::make_shared<FileCopy>();
  file->anchor = copy.anchor;
  file->source = std::move(source);
  file->staged = std::move(staged);
  file->cancelled = copy.options.cancelled;
  copy.flush.push_back(FlushEntry{file->staged, false});
  auto opened = co_await rt::offload(open_file_copy, file);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (opened->discarded) copy.progress(CopyProgressEvent::Discarded, file->source_size);
  if (opened->complete) co_return CopyResult();
  for (;;) {
    if (is_set(copy.options.cancelled)) co_return std::unexpected(CopyError::cancelled());
    std::uint64_t batch = kCopyBatch;
    std::uint64_t admitted = 0;
    if (copy.options.pacer) {
      // Paced: one chunk per call, admitted for its length before it is
      // written. At the source's first size the last probe for more is
      // admitted for nothing; bytes it still finds are charged after.
      const std::uint64_t left = file->source_size > file->offset ? file->source_size - file->offset : 0;
      batch = left == 0 ? kCopyChunk : std::min<std::uint64_t>(kCopyChunk, left);
      admitted = left == 0 ? 0 : batch;
      if (admitted > 0) co_await bandwidth::throttle_transfer_bandwidth(*copy.options.pacer, admitted);
    }
    auto copied = co_await rt::offload(copy_file_batch, file, batch);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    if (copy.options.pacer && *copied > admitted) {
      co_await bandwidth::throttle_transfer_bandwidth(*copy.options.pacer, *copied - admitted);
    }
    for (std::uint64_t left = *copied; left > 0;) {
      const std::uint64_t chunk = std::min<std::uint64_t>(left, kCopyChunk);
      copy.progress(CopyProgressEvent::Copied, chunk);
      left -= chunk;
    }
    if (copy.options.reservation != nullptr) copy.options.reservation->consume(*copied);
    if (*copied < batch) co_return CopyResult();
  }
}

boost::asio::awaitable<CopyResult> copy_tree(StagedCopy& copy, fs::path source, fs::path staged, int depth) {
  if (depth > kCopyMaxDepth) co_return std::unexpected(CopyError::message("source tree too deep"));
  auto level = co_await rt::offload(stage_level, copy.anchor, source, staged);
  if (!level) co_return std::unexpected(std::move(level.error()));
  copy.flush.push_back(FlushEntry{staged, true});
  for (const auto& name : level->files) {
    fs::path from = source / name;
    fs::path to = staged / name;
    auto ok = co_await copy_file(copy, std::move(from), std::move(to));
    if (!ok) co_return ok;
  }
  for (const auto& name : level->dirs) {
    fs::path from = source / name;
    fs::path to = staged / name;
    auto ok = co_await copy_tree(copy, std::move(from), std::move(to), depth + 1);
    if (!ok) co_return ok;
  }
  co_return CopyResult();
}

// After the tree is copied: drops the staging identity and decides what
// the destination allows. True: publish; false: the destination already
// holds this revision (the staging directory is gone).
std::expected<bool, CopyError> settle_destination(const fs::path& staging, const fs::path& dest,
                                                  const std::string& revision) {
  if (::unlink((staging / kStagingIdentityName).c_str()) != 0) {
    const IoError cause = last_error();
    return std::unexpected(CopyError::step("remove staging identity failed", cause));
  }
  std::error_code ec;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    if (has_resolved_snapshot(dest)) {
      const auto existing = read_main_ref_revision(dest);
      if (existing && *existing == revision) {
        fs::remove_all(staging, ec);
        return false;
      }
      return std::unexpected(CopyError::publish_conflict(existing.value_or("unknown")));
    }
    fs::remove_all(dest, ec);
    if (ec) return std::unexpected(CopyError::step("remove incomplete destination failed", from_ec(ec)));
  }
  return true;
}

CopyResult publish_staged_copy(const fs::path& staging, const fs::path& dest, const std::string& revision,
                               bool mark_pending_owner) {
  if (mark_pending_owner) {
    if (auto ok = mark_pending_ownership(staging, dest); !ok) return ok;
  }
  auto published = rename_and_flush_parent(staging, dest);
  if (!published && has_resolved_snapshot(dest) && read_main_ref_revision(dest) == revision) {
    // Another writer published the same revision meanwhile.
    std::error_code ec;
    fs::remove_all(staging, ec);
    return {};
  }
  return published;
}

// Every directory and regular file under `staging` (links not followed),
// the top included.
std::expected<std::vector<FlushEntry>, CopyError> list_flush_entries(const fs::path& staging) {
  std::vector<FlushEntry> out{FlushEntry{staging, true}};
  std::error_code ec;
  fs::recursive_directory_iterator it(staging, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) out.push_back(FlushEntry{it->path(), true});
    if (fs::is_regular_file(status)) out.push_back(FlushEntry{it->path(), false});
  }
  if (ec) return std::unexpected(CopyError::step(std::string(kFlushStep), from_ec(ec)));
  return out;
}

// ---- the replication from a referenced cache ------------------------------

struct LinkCopy {
  fs::path anchor;  // the destination's cache root
  const std::atomic<bool>* cancelled;
  const LinkActivity& activity;
  std::uint64_t total;
  std::vector<FlushEntry> flush;

  CopyResult check(std::uint64_t bytes) {
    if (cancelled != nullptr && cancelled->load(std::memory_order_acquire)) {
      return std::unexpected(CopyError::cancelled());
    }
    if (activity) activity(kLinkingDetail, bytes, total);
    return {};
  }

  CopyResult copy_file(const fs::path& source, int dir_fd, const std::string& name) {
    ByteCopy bytes;
    bytes.in.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!bytes.in) return io_fail();
    bytes.out.reset(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!bytes.out) return io_fail();
    while (true) {
      if (auto ok = check(0); !ok) return ok;
      auto n = bytes.chunk(kCopyChunk);
      if (!n) return std::unexpected(CopyError::io(n.error()));
      if (*n == 0) break;
      if (auto ok = check(*n); !ok) return ok;
    }
    struct stat st {};
    if (::fstat(bytes.in.get(), &st) != 0 || ::fchmod(bytes.out.get(), st.st_mode & 07777) != 0) return io_fail();
    return {};
  }

  CopyResult link_tree(const fs::path& source, const fs::path& target) {
    if (auto ok = check(0); !ok) return ok;
    std::error_code ec;
    auto dir = open_staged_dir(anchor, target);
    if (!dir) return std::unexpected(CopyError::io(dir.error()));
    flush.push_back(FlushEntry{target, true});
    const auto names = list_names(source, ec);
    if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
    for (const auto& name : names) {
      if (name == kPendingOwnerName) continue;  // the source's own mark, not its content
      if (auto ok = check(0); !ok) return ok;
      const fs::path from = source / name;
      const fs::path to = target / name;
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return io_fail();
      switch (entry_kind(st.st_mode)) {
        case EntryKind::Directory:
          if (auto ok = link_tree(from, to); !ok) return ok;
          break;
        case EntryKind::Link:
          if (auto ok = recreate_symlink(from, dir->get(), name); !ok) return std::unexpected(CopyError::io(ok.error()));
          break;
        case EntryKind::File:
          if (::linkat(AT_FDCWD, from.c_str(), dir->get(), name.c_str(), 0) == 0) {
            if (auto ok = check(static_cast<std::uint64_t>(st.st_size)); !ok) return ok;
          } else if (auto ok = copy_file(from, dir->get(), name); !ok) {
            return ok;
          }
          flush.push_back(FlushEntry{to, false});
          break;
        case EntryKind::Other:
          break;
      }
    }
    return {};
  }
};

}  // namespace

std::string CopyError::to_string() const {
  switch (kind_) {
    case Kind::Message:
      return "copy failed: " + text_;
    case Kind::Io:
      return "copy failed: " + cause_.to_string();
    case Kind::Step:
      return text_ + ": " + cause_.to_string();
    case Kind::PublishConflict:
      return "publish conflict: destination already holds revision " + text_;
    case Kind::Other:
      return text_;
    case Kind::Cancelled:
      return "copy failed: " + std::string(cache::kTransferCancelledText);
    case Kind::TaskPanicked:
      return "copy task panicked: " + text_;
  }
  return text_;
}

module::FailureKind CopyError::kind_code() const {
  switch (kind_) {
    case Kind::Message:
    case Kind::Io:
    case Kind::Step:
      return module::FailureKind::Origin;
    case Kind::TaskPanicked:
      return module::FailureKind::TaskFailed;
    default:
      return kNoKindCode;
  }
}

std::string TransferError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Msg>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, CopyError>) {
          return v.to_string();
        } else {
          return "nfs origin: seed failed after " + std::to_string(v.attempts) + " attempts: " + v.inner->to_string();
        }
      },
      v_);
}

module::FailureKind TransferError::kind_code() const {
  return std::visit(
      [](const auto& v) -> module::FailureKind {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Msg>) {
          return v.code;
        } else if constexpr (std::is_same_v<T, CopyError>) {
          return v.kind_code();
        } else {
          return v.inner->kind_code();
        }
      },
      v_);
}

std::string format_copy_error(const CopyError& error) { return error.to_string(); }
std::string format_transfer_error(const TransferError& error) { return error.to_string(); }
module::FailureKind classify_copy_error(const TransferError& error) { return error.kind_code(); }

std::pair<std::string, std::optional<module::FailureKind>> describe_copy_failure(const TransferError& error) {
  return {error.to_string(), module::known_failure_kind(classify_copy_error(error))};
}

std::expected<std::uint64_t, CopyError> measure_resumable_copy_bytes(const fs::path& source, const fs::path& staged,
                                                                     int depth) {
  if (depth > kCopyMaxDepth) return std::unexpected(CopyError::message("source tree too deep"));
  std::error_code ec;
  const auto names = list_names(source, ec);
  if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
  std::uint64_t total = 0;
  for (const auto& name : names) {
    if (name == kPendingOwnerName) continue;  // the source's own mark, not its content
    struct stat st {};
    if (::lstat((source / name).c_str(), &st) != 0) return std::unexpected(CopyError::io(last_error()));
    const fs::path staged_entry = staged / name;
    struct stat sst {};
    const bool staged_exists = ::lstat(staged_entry.c_str(), &sst) == 0;
    if (S_ISDIR(st.st_mode)) {
      if (!staged_exists || !S_ISDIR(sst.st_mode)) continue;
      auto sub = measure_resumable_copy_bytes(source / name, staged_entry, depth + 1);
      if (!sub) return sub;
      total = sat_add(total, *sub);
    } else if (S_ISREG(st.st_mode)) {
      const std::uint64_t staged_size =
          staged_exists && S_ISREG(sst.st_mode) ? static_cast<std::uint64_t>(sst.st_size) : 0;
      total = sat_add(total, std::min(static_cast<std::uint64_t>(st.st_size), staged_size));
    }
  }
  return total;
}

boost::asio::awaitable<std::expected<void, CopyError>> copy_repo_via_staging(fs::path source_repo, fs::path dest_repo,
                                                                             CopyProgress progress,
                                                                             CopyOptions options) {
  auto begun = co_await rt::offload(begin_staged_copy, source_repo, dest_repo);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  if (begun->same_directory) co_return CopyResult();
  if (begun->reset) progress(CopyProgressEvent::StagingReset, 0);
  progress(CopyProgressEvent::Resumed, begun->present);

  const bool mark_pending_owner = options.mark_pending_owner;
  // An error from here on leaves the staging directory and its identity in
  // place for a later resume.
  StagedCopy copy{cache_root_of_repo(dest_repo), progress, options, {}};
  auto copied = co_await copy_tree(copy, source_repo, begun->staging, 0);
  if (!copied) co_return copied;
  auto publish = co_await rt::offload(settle_destination, begun->staging, dest_repo, begun->revision);
  if (!publish) co_return std::unexpected(std::move(publish.error()));
  if (!*publish) co_return CopyResult();

  // Every staged file and directory reaches the disk before the rename.
  // Most of the data is on its way already (each batch started its
  // write-back), so the flushes, issued together, mostly wait for the
  // file system's journal, which serves them in a few commits.
  auto entries = std::make_shared<const std::vector<FlushEntry>>(std::move(copy.flush));
  rt::IndexedJob<IoError> flush = [entries](std::size_t i, const rt::IndexedStop&) {
    return flush_entry((*entries)[i]);
  };
  auto flushed = co_await rt::offload_indexed(rt::blocking_pool(), entries->size(), kFlushParallelism, std::move(flush));
  if (!flushed) co_return std::unexpected(CopyError::step(std::string(kFlushStep), flushed.error()));
  co_return co_await rt::offload(publish_staged_copy, begun->staging, dest_repo, begun->revision, mark_pending_owner);
}

std::expected<void, CopyError> publish_staged_repo(const fs::path& staging, const fs::path& dest_repo,
                                                   const std::string& revision) {
  auto publish = settle_destination(staging, dest_repo, revision);
  if (!publish) return std::unexpected(std::move(publish.error()));
  if (!*publish) return {};
  auto entries = list_flush_entries(staging);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (auto ok = flush_entry(entry); !ok) return std::unexpected(CopyError::step(std::string(kFlushStep), ok.error()));
  }
  return publish_staged_copy(staging, dest_repo, revision, true);
}

void set_link_stage_hook_for_test(LinkStageTestHook hook) { g_link_stage_hook.store(hook); }

void set_rename_exchange_for_test(bool enabled) { g_rename_exchange.store(enabled); }

std::expected<void, CopyError> link_repo_from_referenced_cache(const fs::path& source_repo, const fs::path& dest_repo,
                                                               const std::atomic<bool>* stage_cancelled,
                                                               const LinkActivity& activity,
                                                               std::uint64_t total_bytes) {
  if (same_directory(source_repo, dest_repo)) return {};
  const fs::path staging = append_path_suffix(dest_repo, kStagingSuffix);
  const fs::path replaced = append_path_suffix(dest_repo, kReplacedSuffix);
  std::error_code ec;
  // A replacement killed between its two renames left the old repository
  // aside: it goes back before anything else happens.
  struct stat st {};
  if (::lstat(dest_repo.c_str(), &st) != 0 && errno == ENOENT && ::lstat(replaced.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    if (::rename(replaced.c_str(), dest_repo.c_str()) != 0) {
      return std::unexpected(CopyError::step("restore replaced repository failed", last_error()));
    }
  }
  fs::remove_all(replaced, ec);
  fs::remove_all(staging, ec);
  LinkCopy link{cache_root_of_repo(dest_repo), stage_cancelled, activity, total_bytes, {}};
  if (auto ok = link.link_tree(source_repo, staging); !ok) return ok;
  if (auto ok = link.check(0); !ok) return ok;
  // Everything staged reaches the disk while the old repository still
  // serves; only then are the two swapped.
  for (const auto& entry : link.flush) {
    if (auto ok = flush_entry(entry); !ok) return std::unexpected(CopyError::step(std::string(kFlushStep), ok.error()));
  }
  link_stage_reached("flushed");
  return replace_repository(staging, dest_repo, replaced);
}

}  // namespace mrvn::cache
