/*
 * Turns inotify events under a hub directory into bursts, and tracks which repository directories
 * the worker itself is writing so that those bursts can be ignored. HubWatcher::start opens an
 * inotify descriptor and two eventfds, watches the tree, and runs Impl::run on its own thread,
 * which maps each event to a path and sends it down the queue as a WatchItem. SelfWriteRegistry
 * counts writers per repository directory behind a poisonable mutex. begin_repo_dir_self_write
 * adds a writer and returns a RepoSelfWriteGuard whose release removes it; the last removal starts
 * a grace period and tells subscribed listeners, which lets the watcher walk directories it
 * deferred. watch_primary_hub collects items until the queue stays quiet for kHubWatchQuiet, then
 * calls announce if any item carried an error or passed filter_hub_events.
 */
#include "modules/cache/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::cache";
constexpr std::string_view kRepoDirPrefix = "models--";
// IN_ONLYDIR makes inotify_add_watch fail with ENOTDIR on a non-directory, which walk_released
// tolerates.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// The name of the hub entry `path` is or lies in; none for the hub itself
// and for paths outside it.
std::optional<std::string> hub_entry_name(const fs::path& path, const fs::path& hub) {
  // Example: hub "/h" and path "/h/models--a/snap" give "models--a"; "/h" itself gives "." and a
  // path outside gives ".." first, both rejected below.
  const fs::path relative = path.lexically_relative(hub);
  if (relative.empty()) return std::nullopt;
  std::string first = relative.begin()->native();
  if (first.empty() || first == "." || first == "..") return std::nullopt;
  return first;
}

// The repository directory a hub entry name belongs to: the directory
// itself, or a marker (or a marker's temporary) beside it.
std::optional<std::string> repo_dir_of_entry(std::string_view name) {
  // Names that are not valid UTF-8 yield nothing, so filter_hub_events counts them as "other"
  // paths.
  if (!text::is_valid_utf8(name)) return std::nullopt;
  if (name.ends_with(".tmp")) name.remove_suffix(4);
  // At most one marker suffix is stripped, after ".tmp"; for example "models--x.tmp" becomes
  // "models--x".
  for (const std::string_view suffix : {kOwnershipMarkerSuffix, kVerificationMarkerSuffix}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (!name.starts_with(kRepoDirPrefix)) return std::nullopt;
  return std::string(name);
}

// The first component below `root` of a path the watcher built from it
// (`root` / names); empty for `root` itself.
std::string_view first_component(std::string_view path, std::string_view root) {
  // Example: root "/h" and path "/h/models--a/snap" give "models--a"; "/h", "/h/" and "/hx/a" give
  // empty, since the byte after the root must be '/'.
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') return {};
  path.remove_prefix(root.size() + 1);
  return path.substr(0, path.find('/'));
}

}  // namespace

void RepoSelfWriteGuard::release() {
  if (!name_) return;
  // The name is taken out and reset before end is called, so a second release, the destructor
  // after release, or a moved-from guard ends nothing.
  const std::string name = std::move(*name_);
  name_.reset();
  registry_->end(name);
}

void SelfWriteRegistry::begin(const std::string& repo_dir_name) {
  // A poisoned lock records nothing; end then finds no entry and does nothing either.
  if (auto guard = writes_.lock()) {
    auto& tables = **guard;
    ++tables.active[repo_dir_name];
    // A new writer cancels any running grace period, so the grace is restarted only when this
    // writer ends.
    tables.grace.erase(repo_dir_name);
  }
}

void SelfWriteRegistry::end(const std::string& name) {
  auto guard = writes_.lock();
  if (!guard) return;
  auto& tables = **guard;
  auto it = tables.active.find(name);
  // Names that were never begun (for example, while the registry was poisoned) are ignored.
  if (it == tables.active.end()) return;
  if (--it->second == 0) {
    tables.active.erase(it);
    tables.grace.insert_or_assign(name, rt::now(clock_) + kSelfWriteGrace);
    // Listeners run while the lock is held, on whichever thread ended the last writer.
    for (const auto& [id, listener] : tables.listeners) listener(name);
  }
}

