/*
 * Copies a planned file from the shared origin into its staging destination, either by reading a
 * mounted path or through an NFS reader. For a mounted origin, each blocking step (stat and open,
 * every read and write, the final close) runs on the blocking pool. Between chunks, the coroutine
 * paces bandwidth and reports progress. A copy resumes by appending from the destination's current
 * length. It starts over when a chunked download's sidecar is present or when the destination is
 * longer than the plan. Both descriptors are held by shared pointers and passed into each
 * offloaded call.
 */
#include "modules/staging/peer/origin_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/io_error.hpp"
#include "lib/overloaded.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;

namespace {

// A 1 MiB buffer, reused for every chunk of one copy.
constexpr std::size_t kCopyBuffer = 1u << 20;

// These helpers tag each error with a failure kind: Origin for reading the source, Storage for
// writing the destination, and Transfer for a disagreement with the plan.
cache::TransferError origin_read(std::string text) { return cache::TransferError::message(std::move(text), module::FailureKind::Origin); }
cache::TransferError partial_write(std::string text) {
  return cache::TransferError::message(std::move(text), module::FailureKind::Storage);
}
cache::TransferError plan_mismatch(std::string text) {
  return cache::TransferError::message(std::move(text), module::FailureKind::Transfer);
}
std::string os_error() { return IoError::last_os_error().to_string(); }

using CopyResult = std::expected<void, cache::TransferError>;

// complete means the destination already holds the planned size, so nothing is opened. reset means
// existing destination bytes were discarded, so progress counted for them must be taken back.
struct Opened {
  std::shared_ptr<UniqueFd> source;
  std::shared_ptr<UniqueFd> destination;
  std::uint64_t offset = 0;
  bool complete = false;
  bool reset = false;
};

// lstat measures a link itself rather than its target; a missing or unreadable destination counts
// as 0, which starts the copy from the beginning.
std::uint64_t length_or_zero(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<Opened, cache::TransferError> open_mounted(fs::path source, fs::path destination, std::uint64_t size) {
  Opened out;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(origin_read("read origin file: " + os_error()));
  // The origin's size is checked against the plan before any byte is copied.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return std::unexpected(plan_mismatch("origin file size differs from the plan"));
  }
  // A sidecar means the bytes belong to a chunked download and may be preallocated, so they are
  // discarded rather than resumed.
  out.reset = reset_chunked_leftover_blocking(destination);
  out.offset = length_or_zero(destination);
  // For example, with a planned size of 100 and a destination of 150 bytes, the file is unlinked
  // and the copy restarts at offset 0; an already missing file is accepted.
  if (out.offset > size) {
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(partial_write("reset oversized partial: " + os_error()));
    }
    out.offset = 0;
    out.reset = true;
  }
  // With a planned size of 0 and no destination file, the length is 0, so this also counts as
  // complete and creates no file.
  if (out.offset == size) {
    out.complete = true;
    return out;
  }
  out.source = std::make_shared<UniqueFd>(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (out.source->get() < 0) return std::unexpected(origin_read("open origin file: " + os_error()));
  // Skips the source bytes that the destination already holds, so the appended data lines up.
  if (::lseek(out.source->get(), static_cast<off_t>(out.offset), SEEK_SET) < 0) {
    return std::unexpected(origin_read("seek origin file: " + os_error()));
  }
  // Resuming appends after the existing bytes; starting at offset 0 truncates whatever is there.
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (out.offset > 0 ? O_APPEND : O_TRUNC);
  out.destination = std::make_shared<UniqueFd>(::open(destination.c_str(), mode, 0666));
  if (out.destination->get() < 0) return std::unexpected(partial_write("open partial file: " + os_error()));
  return out;
}

struct ReadChunk {
  std::shared_ptr<std::string> buffer;
  std::expected<std::size_t, cache::TransferError> got;
};

// Retries after EINTR; a result of 0 means end of file.
ReadChunk read_chunk(std::shared_ptr<UniqueFd> fd, std::shared_ptr<std::string> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer->data(), buffer->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadChunk{buffer, std::unexpected(origin_read("read origin file: " + os_error()))};
    return ReadChunk{buffer, static_cast<std::size_t>(n)};
  }
}

