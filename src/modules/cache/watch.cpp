#include "modules/cache/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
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
constexpr std::uint32_t kEntryMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kWatchMask = kEntryMask | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// Whether `path` is the hub or lies below it.
bool is_under(const fs::path& path, const fs::path& hub) {
  const fs::path relative = path.lexically_relative(hub);
  return !relative.empty() && *relative.begin() != "..";
}

// The repository directory name an event path names, when it names one.
std::optional<std::string> candidate_repo_dir(const fs::path& path, const fs::path& hub) {
  if (!is_under(path, hub)) return std::nullopt;
  const std::string first = path.lexically_relative(hub).begin()->native();
  if (first.empty() || first == "." || first == ".." || !text::is_valid_utf8(first)) return std::nullopt;
  std::string_view name = first;
  for (const std::string_view suffix : {kOwnershipMarkerSuffix, kVerificationMarkerSuffix,
                                        std::string_view(".mrvn.manifest.ok.tmp")}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (!name.starts_with(kRepoDirPrefix)) return std::nullopt;
  return std::string(name);
}

// Whether `dir` is a staging directory of the hub or lies below one: the
// worker's own writes land there, so only its entries are watched, not their
// contents.
bool is_staging_path(const fs::path& dir, const fs::path& hub) {
  if (!is_under(dir, hub)) return false;
  const std::string first = dir.lexically_relative(hub).begin()->native();
  return first == kHubStagingDirName || is_repo_staging_dir_name(first);
}

}  // namespace

void RepoSelfWriteGuard::release() {
  if (!name_) return;
  const std::string name = std::move(*name_);
  name_.reset();
  registry_->end(name);
}

void SelfWriteRegistry::begin(const std::string& repo_dir_name) {
  if (auto guard = writes_.lock()) {
    auto& tables = **guard;
    ++tables.active[repo_dir_name];
    tables.grace.erase(repo_dir_name);
  }
}

void SelfWriteRegistry::end(const std::string& name) {
  auto guard = writes_.lock();
  if (!guard) return;
  auto& tables = **guard;
  auto it = tables.active.find(name);
  if (it == tables.active.end()) return;
  if (--it->second == 0) {
    tables.active.erase(it);
    tables.grace.insert_or_assign(name, clock_->now() + kSelfWriteGrace);
  }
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
    return std::make_shared<RepoSelfWriteGuard>(begin_repo_dir_self_write(registry, file_name_lossy(repo_dir)));
  };
}

bool SelfWriteRegistry::filter_hub_events(const std::vector<fs::path>& paths, const fs::path& hub) {
  std::set<std::string, std::less<>> candidates;
  for (const auto& path : paths) {
    if (auto name = candidate_repo_dir(path, hub)) candidates.insert(std::move(*name));
  }
  if (candidates.empty()) return true;
  auto guard = writes_.lock();
  if (!guard) return true;
  auto& tables = **guard;
  const rt::TimePoint now = clock_->now();
  std::erase_if(tables.grace, [now](const auto& entry) { return entry.second <= now; });
  for (const auto& name : candidates) {
    if (!tables.active.contains(name) && !tables.grace.contains(name)) return true;
  }
  return false;
}

struct HubWatcher::Impl {
  fs::path root;
  UniqueFd inotify;
  UniqueFd stop;
  std::map<int, fs::path> dirs;
  std::thread thread;

  // Watches `dir` and every directory below it (links not followed). A
  // directory watched already (renamed within the hub) takes the mask of its
  // new place.
  std::optional<std::string> add_tree(const fs::path& dir) {
    const std::uint32_t mask = is_staging_path(dir, root) ? kEntryMask : kWatchMask;
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), mask);
    if (wd < 0) return IoError::from_errno(errno).to_string();
    dirs[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) (void)add_tree(it->path());
    }
    return std::nullopt;
  }

  void run(rt::Sender<WatchItem> queue) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        (void)queue.try_send(WatchItem{{}, IoError::from_errno(errno).to_string()});
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        (void)queue.try_send(WatchItem{{}, IoError::from_errno(errno).to_string()});
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          (void)queue.try_send(WatchItem{{}, "inotify event queue overflowed"});
          continue;
        }
        const auto dir = dirs.find(event->wd);
        if (dir == dirs.end()) continue;
        if (event->mask & IN_IGNORED) {
          dirs.erase(dir);
          continue;
        }
        const fs::path path = event->len > 0 ? dir->second / event->name : dir->second;
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))) {
          if (auto failed = add_tree(path)) (void)queue.try_send(WatchItem{{}, *failed});
        }
        if (queue.try_send(WatchItem{{path}, std::nullopt}) == rt::TrySendResult::Closed) return;
      }
    }
  }
};

HubWatcher::HubWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HubWatcher::~HubWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<HubWatcher>, HubWatcher::StartError> HubWatcher::start(const fs::path& dir,
                                                                                     rt::Sender<WatchItem> queue) {
  using Step = StartError::Step;
  auto impl = std::make_unique<Impl>();
  impl->root = dir;
  impl->inotify = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!impl->inotify) return std::unexpected(StartError{Step::Create, IoError::from_errno(errno).to_string()});
  impl->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop) return std::unexpected(StartError{Step::Create, IoError::from_errno(errno).to_string()});
  if (auto failed = impl->add_tree(dir)) return std::unexpected(StartError{Step::Watch, *failed});
  Impl* raw = impl.get();
  impl->thread = std::thread([raw, queue = std::move(queue)]() mutable {
    try {
      raw->run(std::move(queue));
    } catch (...) {
      report_panic(std::current_exception(), "hub watcher thread");
    }
  });
  return std::unique_ptr<HubWatcher>(new HubWatcher(std::move(impl)));
}

boost::asio::awaitable<void> watch_primary_hub(rt::ClockPtr clock, fs::path hub,
                                               std::function<boost::asio::awaitable<void>()> announce,
                                               SelfWriteRegistryPtr self_writes) {
  const std::string shown = text::to_valid_utf8(hub.native());
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) {
    log::warn(kTarget, "cannot create primary hub for model watch",
              {{"path", shown}, {"error", IoError::from_errno(ec.value()).to_string()}});
    co_return;
  }
  auto channel = rt::make_channel<WatchItem>(std::numeric_limits<std::size_t>::max());
  auto watcher = HubWatcher::start(hub, std::move(channel.sender));
  if (!watcher) {
    const bool created = watcher.error().step == HubWatcher::StartError::Step::Watch;
    log::warn(kTarget, created ? "cannot watch primary model hub" : "cannot create primary model watcher",
              {{"path", shown}, {"error", watcher.error().text}});
    co_return;
  }
  log::info(kTarget, "watching primary model hub", {{"path", shown}});

  auto relevant = [&hub, &self_writes](const WatchItem& item) {
    return item.error.has_value() || self_writes->filter_hub_events(item.paths, hub);
  };
  for (;;) {
    auto first = co_await channel.receiver.recv();
    if (!first) co_return;
    bool dirty = relevant(*first);
    rt::TimePoint deadline = clock->now() + kHubWatchQuiet;
    for (;;) {
      const rt::Duration remaining = deadline - clock->now();
      if (remaining <= rt::Duration::zero()) break;
      auto next = co_await rt::with_timeout(clock, remaining, channel.receiver.recv());
      if (!next) break;  // quiet long enough
      if (!*next) co_return;
      dirty = relevant(**next) || dirty;
      deadline = clock->now() + kHubWatchQuiet;
    }
    if (dirty) co_await announce();
  }
}

}  // namespace mrvn::cache
