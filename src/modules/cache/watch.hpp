// The hub watcher: changes made to the primary hub from outside the worker
// become one announcement per burst, while repositories the worker is
// writing itself (and for 2 s after) are ignored through
// `RepoSelfWriteGuard`.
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
  /// Whether events on `paths` may concern the worker's models from outside.
  bool filter_hub_events(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& hub);

 private:
  struct Writes {
    std::map<std::string, std::size_t, std::less<>> active;
    std::map<std::string, rt::TimePoint, std::less<>> grace;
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

/// A recursive inotify watch on its own thread; new subdirectories are
/// watched as they appear. Staging directories (the hub's ".staging-tmp",
/// a repository's ".staging-tmp…") and what lies below them are watched for
/// entries made, removed and renamed only, not for writes to their files.
/// Destroying it stops the thread, which closes the queue.
class HubWatcher {
 public:
  /// Which set-up step failed, and why.
  struct StartError {
    enum class Step : std::uint8_t { Create, Watch };
    Step step;
    std::string text;
  };
  /// Starts watching `dir`.
  [[nodiscard]] static std::expected<std::unique_ptr<HubWatcher>, StartError> start(const std::filesystem::path& dir,
                                                                                   rt::Sender<WatchItem> queue);
  ~HubWatcher();
  HubWatcher(const HubWatcher&) = delete;
  HubWatcher& operator=(const HubWatcher&) = delete;

 private:
  struct Impl;
  explicit HubWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Steps of the watch after the inventory refresh: creates and watches the
/// hub, then calls `announce` once after every relevant burst (bursts only
/// on repositories `self_writes` holds are not relevant). Returns when
/// set-up fails (after its warning) or the queue closes. The quiet period
/// runs on `clock`.
[[nodiscard]] boost::asio::awaitable<void> watch_primary_hub(rt::ClockPtr clock, std::filesystem::path hub,
                                                             std::function<boost::asio::awaitable<void>()> announce,
                                                             SelfWriteRegistryPtr self_writes);

}  // namespace mrvn::cache
