// Model folders for the import tests: hub repositories with blobs and
// snapshot links, raw weights folders and the cache disks around them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "modules/cache/cache_disks.hpp"

namespace mrvn::model_import::test {

namespace fs = std::filesystem;

inline const std::string kRev = std::string(40, 'a');

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// A hub repository directory `dir` at `revision`: every file a blob named
/// after its path, linked from the snapshot by a relative link.
inline fs::path make_hub_repo(const fs::path& dir, const std::map<std::string, std::string>& files,
                              const std::string& revision = kRev) {
  fs::create_directories(dir / "blobs");
  write_file(dir / "refs" / "main", revision);
  const fs::path snapshot = dir / "snapshots" / revision;
  fs::create_directories(snapshot);
  for (const auto& [relative, content] : files) {
    std::string blob = "blob-";
    for (char c : relative) blob += c == '/' ? '_' : c;
    write_file(dir / "blobs" / blob, content);
    const fs::path link = snapshot / relative;
    fs::create_directories(link.parent_path());
    std::string up = "../..";
    for (char c : relative) {
      if (c == '/') up += "/..";
    }
    fs::create_symlink(up + "/blobs/" + blob, link);
  }
  return dir;
}

inline fs::path repo_dir_of(const fs::path& hub, const std::string& repo_id) {
  std::string name = "models--";
  for (char c : repo_id) name += c == '/' ? std::string("--") : std::string(1, c);
  return hub / name;
}

/// Cache disks whose primary (default download) folder is `primary`.
inline cache::ResolvedCacheDisks disks_with_primary(const fs::path& primary) {
  cache::ResolvedCacheDisks disks;
  disks.primary_disk.host_path = primary.native();
  disks.primary_disk.is_default_download = true;
  disks.disks.push_back(disks.primary_disk);
  return disks;
}

}  // namespace mrvn::model_import::test