bool SelfWriteRegistry::is_writing(std::string_view repo_dir_name) {
  auto guard = writes_.lock();
  // A poisoned registry reports no writer, so the watcher walks new directories at once.
  return guard && (**guard).active.contains(repo_dir_name);
}

std::uint64_t SelfWriteRegistry::subscribe_releases(ReleaseListener listener) {
  auto guard = writes_.lock();
  if (!guard) return 0;
  auto& tables = **guard;
  // Pre-increment makes the first id 1, so 0 stays free to mean that nothing was added.
  const std::uint64_t id = ++tables.last_listener;
  tables.listeners.emplace(id, std::move(listener));
  return id;
}

void SelfWriteRegistry::unsubscribe_releases(std::uint64_t id) {
  // The poison is ignored so that removal still succeeds; the watcher's listener holds a raw Impl
  // pointer and must be gone before Impl is freed.
  auto guard = writes_.lock_ignoring_poison();
  (*guard).listeners.erase(id);
}

RepoSelfWriteGuard begin_repo_dir_self_write(const SelfWriteRegistryPtr& registry, std::string repo_dir_name) {
  registry->begin(repo_dir_name);
  return RepoSelfWriteGuard(registry, std::move(repo_dir_name));
}

RepoSelfWriteGuard begin_repo_self_write(const SelfWriteRegistryPtr& registry, std::string_view repo_id) {
  return begin_repo_dir_self_write(registry, format_repo_dir_name(repo_id));
}

SelfWriteGuardFactory repo_self_write_guard_factory(SelfWriteRegistryPtr registry) {
  return [registry = std::move(registry)](const fs::path& repo_dir) -> std::shared_ptr<void> {
    // The guard is owned by the returned shared_ptr<void>, so the repository stays registered
    // until its last copy is dropped.
    return std::make_shared<RepoSelfWriteGuard>(begin_repo_dir_self_write(registry, file_name_lossy(repo_dir)));
  };
}

bool SelfWriteRegistry::filter_hub_events(const std::vector<fs::path>& paths, const fs::path& hub) {
  std::set<std::string, std::less<>> candidates;
  bool other = false;  // a path of no repository and no staging place
  for (const auto& path : paths) {
    const auto entry = hub_entry_name(path, hub);
    // Paths in a staging place are dropped outright: they count neither as candidates nor as
    // "other".
    if (entry && is_worker_staging_name(*entry)) continue;
    auto name = entry ? repo_dir_of_entry(*entry) : std::nullopt;
    if (name) {
      candidates.insert(std::move(*name));
    } else {
      other = true;
    }
  }
  // With no repository paths, only "other" paths make the events relevant; a burst made only of
  // staging paths returns false.
  if (candidates.empty()) return other;
  auto guard = writes_.lock();
  // A poisoned registry ignores nothing.
  if (!guard) return true;
  auto& tables = **guard;
  const rt::TimePoint now = rt::now(clock_);
  // Expired grace entries are pruned here and nowhere else. Example: a release at t=10 gives a
  // deadline of 12, so at t=12 the entry is erased.
  std::erase_if(tables.grace, [now](const auto& entry) { return entry.second <= now; });
  for (const auto& name : candidates) {
    // Example: with "models--a" active and "models--b" in grace, paths in both return false; once
    // b's grace expires, they return true.
    if (!tables.active.contains(name) && !tables.grace.contains(name)) return true;
  }
  return false;
}

// State shared by the watcher thread, the registry listener (through released) and HubWatcher
// (through stop and the atomics).
struct HubWatcher::Impl {
  fs::path root;
  UniqueFd inotify;
  // An eventfd written by the destructor to end run.
  UniqueFd stop;
  // Written when a repository's last writer ended.
  UniqueFd released_signal;
  SelfWriteRegistryPtr self_writes;  // may be null
  // The listener id, or 0 when none is subscribed.
  std::uint64_t listener = 0;
  std::thread thread;

