// The node lock: an exclusive advisory lock (flock) on one fixed file that
// allows at most one worker daemon per node. The file holds the holder's pid.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "lib/worker_error.hpp"

namespace mrvn::node_lock {

inline constexpr std::string_view kNodeLockPath = "/run/lock/gpu-morvane-worker.lock";

/// The fixed lock path "/run/lock/gpu-morvane-worker.lock".
std::string get_node_lock_path();

/// A shared handle to the optional open lock file. The file, while present,
/// holds the lock; it is closed (and the lock released) when the last handle
/// sharing it is dropped. A handle without a file stands in for the lock
/// until a takeover installs one (adopt_node_lock).
class NodeLock {
 public:
  /// Whether this handle's shared state holds the locked file.
  bool has_file() const;
  /// Drops this handle; the lock is released if it was the last one.
  void reset();
  /// Marks the shared state as left by a failed holder.
  void poison_for_test();

 private:
  struct State;
  explicit NodeLock(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;

  friend NodeLock new_node_lock(std::optional<UniqueFd> file);
  friend IoResult<void> adopt_node_lock(const NodeLock& target, NodeLock& source);
};

/// A new handle around `file` (a locked open file) or around nothing.
NodeLock new_node_lock(std::optional<UniqueFd> file);

/// Takes the lock at `path` without waiting: creates missing parent
/// directories and the file (0644), locks it, checks the inode (regular
/// file, one link, mode 0644 (corrected once), owner root or the effective
/// user) and rewrites the content to "<pid>\n". Errors: node_lock_held when
/// another open file holds the lock; node_lock_unavailable with the cause
/// for anything else.
[[nodiscard]] WorkerResult<NodeLock> acquire_node_lock(const std::filesystem::path& path);

/// Moves the file of `source` into the shared `target`, closing the file
/// `target` held before. Error: "node lock state poisoned" when either
/// state is poisoned.
[[nodiscard]] IoResult<void> adopt_node_lock(const NodeLock& target, NodeLock& source);

}  // namespace mrvn::node_lock
