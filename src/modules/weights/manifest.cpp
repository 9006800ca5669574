/*
 * Builds a SHA-256 weights manifest for a model snapshot directory that must lie inside its
 * repository. `walk_dir` recurses through the snapshot and fills one shared `WalkState`, yielding
 * validated relative paths, resolved targets and sizes in sorted, depth-first order.
 * `build_weights_manifest` first tries `reuse_marker_manifest`, which accepts a stored
 * verification marker only if the fresh walk lists the same (path, size) pairs. Otherwise it
 * hashes every walked file with `hash_file_sha256`, fingerprints each with stat before and after
 * hashing, computes the root hash, and writes a new marker.
 */
#include "modules/weights/manifest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/weights/marker.hpp"

namespace mrvn::weights {

namespace fs = std::filesystem;

namespace {

// Lets `MdCtx` free the OpenSSL digest context on every early return of `hash_file_sha256`.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Turns the error code's number into an `IoError` as if it were an errno value.
IoError io_from_ec(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// `root` and `repo` hold canonical paths; `entries` grows across the whole recursion, so the
// file-count limit applies to the snapshot as a whole, not per directory.
struct WalkState {
  fs::path root;
  fs::path repo;
  std::vector<SnapshotFileEntry> entries;
};

// `level` is 0 at the snapshot root and rises by one per subdirectory, so an entry nested deeper
// than `kSnapshotMaxDepth` fails the whole walk.
WeightsResult<void> walk_dir(WalkState& state, const fs::path& dir, const std::string& rel_prefix, int level) {
  if (level > kSnapshotMaxDepth) {
    return std::unexpected(
        WeightsError::snapshot("model snapshot exceeds the maximum depth of " + std::to_string(kSnapshotMaxDepth)));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(WeightsError::io("read model snapshot", io_from_ec(ec)));
  std::vector<std::string> names;
  // A failed increment ends the loop with `ec` set, which the check after the loop reports.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  if (ec) return std::unexpected(WeightsError::io("read model snapshot", io_from_ec(ec)));
  // Sorting makes the entry order independent of the filesystem's listing order; with names "b"
  // and a directory "a" holding "x", the entries come out as "a/x", then "b".
  std::ranges::sort(names);
  for (const auto& name : names) {
    const std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    if (!text::is_valid_utf8(rel)) {
      return std::unexpected(WeightsError::snapshot("model snapshot path is not valid UTF-8"));
    }
    if (auto ok = cache::validate_canonical_relative_path(rel, "model snapshot file path"); !ok) {
      return std::unexpected(WeightsError::invalid_manifest(ok.error()));
    }
    // Parent components were checked on the way down.
    if (name.starts_with(cache::kReservedComponentPrefix)) continue;
    const fs::path entry = dir / name;
    // lstat does not follow symlinks, so only real directories are recursed into; a symlink to a
    // directory reaches the later stat and is refused as a non-file entry.
    struct stat lst {};
    if (::lstat(entry.c_str(), &lst) != 0) {
      const IoError cause = IoError::last_os_error();
      return std::unexpected(WeightsError::io("inspect model snapshot entry", cause));
    }
    if (S_ISDIR(lst.st_mode)) {
      if (auto ok = walk_dir(state, entry, rel, level + 1); !ok) return ok;
      continue;
    }
    // Symlinks to files are allowed, but their canonical target must stay within the repository,
    // not merely within the snapshot.
    fs::path resolved = fs::canonical(entry, ec);
    if (ec) return std::unexpected(WeightsError::io("resolve model snapshot file " + rel, io_from_ec(ec)));
    if (!paths::at_or_under(resolved, state.repo)) {
      return std::unexpected(
          WeightsError::snapshot("model snapshot file " + in_quotes(rel) + " resolves outside its repository"));
    }
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) {
      const IoError cause = IoError::last_os_error();
      return std::unexpected(WeightsError::io("inspect model snapshot file " + rel, cause));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(WeightsError::snapshot("unsupported non-file model snapshot entry " + in_quotes(rel)));
    }
    // Checked before appending, so exactly `kManifestMaxFiles` entries are accepted and one more
    // fails.
    if (state.entries.size() >= cache::kManifestMaxFiles) {
      return std::unexpected(WeightsError::snapshot("model snapshot exceeds the limit of " +
                                                    std::to_string(cache::kManifestMaxFiles) + " files"));
    }
    // The size recorded is the resolved target's size, not the link's.
    state.entries.push_back({rel, std::move(resolved), static_cast<std::uint64_t>(st.st_size)});
  }
  return {};
}

// The marker's fast path: the marker matches its own manifest and the walk
// pairs up with the manifest's files by path and size.
std::optional<cache::WeightsManifest> reuse_marker_manifest(const fs::path& repo_dir, const fs::path& snapshot_dir) {
  // Any mismatch or walk error here yields nullopt, so the caller falls back to a full build
  // instead of failing.
  auto marker = read_verification_marker(repo_dir);
  if (!marker || !match_marker_to_manifest(*marker, repo_dir, marker->manifest, snapshot_dir)) return std::nullopt;
  auto walked = walk_model_snapshot(repo_dir, snapshot_dir);
  if (!walked || walked->size() != marker->manifest.files.size()) return std::nullopt;
  // Both lists are sorted before comparison, so the marker's file order need not match the walk's;
  // the views point into `walked` and the marker, which outlive the comparison.
  std::vector<std::pair<std::string_view, std::uint64_t>> a, b;
  for (const auto& e : *walked) a.emplace_back(e.relative_path, e.size);
  for (const auto& f : marker->manifest.files) b.emplace_back(f.path, f.size);
  std::ranges::sort(a);
  std::ranges::sort(b);
  if (a != b) return std::nullopt;
  return std::move(marker->manifest);
}

}  // namespace

// Returns the first invalid path's error; a manifest with no files passes.
WeightsResult<void> validate_manifest_file_paths(const cache::WeightsManifest& manifest) {
  for (const auto& file : manifest.files) {
    if (auto ok = cache::validate_canonical_relative_path(file.path, "weights manifest file path"); !ok) {
      return std::unexpected(WeightsError::invalid_manifest(ok.error()));
    }
  }
  return {};
}

// `progress` receives nullopt before the open and before every read, and the byte count after each
// non-empty read; any error it returns aborts the hash. For a file of 2.5 buffers, it gets nullopt
// 5 times and counts 3 times.
WeightsResult<std::string> hash_file_sha256(const fs::path& path, const HashProgress& progress) {
  if (auto ok = progress(std::nullopt); !ok) return std::unexpected(ok.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const IoError cause = IoError::last_os_error();
    return std::unexpected(WeightsError::io("open " + path.string(), cause));
  }
  // The file is read once, front to back: ask for a deep read-ahead.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(
        WeightsError::io("read " + path.string(), IoError::custom(IoKind::Other, "SHA-256 unavailable")));
  }
  std::vector<unsigned char> buffer(kHashReadBuffer);
  while (true) {
    if (auto ok = progress(std::nullopt); !ok) return std::unexpected(ok.error());
    ssize_t n = 0;
    // A read interrupted by a signal is retried rather than reported.
    do {
      n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const IoError cause = IoError::last_os_error();
      return std::unexpected(WeightsError::io("read " + path.string(), cause));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    if (auto ok = progress(static_cast<std::uint64_t>(n)); !ok) return std::unexpected(ok.error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // Gives the digest as lowercase hex, 64 characters for SHA-256.
  return text::hex_lower(std::span(digest, len));
}

// Canonicalizes both paths before the containment check, so symlinks in either one cannot place
// the snapshot outside the repository.
WeightsResult<std::vector<SnapshotFileEntry>> walk_model_snapshot(const fs::path& repo_dir,
                                                                  const fs::path& snapshot_dir) {
  std::error_code ec;
  WalkState state;
  state.repo = fs::canonical(repo_dir, ec);
  if (ec) return std::unexpected(WeightsError::io("resolve model repository", io_from_ec(ec)));
  state.root = fs::canonical(snapshot_dir, ec);
  if (ec) return std::unexpected(WeightsError::io("resolve model snapshot", io_from_ec(ec)));
  if (!paths::at_or_under(state.root, state.repo)) {
    return std::unexpected(WeightsError::snapshot("model snapshot resolves outside its repository"));
  }
  if (auto ok = walk_dir(state, state.root, "", 0); !ok) return std::unexpected(ok.error());
  return std::move(state.entries);
}

WeightsResult<cache::WeightsManifest> build_weights_manifest(const fs::path& repo_dir, const fs::path& snapshot_dir,
                                                      std::string_view node_id) {
  // The reused manifest skips all hashing and leaves the existing marker untouched.
  if (auto reused = reuse_marker_manifest(repo_dir, snapshot_dir)) return std::move(*reused);
  auto walked = walk_model_snapshot(repo_dir, snapshot_dir);
  if (!walked) return std::unexpected(walked.error());
  if (walked->empty()) return std::unexpected(WeightsError::snapshot("model snapshot contains no transferable files"));
  std::uint64_t total = 0;
  for (const auto& e : *walked) {
    // Catches both 64-bit wraparound of the running sum and the protocol's total-size limit.
    if (__builtin_add_overflow(total, e.size, &total) || total > cache::kManifestMaxTotalSize) {
      return std::unexpected(WeightsError::snapshot("model snapshot size exceeds the protocol limit"));
    }
  }
  cache::WeightsManifest manifest;
  std::vector<MarkerFile> records;
  // No progress reporting or cancellation during a build; every hash runs to completion.
  const HashProgress always_ok = [](std::optional<std::uint64_t>) -> WeightsResult<void> { return {}; };
  for (const auto& e : *walked) {
    // The before-stat catches files that changed between the walk and their hashing, since
    // `e.size` comes from the walk.
    struct stat before {};
    if (::stat(e.resolved_path.c_str(), &before) != 0) {
      const IoError cause = IoError::last_os_error();
      return std::unexpected(WeightsError::io("inspect model file " + e.relative_path + " before hashing", cause));
    }
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != e.size) {
      return std::unexpected(
          WeightsError::snapshot("model file " + in_quotes(e.relative_path) + " changed before hashing"));
    }
    auto digest = hash_file_sha256(e.resolved_path, always_ok);
    if (!digest) return std::unexpected(digest.error());
    struct stat after {};
    if (::stat(e.resolved_path.c_str(), &after) != 0) {
      const IoError cause = IoError::last_os_error();
      return std::unexpected(WeightsError::io("inspect model file " + e.relative_path + " after hashing", cause));
    }
    MarkerFile record = marker_record_of(before, e.relative_path);
    // A changed fingerprint after hashing means the digest may not match the bytes now on disk, so
    // the build fails instead of recording it.
    if (static_cast<std::uint64_t>(after.st_size) != e.size || marker_record_of(after, e.relative_path) != record) {
      return std::unexpected(
          WeightsError::snapshot("model file " + in_quotes(e.relative_path) + " changed while it was hashed"));
    }
    manifest.files.push_back({e.relative_path, std::move(*digest), e.size});
    records.push_back(std::move(record));
  }
  manifest.total_size = total;
  // The root hash covers the files in walk order.
  manifest.root_sha256 = cache::compute_manifest_root_sha256(manifest.files);
  // The marker records the fingerprints taken before hashing, which the
  // after-check found unchanged.
  if (auto ok = write_verification_marker_records(repo_dir, manifest, std::move(records), node_id); !ok) {
    // A marker that could not be written is only logged; the manifest is still returned, and the
    // next build cannot reuse it and hashes again.
    log::warn("gpu_morvane_worker::modules::weights",
              "could not write the manifest verification marker: " + ok.error().to_string());
  }
  return manifest;
}

}  // namespace mrvn::weights
