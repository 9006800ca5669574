/*
 * Copies a local directory tree into a directory on the NFS origin, resuming files the origin
 * already partly holds. `upload_tree_to_nfs` lists one local directory and handles each entry by
 * kind. Directories are looked up or made remotely, then walked through `box_upload_tree_to_nfs`
 * one level deeper. Symbolic links are recreated with their local target after whatever stood
 * under the name is removed. Every other entry goes to `upload_file`, which compares sizes with
 * the remote object, then streams the missing tail in `session.write_size` chunks, paced when a
 * pacer is given.
 */
#include "modules/cache/origin/nfs/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/origin/nfs/remove.hpp"
#include "modules/cache/origin/nfs/walk.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

namespace fs = std::filesystem;


// Failures are split by side: errors from NFS calls are origin failures, errors from the local
// disk are storage failures.
TransferError origin_failure(std::string text) { return TransferError::message(std::move(text), module::FailureKind::Origin); }
TransferError local_failure(std::string text) { return TransferError::message(std::move(text), module::FailureKind::Storage); }
// Reads `errno` at call time, so it must run before any other call that could change it.
std::string errno_text() { return IoError::from_errno(errno).to_string(); }

/// `write_nfs_data` with its failure as an origin failure.
Transfer<void> write_chunk(NfsOriginSession& session, const FileHandle& file, std::uint64_t offset, std::string data) {
  // The whole `data` buffer is written at `offset`; any error text from the NFS call becomes an
  // origin failure.
  auto written = co_await write_nfs_data(session, file, offset, data);
  if (!written) co_return std::unexpected(origin_failure(written.error()));
  co_return std::expected<void, TransferError>();
}

// Only regular files are sent. A FIFO, socket or device in the tree makes the whole upload fail
// with a storage failure.
Transfer<void> upload_file(NfsOriginSession& session, fs::path local, std::string name, FileHandle dir,
                           bandwidth::TransferPacerPtr pacer) {
  struct stat st {};
  // `lstat` does not follow links, so a name that is a link fails the regular-file test below.
  if (::lstat(local.c_str(), &st) != 0) co_return std::unexpected(local_failure("stat local file: " + errno_text()));
  const auto local_size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) co_return std::unexpected(local_failure("open local file: not a regular file"));

  // A failed lookup is an error, while an empty result means nothing stands under `name` and a new
  // file is created.
  auto found = co_await call_nfs_lookup(session, dir, name);
  if (!found) co_return std::unexpected(origin_failure(found.error()));
  std::optional<FileHandle> handle;
  std::uint64_t offset = 0;
  if (*found) {
    // A reply without attributes is asked for them: taking it as size 0
    // would write over a longer object without truncating it.
    Attributes attributes;
    if ((*found)->attributes) {
      attributes = *(*found)->attributes;
    } else {
      auto fetched = co_await call_nfs_getattr(session, (*found)->handle);
      if (!fetched) co_return std::unexpected(origin_failure(fetched.error()));
      attributes = *fetched;
    }
    if (attributes.type != FileType::Reg) {
      // Something else stands there (a directory, a link): it is replaced,
      // never counted as the file.
      auto removed = co_await box_remove_nfs_tree(session, dir, name);
      if (!removed) co_return std::unexpected(origin_failure(removed.error()));
    } else if (attributes.size == local_size) {
      co_return std::expected<void, TransferError>();
    } else if (attributes.size < local_size) {
      handle = (*found)->handle;
      offset = attributes.size;
    } else {
      auto removed = co_await call_nfs_remove(session, dir, name);
      if (!removed) co_return std::unexpected(origin_failure(removed.error()));
    }
  }
  // `handle` is still empty when nothing stood there, when the old object was removed, or when it
  // was a different type.
  if (!handle) {
    auto created = co_await call_nfs_create(session, dir, name);
    if (!created) co_return std::unexpected(origin_failure(created.error()));
    handle = std::move(*created);
  }

  // Non-blocking open: a FIFO planted in the tree must not hang the seed.
  UniqueFd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) co_return std::unexpected(local_failure("open local file: " + errno_text()));
  // The checks are made again on the opened descriptor, because the path may have changed since
  // the `lstat` above.
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) co_return std::unexpected(local_failure("stat local file: " + errno_text()));
  if (!S_ISREG(opened.st_mode)) co_return std::unexpected(local_failure("open local file: not a regular file"));
  // The local read position must match the remote offset, so a resumed file continues at the same
  // byte on both sides.
  if (offset > 0 && ::lseek(in.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    co_return std::unexpected(local_failure("seek local file: " + errno_text()));
  }
  // Each read fills at most one NFS write, so a chunk never exceeds the session's write size.
  std::string buffer(session.write_size, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as a failure.
      if (errno == EINTR) continue;
      co_return std::unexpected(local_failure("read local file: " + errno_text()));
    }
    if (n == 0) break;
    // The pacer is charged for the bytes before they are sent, so it can delay each chunk.
    if (pacer) co_await bandwidth::throttle_transfer_bandwidth(*pacer, static_cast<std::uint64_t>(n));
    // Only the `n` bytes actually read are sent. The last chunk is usually shorter than the
    // buffer.
    auto sent = co_await write_chunk(session, *handle, offset, buffer.substr(0, static_cast<std::size_t>(n)));
    if (!sent) co_return sent;
    offset += static_cast<std::uint64_t>(n);
  }
  co_return std::expected<void, TransferError>();
}

}  // namespace

