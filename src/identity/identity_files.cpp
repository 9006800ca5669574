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

std::atomic<ReplaceStageHookForTest> g_replace_stage_hook{nullptr};

void stage_reached(std::string_view stage) {
  if (auto hook = g_replace_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

IoResult<void> retry_fchmod(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Writes one temporary file completely and flushes it.
IoResult<void> write_temporary(int dir_fd, const std::string& tmp_name, const StagedFile& file) {
  const mode_t mode = file.private_mode ? kPrivateMode : kDefaultFileMode;
  UniqueFd fd(::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(IoError::last_os_error());
  // The umask may have cleared owner bits of a private file; fix them on
  // the descriptor.
  if (file.private_mode) {
    if (auto r = retry_fchmod(fd.get(), kPrivateMode); !r) return r;
  }
  if (auto r = files::write_all(fd.get(), file.bytes); !r) return r;
  if (auto r = files::fsync_fd(fd.get()); !r) return r;
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
  return {};
}

void remove_temporaries(int dir_fd, const std::vector<std::string>& names, std::size_t from) {
  for (std::size_t i = from; i < names.size(); ++i) ::unlinkat(dir_fd, names[i].c_str(), 0);
}

}  // namespace

void set_replace_stage_hook_ForTest(ReplaceStageHookForTest hook) {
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
  return ::lstat(path.c_str(), &st) == 0;
}

IoResult<UniqueFd> open_directory(const std::filesystem::path& dir) {
  const char* name = dir.empty() ? "." : dir.c_str();
  UniqueFd fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fd;
}

WorkerResult<void> replace_files_together(int dir_fd, const std::vector<StagedFile>& files,
                                          const std::string& remove_first) {
  std::vector<std::string> tmp_names;
  tmp_names.reserve(files.size());
  for (const auto& file : files) {
    auto uuid = files::generate_uuid_v4();
    if (!uuid) {
      remove_temporaries(dir_fd, tmp_names, 0);
      return std::unexpected(uuid.error());
    }
    tmp_names.push_back("." + file.name + "." + *uuid + ".tmp");
    if (auto r = write_temporary(dir_fd, tmp_names.back(), file); !r) {
      remove_temporaries(dir_fd, tmp_names, 0);
      return std::unexpected(WorkerError::io(r.error()));
    }
  }
  stage_reached("staged");

  // Without the old entry an interrupted replacement leaves the directory
  // without it rather than beside files that no longer match it.
  if (!remove_first.empty()) {
    if (::unlinkat(dir_fd, remove_first.c_str(), 0) != 0 && errno != ENOENT) {
      const auto error = IoError::last_os_error();
      remove_temporaries(dir_fd, tmp_names, 0);
      return std::unexpected(WorkerError::io(error));
    }
    if (auto r = files::fsync_fd(dir_fd); !r) {
      remove_temporaries(dir_fd, tmp_names, 0);
      return std::unexpected(WorkerError::io(r.error()));
    }
    stage_reached("removed");
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::renameat(dir_fd, tmp_names[i].c_str(), dir_fd, files[i].name.c_str()) != 0) {
      const auto error = IoError::last_os_error();
      remove_temporaries(dir_fd, tmp_names, i);
      return std::unexpected(WorkerError::io(error));
    }
    stage_reached("renamed:" + files[i].name);
  }
  (void)files::fsync_fd(dir_fd);
  return {};
}

}  // namespace mrvn::identity
