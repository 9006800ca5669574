/*
 * Takes an exclusive, non-blocking flock on a per-node lock file, and keeps the locked descriptor
 * in a State shared by every NodeLock copy. acquire_node_lock makes the parent directory, opens
 * the file read-write (read-only when refused), locks it, checks the inode through the descriptor,
 * then writes the holder's pid. adopt_node_lock moves the descriptor, and with it the lock, from
 * one handle's State to another's. The poisoned flag makes adopt refuse, and only poison_for_test
 * sets it.
 */
#include "node_lock/node_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "lib/files.hpp"

namespace mrvn::node_lock {

// Guarded by its mutex; file is empty when the lock was made without a descriptor or has been
// adopted away.
struct NodeLock::State {
  std::mutex mutex;
  std::optional<UniqueFd> file;
  bool poisoned = false;
};

namespace {

constexpr mode_t kLockMode = 0644;

bool is_permission_refusal(int err) { return err == EACCES || err == EPERM; }

IoError invalid_data(std::string text) { return IoError::custom(IoKind::InvalidData, std::move(text)); }

IoError poisoned_error() { return IoError::custom(IoKind::Other, "node lock state poisoned"); }

// Checks the locked inode through its descriptor; fixes the mode once.
IoResult<void> verify_lock_inode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_data("lock inode is not a regular file"));
  // The locked inode must be reachable by this one name only.
  if (st.st_nlink != 1) {
    return std::unexpected(invalid_data("lock inode must have exactly one filesystem link"));
  }
  // The mode is set and then read back, so a filesystem that does not apply fchmod is reported
  // rather than passed over.
  if ((st.st_mode & 0777) != kLockMode) {
    if (::fchmod(fd, kLockMode) != 0) return std::unexpected(IoError::last_os_error());
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if ((st.st_mode & 0777) != kLockMode) return std::unexpected(invalid_data("lock inode mode must be 0644"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(invalid_data("lock inode must be owned by root or the current user"));
  }
  return {};
}

// Replaces the content with "<pid>\n" through a duplicate descriptor, which
// is closed at once so that no second descriptor keeps the lock alive.
// A permission refusal leaves the content as it was.
IoResult<void> write_holder_pid(int fd) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return std::unexpected(IoError::last_os_error());
  auto refused_or = [](IoError e) -> IoResult<void> {
    if (is_permission_refusal(e.raw_os_error())) return {};
    return std::unexpected(std::move(e));
  };
  // The duplicate shares the file offset with fd, so the seek to 0 is what puts the pid at the
  // start of the emptied file.
  while (::ftruncate(dup.get(), 0) != 0) {
    if (errno != EINTR) return refused_or(IoError::last_os_error());
  }
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return refused_or(IoError::last_os_error());
  if (auto w = files::write_all(dup.get(), std::to_string(::getpid()) + "\n"); !w) return refused_or(w.error());
  // Flushed so the pid is on disk before the lock is reported held; EINTR retries, as with
  // ftruncate.
  while (::fdatasync(dup.get()) != 0) {
    if (errno != EINTR) return refused_or(IoError::last_os_error());
  }
  return {};
}

bool is_read_only(int fd) { return (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY; }

}  // namespace

NodeLock::NodeLock(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool NodeLock::has_file() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->file.has_value();
}

void NodeLock::reset() { state_.reset(); }

void NodeLock::poison_for_test() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->poisoned = true;
}

std::string get_node_lock_path() { return std::string(kNodeLockPath); }

NodeLock new_node_lock(std::optional<UniqueFd> file) {
  auto state = std::make_shared<NodeLock::State>();
  state->file = std::move(file);
  return NodeLock(std::move(state));
}

WorkerResult<NodeLock> acquire_node_lock(const std::filesystem::path& path) {
  const auto unavailable = [&](IoError cause) {
    return std::unexpected(WorkerError::node_lock_unavailable(path.string(), std::move(cause)));
  };

  // A path such as "/" has no relative part, and so no file name to lock.
  if (path.relative_path().empty()) {
    return unavailable(IoError::custom(IoKind::InvalidInput, "node lock path has no parent directory"));
  }
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return unavailable(IoError::from_errno(ec.value()));
  }

  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, kLockMode));
  // A file the user may not write is still opened read-only, because flock takes a read-only
  // descriptor too.
  if (!fd && is_permission_refusal(errno)) fd.reset(::open(path.c_str(), O_RDONLY | kFlags));
  if (!fd) return unavailable(IoError::last_os_error());

  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK, which is reported as held
  // rather than unavailable.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(WorkerError::node_lock_held(path.string()));
    return unavailable(IoError::last_os_error());
  }

  // Checked after the flock, through the locked descriptor, so the inode verified is the one
  // actually held.
  if (auto v = verify_lock_inode(fd.get()); !v) return unavailable(v.error());

  // A descriptor opened read-only after a permission refusal cannot rewrite
  // the content; that counts as the refusal the rewrite tolerates.
  if (!is_read_only(fd.get())) {
    if (auto w = write_holder_pid(fd.get()); !w) return unavailable(w.error());
  }
  return new_node_lock(std::move(fd));
}

// Moves the descriptor out of source into target, leaving source with no file, and replaces any
// file target had. Source's mutex is released before target's is taken, so the two are never held
// together.
IoResult<void> adopt_node_lock(const NodeLock& target, NodeLock& source) {
  if (!target.state_ || !source.state_) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "node lock handle released"));
  }
  std::optional<UniqueFd> file;
  {
    std::lock_guard lock(source.state_->mutex);
    if (source.state_->poisoned) return std::unexpected(poisoned_error());
    file = std::exchange(source.state_->file, std::nullopt);
  }
  std::lock_guard lock(target.state_->mutex);
  if (target.state_->poisoned) return std::unexpected(poisoned_error());
  target.state_->file = std::move(file);
  return {};
}

}  // namespace mrvn::node_lock
