// Model folders for the import tests: hub repositories with blobs and
// snapshot links, raw weights folders and the cache disks around them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "modules/cache/cache_disks.hpp"

namespace mrvn::model_import::test {

namespace fs = std::filesystem;

inline const std::string kRev = std::string(40, 'a');

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// A hub repository directory `dir` at `revision`: every file a blob named
/// after its path, linked from the snapshot by a relative link.
inline fs::path make_hub_repo(const fs::path& dir, const std::map<std::string, std::string>& files,
                              const std::string& revision = kRev) {
  fs::create_directories(dir / "blobs");
  write_file(dir / "refs" / "main", revision);
  const fs::path snapshot = dir / "snapshots" / revision;
  fs::create_directories(snapshot);
  for (const auto& [relative, content] : files) {
    std::string blob = "blob-";
    for (char c : relative) blob += c == '/' ? '_' : c;
    write_file(dir / "blobs" / blob, content);
    const fs::path link = snapshot / relative;
    fs::create_directories(link.parent_path());
    std::string up = "../..";
    for (char c : relative) {
      if (c == '/') up += "/..";
    }
    fs::create_symlink(up + "/blobs/" + blob, link);
  }
  return dir;
}

inline fs::path repo_dir_of(const fs::path& hub, const std::string& repo_id) {
  std::string name = "models--";
  for (char c : repo_id) name += c == '/' ? std::string("--") : std::string(1, c);
  return hub / name;
}

/// Gives `root` and everything below it (links themselves) to `uid`, with
/// `dir_mode` for directories and `file_mode` for files: a folder of an
/// ordinary user, open to all.
inline void give_tree_to(const fs::path& root, uid_t uid, mode_t dir_mode = 0777, mode_t file_mode = 0666) {
  const auto give = [&](const fs::path& path) {
    ::lchown(path.c_str(), uid, uid);
    if (fs::is_symlink(path)) return;
    ::chmod(path.c_str(), fs::is_directory(path) ? dir_mode : file_mode);
  };
  give(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) give(it->path());
}

/// Each entry below `root` ("" for itself) with its owner, group and mode
/// (0 for a link).
inline std::map<std::string, std::tuple<uid_t, gid_t, mode_t>> owners_below(const fs::path& root) {
  std::map<std::string, std::tuple<uid_t, gid_t, mode_t>> out;
  const auto add = [&](const fs::path& path, const std::string& relative) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    out[relative] = {st.st_uid, st.st_gid, S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777};
  };
  add(root, "");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    add(it->path(), fs::relative(it->path(), root).string());
  }
  return out;
}

/// What a folder holds: each entry below `root` ("" for itself) with its
/// inode, owner, group and mode, and a file's bytes or a link's text.
inline std::map<std::string, std::string> tree_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  const auto add = [&](const fs::path& path, const std::string& relative) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string& entry = out[relative];
    entry = std::to_string(st.st_ino) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
            std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) {
      entry += fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      entry += std::string(std::istreambuf_iterator<char>(in), {});
    }
  };
  add(root, "");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    add(it->path(), fs::relative(it->path(), root).string());
  }
  return out;
}

/// 0 when the user `uid` can open `path` for writing, else the errno it
/// meets (tried in a child that became that user).
inline int open_for_writing_as(uid_t uid, const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(250);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A process of the user `uid` holding a writable shared mapping of a file,
/// its first page dirtied, that writes through it when asked.
class MappedWriter {
 public:
  MappedWriter(const fs::path& path, uid_t uid) {
    if (::pipe2(ask_, O_CLOEXEC) != 0 || ::pipe2(told_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask_[1]);
      ::close(told_[0]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(250);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) _exit(251);
      auto* bytes = static_cast<char*>(
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      if (bytes == MAP_FAILED) _exit(252);
      ::close(fd);
      bytes[0] = static_cast<char>(bytes[0] + 0);
      char buffer[64];
      if (::write(told_[1], "m", 1) != 1) _exit(253);
      for (ssize_t n; (n = ::read(ask_[0], buffer, sizeof buffer)) > 0;) {
        std::memcpy(bytes, buffer, static_cast<std::size_t>(n));
        if (::write(told_[1], "w", 1) != 1) _exit(254);
      }
      _exit(0);
    }
    ::close(std::exchange(ask_[0], -1));
    ::close(std::exchange(told_[1], -1));
    char mapped = 0;
    ready_ = pid_ > 0 && ::read(told_[0], &mapped, 1) == 1 && mapped == 'm';
  }
  ~MappedWriter() {
    ::close(ask_[1]);
    ::close(told_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  MappedWriter(const MappedWriter&) = delete;
  MappedWriter& operator=(const MappedWriter&) = delete;
  bool ready() const { return ready_; }
  /// Writes `text` at the start of the mapping.
  bool write(const std::string& text) {
    char written = 0;
    return ::write(ask_[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           ::read(told_[0], &written, 1) == 1 && written == 'w';
  }

 private:
  int ask_[2] = {-1, -1};
  int told_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ready_ = false;
};

/// Every entry of the tree at `root` (itself included, links not
/// followed) belongs to the worker and, but links, is not writable by
/// group or others: the paths that are not.
inline std::vector<std::string> not_held_by_worker(const fs::path& root) {
  std::vector<std::string> out;
  const auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
        (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      out.push_back(path.lexically_relative(root).string());
    }
  };
  check(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) check(it->path());
  return out;
}

/// Cache disks whose primary (default download) folder is `primary`.
inline cache::ResolvedCacheDisks disks_with_primary(const fs::path& primary) {
  cache::ResolvedCacheDisks disks;
  disks.primary_disk.host_path = primary.native();
  disks.primary_disk.is_default_download = true;
  disks.disks.push_back(disks.primary_disk);
  return disks;
}

}  // namespace mrvn::model_import::test
