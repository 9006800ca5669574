// The node manifest, its summary and the local models folder of the worker
// state beside it, each file read again only when it changed.
//
//   ManifestSummaryCache cache;
//   json::Value summary = cache.summary(manifest_path);   // null: unreadable
//   auto manifest = cache.manifest(manifest_path);        // null: unreadable
//   auto models = cache.local_models_path(manifest_path); // none: not recorded
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "modules/manifest/manifest.hpp"

namespace mrvn::manifest {

class ManifestSummaryCache {
 public:
  /// `summarize_manifest` of the manifest at `path`, or null when it cannot
  /// be read. The file is read again when its device, inode, size,
  /// modification or change time differ from the last read, or `path` does,
  /// and whenever it changed less than a second before it was read; a path
  /// that cannot be looked up (`stat`) counts as unreadable. Thread-safe.
  json::Value summary(const std::filesystem::path& path);

  /// The manifest at `path` as `load_manifest` reads it, or null when it
  /// cannot be read; the same snapshot as `summary`, kept and read again
  /// under the same rule.
  std::shared_ptr<const Manifest> manifest(const std::filesystem::path& path);

  /// `localModelsPath` of the worker state beside the manifest at
  /// `manifest_path` (`load_worker_state` of `resolve_worker_state_path`),
  /// none when the state names none or cannot be read; the state file is
  /// read again under the same rule as the manifest.
  std::optional<std::string> local_models_path(const std::filesystem::path& manifest_path);

 private:
  struct Snapshot {
    // Both null when the file could not be read.
    std::shared_ptr<const Manifest> manifest;
    std::shared_ptr<const json::Value> summary;
  };
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };
  static bool same(const Stamp& a, const Stamp& b);
  static bool settled(const Stamp& stamp);
  Snapshot read(const std::filesystem::path& path);

  static Stamp stamp_of(const struct stat& st);

  std::mutex mutex_;
  std::filesystem::path path_;
  std::optional<Stamp> stamp_;
  Snapshot snapshot_;
  // The worker state file as last read whole.
  std::filesystem::path state_path_;
  std::optional<Stamp> state_stamp_;
  std::optional<std::string> local_models_path_;
};

using ManifestSummaryCachePtr = std::shared_ptr<ManifestSummaryCache>;

}  // namespace mrvn::manifest
