#include "modules/model_import/engine/copy/import_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/tree_removal.hpp"
#include "lib/unique_fd.hpp"
#include "modules/arrival/fill/fill.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;

namespace {

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }

std::string errno_text(int err) { return IoError::from_errno(err).to_string(); }

std::string ec_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

// The entry's own status (a final link is not followed); errno on failure.
std::expected<struct stat, int> own_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

bool sum_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

std::expected<std::string, ImportError> utf8_last_component(const fs::path& path, std::string_view refusal) {
  const fs::path name = path.filename();
  if (name.empty() || !text::is_valid_utf8(name.native())) return std::unexpected(fail(std::string(refusal)));
  return name.native();
}

// Reads up to `n` bytes, repeating on EINTR; errno on failure.
std::expected<std::size_t, int> read_some(int fd, char* buffer, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Opens the listed source without following a final link and checks that
// it is still the regular file the walk saw (a FIFO planted there cannot
// block the open). `exact`: its size must be the listed one; otherwise
// only a grown file is refused (a copy reads what a shorter one holds and
// then fails).
ImportResult<UniqueFd> open_listed_source(const SnapshotFile& source, int flags, bool exact) {
  const std::string shown = source.source_path.string();
  const std::string changed = "copy source " + shown + " is no longer the file the import listed";
  UniqueFd fd(::open(source.source_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd && errno == ELOOP) return std::unexpected(fail(changed));  // a link now
  if (!fd) return std::unexpected(fail("open copy source " + shown + ": " + errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail("open copy source " + shown + ": " + errno_text(errno)));
  // A grown file would be cut at its listed size.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || st.st_dev != source.device || st.st_ino != source.inode ||
      size > source.size_bytes || (exact && size != source.size_bytes)) {
    return std::unexpected(fail(changed));
  }
  if ((flags & O_PATH) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return std::unexpected(fail("open copy source " + shown + ": " + errno_text(errno)));
    }
  }
  return fd;
}

// A failed kernel copy, named by its side: the destination's for what
// only a write meets, the source's otherwise.
std::string copy_failure_text(const std::string& shown_source, const IoError& error) {
  const int err = error.raw_os_error();
  if (err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS) {
    return "write copy destination: " + error.to_string();
  }
  return "read copy source " + shown_source + ": " + error.to_string();
}

// Hashes `length` bytes the copy just wrote at `offset` of `out`, read
// back from the page cache.
ImportResult<void> read_back(int out, std::uint64_t offset, std::size_t length, std::string& buffer,
                             staging::Digest& digest) {
  while (length > 0) {
    const ssize_t got = ::pread(out, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(fail("read back copy destination: " + errno_text(got < 0 ? errno : EIO)));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
  return {};
}

// Hashes the prefix an earlier attempt left at the destination.
ImportResult<void> hash_resumed_prefix(const fs::path& destination, std::uint64_t length, staging::Digest& digest,
                                       std::string& buffer, const ImportStopCheck& check) {
  const std::string shown = destination.string();
  UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(fail("open resumed copy " + shown + ": " + errno_text(errno)));
  std::uint64_t left = length;
  while (left > 0) {
    if (auto checked = consult_stop_check(check); !checked) return checked;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kImportCopyChunk));
    auto got = read_some(fd.get(), buffer.data(), n);
    if (!got) return std::unexpected(fail("read resumed copy " + shown + ": " + errno_text(got.error())));
    if (*got == 0) return std::unexpected(fail("resumed copy " + shown + " ended before its recorded size"));
    digest.update(std::string_view(buffer.data(), *got));
    left -= *got;
  }
  return {};
}

// The mode of a copy of `source`: the worker's to read and write, and
// readable by its group or by others only where the source was. A copy
// never opens what its source kept closed.
mode_t copy_mode_of(const SnapshotFile& source) {
  constexpr mode_t kPrivate = 0600;
  struct stat st {};
  if (::stat(source.source_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_dev) != source.device || static_cast<std::uint64_t>(st.st_ino) != source.inode) {
    return kPrivate;
  }
  return kPrivate | (st.st_mode & (S_IRGRP | S_IROTH));
}

// Gives the copied file at `destination` (a regular file the copy wrote)
// its mode.
ImportResult<void> set_copy_mode(const fs::path& destination, mode_t mode) {
  UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), mode) != 0) {
    return std::unexpected(fail("set copy destination mode " + destination.string() + ": " + errno_text(errno)));
  }
  return {};
}

