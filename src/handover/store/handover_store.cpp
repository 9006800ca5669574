/*
 * Keeps the handover record on disk and serialises every change to it across processes. A change
 * takes the exclusive flock of the state lock file beside the record, re-reads the record through
 * the privacy check, confirms the caller's generation and token still match, applies a state
 * transition and republishes the record. Publishing stages a fsynced temporary in the same
 * directory and renames it over the record, so readers that skip the lock see either the old file
 * or the new one whole. The old generation and the replacement each have their own locked advance
 * path. The replacement also drops its token and claim file on terminal states, and the old side
 * can delete an aborted record it still owns.
 */
#include "handover/store/handover_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "handover/process_identity.hpp"
#include "lib/files.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::handover {

namespace {

// Far above any record; keeps a planted file from being read into memory.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

constexpr std::string_view kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

// Only an interrupted open is retried. Any other failure returns -1 with errno untouched for the
// caller's last_os_error.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

HandoverResult<void> check_private(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(HandoverError::record_io("stat handover record", IoError::last_os_error()));
  const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  // All four conditions must hold. Permission bits must be exactly 0600, so 0640 and 0400 both
  // fail. A link count above 1 means another name refers to the same file.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 0777) != 0600 || !owner_ok) {
    return std::unexpected(HandoverError::storage(std::string(kNotPrivate)));
  }
  return {};
}

HandoverResult<std::filesystem::path> record_parent(const std::filesystem::path& record_path) {
  auto parent = record_path.parent_path();
  // A bare file name has an empty parent. It is refused so the lock and the temporary are never
  // placed relative to the working directory.
  if (parent.empty()) return std::unexpected(HandoverError::state("handover record has no parent"));
  return parent;
}

// A record read for a change: the same privacy rule as the lock file.
HandoverResult<HandoverRecord> read_private_handover_record(const std::filesystem::path& path) {
  // The descriptor opened for the check is closed on return, and the read below opens the path
  // again by name.
  if (auto ok = open_private_handover_file(path); !ok) return std::unexpected(std::move(ok.error()));
  return read_handover_record(path);
}

void remove_ignoring_errors(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The states after which the replacement clears the token and expiry and deletes the claim file.
bool is_terminal_for_replacement(HandoverState s) {
  return s == HandoverState::Complete || s == HandoverState::AbortFinalized || s == HandoverState::Aborted;
}

}  // namespace

HandoverResult<void> open_private_handover_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which check_private then rejects as not
  // regular. O_NOFOLLOW makes a final symbolic link fail the open.
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(HandoverError::record_io("open handover record", IoError::last_os_error()));
  return check_private(fd.get());
}

