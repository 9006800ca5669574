/*
 * Copies one planned file from an NFS export into a local destination, resuming from the
 * destination's current length. read_planned_file_from_nfs opens a session and then closes it,
 * copy_over_session resolves hub/{repo dir}/snapshots/{revision}/{rel path} and checks the entry
 * against the plan, and the remaining bytes go either to striped readers or to sequential reads
 * over the same session. Local file work (stat, unlink, open, write, close) runs on the blocking
 * pool through rt::offload. Failures travel as plain strings and become Origin TransferErrors only
 * at the top.
 */
#include "modules/staging/peer/origin_copy_nfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/session.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace {

namespace fs = std::filesystem;
namespace nfs = cache::origin::nfs;
using Step = std::expected<void, std::string>;

// Reads errno, so it must run straight after the failing call, before anything else can overwrite
// errno.
std::string os_error() { return IoError::from_errno(errno).to_string(); }

// A destination that is missing or cannot be stat'ed counts as length 0, so the copy starts from
// the beginning.
std::uint64_t destination_length(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// ENOENT is accepted, so a destination that is already gone counts as removed.
Step remove_destination(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected("reset oversized partial: " + os_error());
  return {};
}

// Splits on every '/' and keeps empty segments: "a//b/" gives "a", "", "b", "". A path with no
// slash gives a single element.
std::vector<std::string> split_rel_path(const std::string& rel_path) {
  std::vector<std::string> out;
  std::string::size_type from = 0;
  for (;;) {
    const auto slash = rel_path.find('/', from);
    out.push_back(rel_path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return out;
}

using SharedFd = std::shared_ptr<UniqueFd>;

// The local side of the sequential copy, on the blocking pool.

std::expected<SharedFd, std::string> open_partial(fs::path destination, bool append) {
  // A resume (offset > 0) appends after the bytes already there. A start from zero truncates, so
  // stale content is dropped. O_NOFOLLOW refuses a link as the final component.
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  // Shared so the descriptor can be passed by value into each offloaded task across the awaits.
  auto fd = std::make_shared<UniqueFd>(::open(destination.c_str(), mode, 0666));
  if (!*fd) return std::unexpected("open partial file: " + os_error());
  return fd;
}

Step write_partial(SharedFd fd, std::string bytes) {
  if (auto written = files::write_all(fd->get(), bytes); !written) {
    return std::unexpected("write partial file: " + written.error().to_string());
  }
  return {};
}

// release() hands the descriptor to close() so UniqueFd does not close it a second time. A close
// error is reported as a flush failure.
Step close_partial(SharedFd fd) {
  if (::close(fd->release()) != 0) return std::unexpected("flush partial file: " + os_error());
  return {};
}

/// Sequential READs of what is left below the striping threshold.
boost::asio::awaitable<Step> copy_sequentially(nfs::NfsOriginSession& session, const nfs::FileHandle& file,
                                               const OriginFileCopy& copy, std::uint64_t offset) {
  // The offset decides append versus truncate, which keeps the file's existing length in line with
  // where reading starts.
  auto out = co_await rt::offload(&open_partial, copy.destination, offset > 0);
  if (!out) co_return std::unexpected(std::move(out.error()));
  while (offset < copy.size) {
    // Each READ asks for at most session.read_size bytes. With 1 MiB reads and 3.5 MiB left, that
    // is 1, 1, 1 and 0.5 MiB. The offset advances by the bytes actually returned, so a short read
    // is followed by a READ from where it stopped.
    const std::uint64_t count = std::min<std::uint64_t>(copy.size - offset, session.read_size);
    auto bytes = co_await nfs::read_nfs_range(session, file, offset, count);
    if (!bytes) co_return std::unexpected(bytes.error());
    const std::size_t got = bytes->size();
    // Pacing is charged for the bytes received, before they are written.
    if (copy.pacer) co_await bandwidth::throttle_transfer_bandwidth(*copy.pacer, got);
    if (auto written = co_await rt::offload(&write_partial, *out, std::move(*bytes)); !written) co_return written;
    // Progress is reported only after the write succeeded.
    if (copy.progress) copy.progress(SourceProgressOp::Add, got);
    offset += got;
  }
  co_return co_await rt::offload(&close_partial, *out);
}

boost::asio::awaitable<Step> copy_over_session(nfs::NfsOriginSession& session, const nfs::NfsOriginConfig& config,
                                               std::shared_ptr<const OriginFileCopy> copy) {
  // The lookup separates a failed call (error) from an absent entry (empty optional), and each
  // gets its own message.
  auto hub = co_await nfs::lookup_nfs_entry(session, session.root_handle, "hub");
  if (!hub) co_return std::unexpected(hub.error());
  if (!*hub) co_return std::unexpected(std::string("nfs origin: hub dir vanished"));
  const std::string dir_name = cache::format_repo_dir_name(copy->repo_id);
  auto repo = co_await nfs::lookup_nfs_entry(session, **hub, dir_name);
  if (!repo) co_return std::unexpected(repo.error());
  if (!*repo) co_return std::unexpected("nfs origin: repo " + dir_name + " vanished");

  std::vector<std::string> components;
  components.push_back("snapshots");
  components.push_back(copy->revision);
  for (auto& segment : split_rel_path(copy->rel_path)) components.push_back(std::move(segment));
  // The walk is seeded with the repo directory as both stack and start, and consumes the
  // components from index 0.
  std::vector<nfs::FileHandle> stack;
  stack.push_back(**repo);
  nfs::FileHandle start = **repo;
  auto found = co_await nfs::box_nfs_snapshot_walk(session, std::move(stack), std::move(start), std::move(components), 0);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected("nfs origin: file " + copy->rel_path + " not found");
  // A non-regular entry or a size other than the planned one fails before any local byte is
  // touched.
  if ((*found)->attributes.type != nfs::FileType::Reg || (*found)->attributes.size != copy->size) {
    co_return std::unexpected(std::string("origin file size differs from the plan"));
  }

  std::uint64_t offset = co_await rt::offload(&destination_length, copy->destination);
  // A destination longer than the plan cannot be a prefix of the file. It is removed, the full
  // size is subtracted from progress (capped at what was recorded), and the copy restarts at 0.
  if (offset > copy->size) {
    if (auto removed = co_await rt::offload(&remove_destination, copy->destination); !removed) {
      co_return std::unexpected(removed.error());
    }
    if (copy->progress) copy->progress(SourceProgressOp::Subtract, copy->size);
    offset = 0;
  }
  // Already complete: nothing is opened or read.
  if (offset == copy->size) co_return Step();
  // For example, with size 20 MiB and offset 15 MiB, 5 MiB is left, which is below 8 MiB, so the
  // copy is sequential. From offset 0 it is striped. Striped readers get the config and clock, not
  // this session.
  if (copy->size - offset >= kNfsStripedCopyFrom) {
    nfs::ReadProgress progress;
    if (copy->progress) {
      // Adapts the striped readers' callback by dropping its int argument.
      progress = [copy](int, std::uint64_t bytes) { copy->progress(SourceProgressOp::Add, bytes); };
    }
    co_return co_await nfs::read_nfs_file_striped(config, session.clock, (*found)->handle, offset, copy->size,
                                                  copy->destination, copy->pacer, std::move(progress));
  }
  co_return co_await copy_sequentially(session, (*found)->handle, *copy, offset);
}

}  // namespace

boost::asio::awaitable<std::expected<void, cache::TransferError>> read_planned_file_from_nfs(
    std::shared_ptr<const OriginFileCopy> copy, rt::ClockPtr clock) {
  // Anything other than an NFS origin is rejected before a session is opened.
  const auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&copy->origin.value);
  if (config == nullptr) {
    co_return std::unexpected(cache::TransferError::message("nfs origin: not an NFS origin", module::FailureKind::Origin));
  }
  const nfs::NfsOriginConfig nfs_config = *config;
  auto session = co_await nfs::open_nfs_origin(nfs_config, std::move(clock));
  if (!session) co_return std::unexpected(cache::TransferError::message(session.error(), module::FailureKind::Origin));
  // The session is closed on every path once it was opened.
  Step copied = co_await copy_over_session(*session, nfs_config, copy);
  // Runs whether or not the copy succeeded. Its own outcome is not checked.
  co_await nfs::close_nfs_origin(std::move(*session));
  if (!copied) co_return std::unexpected(cache::TransferError::message(std::move(copied.error()), module::FailureKind::Origin));
  co_return std::expected<void, cache::TransferError>();
}

NfsPlannedFileReader make_nfs_planned_file_reader(rt::ClockPtr clock) {
  // The clock is captured by value, so every call opens its own session on that clock.
  return [clock](std::shared_ptr<const OriginFileCopy> copy) {
    return read_planned_file_from_nfs(std::move(copy), clock);
  };
}

}  // namespace mrvn::staging