  // Counters that activity() reads from other threads with relaxed loads, so they may lag.
  std::atomic<std::uint64_t> wakeups{0};
  std::atomic<std::size_t> watched{0};

  // The repositories whose last writer ended since the thread last looked,
  // from the registry's listener.
  std::mutex released_mutex;
  // Guarded by released_mutex; filled by the listener and drained by walk_released.
  std::vector<std::string> released;

  // The thread's own (also before it starts).
  std::map<int, fs::path> dirs;
  // Repositories with directories left unwatched while the worker wrote
  // them: walked when their last writer ends.
  std::set<std::string, std::less<>> deferred;
  // The last directory renamed away from a watched place, by its cookie:
  // the rename's other half names where it went.
  std::optional<std::pair<std::uint32_t, fs::path>> moved_away;

  // Example: for root "/h", a path under "/h/<name>" is a staging place when
  // is_worker_staging_name accepts <name>.
  bool is_staging_place(const fs::path& path) const {
    const std::string_view first = first_component(path.native(), root.native());
    return !first.empty() && is_worker_staging_name(first);
  }

  // Watches `dir` and every directory below it (links not followed), but
  // no staging place. A directory watched already (renamed within the hub)
  // keeps its watch under its new path.
  std::optional<IoError> add_tree(const fs::path& dir) {
    if (is_staging_place(dir)) return std::nullopt;
    // For an inode already watched, inotify returns the existing descriptor, so the assignment
    // below moves that watch to its new path.
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kWatchMask);
    if (wd < 0) return IoError::from_errno(errno);
    dirs[wd] = dir;
    std::error_code ec;
    // Walk errors silently end the walk, and failures in subdirectories are dropped; only a
    // failure on `dir` itself is returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // is_directory follows links, so the is_symlink check keeps links to directories out of the
      // walk.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) (void)add_tree(it->path());
    }
    watched.store(dirs.size(), std::memory_order_relaxed);
    return std::nullopt;
  }

  // Stops watching `dir` and what lies below it.
  void drop_tree(const fs::path& dir) {
    const std::string_view prefix = dir.native();
    for (auto it = dirs.begin(); it != dirs.end();) {
      const std::string_view path = it->second.native();
      // The '/' boundary check makes "/h/a" match "/h/a" and "/h/a/b" but not "/h/ab".
      if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
        (void)::inotify_rm_watch(inotify.get(), it->first);
        // The entry is erased here, so a later IN_IGNORED for this descriptor finds nothing and is
        // skipped in on_event.
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
    watched.store(dirs.size(), std::memory_order_relaxed);
  }

  // A directory that appeared at `path` (made, or renamed there).
  void on_new_directory(const fs::path& path, std::uint32_t cookie, rt::Sender<WatchItem>& queue) {
    if (is_staging_place(path)) {
      // Renamed from a watched place into a staging place: watched no more.
      if (moved_away && moved_away->first == cookie && cookie != 0) drop_tree(moved_away->second);
      return;
    }
    const std::string_view repo = first_component(path.native(), root.native());
    if (self_writes && !repo.empty() && self_writes->is_writing(repo)) {
      // The whole repository, root / repo, is walked later, not just `path`; emplace copies the
      // view into the set.
      deferred.emplace(repo);
      return;
    }
    if (auto failed = add_tree(path)) (void)queue.try_send(WatchItem{{}, failed->to_string()});
  }

  // Walks each deferred repository whose last writer ended.
  void walk_released(rt::Sender<WatchItem>& queue) {
    std::vector<std::string> names;
    {
      std::lock_guard lock(released_mutex);
      // The swap keeps the lock short, so the listener, which holds the registry's lock, waits as
      // little as possible.
      names.swap(released);
    }
    for (const std::string& name : names) {
      // Releases of repositories with nothing deferred are skipped.
      if (deferred.erase(name) == 0) continue;
      auto failed = add_tree(root / name);
      // The repository may have been removed or replaced by a non-directory in the meantime, so
      // those two errors stay silent.
      if (failed && failed->raw_os_error() != ENOENT && failed->raw_os_error() != ENOTDIR) {
        (void)queue.try_send(WatchItem{{}, failed->to_string()});
      }
    }
  }

  // Whether the queue still takes items.
  bool on_event(const inotify_event& event, rt::Sender<WatchItem>& queue) {
    // Events were lost; the error item makes the burst relevant in watch_primary_hub.
    if (event.mask & IN_Q_OVERFLOW) {
      (void)queue.try_send(WatchItem{{}, "inotify event queue overflowed"});
      return true;
    }
    const auto dir = dirs.find(event.wd);
    // Events may still arrive for watches already dropped by drop_tree.
    if (dir == dirs.end()) return true;
    // The kernel removed the watch (directory deleted, or inotify_rm_watch called), so its entry
    // goes too.
    if (event.mask & IN_IGNORED) {
      dirs.erase(dir);
      watched.store(dirs.size(), std::memory_order_relaxed);
      return true;
    }
    // A zero len means the event concerns the watched directory itself, such as IN_DELETE_SELF.
    const fs::path path = event.len > 0 ? dir->second / event.name : dir->second;
    const bool staging = is_staging_place(path);
    if (event.mask & IN_ISDIR) {
      // Only the most recent rename source is kept, to be paired by cookie with its IN_MOVED_TO.
      if ((event.mask & IN_MOVED_FROM) && !staging) moved_away.emplace(event.cookie, path);
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) on_new_directory(path, event.cookie, queue);
    }
    if (staging) return true;
    // Only a closed queue stops the thread; other try_send results are ignored.
    return queue.try_send(WatchItem{{path}, std::nullopt}) != rt::TrySendResult::Closed;
  }

  void run(rt::Sender<WatchItem> queue) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      // Rebuilt on each pass because poll writes revents.
      pollfd fds[3] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}, {released_signal.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        (void)queue.try_send(WatchItem{{}, IoError::from_errno(errno).to_string()});
        return;
      }
      // Stop takes precedence over pending events; returning drops this thread's sender.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        wakeups.fetch_add(1, std::memory_order_relaxed);
        // The descriptor is non-blocking, so EAGAIN can occur; n is then negative and the loop
        // below does not run.
        const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          (void)queue.try_send(WatchItem{{}, IoError::from_errno(errno).to_string()});
          return;
        }
        for (ssize_t off = 0; off < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
          // Each record is the fixed header plus event->len name bytes.
          off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          if (!on_event(*event, queue)) return;
        }
      }
      // After the events read: a repository deferred by one of them whose
      // writer has ended since is walked now.
      if (fds[2].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(released_signal.get(), &count, sizeof count);
        walk_released(queue);
      }
    }
  }
};

