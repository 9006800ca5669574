// The node manifest and its summary, read again only when the file changed.
//
//   ManifestSummaryCache cache;
//   json::Value summary = cache.summary(manifest_path);   // null: unreadable
//   auto manifest = cache.manifest(manifest_path);        // null: unreadable
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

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

  std::mutex mutex_;
  std::filesystem::path path_;
  std::optional<Stamp> stamp_;
  Snapshot snapshot_;
};

using ManifestSummaryCachePtr = std::shared_ptr<ManifestSummaryCache>;

}  // namespace mrvn::manifest
