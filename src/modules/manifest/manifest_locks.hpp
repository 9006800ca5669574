// The in-process locks of one node manifest and of the worker state file
// beside it. The composition root builds one per manifest path and hands it
// to whoever reads or writes those files, so that writers in one process
// take turns; tests build their own.
#pragma once

#include <memory>
#include <mutex>
#include <variant>

#include "runtime/async_mutex.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::manifest {

struct ManifestLocks {
  /// Taken by `lock_manifest_file` before the advisory lock on the lock
  /// file.
  std::mutex manifest;
  /// Around every read-modify-write of the worker state file
  /// (WORKER_STATE_LOCK); poisoned when an update threw.
  rt::PoisonableMutex<std::monostate> worker_state;
  /// Held across every reconcile of the app container in this process,
  /// before its lock file (`lock_app_container_file`) is taken.
  rt::AsyncMutex app_container;
};

using ManifestLocksPtr = std::shared_ptr<ManifestLocks>;

}  // namespace mrvn::manifest