HubWatcher::HubWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HubWatcher::~HubWatcher() {
  // The listener is removed first, since it writes through a raw Impl pointer; then stop is
  // signalled and the thread joined before impl_ is destroyed.
  if (impl_->listener != 0) impl_->self_writes->unsubscribe_releases(impl_->listener);
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

HubWatcher::Activity HubWatcher::activity() const {
  return {impl_->wakeups.load(std::memory_order_relaxed), impl_->watched.load(std::memory_order_relaxed)};
}

std::expected<std::unique_ptr<HubWatcher>, HubWatcher::StartError> HubWatcher::start(const fs::path& dir,
                                                                                     rt::Sender<WatchItem> queue,
                                                                                     SelfWriteRegistryPtr self_writes) {
  using Step = StartError::Step;
  auto impl = std::make_unique<Impl>();
  // Without a trailing separator: the watcher names paths as `root` / names.
  std::string root = dir.native();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  impl->root = std::move(root);
  // Non-blocking, so that a read after poll never stalls the loop.
  impl->inotify = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!impl->inotify) return std::unexpected(StartError{Step::Create, IoError::from_errno(errno).to_string()});
  impl->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop) return std::unexpected(StartError{Step::Create, IoError::from_errno(errno).to_string()});
  impl->released_signal = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->released_signal) {
    return std::unexpected(StartError{Step::Create, IoError::from_errno(errno).to_string()});
  }
  // This walk runs on the calling thread, before the watcher thread exists to touch dirs.
  if (auto failed = impl->add_tree(dir)) return std::unexpected(StartError{Step::Watch, failed->to_string()});
  // impl is heap-allocated and moved into the HubWatcher, so raw stays valid for the listener and
  // the thread.
  Impl* raw = impl.get();
  if (self_writes) {
    impl->self_writes = std::move(self_writes);
    impl->listener = impl->self_writes->subscribe_releases([raw](const std::string& name) {
      {
        std::lock_guard lock(raw->released_mutex);
        raw->released.push_back(name);
      }
      const std::uint64_t one = 1;
      (void)!::write(raw->released_signal.get(), &one, sizeof one);
    });
    // A poisoned registry tells nothing: every directory is walked at once.
    if (impl->listener == 0) impl->self_writes.reset();
  }
  try {
    // The queue is moved into the thread, and an escaping exception is handed to report_panic.
    impl->thread = std::thread([raw, queue = std::move(queue)]() mutable {
      try {
        raw->run(std::move(queue));
      } catch (...) {
        report_panic(std::current_exception(), "hub watcher thread");
      }
    });
  } catch (...) {
    // Unsubscribe before impl is freed when the thread cannot be created, since the listener
    // points into it.
    if (impl->listener != 0) impl->self_writes->unsubscribe_releases(impl->listener);
    throw;
  }
  return std::unique_ptr<HubWatcher>(new HubWatcher(std::move(impl)));
}