ImportResult<void> reservation_check(const cache::DiskReservation& reservation) {
  auto floor = cache::check_reservation_floor(reservation);
  if (!floor) return std::unexpected(fail(floor.error().to_string()));
  return {};
}

}  // namespace

ImportResult<void> consult_stop_check(const ImportStopCheck& check) {
  if (!check) return {};
  std::optional<ImportStop> stop = check();
  if (!stop) return {};
  return std::unexpected(import_error_of(std::move(*stop)));
}

ImportResult<fs::path> import_staging_path(const fs::path& destination, std::string_view revision) {
  auto name = utf8_last_component(destination, "model target name is not valid UTF-8");
  if (!name) return std::unexpected(name.error());
  return destination.parent_path() / ("." + *name + ".mrvn-import-" + std::string(revision));
}

ImportResult<fs::path> import_staging_identity_path(const fs::path& staging) {
  auto name = utf8_last_component(staging, "import staging name is not valid UTF-8");
  if (!name) return std::unexpected(name.error());
  return staging.parent_path() / (*name + ".identity");
}

ImportResult<void> remove_stale_import_entry(const fs::path& path) {
  auto status = own_status(path);
  if (!status) {
    if (status.error() == ENOENT) return {};
    return std::unexpected(fail("inspect stale import entry: " + errno_text(status.error())));
  }
  if (S_ISDIR(status->st_mode)) {
    // It may hold a user's moved tree: removed beneath descriptors.
    if (auto removed = files::remove_tree_in_dir(path); !removed) {
      return std::unexpected(fail("remove stale directory: " + removed.error()));
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fail("remove stale file: " + errno_text(errno)));
  }
  return {};
}

ImportResult<void> reset_import_staging(const fs::path& staging) {
  if (auto removed = remove_stale_import_entry(staging); !removed) {
    return std::unexpected(fail("reset import staging: " + removed.error().text()));
  }
  auto identity = import_staging_identity_path(staging);
  if (!identity) return std::unexpected(identity.error());
  if (auto removed = remove_stale_import_entry(*identity); !removed) {
    return std::unexpected(fail("reset import staging identity: " + removed.error().text()));
  }
  return {};
}

