/*
 * Installs a rendered manifest as the node manifest. `install_manifest` reads and validates the
 * rendered file before taking the manifest lock, then hands the lock to one of two paths.
 * `merge_install` folds the rendered members into the installed manifest. `reset_install`
 * hard-links the previous file to an archive name, writes the rendered manifest whole and lists
 * what the previous file set that is now gone. Both paths write while holding the lock, release
 * it, and then print one compact JSON report line on `out`.
 */
#include "modules/manifest/install_manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "modules/manifest/manifest_patch.hpp"
#include "modules/manifest/manifest_store.hpp"

namespace mrvn::manifest {
namespace {

namespace fs = std::filesystem;

// The members that a reset expects the fresh manifest to set.
constexpr std::string_view kRenderedKeys[] = {"schemaVersion", "image",      "containerName", "mode",     "cluster",
                                              "networkMode",   "gpus",       "restartPolicy", "dataRoot", "ports",
                                              "env",           "secretsRef", "cacheDisks"};

// Returned as the only lost item when the previous bytes do not parse to a JSON object, since
// there is nothing to compare key by key.
constexpr std::string_view kPreviousNotJson = "(the previous file is not valid JSON — read the archive by hand)";

// Paths go into messages and the report through this, so a name holding invalid UTF-8 cannot make
// the compact JSON writer fail.
std::string display(const fs::path& p) { return text::to_valid_utf8(p.string()); }

std::unexpected<WorkerError> config_error(std::string text) {
  return std::unexpected(WorkerError::config(std::move(text)));
}

// A linear search; the table has 13 entries.
bool is_rendered_key(std::string_view key) {
  return std::find(std::begin(kRenderedKeys), std::end(kRenderedKeys), key) != std::end(kRenderedKeys);
}

// The installer's members replace the installed ones; the UI-managed ones
// stay; the first cache disk and the environment are merged.
Manifest merge_manifests(Manifest installed, const Manifest& rendered, const std::vector<std::string>& own_env) {
  // The members not copied here keep their installed values: containerName, gpus, restartPolicy,
  // sharedOrigin, sharedOriginInventory, ledBinary, peerServe, eviction and externalRental.
  installed.schemaVersion = rendered.schemaVersion;
  installed.image = rendered.image;
  installed.mode = rendered.mode;
  installed.cluster = rendered.cluster;
  installed.networkMode = rendered.networkMode;
  installed.dataRoot = rendered.dataRoot;
  installed.ports = rendered.ports;
  installed.secretsRef = rendered.secretsRef;

  // Only the first disk is managed. An empty rendered list leaves the installed disks alone. With
  // the same hostPath, the installed first entry is kept whole, including its label and budget.
  // Disks after the first are never touched.
  if (!rendered.cacheDisks.empty()) {
    const auto& first = rendered.cacheDisks.front();
    if (installed.cacheDisks.empty()) {
      installed.cacheDisks = {first};
    } else if (installed.cacheDisks.front().hostPath != first.hostPath) {
      installed.cacheDisks.front() = first;
    }
  }

  // Erasing the installer's own names first drops the ones it no longer renders. Example: own_env
  // {A, B}, installed {A:1, B:2, C:3} and rendered {A:9} give {A:9, C:3}.
  for (const auto& key : own_env) installed.env.erase(key);
  for (const auto& [key, value] : rendered.env) installed.env.insert_or_assign(key, value);
  return installed;
}

// What the previous file set that the fresh manifest does not carry over.
std::vector<std::string> lost_items(std::string_view previous_bytes, const Manifest& rendered) {
  auto previous = json::parse(previous_bytes);
  if (!previous || !previous->is_object()) return {std::string(kPreviousNotJson)};
  // The fresh value carries all 19 keys, with absent optionals as null. So a previous key is lost
  // when it is missing from the fresh value or null there, even if it was null in the previous
  // file too.
  const json::Value fresh = manifest_to_value(rendered);

  std::vector<std::string> lost;
  for (const auto& [key, value] : previous->items()) {
    auto it = fresh.find(key);
    if (it == fresh.end() || it->is_null()) {
      lost.push_back(key);
    } else if (!is_rendered_key(key) && !json::equal(*it, value)) {
      lost.push_back(key);
    } else if ((key == "env" || key == "secretsRef") && value.is_object() && it->is_object()) {
      for (const auto& [name, _] : value.items()) {
        if (!it->contains(name)) lost.push_back(key + "." + name);
      }
    } else if (key == "cacheDisks") {
      // Disks past the fresh count are reported with their index. Example: 3 previous disks and 1
      // fresh disk give "cacheDisks[1] (path)" and "cacheDisks[2] (path)", with "?" when a
      // hostPath is missing or not a string.
      const std::size_t kept = it->is_array() ? it->size() : 0;
      const std::size_t had = value.is_array() ? value.size() : 0;
      for (std::size_t i = kept; i < had; ++i) {
        const auto& disk = value[i];
        std::string host_path = "?";
        if (disk.is_object()) {
          auto hp = disk.find("hostPath");
          if (hp != disk.end() && hp->is_string()) host_path = hp->get<std::string>();
        }
        lost.push_back("cacheDisks[" + std::to_string(i) + "] (" + host_path + ")");
      }
    }
  }
  // The sort is by plain text, so "cacheDisks[10]" comes before "cacheDisks[2]".
  std::sort(lost.begin(), lost.end());
  return lost;
}

// The archive sits in the manifest's own directory, which keeps the hard link on the same file
// system. A second reset within the same second yields the same name, so link fails with EEXIST.
fs::path archive_path(const fs::path& manifest_path) {
  auto name = manifest_path.filename().string();
  name = name.empty() ? std::string("manifest.json") : text::to_valid_utf8(name);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Example: "manifest.json.before-reset.1700000000". A clock before the epoch gives a suffix of
  // 0.
  return manifest_path.parent_path() / (name + ".before-reset." + std::to_string(std::max<std::int64_t>(secs, 0)));
}

// lstat does not follow symbolic links. The result is false when either path is missing.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// After a failed write: the archive link goes away when the manifest is
// still the previous file; when the new one got in place before the
// failure, the previous file is renamed back over it.
void undo_archive(const fs::path& manifest_path, const fs::path& archive) {
  // The same inode means the write failed before replacing the live name, so only the extra link
  // is dropped. The results of unlink and rename are not checked.
  if (same_file(manifest_path, archive)) {
    ::unlink(archive.c_str());
  } else {
    ::rename(archive.c_str(), manifest_path.c_str());
  }
}

// A failure to serialise becomes a configuration error. The flush makes the line visible before
// the command returns.
WorkerResult<void> print_report(const json::Value& report, std::ostream& out) {
  auto text = json::write_compact(report);
  if (!text) return config_error("cannot write the report: " + text.error().message());
  out << *text << '\n';
  out.flush();
  return {};
}

// The lock is taken by value, so this path owns it from here on.
WorkerResult<void> merge_install(const fs::path& manifest_path, const Manifest& rendered,
                                 const std::vector<std::string>& own_env, ManifestLock lock, std::ostream& out) {
  Manifest result;
  bool merged = false;
  auto installed = read_manifest_file(manifest_path);
  // A missing manifest makes this a first install: the rendered manifest goes in as is and
  // "merged" is false. Any other read error stops the install before anything is written.
  if (installed) {
    result = merge_manifests(std::move(*installed), rendered, own_env);
    merged = true;
  } else if (installed.error().kind() == IoKind::NotFound) {
    result = rendered;
  } else {
    return config_error("existing manifest is unreadable at " + display(manifest_path) + " (" +
                        installed.error().to_string() + "); fix or remove it before reinstalling");
  }
  // The merged result is validated again, because members kept from the installed file can fail on
  // their own or nest with the rendered places.
  if (auto valid = validate_manifest(result); !valid) return config_error(valid.error());
  if (auto written = write_manifest_file(result, manifest_path); !written) {
    return config_error("cannot persist manifest at " + display(manifest_path) + ": " + written.error().to_string());
  }

  json::Value report = json::Value::object();
  report["ok"] = true;
  report["merged"] = merged;
  report["manifest"] = summarize_manifest(result);
  // The lock is released once the file is written; printing the report does not need it.
  lock.unlock_manifest_file();
  return print_report(report, out);
}

// The live manifest is never moved away: the archive is a second hard link
// to it, and the fresh manifest then replaces the live name atomically.
WorkerResult<void> reset_install(const fs::path& manifest_path, const Manifest& rendered, ManifestLock lock,
                                 std::ostream& out, std::ostream& err) {
  // Raw bytes are read rather than a parsed manifest, so a previous file that no longer parses is
  // still archived.
  std::optional<std::string> previous;
  if (auto bytes = files::read_file(manifest_path)) {
    previous = std::move(*bytes);
  } else if (bytes.error().kind() != IoKind::NotFound) {
    return config_error("cannot read " + display(manifest_path) + ": " + bytes.error().to_string());
  }

  std::optional<fs::path> archive;
  std::vector<std::string> lost;
  if (previous) {
    archive = archive_path(manifest_path);
    // A hard link gives the previous contents a second name without moving the live file. If it
    // fails, nothing has been written yet.
    if (::link(manifest_path.c_str(), archive->c_str()) != 0) {
      const int e = errno;
      if (e == EEXIST) return config_error("archive already exists: " + display(*archive));
      return config_error("cannot archive " + display(manifest_path) + " as " + display(*archive) + ": " +
                          IoError::from_errno(e).to_string());
    }
    // Computed after the archive exists, so every item listed can be recovered from it.
    lost = lost_items(*previous, rendered);
  }

  if (auto written = write_manifest_file(rendered, manifest_path); !written) {
    // Undoing the archive puts the state back as it was before this call, whichever step of the
    // write failed.
    if (archive) undo_archive(manifest_path, *archive);
    return config_error("cannot persist manifest at " + display(manifest_path) + ": " + written.error().to_string());
  }

  json::Value report = json::Value::object();
  report["ok"] = true;
  report["reset"] = true;
  // The report's "archive" is null when there was no previous manifest.
  report["archive"] = archive ? json::Value(display(*archive)) : json::Value(nullptr);
  report["lost"] = lost;
  report["manifest"] = summarize_manifest(rendered);
  // The lock is released before the operator lines and the report are written.
  lock.unlock_manifest_file();

  if (archive) {
    err << "[worker] previous manifest archived at " << display(*archive) << '\n';
  } else {
    err << "[worker] no previous manifest; the fresh one is written\n";
  }
  if (lost.empty()) {
    err << "[worker] nothing from the previous manifest is lost\n";
  } else {
    std::string joined;
    for (const auto& item : lost) {
      if (!joined.empty()) joined += ", ";
      joined += item;
    }
    err << "[worker] NOT carried over (recover them from the archive, then set them again from the UI): " << joined
        << '\n';
  }
  err.flush();
  return print_report(report, out);
}

}  // namespace

// The rendered file is read and validated before locking, so a bad installer file fails without
// waiting on the lock or reading the node manifest.
WorkerResult<void> install_manifest(ManifestLocksPtr locks, const fs::path& manifest_path, const fs::path& rendered_path,
                                    const std::vector<std::string>& own_env, bool reset, std::ostream& out,
                                    std::ostream& err) {
  auto rendered = read_manifest_file(rendered_path);
  if (!rendered) {
    return config_error("cannot read the rendered manifest " + display(rendered_path) + ": " +
                        rendered.error().to_string());
  }
  if (auto valid = validate_manifest(*rendered); !valid) return config_error(valid.error());

  auto lock = lock_manifest_file(std::move(locks), manifest_path);
  if (!lock) {
    return config_error("cannot lock the manifest at " + display(manifest_path) + ": " + lock.error().to_string());
  }
  // Only the merge path uses own_env; a reset writes the rendered env exactly as given.
  if (reset) return reset_install(manifest_path, *rendered, std::move(*lock), out, err);
  return merge_install(manifest_path, *rendered, own_env, std::move(*lock), out);
}

WorkerResult<void> run_install_manifest(const fs::path& rendered_path, const std::vector<std::string>& own_env,
                                        bool reset, std::ostream& out, std::ostream& err) {
  // Each call builds a new ManifestLocks and takes the node manifest path from
  // resolve_manifest_path.
  return install_manifest(std::make_shared<ManifestLocks>(), resolve_manifest_path(), rendered_path, own_env, reset, out, err);
}

}  // namespace mrvn::manifest