boost::asio::awaitable<void> watch_primary_hub(rt::ClockPtr clock, fs::path hub,
                                               std::function<boost::asio::awaitable<void>()> announce,
                                               SelfWriteRegistryPtr self_writes) {
  // A lossy UTF-8 form, used only for log fields.
  const std::string shown = text::to_valid_utf8(hub.native());
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) {
    log::warn(kTarget, "cannot create primary hub for model watch",
              {{"path", shown}, {"error", IoError::from_errno(ec.value()).to_string()}});
    co_return;
  }
  // The capacity of size_t's maximum keeps the watcher's try_send from meeting a full queue.
  auto channel = rt::make_channel<WatchItem>(std::numeric_limits<std::size_t>::max());
  auto watcher = HubWatcher::start(hub, std::move(channel.sender), self_writes);
  if (!watcher) {
    const bool created = watcher.error().step == HubWatcher::StartError::Step::Watch;
    log::warn(kTarget, created ? "cannot watch primary model hub" : "cannot create primary model watcher",
              {{"path", shown}, {"error", watcher.error().text}});
    co_return;
  }
  log::info(kTarget, "watching primary model hub", {{"path", shown}});

  auto relevant = [&hub, &self_writes](const WatchItem& item) {
    // Error items are always relevant; otherwise the registry decides.
    return item.error.has_value() || self_writes->filter_hub_events(item.paths, hub);
  };
  for (;;) {
    auto first = co_await channel.receiver.recv();
    // An empty result means the queue closed, and the watch ends.
    if (!first) co_return;
    bool dirty = relevant(*first);
    // Each item pushes the deadline back. Example: items at t=0, 1.5 and 3 give deadlines 2, 3.5
    // and 5, so the burst closes at t=5.
    rt::TimePoint deadline = rt::now(clock) + kHubWatchQuiet;
    for (;;) {
      const rt::Duration remaining = deadline - rt::now(clock);
      if (remaining <= rt::Duration::zero()) break;
      auto next = co_await rt::with_timeout(clock, remaining, channel.receiver.recv());
      // An empty outer result is a timeout; an empty inner result (next line) is a closed queue.
      if (!next) break;  // quiet long enough
      if (!*next) co_return;
      // relevant is called before `|| dirty` so that every item reaches filter_hub_events.
      dirty = relevant(**next) || dirty;
      deadline = rt::now(clock) + kHubWatchQuiet;
    }
    // Items that arrive during announce wait in the channel and start the next burst.
    if (dirty) co_await announce();
  }
}

}  // namespace mrvn::cache
