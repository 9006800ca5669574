/*
 * Reads blob files straight from containerd's content store. ContentRootCache asks containerd for
 * the store root once per socket path. open_blob_file opens the blob beneath that root and checks
 * its type and size. read_blob_piece fills the BlobFile's buffer, first with page-cache reads that
 * do not wait, then finishing on the blocking pool. A process-wide list remembers file systems
 * that refused such reads.
 */
#include "modules/registry/registry_blob_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "modules/registry/registry_front.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::registry {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::registry::registry_blob_file";

BlobReadTestHook read_hook = nullptr;

void note_read_step(std::string_view step) {
  if (read_hook != nullptr) read_hook(step);
}

// The file systems that refused a read without waiting. A device number is
// given again to a later mount, so the type is kept beside it.
class NoWaitRefusals {
 public:
  bool refused(std::uint64_t device, std::int64_t type) const {
    std::lock_guard lock(mutex_);
    return std::find(refused_.begin(), refused_.end(), std::pair(device, type)) != refused_.end();
  }
  void add(std::uint64_t device, std::int64_t type) {
    std::lock_guard lock(mutex_);
    // Duplicates are skipped, so each device and type pair appears at most once.
    if (std::find(refused_.begin(), refused_.end(), std::pair(device, type)) == refused_.end()) {
      refused_.emplace_back(device, type);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> refused_;
};

NoWaitRefusals& nowait_refusals() {
  static NoWaitRefusals refusals;
  return refusals;
}

// Reads bytes [from, length) of the piece at `offset` into the buffer.
std::expected<std::size_t, int> read_at(std::shared_ptr<BlobFile> file, std::uint64_t offset, std::size_t length,
                                        std::size_t from) {
  // Reading starts at `from`, the bytes the no-wait reads already placed. For example, from 300000
  // with length 1048576 reads the remaining 748576 bytes.
  std::size_t done = from;
  while (done < length) {
    const ssize_t n = ::pread(file->fd.get(), file->buffer.data() + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // At end of file the count so far is returned, below `length`.
    if (n == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
  return done;
}

}  // namespace

asio::awaitable<std::optional<std::string>> ContentRootCache::root_of(const containerd::ContainerdChannel& channel) {
  const std::string socket = channel.socket_path();
  {
    std::lock_guard lock(mutex_);
    // A cached "no root" answer is returned too, so containerd is not asked again for that socket.
    if (const auto it = roots_.find(socket); it != roots_.end()) co_return it->second;
  }
  auto root = co_await containerd::get_containerd_content_root(channel);
  if (!root) {
    log::debug(kTarget, "containerd content store root unknown", {{"socket", socket}, {"error", root.error()}});
    co_return std::nullopt;
  }
  if (!*root) log::debug(kTarget, "containerd names no content store root", {{"socket", socket}});
  std::lock_guard lock(mutex_);
  // Two requests that both missed may both ask; insert_or_assign lets the later answer replace the
  // earlier one.
  roots_.insert_or_assign(socket, *root);
  co_return *root;
}

std::expected<std::shared_ptr<BlobFile>, std::string> open_blob_file(const std::string& root, std::string_view digest,
                                                                    std::uint64_t size) {
  if (!is_sha256_digest(digest)) return std::unexpected(std::string("not a sha256 digest"));
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected("content store root: " + IoError::from_errno(errno).to_string());
  const UniqueFd root_fd(dir);
  // substr(7) drops "sha256:", leaving the 64 hex digits as the file name.
  const std::string relative = "blobs/sha256/" + std::string(digest.substr(7));
  auto opened = files::open_beneath(root_fd.get(), relative, O_RDONLY | O_NOCTTY | O_NONBLOCK, files::FollowLinks::No);
  if (!opened) return std::unexpected("blob file: " + IoError::from_errno(opened.error()).to_string());
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected("blob file: " + IoError::from_errno(errno).to_string());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("blob file is not a regular file"));
  // A file whose size differs from containerd's report is refused rather than served.
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    return std::unexpected("blob file holds " + std::to_string(st.st_size) + " bytes, containerd reports " +
                           std::to_string(size));
  }
  auto file = std::make_shared<BlobFile>();
  file->device = static_cast<std::uint64_t>(st.st_dev);
  struct statfs fs{};
  // If fstatfs fails, fs_type stays 0 and the refusal list keys on the device and type 0.
  if (::fstatfs(opened->get(), &fs) == 0) file->fs_type = static_cast<std::int64_t>(fs.f_type);
  file->try_nowait = !nowait_refusals().refused(file->device, file->fs_type);
  file->fd = std::move(*opened);
  return file;
}

void set_blob_read_hook_for_test(BlobReadTestHook hook) { read_hook = hook; }

asio::awaitable<std::expected<std::size_t, int>> read_blob_piece(std::shared_ptr<BlobFile> file, std::uint64_t offset,
                                                                 std::size_t length) {
  // Longer requests are cut to one piece; the buffer grows to fit and is never shrunk.
  length = std::min(length, kBlobFilePiece);
  if (file->buffer.size() < length) file->buffer.resize(length);
  // What the page cache holds is copied here; the rest (or all of it, where
  // the file system cannot tell) is read on the blocking pool.
  std::size_t done = 0;
  while (file->try_nowait && done < length) {
    note_read_step("no-wait read");
    iovec io{file->buffer.data() + done, length - done};
    // GCC 12 under the sanitizers takes the one iovec for its first member
    // and warns of an overread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
    const ssize_t n = ::preadv2(file->fd.get(), &io, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
#pragma GCC diagnostic pop
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // End of file during no-wait reads returns the bytes read so far without using the pool.
    if (n == 0) co_return done;
    // EOPNOTSUPP means the file system cannot do RWF_NOWAIT. This file, and every later file on
    // the same device and type, goes straight to the pool.
    if (errno == EOPNOTSUPP) {
      file->try_nowait = false;
      nowait_refusals().add(file->device, file->fs_type);
      log::debug(kTarget, "file system refuses reads without waiting; blob reads go to the blocking pool",
                 {{"device", file->device}, {"type", file->fs_type}});
      break;
    }
    // Any other error ends the fast path and leaves the rest to the pool; EINTR retries.
    if (errno != EINTR) break;
  }
  if (done == length) co_return done;
  note_read_step("pool read");
  // The pool read continues from `done`, and a real error surfaces there as its errno. The
  // shared_ptr moves into the pool task, so the descriptor and buffer outlive a cancelled request.
  co_return co_await rt::offload(read_at, std::move(file), offset, length, done);
}

}  // namespace mrvn::registry