ImportResult<void> prepare_import_staging(const fs::path& staging, std::string_view identity) {
  auto identity_path = import_staging_identity_path(staging);
  if (!identity_path) return std::unexpected(identity_path.error());
  bool matches = false;
  if (auto status = own_status(*identity_path); status && S_ISREG(status->st_mode)) {
    // Never follows a link nor blocks on a FIFO planted after the status read.
    auto content = files::read_small_regular_file(*identity_path, 4096);
    matches = content && text::trim_unicode(*content) == identity;
  }
  auto staging_status = own_status(staging);
  const bool real_directory = staging_status && S_ISDIR(staging_status->st_mode);
  if (!matches || !real_directory) {
    if (auto reset = reset_import_staging(staging); !reset) return reset;
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fail("create import staging: " + ec_text(ec)));
  UniqueFd fd(::open(identity_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fail("write import staging identity: " + errno_text(errno)));
  if (auto written = files::write_all(fd.get(), identity); !written) {
    return std::unexpected(fail("write import staging identity: " + written.error().to_string()));
  }
  return {};
}

ImportResult<void> ensure_real_import_directory(const fs::path& path) {
  auto status = own_status(path);
  if (status && S_ISDIR(status->st_mode)) return {};
  if (!status && status.error() != ENOENT) {
    return std::unexpected(fail("inspect import directory: " + errno_text(status.error())));
  }
  if (status) {
    if (auto removed = remove_stale_import_entry(path); !removed) return removed;
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(fail("create safe import directory: " + ec_text(ec)));
  return {};
}

namespace {

// A staging place's directories as its files are placed: each made (or
// found to be a real directory) once, without following links, and the
// one of the last file kept open for the next.
class PlaceDirectories {
 public:
  /// The place at `root`, made a real directory where it is not one.
  static ImportResult<PlaceDirectories> open(const fs::path& root) {
    if (auto made = ensure_real_import_directory(root); !made) return std::unexpected(made.error());
    UniqueFd fd = files::open_directory_nofollow_at(AT_FDCWD, root.c_str());
    if (!fd) return std::unexpected(fail("create safe import directory: " + errno_text(errno)));
    return PlaceDirectories(std::move(fd));
  }

  /// The directory that holds `relative` below the place, made where
  /// missing; an entry other than a directory in the way is replaced.
  /// Parent components that are not plain names are refused.
  ImportResult<int> parent_of(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return root_.get();
    const std::string_view parent = relative.substr(0, slash);
    if (open_ && parent == open_path_) return open_.get();
    UniqueFd current;
    std::string walked;
    std::size_t at = 0;
    while (at <= parent.size()) {
      std::size_t end = parent.find('/', at);
      if (end == std::string_view::npos) end = parent.size();
      const std::string name(parent.substr(at, end - at));
      at = end + 1;
      // Repeated separators mean nothing; a leading one is no relative path.
      if (name.empty() && end != 0) continue;
      if (name.empty() || name == "." || name == "..") {
        return std::unexpected(fail("private import path is no longer canonical"));
      }
      const int dir = current ? current.get() : root_.get();
      walked += walked.empty() ? name : "/" + name;
      if (!made_.contains(walked)) {
        if (auto made = make_directory_at(dir, name); !made) return std::unexpected(made.error());
        made_.insert(walked);
      }
      UniqueFd next = files::open_directory_nofollow_at(dir, name.c_str());
      if (!next) return std::unexpected(fail("create safe import directory: " + errno_text(errno)));
      current = std::move(next);
    }
    open_ = std::move(current);
    open_path_ = std::string(parent);
    return open_.get();
  }

 private:
  explicit PlaceDirectories(UniqueFd root) : root_(std::move(root)) {}

  // `name` under `dir` is a real directory: made, or what stands there
  // (a file, a link) replaced.
  ImportResult<void> make_directory_at(int dir, const std::string& name) {
    if (::mkdirat(dir, name.c_str(), 0777) == 0) return {};
    if (errno != EEXIST) return std::unexpected(fail("create safe import directory: " + errno_text(errno)));
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(fail("inspect import directory: " + errno_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(fail("remove stale file: " + errno_text(errno)));
    }
    if (::mkdirat(dir, name.c_str(), 0777) != 0) {
      return std::unexpected(fail("create safe import directory: " + errno_text(errno)));
    }
    return {};
  }

  UniqueFd root_;
  std::set<std::string> made_;
  std::string open_path_;
  UniqueFd open_;
};

}  // namespace

ImportResult<void> create_import_parent_directories(const fs::path& root, std::string_view relative) {
  auto places = PlaceDirectories::open(root);
  if (!places) return std::unexpected(places.error());
  if (auto parent = places->parent_of(relative); !parent) return std::unexpected(parent.error());
  return {};
}

StagedFileSize measure_staged_file(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return {};
  const fs::path joined = root / fs::path(relative);
  auto status = own_status(joined);
  if (!status || !S_ISREG(status->st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(status->st_size);
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return {false, size};
  // Inside: the root's components are a proper prefix of the file's.
  auto file_it = canonical.begin();
  for (auto root_it = canonical_root.begin(); root_it != canonical_root.end(); ++root_it, ++file_it) {
    if (file_it == canonical.end() || *file_it != *root_it) return {false, size};
  }
  return {file_it != canonical.end(), size};
}

void report_activity_phase(const arrival::ActivityHandle& activity, std::string_view phase) {
  if (activity.counters) {
    if (auto guard = activity.counters->lock()) {
      const rt::TimePoint now = rt::now(activity.clock);
      (**guard).transferred = 0;
      (**guard).window_bytes = 0;
      (**guard).last_emission = now;
      (**guard).window_start = now;
    }
  }
  arrival::emit_activity_progress(activity, phase, std::nullopt, std::nullopt);
}

void finish_activity_phase(const arrival::ActivityHandle& activity, std::string_view phase, std::uint64_t total) {
  if (activity.counters) {
    if (auto guard = activity.counters->lock()) {
      (**guard).transferred = total;
      (**guard).last_emission = rt::now(activity.clock);
    }
  }
  arrival::emit_activity_progress(activity, phase, std::pair{total, total}, std::nullopt);
}

ImportResult<void> report_import_progress(const ImportStopCheck& check, const arrival::ActivityHandle& activity,
                                          std::string_view detail, std::uint64_t bytes, std::uint64_t total) {
  arrival::report_activity_bytes(activity, detail, bytes, total);
  return consult_stop_check(check);
}

ImportResult<void> resumable_copy_file(const SnapshotFile& source, const ResumableCopy& copy,
                                       const ImportStopCheck& check, const arrival::ActivityHandle& activity,
                                       cache::DiskReservation& reservation) {
  const auto progress = [&](std::uint64_t bytes) {
    return report_import_progress(check, activity, copy.detail, bytes, copy.progress_total);
  };
  const fs::path& destination = copy.destination;
  const std::string shown_destination = destination.string();
  const std::string shown_source = source.source_path.string();

  std::uint64_t copied = 0;
  if (auto status = own_status(destination); status) {
    if (S_ISREG(status->st_mode) && static_cast<std::uint64_t>(status->st_size) <= copy.planned_size) {
      copied = static_cast<std::uint64_t>(status->st_size);
    } else if (auto removed = remove_stale_import_entry(destination); !removed) {
      return removed;
    }
  } else if (status.error() != ENOENT) {
    return std::unexpected(fail("inspect copy destination: " + errno_text(status.error())));
  }

  std::string buffer(copy.expected_sha256 ? kImportCopyChunk : 0, '\0');
  std::optional<staging::Digest> digest;
  if (copy.expected_sha256) {
    digest.emplace(staging::Digest::Kind::Sha256);
    if (copied > 0) {
      if (auto hashed = hash_resumed_prefix(destination, copied, *digest, buffer, check); !hashed) return hashed;
    }
  }

  if (copied < copy.planned_size) {
    auto in = open_listed_source(source, O_RDONLY, false);
    if (!in) return std::unexpected(in.error());
    if (::lseek(in->get(), static_cast<off_t>(copied), SEEK_SET) < 0) {
      return std::unexpected(fail("seek copy source " + shown_source + ": " + errno_text(errno)));
    }
    const int truncate = copied == 0 ? O_TRUNC : 0;
    // Created for the worker alone; opened to others (below) only once it
    // is whole and only as far as its source was.
    UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | truncate, 0600));
    // A part an earlier attempt left may be wider.
    if (!out || ::fchmod(out.get(), 0600) != 0) {
      return std::unexpected(fail("open copy destination " + shown_destination + ": " + errno_text(errno)));
    }
    if (::lseek(out.get(), static_cast<off_t>(copied), SEEK_SET) < 0) {
      return std::unexpected(fail("seek copy destination " + shown_destination + ": " + errno_text(errno)));
    }
    arrival::fill::KernelCopy kernel;
    while (copied < copy.planned_size) {
      if (auto checked = progress(0); !checked) return checked;
      if (auto floor = reservation_check(reservation); !floor) return floor;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(copy.planned_size - copied, kImportCopyChunk));
      if (auto checked = progress(0); !checked) return checked;
      auto got = kernel.piece(in->get(), out.get(), n);
      if (!got) return std::unexpected(fail(copy_failure_text(shown_source, got.error())));
      if (*got == 0) return std::unexpected(fail("copy source " + shown_source + " ended before its planned size"));
      // The digest is of the bytes as they lie in the destination.
      if (digest) {
        if (auto back = read_back(out.get(), copied, *got, buffer, *digest); !back) return back;
      }
      reservation.consume(*got);
      if (auto reported = progress(*got); !reported) return reported;
      copied += *got;
    }
    if (auto checked = progress(0); !checked) return checked;
  }

  if (digest && digest->finish_hex() != *copy.expected_sha256) {
    ::unlink(destination.c_str());
    return std::unexpected(fail("copied file " + shown_destination + " does not match its planned sha256"));
  }
  return set_copy_mode(destination, copy_mode_of(source));
}

namespace {

constexpr std::string_view kCopyDetail = "copying selected model files";
constexpr std::string_view kLinkDetail = "linking selected model files";

ImportResult<std::uint64_t> total_size(const std::vector<SnapshotFile>& files) {
  std::uint64_t total = 0;
  for (const SnapshotFile& file : files) {
    if (sum_overflows(total, file.size_bytes, total)) return std::unexpected(fail("selected import size overflow"));
  }
  return total;
}

// A copy keeps a place of its identity and needs what is not staged yet.
ImportResult<std::uint64_t> prepare_copy_place(const std::vector<SnapshotFile>& files, const fs::path& staging,
                                               std::uint64_t total, const arrival::ActivityHandle& activity) {
  report_activity_phase(activity, kCopyDetail);
  if (auto prepared = prepare_import_staging(staging, kSelectedFilesIdentity); !prepared) {
    return std::unexpected(prepared.error());
  }
  std::uint64_t staged = 0;
  for (const SnapshotFile& file : files) {
    const StagedFileSize present = measure_staged_file(staging, file.relative_path);
    if (!present.inside) continue;
    if (sum_overflows(staged, std::min(file.size_bytes, present.size), staged)) {
      return std::unexpected(fail("selected copy progress overflow"));
    }
  }
  return total > staged ? total - staged : 0;
}

// A link starts from an empty place and needs no bytes.
ImportResult<std::uint64_t> prepare_link_place(const fs::path& staging, const arrival::ActivityHandle& activity) {
  report_activity_phase(activity, kLinkDetail);
  if (auto reset = reset_import_staging(staging); !reset) return std::unexpected(reset.error());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fail("create selected import staging: " + ec_text(ec)));
  return 0;
}

ImportResult<void> copy_into_place(const std::vector<SnapshotFile>& files, const fs::path& staging,
                                   std::uint64_t need, const ImportStopCheck& check,
                                   const arrival::ActivityHandle& activity, cache::DiskReservation& reservation) {
  auto filled = arrival::fill::for_each_in_flight<ImportError>(files.size(), arrival::fill::kFilesInFlight, [&](std::size_t i) -> ImportResult<void> {
    const SnapshotFile& file = files[i];
    if (auto checked = consult_stop_check(check); !checked) return checked;
    if (auto made = create_import_parent_directories(staging, file.relative_path); !made) return made;
    ResumableCopy copy;
    copy.destination = staging / fs::path(file.relative_path);
    copy.planned_size = file.size_bytes;
    copy.detail = std::string(kCopyDetail);
    copy.progress_total = need;
    return resumable_copy_file(file, copy, check, activity, reservation);
  });
  if (!filled) return filled;
  // One flush of the place for all its files: its publication then has
  // none of their data left to write before "refs/main".
  if (auto synced = arrival::fill::sync_tree(staging); !synced) {
    return std::unexpected(fail("flush import staging: " + synced.error().to_string()));
  }
  finish_activity_phase(activity, kCopyDetail, need);
  return {};
}

// The directory of the last source file, kept open for the next one of the
// same directory (its intermediate links followed, as a path would be).
class SourceDirectory {
 public:
  /// The directory holding `file`, kept open for the next file of the
  /// same one (the same text before the last separator).
  IoResult<int> open(const fs::path& file) {
    const std::string& text = file.native();
    const std::string_view prefix = std::string_view(text).substr(0, text.rfind('/') + 1);
    if (fd_ && prefix == prefix_) return fd_.get();
    prefix_ = prefix;
    fd_.reset(::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) return std::unexpected(IoError::last_os_error());
    return fd_.get();
  }

 private:
  std::string prefix_;
  UniqueFd fd_;
};

// Links `file` into `to` as `name`: its source name is linked without
// following a final link, then the new entry must be the very inode the
// walk listed (a regular file of the listed size); anything else is
// unlinked again and refused. An entry already standing at `name` is
// removed first.
ImportResult<void> link_listed_file(const SnapshotFile& file, int from, int to, const fs::path& staging) {
  const std::string source_name(last_component(file.source_path.native()));
  const std::string name(last_component(file.relative_path));
  int linked = ::linkat(from, source_name.c_str(), to, name.c_str(), 0);
  if (linked != 0 && errno == EEXIST) {
    if (auto removed = remove_stale_import_entry(staging / fs::path(file.relative_path)); !removed) return removed;
    linked = ::linkat(from, source_name.c_str(), to, name.c_str(), 0);
  }
  const auto shown = [&] { return file.source_path.string(); };
  const auto changed = [&] { return "copy source " + shown() + " is no longer the file the import listed"; };
  const auto listed = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == file.device && st.st_ino == file.inode &&
           static_cast<std::uint64_t>(st.st_size) == file.size_bytes;
  };
  struct stat st {};
  if (linked != 0) {
    // A source that changed (a directory now) is refused as such.
    const int err = errno;
    if (::fstatat(from, source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(fail("open copy source " + shown() + ": " + errno_text(errno)));
    }
    if (!listed(st)) return std::unexpected(fail(changed()));
    return std::unexpected(fail("hardlink " + shown() + " without fallback: " + errno_text(err)));
  }
  if (::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::unlinkat(to, name.c_str(), 0);
    return std::unexpected(fail("open copy source " + shown() + ": " + errno_text(err)));
  }
  if (!listed(st)) {
    ::unlinkat(to, name.c_str(), 0);
    return std::unexpected(fail(changed()));
  }
  return {};
}

ImportResult<void> link_into_place(const std::vector<SnapshotFile>& files, const fs::path& staging,
                                   std::uint64_t total, const ImportStopCheck& check,
                                   const arrival::ActivityHandle& activity) {
  auto places = PlaceDirectories::open(staging);
  if (!places) return std::unexpected(places.error());
  SourceDirectory sources;
  for (const SnapshotFile& file : files) {
    if (auto checked = consult_stop_check(check); !checked) return checked;
    auto to = places->parent_of(file.relative_path);
    if (!to) return std::unexpected(to.error());
    auto from = sources.open(file.source_path);
    if (!from) {
      return std::unexpected(fail("open copy source " + file.source_path.string() + ": " + from.error().to_string()));
    }
    if (auto linked = link_listed_file(file, *from, *to, staging); !linked) return linked;
    if (auto reported = report_import_progress(check, activity, kLinkDetail, file.size_bytes, total); !reported) {
      return reported;
    }
  }
  // The linked files' data is their owner's, who may have written it just
  // now: one flush of their file system (the place's: a hard link never
  // leaves it) puts it on disk before the publication names it. An `fsync`
  // per file would cost a device flush each.
  if (auto synced = arrival::fill::sync_tree(staging); !synced) {
    return std::unexpected(fail("flush import staging: " + synced.error().to_string()));
  }
  finish_activity_phase(activity, kLinkDetail, total);
  return {};
}

}  // namespace

std::string_view selected_staging_phase(ImportMode mode) {
  return mode == ImportMode::Link ? kLinkDetail : kCopyDetail;
}

ImportResult<std::uint64_t> prepare_selected_staging(const std::vector<SnapshotFile>& files, const fs::path& staging,
                                                     ImportMode mode, const arrival::ActivityHandle& activity) {
  auto total = total_size(files);
  if (!total) return total;
  switch (mode) {
    case ImportMode::Copy:
      return prepare_copy_place(files, staging, *total, activity);
    case ImportMode::Link:
      return prepare_link_place(staging, activity);
    case ImportMode::Move:
      break;
  }
  return std::unexpected(fail("partial move cannot stage selected files"));
}

ImportResult<void> fill_selected_staging(const std::vector<SnapshotFile>& files, const fs::path& staging,
                                         ImportMode mode, std::uint64_t need, const ImportStopCheck& check,
                                         const arrival::ActivityHandle& activity,
                                         cache::DiskReservation& reservation) {
  if (mode == ImportMode::Copy) return copy_into_place(files, staging, need, check, activity, reservation);
  auto total = total_size(files);
  if (!total) return std::unexpected(total.error());
  return link_into_place(files, staging, *total, check, activity);
}

namespace {

// Whether the tree under `dir` holds only directories and, at `top`, the
// files the worker writes itself before any model file (a private model's
// metadata, its temporary too, and "refs/main").
bool holds_no_staged_file(const fs::path& top, const fs::path& dir, unsigned depth) {
  if (depth > 16) return false;
  auto names = list_directory_names(dir);
  if (!names) return false;
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    auto status = own_status(path);
    if (!status) return false;
    if (S_ISDIR(status->st_mode)) {
      if (!holds_no_staged_file(top, path, depth + 1)) return false;
      continue;
    }
    const bool own = S_ISREG(status->st_mode) &&
                     (path == top / cache::kPrivateMetadataName || path == top / cache::kPrivateMetadataTemporaryName ||
                      path == top / "refs" / "main");
    if (!own) return false;
  }
  return true;
}

}  // namespace

void sweep_import_staging_leftover(const fs::path& staging) {
  auto identity = import_staging_identity_path(staging);
  if (!identity) return;
  auto status = own_status(staging);
  if (!status && status.error() != ENOENT) return;
  if (status) {
    if (!S_ISDIR(status->st_mode) || !holds_no_staged_file(staging, staging, 0)) return;
    if (!files::remove_tree_in_dir(staging)) return;
  }
  // The place goes first: a kill between the two leaves the identity file
  // alone, which the next sweep removes.
  if (auto id_status = own_status(*identity); id_status && S_ISREG(id_status->st_mode)) ::unlink(identity->c_str());
}

}  // namespace mrvn::model_import
