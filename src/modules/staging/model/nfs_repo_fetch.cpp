/*
 * Copies a whole repository from an NFS origin into a staging directory beside the local
 * repository directory, then publishes it. Each attempt opens a session, looks up hub/, the
 * repository and its main ref, walks the tree and closes the session. It then readies the staging
 * directory for that revision, creates the folders, copies the files in parallel and recreates the
 * links. One FetchState carries the clock, the held staging directory and the once-only resume
 * report across attempts, so a retry continues from the bytes already on disk. A cancellation ends
 * the fetch at once.
 */
#include "modules/staging/model/nfs_repo_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/origin/nfs/walk.hpp"
#include "modules/staging/peer/staging_dir.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/fan_out.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace nfs = cache::origin::nfs;
using cache::CopyProgressEvent;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::staging";
// Upper bound on the bytes read from a staging identity file.
constexpr std::size_t kIdentityMaxBytes = 4096;

/// An attempt's failure: its text, and whether the stage was cancelled
/// (which ends the fetch without another attempt).
struct AttemptFailure {
  std::string text;
  bool cancelled = false;
};

template <class T>
using Attempt = std::expected<T, AttemptFailure>;

// Builds a failure that is not a cancellation; every error text except a cancel goes through it.
AttemptFailure failed(std::string text) { return AttemptFailure{std::move(text), false}; }

/// What the file copies of one attempt share.
struct FetchState {
  NfsRepoFetch fetch;
  rt::ClockPtr clock;
  fs::path staging;
  /// The staging directory of the current attempt, held open.
  HeldDir held;
  // Set on the first attempt that reaches the staging directory, so Resumed is reported once per
  // fetch rather than once per retry.
  bool resume_reported = false;
  // A fetch without a cancel flag never counts as cancelled.
  bool cancelled() const { return fetch.cancelled && fetch.cancelled->load(); }
  void report(CopyProgressEvent event, std::uint64_t bytes) const {
    if (fetch.progress) fetch.progress(event, bytes);
  }
};

using FetchStatePtr = std::shared_ptr<FetchState>;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

/// The length of the staging copy when it is a regular file; anything else
/// at its path is removed (an earlier attempt's link, or a directory).
std::expected<std::uint64_t, std::string> staged_length(const fs::path& path) {
  struct stat st {};
  // A failed lstat, a missing file included, counts as nothing staged, so the copy starts at
  // offset 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::error_code ec;
  // A directory or link at the file's path is cleared so the copy can create a regular file there.
  fs::remove_all(path, ec);
  if (ec) return std::unexpected("reset oversized partial: " + ec.message());
  return 0;
}

