#include "modules/cache/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/weights/weights_error.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkingDetail = "linking from referenced cache";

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

IoResult<void> write_all(int fd, const char* data, std::size_t len) {
  return files::write_all(fd, std::string_view(data, len));
}

IoResult<std::size_t> read_some(int fd, char* buf, std::size_t len) {
  while (true) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<void> recreate_symlink(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path link_target = fs::read_symlink(source, ec);
  if (ec) return std::unexpected(from_ec(ec));
  ::unlink(target.c_str());
  if (::symlink(link_target.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// Flushes every regular file and directory of a staged tree (links are not
// followed), deepest first, so the tree is durable before it is published.
IoResult<void> flush_tree(const fs::path& dir) {
  std::error_code ec;
  const auto names = list_names(dir, ec);
  if (ec) return std::unexpected(from_ec(ec));
  for (const auto& name : names) {
    const fs::path entry = dir / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = flush_tree(entry); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return std::unexpected(last_error());
      if (auto ok = files::fsync_fd(fd.get()); !ok) return ok;
    }
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return files::fsync_fd(fd.get());
}

IoResult<void> flush_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return files::fsync_fd(fd.get());
}

// Flushes the staged tree, renames it onto the destination and flushes the
// directory holding both.
CopyResult flush_and_publish(const fs::path& staging, const fs::path& dest) {
  if (auto ok = flush_tree(staging); !ok) {
    return std::unexpected(CopyError::step("flush staged dir failed", ok.error()));
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    const IoError cause = last_error();
    return std::unexpected(CopyError::step("rename staged dir failed", cause));
  }
  if (auto ok = flush_dir(dest.parent_path().empty() ? fs::path(".") : dest.parent_path()); !ok) {
    return std::unexpected(CopyError::step("flush destination dir failed", ok.error()));
  }
  return {};
}

struct ResumableCopy {
  const CopyProgress& progress;
  const CopyOptions& options;
  std::vector<char> buffer = std::vector<char>(kCopyChunk);

  bool cancelled() const { return options.cancelled != nullptr && options.cancelled->load(std::memory_order_acquire); }

  CopyResult copy_file(const fs::path& source, const fs::path& staged) {
    struct stat src {};
    if (::stat(source.c_str(), &src) != 0) return io_fail();
    const std::uint64_t source_size = static_cast<std::uint64_t>(src.st_size);
    std::uint64_t start = 0;
    struct stat dst {};
    if (::lstat(staged.c_str(), &dst) == 0) {
      if (S_ISREG(dst.st_mode)) {
        start = static_cast<std::uint64_t>(dst.st_size);
      } else if (::unlink(staged.c_str()) != 0) {
        // Only a regular file is resumed; anything else planted here goes.
        return io_fail();
      }
    } else if (errno != ENOENT) {
      return io_fail();
    }
    if (start > source_size) {
      if (::unlink(staged.c_str()) != 0) return io_fail();
      progress(CopyProgressEvent::Discarded, source_size);
      start = 0;
    }
    if (start == source_size) return {};
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return io_fail();
    if (::lseek(in.get(), static_cast<off_t>(start), SEEK_SET) < 0) return io_fail();
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
    UniqueFd out(::open(staged.c_str(), flags, 0666));
    if (!out) return io_fail();
    if (::lseek(out.get(), static_cast<off_t>(start), SEEK_SET) < 0) return io_fail();
    while (true) {
      if (cancelled()) return std::unexpected(CopyError::cancelled());
      auto n = read_some(in.get(), buffer.data(), buffer.size());
      if (!n) return std::unexpected(CopyError::io(n.error()));
      if (*n == 0) break;
      if (options.pacer != nullptr) options.pacer->throttle(*n);
      if (auto ok = write_all(out.get(), buffer.data(), *n); !ok) return std::unexpected(CopyError::io(ok.error()));
      if (options.reservation != nullptr) options.reservation->consume(*n);
      progress(CopyProgressEvent::Copied, *n);
    }
    return {};
  }

  CopyResult copy_tree(const fs::path& source, const fs::path& staged, int depth) {
    if (depth > kCopyMaxDepth) return std::unexpected(CopyError::message("source tree too deep"));
    std::error_code ec;
    // A staged directory is entered only when it is a real directory, never
    // through a symbolic link.
    struct stat st {};
    if (::lstat(staged.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(staged.c_str()) != 0) return io_fail();
    fs::create_directories(staged, ec);
    if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
    const auto names = list_names(source, ec);
    if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
    for (const auto& name : names) {
      const fs::path from = source / name;
      const fs::path to = staged / name;
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return io_fail();
      if (S_ISDIR(st.st_mode)) {
        if (auto ok = copy_tree(from, to, depth + 1); !ok) return ok;
      } else if (S_ISLNK(st.st_mode)) {
        if (auto ok = recreate_symlink(from, to); !ok) return std::unexpected(CopyError::io(ok.error()));
      } else {
        if (auto ok = copy_file(from, to); !ok) return ok;
      }
    }
    return {};
  }
};

struct LinkCopy {
  const std::atomic<bool>* cancelled;
  const LinkActivity& activity;
  std::uint64_t total;
  std::vector<char> buffer;

  CopyResult check(std::uint64_t bytes) {
    if (cancelled != nullptr && cancelled->load(std::memory_order_acquire)) {
      return std::unexpected(CopyError::cancelled());
    }
    if (activity) activity(kLinkingDetail, bytes, total);
    return {};
  }

  CopyResult copy_file(const fs::path& source, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return io_fail();
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return io_fail();
    if (buffer.empty()) buffer.resize(kCopyChunk);
    while (true) {
      if (auto ok = check(0); !ok) return ok;
      auto n = read_some(in.get(), buffer.data(), buffer.size());
      if (!n) return std::unexpected(CopyError::io(n.error()));
      if (*n == 0) break;
      if (auto ok = write_all(out.get(), buffer.data(), *n); !ok) return std::unexpected(CopyError::io(ok.error()));
      if (auto ok = check(*n); !ok) return ok;
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || ::fchmod(out.get(), st.st_mode & 07777) != 0) return io_fail();
    return {};
  }

  CopyResult link_tree(const fs::path& source, const fs::path& target) {
    if (auto ok = check(0); !ok) return ok;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
    const auto names = list_names(source, ec);
    if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
    for (const auto& name : names) {
      if (auto ok = check(0); !ok) return ok;
      const fs::path from = source / name;
      const fs::path to = target / name;
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return io_fail();
      if (S_ISDIR(st.st_mode)) {
        if (auto ok = link_tree(from, to); !ok) return ok;
      } else if (S_ISLNK(st.st_mode)) {
        if (auto ok = recreate_symlink(from, to); !ok) return std::unexpected(CopyError::io(ok.error()));
      } else if (::link(from.c_str(), to.c_str()) == 0) {
        if (auto ok = check(static_cast<std::uint64_t>(st.st_size)); !ok) return ok;
      } else {
        if (auto ok = copy_file(from, to); !ok) return ok;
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
      return "copy failed: " + std::string(weights::kTransferCancelledText);
    case Kind::TaskPanicked:
      return "copy task panicked: " + text_;
  }
  return text_;
}

std::uint8_t CopyError::kind_code() const {
  switch (kind_) {
    case Kind::Message:
    case Kind::Io:
    case Kind::Step:
      return 9;
    case Kind::TaskPanicked:
      return 0;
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

std::uint8_t TransferError::kind_code() const {
  return std::visit(
      [](const auto& v) -> std::uint8_t {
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
std::uint8_t classify_copy_error(const TransferError& error) { return error.kind_code(); }

std::pair<std::string, std::optional<std::uint8_t>> describe_copy_failure(const TransferError& error) {
  const std::uint8_t code = classify_copy_error(error);
  return {error.to_string(), code == kNoKindCode ? std::nullopt : std::optional<std::uint8_t>(code)};
}

std::expected<std::uint64_t, CopyError> measure_resumable_copy_bytes(const fs::path& source, const fs::path& staged,
                                                                     int depth) {
  if (depth > kCopyMaxDepth) return std::unexpected(CopyError::message("source tree too deep"));
  std::error_code ec;
  const auto names = list_names(source, ec);
  if (ec) return std::unexpected(CopyError::io(from_ec(ec)));
  std::uint64_t total = 0;
  for (const auto& name : names) {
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

std::expected<void, CopyError> copy_repo_via_staging(const fs::path& source_repo, const fs::path& dest_repo,
                                                     const CopyProgress& progress, const CopyOptions& options) {
  if (same_directory(source_repo, dest_repo)) return {};
  const auto revision = read_main_ref_revision(source_repo);
  if (!revision) return std::unexpected(CopyError::message("source repo has no valid revision"));
  const fs::path staging = append_path_suffix(dest_repo, std::string(kCopyStagingInfix) + *revision);
  const fs::path identity = staging / kStagingIdentityName;
  std::error_code ec;
  struct stat st {};
  if (::lstat(staging.c_str(), &st) == 0) {
    auto content = S_ISDIR(st.st_mode) ? files::read_file(identity) : IoResult<std::string>(std::unexpected(IoError()));
    const bool reusable = content && text::trim_unicode(*content) == *revision;
    if (!reusable) {
      fs::remove_all(staging, ec);
      if (ec) return std::unexpected(CopyError::step("reset stale staging dir failed", from_ec(ec)));
      progress(CopyProgressEvent::StagingReset, 0);
    }
  }
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(CopyError::step("create staging dir failed", from_ec(ec)));
  if (auto ok = write_fixed_name_file(identity, *revision); !ok) {
    return std::unexpected(CopyError::step("write staging identity failed", ok.error()));
  }
  auto present = measure_resumable_copy_bytes(source_repo, staging, 0);
  if (!present) return std::unexpected(present.error());
  progress(CopyProgressEvent::Resumed, *present);
  ResumableCopy copy{progress, options};
  if (auto ok = copy.copy_tree(source_repo, staging, 0); !ok) return ok;
  if (::unlink(identity.c_str()) != 0) {
    const IoError cause = last_error();
    return std::unexpected(CopyError::step("remove staging identity failed", cause));
  }
  if (::lstat(dest_repo.c_str(), &st) == 0) {
    if (has_resolved_snapshot(dest_repo)) {
      const auto existing = read_main_ref_revision(dest_repo);
      if (existing && *existing == *revision) {
        fs::remove_all(staging, ec);
        return {};
      }
      return std::unexpected(CopyError::publish_conflict(existing.value_or("unknown")));
    }
    fs::remove_all(dest_repo, ec);
    if (ec) return std::unexpected(CopyError::step("remove incomplete destination failed", from_ec(ec)));
  }
  auto published = flush_and_publish(staging, dest_repo);
  if (!published) {
    if (has_resolved_snapshot(dest_repo) && read_main_ref_revision(dest_repo) == revision) {
      fs::remove_all(staging, ec);
      return {};
    }
  }
  return published;
}

std::expected<void, CopyError> link_repo_from_referenced_cache(const fs::path& source_repo, const fs::path& dest_repo,
                                                               const std::atomic<bool>* stage_cancelled,
                                                               const LinkActivity& activity,
                                                               std::uint64_t total_bytes) {
  if (same_directory(source_repo, dest_repo)) return {};
  const fs::path staging = append_path_suffix(dest_repo, kStagingSuffix);
  std::error_code ec;
  fs::remove_all(staging, ec);
  LinkCopy link{stage_cancelled, activity, total_bytes, {}};
  if (auto ok = link.link_tree(source_repo, staging); !ok) return ok;
  if (auto ok = link.check(0); !ok) return ok;
  fs::remove_all(dest_repo, ec);
  return flush_and_publish(staging, dest_repo);
}

}  // namespace mrvn::cache