// Loops over short writes; a write of 0 bytes is treated as a failure, so the loop cannot spin
// forever.
CopyResult write_chunk(std::shared_ptr<UniqueFd> fd, std::shared_ptr<std::string> buffer, std::size_t n) {
  std::size_t written = 0;
  while (written < n) {
    const ssize_t w = ::write(fd->get(), buffer->data() + written, n - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(partial_write("write partial file: " + os_error()));
    written += static_cast<std::size_t>(w);
  }
  return {};
}

CopyResult finish_copy(std::shared_ptr<UniqueFd> source, std::shared_ptr<UniqueFd> destination, fs::path path,
                       std::uint64_t size) {
  source->reset();
  // The close result is checked because a write error can first appear when the file is closed.
  if (::close(destination->release()) != 0) return std::unexpected(partial_write("flush partial file: " + os_error()));
  // Catches an origin file that shrank after the size check; for example, 60 of 100 bytes gives a
  // plan mismatch.
  if (length_or_zero(path) != size) return std::unexpected(plan_mismatch("origin file ended before the planned size"));
  return {};
}

boost::asio::awaitable<CopyResult> copy_from_mounted(const OriginFileCopy& copy, const std::string& host_path) {
  // The source path is the hub repo directory under the host path, then "snapshots", the revision,
  // and the relative path.
  const fs::path source = cache::join_hub_repo_dir(host_path, copy.repo_id) / "snapshots" / copy.revision / copy.rel_path;
  auto opened = co_await rt::offload(&open_mounted, source, copy.destination, copy.size);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The full planned size is subtracted from progress when a reset happened.
  if (opened->reset && copy.progress) copy.progress(SourceProgressOp::Subtract, copy.size);
  if (opened->complete) co_return CopyResult{};
  auto buffer = std::make_shared<std::string>(kCopyBuffer, '\0');
  for (;;) {
    ReadChunk chunk = co_await rt::offload(&read_chunk, opened->source, buffer);
    if (!chunk.got) co_return std::unexpected(std::move(chunk.got.error()));
    const std::size_t n = *chunk.got;
    if (n == 0) break;
    // Bandwidth is throttled for each chunk before the chunk is written.
    if (copy.pacer) co_await bandwidth::throttle_transfer_bandwidth(*copy.pacer, n);
    CopyResult written = co_await rt::offload(&write_chunk, opened->destination, buffer, n);
    if (!written) co_return written;
    if (copy.progress) copy.progress(SourceProgressOp::Add, n);
  }
  co_return co_await rt::offload(&finish_copy, opened->source, opened->destination, copy.destination, copy.size);
}

/// The mounted path the origin's files lie under; none for an origin read
/// through the NFS reader. A kind of origin without its case here does not
/// compile.
const std::string* mounted_host_path(const manifest::SharedOrigin& origin) {
  return std::visit(Overloaded{
                        [](const manifest::SharedOrigin::Path& path) -> const std::string* { return &path.hostPath; },
                        [](const manifest::SharedOrigin::Nfs&) -> const std::string* { return nullptr; },
                    },
                    origin.value);
}

}  // namespace

// Returns true when a sidecar or its temporary file existed and the destination was reset; the
// reset's own error is ignored.
bool reset_chunked_leftover_blocking(const fs::path& destination) {
  // A preallocated file of full length with its sidecar is not complete.
  struct stat st {};
  const bool sidecar = ::lstat(download_sidecar_path(destination).c_str(), &st) == 0 ||
                       ::lstat(download_sidecar_tmp_path(destination).c_str(), &st) == 0;
  if (!sidecar) return false;
  (void)reset_partial_download_blocking(destination);
  return true;
}

boost::asio::awaitable<std::expected<void, StagingError>> copy_planned_file_from_origin(
    std::shared_ptr<const OriginFileCopy> copy, NfsPlannedFileReader nfs_reader) {
  CopyResult result;
  if (const std::string* host_path = mounted_host_path(copy->origin)) {
    result = co_await copy_from_mounted(*copy, *host_path);
  } else {
    NfsPlannedFileReader reader = std::move(nfs_reader);
    if (!reader) {
      result = std::unexpected(origin_read("nfs origin: reader unavailable"));
    } else {
      // The NFS path also discards a chunked leftover first; any resume after that is up to the
      // reader.
      if (co_await rt::offload(&reset_chunked_leftover_blocking, copy->destination) && copy->progress) {
        copy->progress(SourceProgressOp::Subtract, copy->size);
      }
      result = co_await reader(copy);
    }
  }
  // Each copy error, from either path, is wrapped as an origin-copy StagingError.
  if (!result) co_return std::unexpected(StagingError::origin_copy(std::move(result.error())));
  co_return std::expected<void, StagingError>{};
}

}  // namespace mrvn::staging
