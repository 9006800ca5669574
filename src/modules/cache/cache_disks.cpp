/*
 * Resolves the node's cache disks from the manifest, the environment and the saved local models
 * path. The manifest's disks are copied first, and the first writable one becomes the primary
 * download disk. When no disk is writable, a default disk is synthesized from
 * MRVN_CACHE_HOST_PATH, HF_HOME, the local models path or a fixed path, in that order. The shared
 * origin comes from the manifest, else from MRVN_MODELS_SHARED_PATH. Read-only disks at other
 * locations than the primary become read-only roots.
 */
#include "modules/cache/cache_disks.hpp"

#include <filesystem>
#include <system_error>

#include "lib/env.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;

// Whitespace-only text counts as blank, so a container path or NFS subpath made only of spaces is
// treated as absent.
bool blank(const std::string& s) { return text::trim_unicode(s).empty(); }

}  // namespace

// When either path fails to canonicalize, for example because it does not exist yet, both are
// compared as written.
bool is_same_location(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return paths::same_place(ca, cb);
  return paths::same_place(fs::path(a), fs::path(b));
}

ResolvedCacheDisks resolve_cache_disks(const std::optional<manifest::Manifest>& manifest,
                                       const std::optional<std::string>& local_models_path,
                                       bool create_default_dir) {
  return resolve_cache_disks(manifest ? &*manifest : nullptr, local_models_path, create_default_dir);
}

ResolvedCacheDisks resolve_cache_disks(const manifest::Manifest* manifest,
                                       const std::optional<std::string>& local_models_path,
                                       bool create_default_dir) {
  const auto cache_host_path = env::read_env_nonempty("MRVN_CACHE_HOST_PATH");
  const auto hf_home = env::read_env_nonempty("HF_HOME");
  const auto shared_path = env::read_env_nonempty("MRVN_MODELS_SHARED_PATH");
  // HF_HOME, when set, is the default container path as well as a host path candidate for the
  // synthesized disk.
  const std::string default_container_path = hf_home.value_or(std::string(kDefaultContainerPath));

  ResolvedCacheDisks out;
  if (manifest) {
    for (const auto& disk : manifest->cacheDisks) {
      ResolvedCacheDisk d;
      d.host_path = disk.hostPath;
      d.container_path =
          disk.containerPath && !blank(*disk.containerPath) ? *disk.containerPath : default_container_path;
      d.label = disk.label;
      d.budget_gb = disk.budgetGb;
      d.read_only = disk.readOnly;
      out.disks.push_back(std::move(d));
    }
  }

  bool have_primary = false;
  // Only the first writable manifest disk is marked as the default download; later writable disks
  // keep is_default_download false.
  for (auto& d : out.disks) {
    if (!d.read_only) {
      d.is_default_download = true;
      out.primary_disk = d;
      have_primary = true;
      break;
    }
  }
  // The synthesized disk is appended after any read-only manifest disks; it has no budget and is
  // writable.
  if (!have_primary) {
    ResolvedCacheDisk d;
    if (cache_host_path) {
      d.host_path = *cache_host_path;
    } else if (hf_home) {
      d.host_path = *hf_home;
    } else if (local_models_path) {
      d.host_path = *local_models_path;
    } else {
      d.host_path = std::string(kDefaultCacheHostPath);
    }
    if (create_default_dir) {
      std::error_code ignored;
      fs::create_directories(d.host_path, ignored);
    }
    d.container_path = default_container_path;
    d.label = std::string(kDefaultDiskLabel);
    d.is_default_download = true;
    out.disks.push_back(d);
    out.primary_disk = d;
  }

  if (manifest && manifest->sharedOrigin) {
    manifest::SharedOrigin origin = *manifest->sharedOrigin;
    if (auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
      // A blank NFS subpath is cleared, so it reads as no subpath at all.
      if (nfs->subpath && blank(*nfs->subpath)) nfs->subpath.reset();
    }
    out.shared_origin = std::move(origin);
  } else if (shared_path) {
    out.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{*shared_path}};
  }
  if (out.shared_origin) {
    if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&out.shared_origin->value)) {
      // A path origin naming the same place as the primary disk is dropped, while NFS origins are
      // kept whatever they name.
      if (is_same_location(path->hostPath, out.primary_disk.host_path)) out.shared_origin.reset();
    }
  }

  for (const auto& d : out.disks) {
    // A read-only disk at the primary disk's location is not listed as a separate root.
    if (d.read_only && !is_same_location(d.host_path, out.primary_disk.host_path)) {
      out.read_only_roots.push_back(d.host_path);
    }
  }

  if (manifest) {
    out.eviction = manifest->eviction;
    out.shared_origin_inventory = manifest->sharedOriginInventory;
  }
  return out;
}

}  // namespace mrvn::cache
