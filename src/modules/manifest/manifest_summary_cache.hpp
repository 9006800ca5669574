// The summary of the node manifest, read again only when the file changed.
//
//   ManifestSummaryCache cache;
//   json::Value summary = cache.summary(manifest_path);   // null: unreadable
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "json/value.hpp"

namespace mrvn::manifest {

class ManifestSummaryCache {
 public:
  /// `summarize_manifest` of the manifest at `path`, or null when it cannot
  /// be read. The file is read again when its device, inode, size,
  /// modification or change time differ from the last read, or `path` does,
  /// and whenever it changed less than a second before it was read.
  /// Thread-safe.
  json::Value summary(const std::filesystem::path& path);

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };
  static bool same(const Stamp& a, const Stamp& b);
  static bool settled(const Stamp& stamp);

  std::mutex mutex_;
  std::filesystem::path path_;
  std::optional<Stamp> stamp_;
  json::Value summary_;
};

}  // namespace mrvn::manifest
