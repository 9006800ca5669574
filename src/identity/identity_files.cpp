/*
 * Provides the identity area's file primitives: reading text without following a final symbolic
 * link, testing for an entry, opening a directory descriptor, and replacing several files of one
 * directory as one sequence. replace_files_together stages each file through write_temporary,
 * optionally removes an old entry, then renames, and on any failure remove_temporaries unlinks the
 * temporaries not yet renamed. A process-wide atomic hook, set by set_replace_stage_hook_for_test,
 * is called through stage_reached after each stage so tests can stop at a known point.
 */
#include "identity/identity_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::identity {
namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kDefaultFileMode = 0666;  // before the umask

// Stored with release and loaded with acquire, so a hook set by one thread is seen whole by the
// replacing thread.
std::atomic<ReplaceStageTestHook> g_replace_stage_hook{nullptr};

void stage_reached(std::string_view stage) {
  if (auto hook = g_replace_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

// Retries only on EINTR; any other failure returns the errno of that call.
IoResult<void> retry_fchmod(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Writes one temporary file completely, flushes it and closes its writing
// descriptor; it stays locked until the replacement ends.
IoResult<void> write_temporary(files::UniqueTemporary& tmp, const StagedFile& file) {
  const int fd = tmp.fd.get();
  // The umask may have cleared owner bits of a private file; fix them on
  // the descriptor.
  if (file.private_mode) {
    if (auto r = retry_fchmod(fd, kPrivateMode); !r) return r;
  }
  if (auto r = files::write_all(fd, file.bytes); !r) return r;
  if (auto r = files::fsync_fd(fd); !r) return r;
  // release() hands the descriptor over so UniqueTemporary no longer closes it; an EINTR from
  // close is taken as success.
  if (::close(tmp.fd.release()) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
  return {};
}

void remove_temporaries(int dir_fd, const std::vector<files::UniqueTemporary>& staged, std::size_t from) {
  // Unlink failures are ignored; `from` lets a failed rename keep the entries already renamed.
  for (std::size_t i = from; i < staged.size(); ++i) ::unlinkat(dir_fd, staged[i].name.c_str(), 0);
}

}  // namespace

void set_replace_stage_hook_for_test(ReplaceStageTestHook hook) {
  g_replace_stage_hook.store(hook, std::memory_order_release);
}

IoResult<std::string> read_text_nofollow(const std::filesystem::path& path) {
  auto out = files::read_file(path, files::FollowLinks::No);
  if (!out) return out;
  if (!text::is_valid_utf8(*out)) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return out;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat, so a dangling symbolic link still counts as existing; any failure, such as a denied
  // lookup, yields false.
  return ::lstat(path.c_str(), &st) == 0;
}

IoResult<UniqueFd> open_directory(const std::filesystem::path& dir) {
  // An empty path means the current directory.
  const char* name = dir.empty() ? "." : dir.c_str();
  UniqueFd fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fd;
}

WorkerResult<void> replace_files_together(int dir_fd, const std::vector<StagedFile>& files,
                                          const std::string& remove_first) {
  std::vector<files::UniqueTemporary> staged;
  staged.reserve(files.size());
  for (const auto& file : files) {
    // Private files start at 0600, others at 0666 before the umask.
    auto tmp = files::create_unique_temporary(dir_fd, file.name, file.private_mode ? kPrivateMode : kDefaultFileMode);
    if (!tmp) {
      // Nothing has been renamed yet, so every temporary made so far is removed.
      remove_temporaries(dir_fd, staged, 0);
      return std::unexpected(tmp.error());
    }
    staged.push_back(std::move(*tmp));
    if (auto r = write_temporary(staged.back(), file); !r) {
      remove_temporaries(dir_fd, staged, 0);
      return std::unexpected(WorkerError::io(r.error()));
    }
  }
  stage_reached("staged");

  // Without the old entry an interrupted replacement leaves the directory
  // without it rather than beside files that no longer match it.
  if (!remove_first.empty()) {
    // ENOENT is accepted so a first replacement, with no old entry, proceeds.
    if (::unlinkat(dir_fd, remove_first.c_str(), 0) != 0 && errno != ENOENT) {
      const auto error = IoError::last_os_error();
      remove_temporaries(dir_fd, staged, 0);
      return std::unexpected(WorkerError::io(error));
    }
    // Makes the removal durable before any new file appears under its name.
    if (auto r = files::fsync_fd(dir_fd); !r) {
      remove_temporaries(dir_fd, staged, 0);
      return std::unexpected(WorkerError::io(r.error()));
    }
    stage_reached("removed");
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    // staged[i] belongs to files[i] because both were filled in the same order.
    if (::renameat(dir_fd, staged[i].name.c_str(), dir_fd, files[i].name.c_str()) != 0) {
      const auto error = IoError::last_os_error();
      // Entries before i are already in place; only i onward are still temporaries.
      remove_temporaries(dir_fd, staged, i);
      return std::unexpected(WorkerError::io(error));
    }
    stage_reached("renamed:" + files[i].name);
  }
  (void)files::fsync_fd(dir_fd);
  return {};
}

}  // namespace mrvn::identity