/// The staging directory made ready for `revision` and held open: one left
/// by another revision (or with an unreadable identity) is removed first.
/// The hub is entered from the cache root, and the staging directory from
/// the hub, without following links. Whether it was reset, and the
/// directory.
std::expected<std::pair<bool, HeldDir>, std::string> prepare_staging(const fs::path& staging,
                                                                     const std::string& revision) {
  const fs::path hub = staging.parent_path();
  // The hub is opened beneath the cache root, which is the staging path's grandparent, so the
  // staging directory is expected directly in hub/.
  auto hub_fd = cache::open_dir_beneath(hub.parent_path(), hub.filename());
  if (!hub_fd) return std::unexpected("create staging dir: " + describe_staging_dir_error(hub_fd.error()));
  const HeldDir held_hub(std::move(*hub_fd));
  const std::string name = staging.filename().native();
  bool reset = false;
  struct stat st {};
  // An existing entry is kept only if it is a directory whose identity file, made valid UTF-8 and
  // trimmed, equals the revision. Anything else at that name, including a file or a link, is
  // removed.
  if (::fstatat(held_hub.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bool same = false;
    if (S_ISDIR(st.st_mode)) {
      if (auto dir = cache::open_dir_beneath_at(held_hub.fd(), name)) {
        auto identity = files::read_small_regular_file_at(dir->get(), cache::kStagingIdentityName.data(), kIdentityMaxBytes);
        same = identity && text::trim_unicode(text::to_valid_utf8(*identity)) == revision;
      }
    }
    if (!same) {
      std::error_code ec;
      fs::remove_all(held_hub.path() / name, ec);
      if (ec) return std::unexpected("reset stale staging dir: " + ec.message());
      reset = true;
    }
  }
  // The identity is written on every attempt, once the directory is known to be new or to belong
  // to this revision.
  auto held = open_staging_dir_at(held_hub.fd(), name);
  if (!held) return std::unexpected("create staging dir: " + describe_staging_dir_error(held.error()));
  auto identity = cache::create_fixed_name_file_at(held->fd(), cache::kStagingIdentityName.data());
  if (!identity) return std::unexpected("write staging identity: " + identity.error().to_string());
  if (auto written = files::write_all(identity->get(), revision); !written) {
    return std::unexpected("write staging identity: " + written.error().to_string());
  }
  return std::make_pair(reset, std::move(*held));
}

// Sums what each file already has locally, capped at its origin size and saturating at UINT64_MAX.
// For example, a 120-byte partial copy of a 100-byte file counts as 100.
std::uint64_t present_bytes(const fs::path& staging, const std::vector<nfs::NfsRepoFile>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    struct stat st {};
    std::uint64_t local = 0;
    if (::lstat((staging / f.path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      local = static_cast<std::uint64_t>(st.st_size);
    }
    const std::uint64_t add = std::min(local, f.size);
    sum = sum > UINT64_MAX - add ? UINT64_MAX : sum + add;
  }
  return sum;
}

std::expected<void, std::string> create_dirs(const HeldDir& staging, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    // Each walked folder is opened relative to the held staging descriptor, and the first failure
    // ends the loop.
    if (auto made = open_staging_dir_at(staging.fd(), dir); !made) {
      return std::unexpected("create dir: " + describe_staging_dir_error(made.error()));
    }
  }
  return {};
}

/// The held folder of `relative` below the staging directory.
std::expected<HeldDir, std::string> staged_parent(HeldDir staging, fs::path relative) {
  auto parent = open_staging_dir_at(staging.fd(), relative.parent_path());
  if (!parent) return std::unexpected("create dir: " + describe_staging_dir_error(parent.error()));
  return std::move(*parent);
}

/// The walked links recreated; a target that is absolute or leaves the
/// repository is refused, never created.
std::expected<void, std::string> recreate_links(const HeldDir& staging,
                                                const std::vector<nfs::NfsRepoSymlink>& links) {
  for (const auto& link : links) {
    // A refused link ends the step before its own path is touched; links earlier in the list stay
    // in place.
    if (!nfs::link_target_stays_inside(link.path, link.target)) {
      return std::unexpected("recreate symlink: " + link.path + " points outside the repository");
    }
    auto parent = staged_parent(staging, link.path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    const fs::path path = parent->path() / fs::path(link.path).filename();
    std::error_code ec;
    // Whatever sits at the link's path is cleared first, because create_symlink reports an error
    // when the path already exists.
    fs::remove_all(path, ec);
    fs::create_symlink(link.target, path, ec);
    if (ec) return std::unexpected("recreate symlink: " + ec.message());
  }
  return {};
}

using SharedFd = std::shared_ptr<UniqueFd>;

// The local side of a small remainder's copy, on the blocking pool.

std::expected<SharedFd, std::string> open_destination(fs::path dest, bool append) {
  // A resumed copy appends after the bytes already present, while a fresh copy truncates.
  // O_NOFOLLOW makes the open fail when the final component is a symlink.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // The descriptor is shared so it can be handed by value to every offloaded write and to the
  // close.
  auto fd = std::make_shared<UniqueFd>(::open(dest.c_str(), flags, 0666));
  if (!*fd) return std::unexpected("open file: " + os_text(errno));
  return fd;
}

/// The buffer back, for the next read.
std::expected<std::string, std::string> write_bytes(SharedFd fd, std::string bytes) {
  if (auto written = files::write_all(fd->get(), bytes); !written) {
    return std::unexpected("write file: " + written.error().to_string());
  }
  // Handing the buffer back lets the next read reuse its storage.
  return bytes;
}

void close_destination(SharedFd fd) { fd->reset(); }

std::expected<void, std::string> unlink_oversized(fs::path dest) {
  // A file that is already gone is accepted, since the copy restarts from 0 either way.
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) return std::unexpected("reset oversized partial: " + os_text(errno));
  return {};
}

/// An empty origin file still needs its empty copy.
std::expected<void, std::string> create_empty(fs::path dest) {
  std::error_code ec;
  // Anything already at the path, a dangling link included, counts as done. The new descriptor
  // closes when `made` leaves scope.
  if (fs::exists(fs::symlink_status(dest, ec))) return {};
  UniqueFd made(::open(dest.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!made) return std::unexpected("open file: " + os_text(errno));
  return {};
}

/// A small remainder read with plain READs over a session of its own.
asio::awaitable<Attempt<void>> fetch_small(FetchStatePtr state, nfs::NfsRepoFile file, fs::path dest,
                                           std::uint64_t offset) {
  // Each small copy opens its own session, because the attempt's walk session is closed before
  // copying starts.
  auto session = co_await nfs::open_nfs_origin(state->fetch.origin, state->clock);
  if (!session) co_return std::unexpected(failed(std::move(session.error())));
  auto out = co_await rt::offload(&open_destination, dest, offset > 0);
  Attempt<void> result;
  if (!out) result = std::unexpected(failed(std::move(out.error())));
  std::string buffer;
  while (result && offset < file.size) {
    // Cancellation is checked before every read, so a cancel takes effect within one read.
    if (state->cancelled()) {
      result = std::unexpected(AttemptFailure{"", true});
      break;
    }
    // Each read asks for at most the session's read size; for example, a 10 MiB remainder with a 1
    // MiB read size takes ten reads.
    const std::uint64_t count = std::min<std::uint64_t>(file.size - offset, session->read_size);
    auto bytes = co_await nfs::read_nfs_range(*session, file.handle, offset, count, std::move(buffer));
    if (!bytes) {
      result = std::unexpected(failed(std::move(bytes.error())));
      break;
    }
    // The pacer is charged for the bytes actually received, before they are written.
    if (state->fetch.pacer) co_await bandwidth::throttle_transfer_bandwidth(*state->fetch.pacer, bytes->size());
    const std::size_t got = bytes->size();
    auto written = co_await rt::offload(&write_bytes, *out, std::move(*bytes));
    if (!written) {
      result = std::unexpected(failed(std::move(written.error())));
      break;
    }
    // Progress is reported only after the bytes are written, so a failed write adds nothing.
    state->report(CopyProgressEvent::Copied, got);
    offset += got;
    buffer = std::move(*written);
  }
  // Once the session is open, the destination and the session are closed on every path, whether
  // the copy succeeded or failed.
  if (out) co_await rt::offload(&close_destination, *out);
  co_await nfs::close_nfs_origin(std::move(*session));
  co_return result;
}

asio::awaitable<Attempt<void>> fetch_file(FetchStatePtr state, nfs::NfsRepoFile file) {
  // Held until the copy ends: its writes go through the held folder.
  auto parent = co_await rt::offload(staged_parent, state->held, fs::path(file.path));
  if (!parent) co_return std::unexpected(failed(std::move(parent.error())));
  const fs::path dest = parent->path() / fs::path(file.path).filename();
  // The resume point is the length of a regular partial copy, or 0.
  auto local = co_await rt::offload(staged_length, dest);
  if (!local) co_return std::unexpected(failed(std::move(local.error())));
  std::uint64_t offset = *local;
  // Example: 150 local bytes for a 100-byte origin file are unlinked, Discarded reports the origin
  // size of 100, and the copy restarts at 0.
  if (offset > file.size) {
    if (auto reset = co_await rt::offload(&unlink_oversized, dest); !reset) {
      co_return std::unexpected(failed(std::move(reset.error())));
    }
    state->report(CopyProgressEvent::Discarded, file.size);
    offset = 0;
  }
  // With nothing left to copy, a complete file is skipped, and an empty origin file gets an empty
  // local file if none exists.
  if (offset == file.size) {
    if (file.size == 0) {
      if (auto made = co_await rt::offload(&create_empty, dest); !made) {
        co_return std::unexpected(failed(std::move(made.error())));
      }
    }
    co_return Attempt<void>();
  }
  // A cancel stops the copy before any transfer starts.
  if (state->cancelled()) co_return std::unexpected(AttemptFailure{"", true});
  // A large remainder goes to the striped reader, which takes the origin rather than a session and
  // writes to dest itself; a smaller remainder uses fetch_small.
  if (file.size - offset >= kStripedFetchBytes) {
    nfs::ReadProgress progress = [state](int, std::uint64_t bytes) { state->report(CopyProgressEvent::Copied, bytes); };
    auto read = co_await nfs::read_nfs_file_striped(state->fetch.origin, state->clock, file.handle, offset, file.size,
                                                    dest, state->fetch.pacer, std::move(progress));
    if (!read) co_return std::unexpected(failed(std::move(read.error())));
    co_return Attempt<void>();
  }
  co_return co_await fetch_small(state, std::move(file), dest, offset);
}

/// The file copies of one attempt and their outcomes, by file index.
struct FileFetches {
  FetchStatePtr state;
  std::vector<nfs::NfsRepoFile> files;
  // One slot per file, filled by fetch_into when that file's copy returns.
  std::vector<std::optional<Attempt<void>>> outcomes;
  /// The copy whose failure ended the attempt.
  std::optional<std::size_t> failed;
};

asio::awaitable<void> fetch_into(std::shared_ptr<FileFetches> fetches, std::size_t index) {
  auto outcome = co_await fetch_file(fetches->state, fetches->files[index]);
  // The result is stored by index so fetch_files can return the exact failure, cancellation flag
  // included.
  fetches->outcomes[index].emplace(std::move(outcome));
}

/// Every walked file, at most three at once in walk order; the first
/// failure drops the others.
asio::awaitable<Attempt<void>> fetch_files(FetchStatePtr state, std::vector<nfs::NfsRepoFile> files) {
  auto fetches = std::make_shared<FileFetches>();
  fetches->state = std::move(state);
  fetches->files = std::move(files);
  fetches->outcomes.resize(fetches->files.size());
  rt::FanOut plan;
  plan.count = fetches->files.size();
  plan.limit = kNfsRepoFetchesInFlight;
  plan.name = "nfs-repo-file";
  plan.job = [fetches](std::size_t i) { return fetch_into(fetches, i); };
  // Runs as each copy finishes; a failed outcome records its index, and that index is returned
  // below.
  plan.done = [fetches](std::size_t i) {
    if (fetches->outcomes[i]->has_value()) return true;
    fetches->failed = i;
    return false;
  };
  (void)co_await rt::fan_out(std::move(plan));
  // The recorded failure is returned as it is, so a cancelled copy keeps its flag and ends the
  // fetch without a retry.
  if (fetches->failed) co_return std::move(*fetches->outcomes[*fetches->failed]);
  co_return Attempt<void>();
}

/// Steps on the origin of one attempt: the repository's revision and tree.
asio::awaitable<Attempt<std::pair<std::string, nfs::NfsRepoTree>>> walk_origin_repo(nfs::NfsOriginSession& session,
                                                                                    std::string repo_id) {
  // Each lookup separates a transport error (the unexpected value) from a missing entry (the empty
  // optional), so each gets its own text.
  auto hub = co_await nfs::lookup_nfs_entry(session, session.root_handle, "hub");
  if (!hub) co_return std::unexpected(failed(std::move(hub.error())));
  if (!*hub) co_return std::unexpected(failed("nfs origin: hub dir not found"));
  const std::string name = cache::format_repo_dir_name(repo_id);
  auto repo = co_await nfs::lookup_nfs_entry(session, **hub, name);
  if (!repo) co_return std::unexpected(failed(std::move(repo.error())));
  if (!*repo) co_return std::unexpected(failed("nfs origin: repo " + name + " not found"));
  auto revision = co_await nfs::read_nfs_repo_main_ref(session, **repo);
  if (!revision) co_return std::unexpected(failed(std::move(revision.error())));
  // A missing or invalid main ref fails the attempt before anything local changes.
  if (!*revision) co_return std::unexpected(failed("nfs origin: repo " + name + " has no valid revision"));
  nfs::NfsRepoTree tree;
  // The walk starts at the repository handle with an empty relative prefix and depth 0, filling
  // the tree's dirs, files and symlinks.
  auto walked = co_await nfs::boxed_origin_repo_walk(session, **repo, "", tree, 0);
  if (!walked) co_return std::unexpected(failed(std::move(walked.error())));
  co_return std::make_pair(std::move(**revision), std::move(tree));
}

/// One attempt; the revision it filled the staging directory with.
asio::awaitable<Attempt<std::string>> run_attempt(FetchStatePtr state) {
  auto session = co_await nfs::open_nfs_origin(state->fetch.origin, state->clock);
  if (!session) co_return std::unexpected(failed(std::move(session.error())));
  auto walked = co_await walk_origin_repo(*session, state->fetch.repo_id);
  // The session is closed before any local work, whether or not the walk succeeded.
  co_await nfs::close_nfs_origin(std::move(*session));
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  std::string revision = std::move(walked->first);
  nfs::NfsRepoTree tree = std::move(walked->second);

  auto prepared = co_await rt::offload(prepare_staging, state->staging, revision);
  if (!prepared) co_return std::unexpected(failed(std::move(prepared.error())));
  // A reset is reported with zero bytes.
  if (prepared->first) state->report(CopyProgressEvent::StagingReset, 0);
  state->held = std::move(prepared->second);
  if (!state->resume_reported) {
    state->resume_reported = true;
    // present_bytes runs only on the first attempt and tells progress how much was already on
    // disk.
    state->report(CopyProgressEvent::Resumed, co_await rt::offload(present_bytes, state->held.path(), tree.files));
  }
  // The order matters: folders come first so files can be opened beneath them, then the files, and
  // the links last.
  auto dirs = co_await rt::offload(create_dirs, state->held, tree.dirs);
  if (!dirs) co_return std::unexpected(failed(std::move(dirs.error())));
  auto files = co_await fetch_files(state, std::move(tree.files));
  if (!files) co_return std::unexpected(std::move(files.error()));
  auto links = co_await rt::offload(recreate_links, state->held, tree.symlinks);
  if (!links) co_return std::unexpected(failed(std::move(links.error())));
  co_return std::move(revision);
}

}  // namespace

asio::awaitable<std::expected<void, cache::TransferError>> fetch_nfs_origin_repo(NfsRepoFetch fetch,
                                                                               rt::ClockPtr clock) {
  auto state = std::make_shared<FetchState>();
  state->clock = std::move(clock);
  // The staging path is derived from fetch.repo_dir before `fetch` is moved into the state.
  state->staging = cache::append_path_suffix(fetch.repo_dir, cache::kStagingSuffix);
  state->fetch = std::move(fetch);
  std::string last_error;
  // Every retry waits 500 ms and resumes in the same staging directory, and the last error text is
  // kept for the final message.
  for (int attempt = 0; attempt < kNfsRepoFetchAttempts; ++attempt) {
    if (attempt > 0) {
      log::warn(kTarget, "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                {{"attempt", attempt + 1}, {"error", last_error}});
      co_await rt::sleep_for(state->clock, std::chrono::milliseconds(500));
    }
    auto filled = co_await run_attempt(state);
    if (!filled) {
      // A cancellation is never retried.
      if (filled.error().cancelled) {
        co_return std::unexpected(cache::TransferError::copy(cache::CopyError::cancelled()));
      }
      last_error = std::move(filled.error().text);
      continue;
    }
    // A failed publication keeps the staging directory for the next stage.
    auto published = co_await rt::offload(cache::publish_staged_repo, state->staging, state->fetch.repo_dir, *filled);
    // A publish error is returned at once, without another attempt.
    if (!published) co_return std::unexpected(cache::TransferError::copy(std::move(published.error())));
    co_return std::expected<void, cache::TransferError>();
  }
  co_return std::unexpected(cache::TransferError::message(
      "nfs origin: whole-repo fetch failed after " + std::to_string(kNfsRepoFetchAttempts) + " attempts: " + last_error,
      module::FailureKind::Origin));
}

}  // namespace mrvn::staging