HandoverResult<HandoverStateLock> lock_handover_state_file(const std::filesystem::path& lock_path) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A lock file made here gets its mode on the descriptor (the umask may
  // have narrowed it); an existing one must already be private.
  UniqueFd fd(open_retrying(lock_path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd) {
    if (::fchmod(fd.get(), 0600) != 0) {
      return std::unexpected(HandoverError::record_io("open handover state lock", IoError::last_os_error()));
    }
  } else if (errno == EEXIST) {
    fd.reset(open_retrying(lock_path.c_str(), kFlags));
  }
  // This covers a failed reopen and also any creation error other than EEXIST; errno still belongs
  // to the last open.
  if (!fd) return std::unexpected(HandoverError::record_io("open handover state lock", IoError::last_os_error()));
  if (auto ok = check_private(fd.get()); !ok) return std::unexpected(std::move(ok.error()));
  int rc = 0;
  do {
    // Blocks until every other holder has closed its descriptor or unlocked.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(HandoverError::record_io("lock handover state", IoError::last_os_error()));
  // The flock lasts exactly as long as the returned object.
  return HandoverStateLock(std::move(fd));
}

HandoverResult<HandoverStateLock> lock_handover_state(const std::filesystem::path& runtime_dir) {
  return lock_handover_state_file(runtime_dir / kHandoverStateLockFile);
}

HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path) {
  // The size cap turns an oversized file into an I/O error before any decoding is attempted.
  auto bytes = files::read_small_regular_file(path, kMaxRecordBytes);
  if (!bytes) return std::unexpected(HandoverError::record_io("read handover record", bytes.error()));
  auto record = decode_handover_record(*bytes);
  if (!record) return std::unexpected(HandoverError::record_encoding("parse handover record", record.error().to_string()));
  return std::move(*record);
}

boost::asio::awaitable<HandoverResult<HandoverRecord>> load_handover_record(std::filesystem::path path) {
  co_return co_await rt::offload([](std::filesystem::path p) { return read_handover_record(p); }, std::move(path));
}

// Read and decode failures both collapse into nullopt.
std::optional<HandoverRecord> load_current_handover_record() {
  auto record = read_handover_record(resolve_runtime_dir() / kHandoverRecordFile);
  if (!record) return std::nullopt;
  return std::move(*record);
}

namespace {

// A temporary beside the record holding its flushed bytes.
struct StagedRecord {
  UniqueFd fd;
  std::filesystem::path path;
};

HandoverResult<StagedRecord> stage_handover_record(const std::filesystem::path& path, const HandoverRecord& record) {
  auto parent = record_parent(path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  std::error_code ec;
  std::filesystem::create_directories(*parent, ec);
  if (ec) return std::unexpected(HandoverError::record_io("create handover directory", IoError::from_errno(ec.value())));
  StagedRecord staged;
  // For example, a record "dir/rec.json" written by pid 42 is staged as "dir/.rec.json.42.tmp".
  // The pid keeps concurrent writers apart, and staging in the same directory keeps the later
  // rename on one filesystem.
  staged.path = *parent / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  auto bytes = encode_handover_record(record);
  // Encoding happens before the open, so an unencodable record creates no temporary.
  if (!bytes) return std::unexpected(HandoverError::record_encoding("encode handover record", bytes.error().to_string()));

  // O_TRUNC discards bytes left in a temporary by an earlier process with the same pid.
  staged.fd.reset(
      open_retrying(staged.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!staged.fd) return std::unexpected(HandoverError::record_io("stage handover record", IoError::last_os_error()));
  // A leftover temporary keeps its old mode through O_CREAT: narrow it
  // before the token is written.
  if (::fchmod(staged.fd.get(), 0600) != 0) {
    return std::unexpected(HandoverError::record_io("stage handover record", IoError::last_os_error()));
  }
  if (auto ok = files::write_all(staged.fd.get(), *bytes); !ok) {
    return std::unexpected(HandoverError::record_io("persist handover record", ok.error()));
  }
  // The fsync ensures the bytes are on disk before the rename publishes them.
  if (auto ok = files::fsync_fd(staged.fd.get()); !ok) {
    return std::unexpected(HandoverError::record_io("persist handover record", ok.error()));
  }
  return staged;
}

}  // namespace

HandoverResult<void> persist_handover_record(const std::filesystem::path& path, const HandoverRecord& record) {
  auto staged = stage_handover_record(path, record);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // rename replaces any existing record atomically.
  if (::rename(staged->path.c_str(), path.c_str()) != 0) {
    return std::unexpected(HandoverError::record_io("publish handover record", IoError::last_os_error()));
  }
  // The descriptor now names the published file.
  if (::fchmod(staged->fd.get(), 0600) != 0) {
    return std::unexpected(HandoverError::record_io("secure handover record", IoError::last_os_error()));
  }
  return {};
}

HandoverResult<void> create_handover_record(const std::filesystem::path& path, const HandoverRecord& record) {
  auto staged = stage_handover_record(path, record);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // A rename that refuses to replace a file: the record appears whole or
  // not at all, and an existing one stays as it was.
  if (::renameat2(AT_FDCWD, staged->path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // errno is captured before the cleanup remove, which could overwrite it.
    const IoError error = IoError::last_os_error();
    std::error_code ignored;
    std::filesystem::remove(staged->path, ignored);
    return std::unexpected(HandoverError::record_io("create handover record", error));
  }
  return {};
}

rt::TimePoint next_poll_deadline(const rt::Clock& clock, rt::Duration interval, rt::TimePoint deadline) {
  // The interval is floored at 1 ms so a zero or negative interval cannot make the wait spin. For
  // example, interval 0, now 10 s and deadline 12 s give 10.001 s, while a deadline of 10.0005 s
  // is returned as is.
  const rt::Duration step = std::max<rt::Duration>(interval, std::chrono::milliseconds(1));
  return std::min(deadline, clock.now() + step);
}

HandoverResult<void> advance_old_handover_locked(const OldHandover& old, HandoverState target,
                                                 std::uint64_t active_streams) {
  auto parent = record_parent(old.record_path);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // The lock is taken in the record's own directory, taken from the path the old side holds, not
  // from resolve_runtime_dir.
  auto lock = lock_handover_state_file(*parent / kHandoverStateLockFile);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_private_handover_record(old.record_path);
  if (!record) return std::unexpected(std::move(record.error()));
  // A mismatch means the record now belongs to another handover, and it is left untouched.
  if (record->generation != old.generation || record->token != old.token) {
    return std::unexpected(HandoverError::state("handover record no longer belongs to the old generation"));
  }
  // After an operator abort, only OldResumed may go forward. Every other target fails here, before
  // the transition rules are consulted.
  if (record->state == HandoverState::AbortRequested && target != HandoverState::OldResumed) {
    return std::unexpected(HandoverError::operator_aborted());
  }
  if (auto ok = transition_handover_state(*record, target); !ok) return std::unexpected(std::move(ok.error()));
  // The stream count is set only after a valid transition, so a rejected change modifies nothing.
  record->active_streams = active_streams;
  return persist_handover_record(old.record_path, *record);
}

HandoverResult<void> advance_replacement_handover(const std::filesystem::path& runtime_dir, const HandoverEnv& env,
                                                  HandoverState target) {
  const auto path = runtime_dir / kHandoverRecordFile;
  auto record = read_private_handover_record(path);
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->generation != env.generation || record->token != env.token) {
    return std::unexpected(HandoverError::state("handover record no longer belongs to this replacement"));
  }
  if (auto ok = transition_handover_state(*record, target); !ok) return std::unexpected(std::move(ok.error()));
  // This identity is stored next to the pid so the record names this exact process.
  auto ticks = current_process_identity();
  if (!ticks) return std::unexpected(std::move(ticks.error()));
  record->replacement_pid = static_cast<std::uint32_t>(::getpid());
  record->replacement_start_ticks = *ticks;
  const bool terminal = is_terminal_for_replacement(target);
  // A terminal record keeps no token and has an expiry of 0.
  if (terminal) {
    record->token.clear();
    record->expires_at_ms = 0;
  }
  // A failed persist returns its error unchanged and skips the claim removal.
  if (auto ok = persist_handover_record(path, *record); !ok) return ok;
  // Only once the terminal record is in place: a failed write keeps the
  // claim of a handover that still runs.
  if (terminal) remove_ignoring_errors(runtime_dir / kHandoverClaimFile);
  return {};
}

HandoverResult<void> advance_replacement_handover_locked(const HandoverEnv& env, HandoverState target) {
  const auto runtime_dir = resolve_runtime_dir();
  // The lock stays held through the whole advance and is released when this function returns.
  auto lock = lock_handover_state(runtime_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return advance_replacement_handover(runtime_dir, env, target);
}

HandoverResult<void> open_replacement_handover_state(HandoverState target) {
  const auto env = read_handover_env();
  // Without a handover environment, this process was not started as a replacement.
  if (!env) return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  return advance_replacement_handover_locked(*env, target);
}

void remove_aborted_handover_record(const OldHandover& old, HandoverFlags& flags) {
  if (const auto parent = old.record_path.parent_path(); !parent.empty()) {
    // Errors are dropped: the flags are cleared whatever became of the file.
    [&]() -> HandoverResult<void> {
      auto lock = lock_handover_state_file(parent / kHandoverStateLockFile);
      if (!lock) return std::unexpected(std::move(lock.error()));
      // This read skips the privacy check that the advance paths apply.
      auto record = read_handover_record(old.record_path);
      if (!record) return std::unexpected(std::move(record.error()));
      if (record->generation != old.generation || record->token != old.token ||
          record->old_pid != static_cast<std::uint32_t>(::getpid())) {
        return std::unexpected(HandoverError::state("refusing to remove a handover owned by another generation"));
      }
      // The claim goes first and its errors are ignored. Only a failed unlink of the record is
      // reported, and that report is discarded too.
      remove_ignoring_errors(old.claim_path);
      if (::unlink(old.record_path.c_str()) != 0) {
        return std::unexpected(HandoverError::record_io("remove aborted handover record", IoError::last_os_error()));
      }
      return {};
    }();
  }
  flags.set_handover_in_progress(false);
  flags.set_health_yield_requested(false);
}

}  // namespace mrvn::handover
