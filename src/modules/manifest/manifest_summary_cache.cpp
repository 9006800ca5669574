#include "modules/manifest/manifest_summary_cache.hpp"

#include <chrono>
#include <utility>

#include "modules/manifest/manifest_patch.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/worker_state.hpp"

namespace mrvn::manifest {

bool ManifestSummaryCache::same(const Stamp& a, const Stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

namespace {

constexpr std::chrono::seconds kSettled{1};

}  // namespace

bool ManifestSummaryCache::settled(const Stamp& stamp) {
  const auto since_epoch = std::chrono::seconds(stamp.changed.tv_sec) + std::chrono::nanoseconds(stamp.changed.tv_nsec);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return std::chrono::system_clock::now() - changed >= kSettled;
}

ManifestSummaryCache::Stamp ManifestSummaryCache::stamp_of(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

ManifestSummaryCache::Snapshot ManifestSummaryCache::read(const std::filesystem::path& path) {
  struct stat st {};
  // Taken before the read: a change during the read shows at the next call.
  // A path that cannot be looked up cannot be opened either.
  if (::stat(path.c_str(), &st) != 0) return Snapshot{};
  const Stamp now = stamp_of(st);
  std::lock_guard lock(mutex_);
  if (stamp_ && path == path_ && same(now, *stamp_)) return snapshot_;
  Snapshot snapshot;
  if (auto manifest = load_manifest(path)) {
    snapshot.summary = std::make_shared<const json::Value>(summarize_manifest(*manifest));
    snapshot.manifest = std::make_shared<const Manifest>(std::move(*manifest));
  }
  // Only a file read whole is kept, and only once its last change is old
  // enough that a rewrite of the same size could not share its timestamps
  // (file times move in clock ticks); anything else is read again next time.
  if (snapshot.manifest && settled(now)) {
    path_ = path;
    stamp_ = now;
    snapshot_ = snapshot;
  } else {
    stamp_.reset();
  }
  return snapshot;
}

json::Value ManifestSummaryCache::summary(const std::filesystem::path& path) {
  const Snapshot snapshot = read(path);
  return snapshot.summary ? *snapshot.summary : json::Value(nullptr);
}

std::shared_ptr<const Manifest> ManifestSummaryCache::manifest(const std::filesystem::path& path) {
  return read(path).manifest;
}

std::optional<std::string> ManifestSummaryCache::local_models_path(const std::filesystem::path& manifest_path) {
  const std::filesystem::path path = resolve_worker_state_path(manifest_path);
  struct stat st {};
  // The state is opened without following a link: its own entry is
  // stamped. Missing, it names no folder; not looked up, it cannot be read.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const Stamp now = stamp_of(st);
  std::lock_guard lock(mutex_);
  if (state_stamp_ && path == state_path_ && same(now, *state_stamp_)) return local_models_path_;
  auto state = load_worker_state(path);
  std::optional<std::string> local = state ? state->localModelsPath : std::nullopt;
  // Kept under the manifest's rule: read whole and settled.
  if (state && settled(now)) {
    state_path_ = path;
    state_stamp_ = now;
    local_models_path_ = local;
  } else {
    state_stamp_.reset();
  }
  return local;
}

}  // namespace mrvn::manifest