// Recursion goes through this wrapper, so each nested level runs as its own coroutine.
Transfer<void> box_upload_tree_to_nfs(NfsOriginSession& session, fs::path local_dir, FileHandle remote_dir,
                                      bandwidth::TransferPacerPtr pacer, std::uint32_t depth) {
  return upload_tree_to_nfs(session, std::move(local_dir), std::move(remote_dir), std::move(pacer), depth);
}

Transfer<void> upload_tree_to_nfs(NfsOriginSession& session, fs::path local_dir, FileHandle remote_dir,
                                  bandwidth::TransferPacerPtr pacer, std::uint32_t depth) {
  // With kMaxWalkDepth 16, a start at depth 0 allows levels 0 to 16; a directory at depth 17 fails
  // the whole upload.
  if (depth > kMaxWalkDepth) co_return std::unexpected(local_failure("nfs origin: local tree too deep"));
  std::error_code ec;
  fs::directory_iterator it(local_dir, ec);
  if (ec) co_return std::unexpected(local_failure("read local dir: " + ec.message()));
  // Errors from `increment` land in `ec` and are checked at the top of the next pass.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) co_return std::unexpected(local_failure("read local dir: " + ec.message()));
    const fs::path path = it->path();
    // The remote name is the local file name made valid UTF-8; `upload_file` gets this same name.
    const std::string name = text::to_valid_utf8(path.filename().string());
    // `symlink_status` does not follow links, so a link to a directory is recreated as a link and
    // not walked.
    const auto status = it->symlink_status(ec);
    if (ec) co_return std::unexpected(local_failure("stat local entry: " + ec.message()));
    // An existing remote entry under the name is reused as this directory's counterpart. Otherwise
    // a new directory is made.
    if (fs::is_directory(status)) {
      auto found = co_await lookup_nfs_entry(session, remote_dir, name);
      if (!found) co_return std::unexpected(origin_failure(found.error()));
      FileHandle child;
      if (*found) {
        child = std::move(**found);
      } else {
        auto made = co_await call_nfs_mkdir(session, remote_dir, name);
        if (!made) co_return std::unexpected(origin_failure(made.error()));
        child = std::move(*made);
      }
      auto uploaded = co_await box_upload_tree_to_nfs(session, path, std::move(child), pacer, depth + 1);
      if (!uploaded) co_return uploaded;
    } else if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(path, ec);
      if (ec) co_return std::unexpected(local_failure("read local symlink: " + ec.message()));
      // Whatever stands under the name is removed first, so a rerun replaces an earlier link
      // instead of failing on it.
      auto removed = co_await box_remove_nfs_tree(session, remote_dir, name);
      if (!removed) co_return std::unexpected(origin_failure(removed.error()));
      // The target is copied as text, made valid UTF-8, and never checked or resolved here.
      auto linked = co_await call_nfs_symlink(session, remote_dir, name, text::to_valid_utf8(target.string()));
      if (!linked) co_return std::unexpected(origin_failure(linked.error()));
    } else {
      // Files are uploaded in the order the directory iterator yields them. The first failure
      // stops the walk.
      auto uploaded = co_await upload_file(session, path, name, remote_dir, pacer);
      if (!uploaded) co_return uploaded;
    }
  }
  co_return std::expected<void, TransferError>();
}

}  // namespace mrvn::cache::origin::nfs
