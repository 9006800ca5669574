// The hub watcher: changes made to the primary hub from outside the worker
// become one announcement per burst, while repositories the worker is
// writing itself (and for 2 s after) are ignored through
// `RepoSelfWriteGuard`, and the worker's staging places are not watched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/purge.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::cache {

/// How long after its guard's release a repository's changes stay ignored,
/// and how long a burst must be quiet before it is announced.
inline constexpr rt::Duration kSelfWriteGrace = std::chrono::seconds(2);
inline constexpr rt::Duration kHubWatchQuiet = std::chrono::seconds(2);

/// The repositories the worker is writing (and those released less than
/// `kSelfWriteGrace` ago), by directory name. One per worker process, held
/// by the cache tables; a poisoned registry ignores nothing.
class SelfWriteRegistry {
 public:
  /// Grace periods run on `clock`.
  explicit SelfWriteRegistry(rt::ClockPtr clock) : clock_(std::move(clock)) {}

  /// Counts one more writer of the repository directory.
  void begin(const std::string& repo_dir_name);
  /// Counts one writer less; after the last its grace period starts.
  void end(const std::string& repo_dir_name);
  /// Whether the repository directory has a writer now (its grace aside).
  bool is_writing(std::string_view repo_dir_name);
  /// Whether events on `paths` may concern the worker's models from outside:
  /// not when they all lie in the worker's staging places or in
  /// repositories it writes.
  bool filter_hub_events(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& hub);

  /// Told the repository directory name each time its last writer ends.
  /// It runs under the registry's lock: it must be short and must not call
  /// into the registry.
  using ReleaseListener = std::function<void(const std::string& repo_dir_name)>;
  /// Adds `listener` until `unsubscribe_releases`; 0 (nothing added) when
  /// the registry is poisoned.
  std::uint64_t subscribe_releases(ReleaseListener listener);
  /// Removes a listener; once this returns it is not running and is never
  /// called again.
  void unsubscribe_releases(std::uint64_t id);

 private:
  struct Writes {
    std::map<std::string, std::size_t, std::less<>> active;
    std::map<std::string, rt::TimePoint, std::less<>> grace;
    std::map<std::uint64_t, ReleaseListener> listeners;
    std::uint64_t last_listener = 0;
  };
  rt::ClockPtr clock_;
  rt::PoisonableMutex<Writes> writes_;
};

using SelfWriteRegistryPtr = std::shared_ptr<SelfWriteRegistry>;

/// Marks one repository as being written by the worker; released at the end
/// of its scope.
class [[nodiscard]] RepoSelfWriteGuard {
 public:
  RepoSelfWriteGuard(SelfWriteRegistryPtr registry, std::string repo_dir_name)
      : registry_(std::move(registry)), name_(std::move(repo_dir_name)) {}
  RepoSelfWriteGuard(RepoSelfWriteGuard&& other) noexcept
      : registry_(other.registry_), name_(std::move(other.name_)) {
    other.name_.reset();
  }
  RepoSelfWriteGuard& operator=(RepoSelfWriteGuard&&) = delete;
  RepoSelfWriteGuard(const RepoSelfWriteGuard&) = delete;
  RepoSelfWriteGuard& operator=(const RepoSelfWriteGuard&) = delete;
  ~RepoSelfWriteGuard() { release(); }

  /// The repository directory name it registered.
  const std::optional<std::string>& repo_dir_name() const { return name_; }
  /// Unregisters now (once).
  void release();

 private:
  SelfWriteRegistryPtr registry_;
  std::optional<std::string> name_;
};

/// Registers `repo_id` in `registry` until the guard is released.
RepoSelfWriteGuard begin_repo_self_write(const SelfWriteRegistryPtr& registry, std::string_view repo_id);
/// Releases `guard` before the end of its scope.
inline void end_repo_self_write(RepoSelfWriteGuard& guard) { guard.release(); }
/// The same for a repository directory name ("models--…").
RepoSelfWriteGuard begin_repo_dir_self_write(const SelfWriteRegistryPtr& registry, std::string repo_dir_name);
/// The guard factory for `purge_repo_leftovers`.
SelfWriteGuardFactory repo_self_write_guard_factory(SelfWriteRegistryPtr registry);

/// One item of the watch queue: the affected paths, or a watcher error.
struct WatchItem {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> error;
};

/// A recursive inotify watch of a hub on its own thread; new subdirectories
/// are watched as they appear. The worker's staging places
/// (`is_worker_staging_name`) are never watched and events naming them are
/// dropped on the thread; a directory renamed into one is no longer
/// watched. A directory that appears in a repository `self_writes` has a
/// writer for is not walked then: the repository is walked once, when its
/// last writer ends. Destroying it stops the thread, which closes the
/// queue.
class HubWatcher {
 public:
  /// Which set-up step failed, and why.
  struct StartError {
    enum class Step : std::uint8_t { Create, Watch };
    Step step;
    std::string text;
  };
  /// Starts watching `dir`; `self_writes` may be null (every new directory
  /// is walked at once).
  [[nodiscard]] static std::expected<std::unique_ptr<HubWatcher>, StartError> start(
      const std::filesystem::path& dir, rt::Sender<WatchItem> queue, SelfWriteRegistryPtr self_writes = nullptr);
  ~HubWatcher();

  /// What the thread has done so far (for tests): how often it woke up to
  /// read file-system events, and how many directories it watches now.
  struct Activity {
    std::uint64_t wakeups = 0;
    std::size_t watched = 0;
  };
  Activity activity() const;
  HubWatcher(const HubWatcher&) = delete;
  HubWatcher& operator=(const HubWatcher&) = delete;

 private:
  struct Impl;
  explicit HubWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Steps of the watch after the inventory refresh: creates and watches the
/// hub, then calls `announce` once after every relevant burst (bursts only
/// on repositories `self_writes` holds, or on the worker's staging places,
/// are not relevant). Returns when
/// set-up fails (after its warning) or the queue closes. The quiet period
/// runs on `clock`.
[[nodiscard]] boost::asio::awaitable<void> watch_primary_hub(rt::ClockPtr clock, std::filesystem::path hub,
                                                             std::function<boost::asio::awaitable<void>()> announce,
                                                             SelfWriteRegistryPtr self_writes);

}  // namespace mrvn::cache
