/*
 * Keeps and checks a verification marker. The marker is a JSON file beside the repository
 * directory that records, for each manifest file, its size, modification time, change time and
 * inode as they were when its SHA-256 was last checked, plus an HMAC tag when a key is available.
 * assess_marker compares those records with fresh stat results and returns Current, Stale or
 * Unsettled. Unsettled means nothing contradicts the marker, but it cannot be relied on by itself.
 * verify_snapshot_weights validates the manifest and skips hashing when the marker is Current.
 * Otherwise it hashes the files in parallel on the blocking pool, each job filling its own slot of
 * a shared VerifyRun, and then writes a fresh marker. confirm_verification_marker re-hashes
 * sequentially only when the marker is Unsettled.
 */
#include "modules/weights/marker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/hmac.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/offload_indexed.hpp"

namespace mrvn::weights {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::modules::weights";
constexpr std::string_view kVerifyingDetail = "verifying weights";
// Files hashed at once: enough to keep a fast disk busy, few enough to
// leave cores to inference.
constexpr std::size_t kMaxVerifyParallelism = 8;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Validation comes before the join, so a rejected entry surfaces as an invalid-manifest error
// rather than as a failed stat or open later.
WeightsResult<fs::path> resolve_manifest_path(const fs::path& snapshot_root, const std::string& path) {
  if (auto ok = cache::validate_canonical_relative_path(path, "weights manifest file path"); !ok) {
    return std::unexpected(WeightsError::invalid_manifest(ok.error()));
  }
  return snapshot_root / path;
}

// Negative seconds give 0, and a product or sum past the int64 range saturates at INT64_MAX
// instead of wrapping. For example, 2 s and 5 ns give 2000000005.
std::int64_t nanos_of(const struct timespec& t) {
  std::int64_t ns = 0;
  if (t.tv_sec < 0) return 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns)) {
    return INT64_MAX;
  }
  return ns;
}

// Nobody but the worker's user (or root) can change the file, so every
// change shows in its change time: a file of another owner may be changed
// through a writable mapping whose writes touch no time.
bool held_by_worker(const struct stat& st) {
  // The file must be owned by root or by the effective uid, and it must carry neither the
  // group-write nor the other-write bit.
  const uid_t self = ::geteuid();
  return (st.st_uid == 0 || st.st_uid == self) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A clock set before the epoch yields 0 rather than a negative verified_at.
std::int64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace

namespace {

// Trailing slashes are stripped but a lone "/" is kept. For example, "/a/b//" becomes "/a/b", so
// parent_path and the file name give "/a" and "b" instead of an empty file name.
fs::path without_trailing_separators(const fs::path& dir) {
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// The marker's fields but its tag, in the file's key order.
json::Value marker_value(const VerificationMarker& marker) {
  // The tag is left out so that this same value can be both signed and serialized. ctime_ns and
  // ino are emitted only when present, so records read from older markers are written back as they
  // were.
  json::Value files = json::Value::array();
  for (const auto& f : marker.files) {
    json::Value item = json::Value::object();
    item["path"] = f.path;
    item["size"] = f.size;
    item["mtime_ns"] = f.mtime_ns;
    if (f.ctime_ns) item["ctime_ns"] = *f.ctime_ns;
    if (f.ino) item["ino"] = *f.ino;
    files.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["version"] = marker.version;
  out["manifest"] = cache::serialize_weights_manifest_value(marker.manifest);
  out["verified_at"] = marker.verified_at;
  out["node_id"] = marker.node_id;
  out["files"] = std::move(files);
  return out;
}

}  // namespace

// The marker is a sibling of the repository directory, named after it plus the marker suffix. For
// example, "/c/models/r/" becomes "/c/models/r" followed by the suffix.
fs::path make_verification_marker_path(const fs::path& repo_dir) {
  const fs::path trimmed = without_trailing_separators(repo_dir);
  return trimmed.parent_path() / (cache::file_name_lossy(trimmed) + std::string(cache::kVerificationMarkerSuffix));
}

// A fingerprint holds only size and modification time. Change time and inode belong to the fuller
// MarkerFile record.
FileFingerprint fingerprint_of(const struct stat& st) {
  return FileFingerprint{static_cast<std::uint64_t>(st.st_size), nanos_of(st.st_mtim)};
}

std::optional<FileFingerprint> read_file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fingerprint_of(st);
}

// Builds the full per-file record, with change time and inode, that assess_marker later compares
// field by field.
MarkerFile marker_record_of(const struct stat& st, std::string path) {
  return MarkerFile{std::move(path), static_cast<std::uint64_t>(st.st_size), nanos_of(st.st_mtim), nanos_of(st.st_ctim),
                    static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<MarkerFile> read_marker_record(const fs::path& path, std::string manifest_path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return marker_record_of(st, std::move(manifest_path));
}

// Identity adds the device and inode to the fingerprint, so a replaced file with the same size and
// mtime still differs.
std::optional<FileIdentity> read_file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), fingerprint_of(st)};
}

// Returns an empty string when compact writing fails. write_verification_marker_records treats
// that empty result as an encoding error.
std::string serialize_verification_marker(const VerificationMarker& marker) {
  json::Value out = marker_value(marker);
  if (marker.tag) out["tag"] = *marker.tag;
  auto text = json::write_compact(out);
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> marker_tag(const VerificationMarker& marker, const fs::path& repo_dir,
                                      const MarkerKey& key) {
  // The repository's name, by its length first, then the canonical text of
  // the fields: one text for each pair, whatever the names hold.
  auto fields = json::write_compact(marker_value(marker));
  // With no canonical field text there is nothing to sign, so the marker stays untagged.
  if (!fields) return std::nullopt;
  const std::string name = cache::file_name_lossy(without_trailing_separators(repo_dir));
  const std::string signed_text =
      "mrvn verification marker\n" + std::to_string(name.size()) + ":" + name + "\n" + *fields;
  const std::string mac =
      hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), signed_text);
  // An empty MAC is taken as a failure, and the marker then gets no tag.
  if (mac.empty()) return std::nullopt;
  return text::hex_lower(std::span(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

// An untagged marker is never authentic. The comparison with the recomputed tag runs in constant
// time.
bool marker_is_authentic(const VerificationMarker& marker, const fs::path& repo_dir, const MarkerKey& key) {
  if (!marker.tag) return false;
  const auto expected = marker_tag(marker, repo_dir, key);
  return expected && constant_time_eq(*expected, *marker.tag);
}

WeightsResult<void> write_verification_marker_records(const fs::path& repo_dir, const cache::WeightsManifest& manifest,
                                                      std::vector<MarkerFile> files, std::string_view node_id) {
  // Version 2 is the only version assess_marker accepts. When marker_key yields no key the tag
  // stays absent: the marker is still written, but assess_marker can then rate it at most
  // Unsettled.
  VerificationMarker marker{2, manifest, unix_now_secs(), std::string(node_id), std::move(files), std::nullopt};
  if (const auto key = marker_key()) marker.tag = marker_tag(marker, repo_dir, *key);
  std::string encoded = serialize_verification_marker(marker);
  if (encoded.empty()) return std::unexpected(WeightsError::marker_encoding("invalid UTF-8 in a marker text"));
  const fs::path target = make_verification_marker_path(repo_dir);
  // The text is written to a temporary sibling and then renamed over the target, so a reader sees
  // either the old marker or the new one, never a partial file.
  const fs::path temp = cache::append_path_suffix(target, ".tmp");
  if (auto ok = cache::write_fixed_name_file(temp, encoded); !ok) {
    return std::unexpected(WeightsError::io("write manifest verification marker", ok.error()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The error is captured before unlink runs, so the unlink cannot replace the rename's errno.
    const IoError cause = IoError::last_os_error();
    ::unlink(temp.c_str());
    return std::unexpected(WeightsError::io("publish manifest verification marker", cause));
  }
  return {};
}

// Records the files' current stat state without hashing them. The caller must already know the
// contents match, because only the sizes are checked here.
WeightsResult<void> write_verification_marker(const fs::path& repo_dir, const cache::WeightsManifest& manifest,
                                              const fs::path& snapshot_root, std::string_view node_id) {
  std::vector<MarkerFile> records;
  records.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    auto path = resolve_manifest_path(snapshot_root, file.path);
    if (!path) return std::unexpected(path.error());
    auto record = read_marker_record(*path, file.path);
    if (!record) return std::unexpected(WeightsError::mismatch("cannot stat verified file " + in_quotes(file.path)));
    // A size that differs from the manifest aborts the whole write, and no marker is published.
    if (record->size != file.size) {
      return std::unexpected(WeightsError::mismatch("verified file " + in_quotes(file.path) + " has " +
                                                    std::to_string(record->size) + " bytes, expected " +
                                                    std::to_string(file.size)));
    }
    records.push_back(std::move(*record));
  }
  return write_verification_marker_records(repo_dir, manifest, std::move(records), node_id);
}

// Failure is only logged. A missing marker is read as Stale, which costs a re-hash later rather
// than a wrong answer.
void write_verification_marker_logged(const fs::path& repo_dir, const cache::WeightsManifest& manifest,
                                      const fs::path& snapshot_root, std::string_view node_id) {
  if (auto ok = write_verification_marker(repo_dir, manifest, snapshot_root, node_id); !ok) {
    log::warn(kLogTarget, "could not write the manifest verification marker: " + ok.error().to_string());
  }
}

// Missing ctime_ns or ino stay nullopt, and assess_marker reads such a record as Unsettled rather
// than Stale.
json::Result<MarkerFile> decode_json(const json::Node& node, json::Tag<MarkerFile>) {
  MarkerFile f;
  json::ObjectReader r("struct MarkerFile");
  // Older workers wrote no change time nor inode.
  r.accept_array_form()
      .required("path", f.path)
      .required("size", f.size)
      .required("mtime_ns", f.mtime_ns)
      .optional("ctime_ns", f.ctime_ns)
      .optional("ino", f.ino);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return f;
}

// A marker without a tag decodes, but assess_marker never rates it Current.
json::Result<VerificationMarker> decode_json(const json::Node& node, json::Tag<VerificationMarker>) {
  VerificationMarker m;
  json::ObjectReader r("struct VerificationMarker");
  r.accept_array_form()
      .required("version", m.version)
      .required("manifest", m.manifest)
      .required("verified_at", m.verified_at)
      .required("node_id", m.node_id)
      .required("files", m.files)
      // Older workers wrote no tag.
      .optional("tag", m.tag);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return m;
}

// The read is capped at kVerificationMarkerMaxBytes and checked for UTF-8 before decoding. Every
// failure collapses to nullopt.
std::optional<VerificationMarker> read_verification_marker(const fs::path& repo_dir) {
  auto text = files::read_small_regular_file(make_verification_marker_path(repo_dir), kVerificationMarkerMaxBytes);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto marker = json::decode_text<VerificationMarker>(*text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

// The cheap whole-marker checks run first. Then each manifest file is looked up by path and
// stat'ed. A size or mtime mismatch makes the marker Stale, as does a recorded ctime or inode that
// now differs. A record missing those fields, or a file not held by the worker, only downgrades
// the result to Unsettled. The loop keeps going, so a later Stale file still wins. Authentication
// is checked last, and only while the result is still Current.
MarkerStanding assess_marker(const VerificationMarker& marker, const fs::path& repo_dir,
                             const cache::WeightsManifest& manifest, const fs::path& snapshot_root) {
  if (marker.version != 2) return MarkerStanding::Stale;
  if (!(marker.manifest == manifest)) return MarkerStanding::Stale;
  if (!cache::is_valid_weights_manifest(manifest)) return MarkerStanding::Stale;
  if (marker.files.size() != manifest.files.size()) return MarkerStanding::Stale;
  // The first record of each path.
  std::unordered_map<std::string_view, const MarkerFile*> records;
  records.reserve(marker.files.size());
  for (const auto& record : marker.files) records.try_emplace(record.path, &record);
  MarkerStanding standing = MarkerStanding::Current;
  for (const auto& file : manifest.files) {
    const auto it = records.find(file.path);
    // The counts are equal, so if a path appears twice in the marker, some manifest path finds no
    // record and lands here as Stale.
    if (it == records.end() || it->second->size != file.size) return MarkerStanding::Stale;
    const MarkerFile& record = *it->second;
    struct stat st {};
    // The path is joined unvalidated here. That is acceptable only because the
    // is_valid_weights_manifest check above has already passed.
    if (::stat((snapshot_root / file.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return MarkerStanding::Stale;
    const MarkerFile now = marker_record_of(st, file.path);
    if (now.size != record.size || now.mtime_ns != record.mtime_ns) return MarkerStanding::Stale;
    // These are optional-to-optional comparisons. now always has both values, so only a recorded
    // value can cause a mismatch.
    if ((record.ctime_ns && record.ctime_ns != now.ctime_ns) || (record.ino && record.ino != now.ino)) {
      return MarkerStanding::Stale;
    }
    // The loop does not stop here, so a later file can still make the whole marker Stale.
    if (!record.ctime_ns || !record.ino || !held_by_worker(st)) standing = MarkerStanding::Unsettled;
  }
  if (standing == MarkerStanding::Current) {
    // Anyone who can write beside the repository can write a marker: only
    // the worker's tag makes it evidence.
    const auto key = marker.tag ? marker_key() : nullptr;
    if (!key || !marker_is_authentic(marker, repo_dir, *key)) standing = MarkerStanding::Unsettled;
  }
  return standing;
}

MarkerStanding assess_verification_marker(const fs::path& repo_dir, const fs::path& snapshot_root,
                                          const cache::WeightsManifest& manifest) {
  auto marker = read_verification_marker(repo_dir);
  // A missing, oversized or undecodable marker counts as Stale.
  if (!marker) return MarkerStanding::Stale;
  return assess_marker(*marker, repo_dir, manifest, snapshot_root);
}

bool match_marker_to_manifest(const VerificationMarker& marker, const fs::path& repo_dir,
                              const cache::WeightsManifest& manifest, const fs::path& snapshot_root) {
  return assess_marker(marker, repo_dir, manifest, snapshot_root) == MarkerStanding::Current;
}

bool check_verification_marker(const fs::path& repo_dir, const fs::path& snapshot_root,
                               const cache::WeightsManifest& manifest) {
  return assess_verification_marker(repo_dir, snapshot_root, manifest) == MarkerStanding::Current;
}

// The unlink result is ignored, since an absent marker is already the intended state.
void remove_weights_verification_marker(const fs::path& repo_dir) {
  ::unlink(make_verification_marker_path(repo_dir).c_str());
}

// Picks the largest unit not above the value and prints the remainder as a fraction padded to the
// unit's width, with trailing zeros trimmed. For example, 1500000 ns gives whole 1 and fraction
// 500000, padded to six digits and trimmed to "5", so "1.5ms". 1000050 ns gives "000050", trimmed
// to "1.00005ms". Zero falls through to the ns unit and gives "0ns".
std::string format_elapsed(std::uint64_t nanos) {
  struct Unit {
    std::uint64_t scale;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "µs"}, {1, "ns"}};
  for (const auto& unit : kUnits) {
    if (nanos >= unit.scale || unit.scale == 1) {
      const std::uint64_t whole = nanos / unit.scale;
      std::uint64_t frac = nanos % unit.scale;
      std::string out = std::to_string(whole);
      if (frac != 0) {
        std::string digits = std::to_string(frac);
        digits.insert(0, std::to_string(unit.scale).size() - 1 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
      }
      return out + unit.name;
    }
  }
  return "0ns";
}

namespace {

// The hook is atomic because parallel hashing jobs load it while a test may store it. It runs only
// when a file is about to be really hashed.
std::atomic<VerifyHashTestHook> g_hash_hook{nullptr};

// VerifyRun is held by shared_ptr so it outlives the coroutine frame while pool threads still use
// it. records is sized before any job starts.
struct VerifyRun {
  VerifyTask task;
  std::vector<MarkerFile> records;  // one per manifest file, each written by one job
};

// Validation, consistency and the marker's fast path; true when the marker
// still vouches for the snapshot.
WeightsResult<bool> prepare_verification(const std::shared_ptr<VerifyRun>& run) {
  const VerifyTask& task = run->task;
  if (auto ok = validate_manifest_file_paths(task.manifest); !ok) return std::unexpected(ok.error());
  if (!cache::check_manifest_consistency(task.manifest)) {
    return std::unexpected(WeightsError::invalid_manifest(
        "the weights manifest is inconsistent (root hash mismatch) — re-import the model through Models -> Import"));
  }
  return !task.skip_marker && check_verification_marker(task.repo_dir, task.snapshot_root, task.manifest);
}

// The file's digest was proven when this worker wrote it, it is the
// manifest's, and the file is still the one proven (same identity).
bool proven_unchanged(const ProvenDigests* proven, const cache::ManifestFile& file, const FileIdentity& identity) {
  if (proven == nullptr) return false;
  const auto it = proven->find(file.path);
  if (it == proven->end()) return false;
  const ProvenFile& proof = it->second;
  return proof.identity == identity && proof.identity.fingerprint.size == file.size &&
         text::equals_ignore_ascii_case(proof.sha256, file.sha256);
}

// Hashes one manifest file under `snapshot_root` and compares it with its
// entry; its record (the state it had before the hash, still its state
// after). `proven` files still as proven are compared, not read.
WeightsResult<MarkerFile> verify_one_file(const fs::path& snapshot_root, const cache::ManifestFile& file,
                                          const ProvenDigests* proven, const HashProgress& progress) {
  auto path = resolve_manifest_path(snapshot_root, file.path);
  if (!path) return std::unexpected(path.error());
  // The state is taken before hashing and checked after, so a file
  // rewritten in between is never recorded as verified.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(WeightsError::mismatch("missing file " + in_quotes(file.path)));
  }
  // The pre-hash state is what gets recorded. The check after hashing makes sure it is still the
  // file's state.
  const MarkerFile before = marker_record_of(st, file.path);
  if (before.size != file.size) {
    return std::unexpected(WeightsError::mismatch("file " + in_quotes(file.path) + " has " +
                                                  std::to_string(before.size) + " bytes, the manifest declares " +
                                                  std::to_string(file.size)));
  }
  const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              fingerprint_of(st)};
  // A proven file is returned with its pre-hash record and is neither read nor re-checked.
  if (proven_unchanged(proven, file, identity)) return before;
  if (const VerifyHashTestHook hook = g_hash_hook.load()) hook(file.path);
  auto digest = hash_file_sha256(*path, progress);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != file.sha256) {
    return std::unexpected(WeightsError::mismatch("file " + in_quotes(file.path) + " content does not match its sha256"));
  }
  // A file that can no longer be stat'ed yields nullopt, which also compares unequal to before.
  if (read_marker_record(*path, file.path) != before) {
    return std::unexpected(WeightsError::mismatch("file " + in_quotes(file.path) + " changed while it was hashed"));
  }
  return before;
}

WeightsResult<void> verify_manifest_file(VerifyRun& run, std::size_t index, const rt::IndexedStop& stop) {
  const VerifyTask& task = run.task;
  const std::uint64_t total = task.manifest.total_size;
  // Calls with no count only check for cancellation. Calls with a count also forward progress
  // against the manifest's total size.
  const HashProgress progress = [&task, &stop, index, total](std::optional<std::uint64_t> bytes) -> WeightsResult<void> {
    // A stop for a lower failing file (or an abandoned verification) ends
    // this file too; that result is never reported.
    if ((task.cancelled && task.cancelled->load(std::memory_order_acquire)) || stop.stop_requested(index)) {
      return std::unexpected(WeightsError::cancelled());
    }
    if (bytes && task.report) task.report(kVerifyingDetail, *bytes, total);
    return {};
  };
  auto record = verify_one_file(task.snapshot_root, task.manifest.files[index], task.proven.get(), progress);
  if (!record) return std::unexpected(std::move(record.error()));
  // Each job writes only its own index, so the shared records need no lock.
  run.records[index] = std::move(*record);
  return {};
}

// The digests are already proven by the time this runs, so a failed marker write is only logged.
// The records are moved out, so this runs once per run.
void record_verification(const std::shared_ptr<VerifyRun>& run, std::uint64_t elapsed_ns) {
  const cache::WeightsManifest& manifest = run->task.manifest;
  log::info(kLogTarget, "verified " + std::to_string(manifest.files.size()) + " files (" +
                            std::to_string(manifest.total_size) + " bytes) against manifest " +
                            manifest.root_sha256.substr(0, 12) + " in " + format_elapsed(elapsed_ns));
  if (auto ok = write_verification_marker_records(run->task.repo_dir, manifest, std::move(run->records),
                                                  run->task.node_id);
      !ok) {
    log::warn(kLogTarget, "could not write the manifest verification marker: " + ok.error().to_string());
  }
}

}  // namespace

// Passing nullptr removes the hook.
void set_verify_hash_hook_for_test(VerifyHashTestHook hook) { g_hash_hook.store(hook); }

// Hashes the files one by one with no proven digests, and stops at the first failing file.
WeightsResult<std::vector<MarkerFile>> verify_snapshot_files(const cache::WeightsManifest& manifest,
                                                             const fs::path& snapshot_root, const HashProgress& progress) {
  std::vector<MarkerFile> records;
  records.reserve(manifest.files.size());
  for (const cache::ManifestFile& file : manifest.files) {
    auto record = verify_one_file(snapshot_root, file, nullptr, progress);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// A Current marker returns true and a Stale one returns false, neither with any hashing. Only an
// Unsettled marker leads to a full re-hash. On success the marker is rewritten under its old
// node_id, and true is returned even if that write fails.
bool confirm_verification_marker(const fs::path& repo_dir, const fs::path& snapshot_root,
                                 const cache::WeightsManifest& manifest) {
  auto marker = read_verification_marker(repo_dir);
  if (!marker) return false;
  switch (assess_marker(*marker, repo_dir, manifest, snapshot_root)) {
    case MarkerStanding::Current: return true;
    case MarkerStanding::Stale: return false;
    case MarkerStanding::Unsettled: break;
  }
  // This progress callback never cancels and reports nothing.
  const HashProgress go_on = [](std::optional<std::uint64_t>) -> WeightsResult<void> { return {}; };
  auto records = verify_snapshot_files(manifest, snapshot_root, go_on);
  if (!records) return false;
  if (auto ok = write_verification_marker_records(repo_dir, manifest, std::move(*records), marker->node_id); !ok) {
    log::warn(kLogTarget, "could not write the manifest verification marker: " + ok.error().to_string());
  }
  return true;
}

// The result is the smallest of the file count, the core count and 8, but never below 1. A
// hardware_concurrency of 0 counts as one core. For example, 3 files on 16 cores give 3, and 0
// files give 1.
std::size_t verify_parallelism(std::size_t files) {
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({files, cores, kMaxVerifyParallelism}));
}

boost::asio::awaitable<WeightsResult<void>> verify_snapshot_weights(VerifyTask task) {
  // The hashing threads share the run; nothing they touch lives in this
  // frame.
  auto run = std::make_shared<VerifyRun>();
  run->task = std::move(task);
  // Preparation stats files, so it runs on the blocking pool rather than on the coroutine's
  // executor.
  auto prepared = co_await rt::offload(prepare_verification, run);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // When the marker vouches for the snapshot, the function returns without hashing and writes no
  // new marker.
  if (*prepared) co_return WeightsResult<void>();

  const auto started = std::chrono::steady_clock::now();
  const std::size_t files = run->task.manifest.files.size();
  // Every index must exist before the jobs start, because each job assigns into its slot.
  run->records.resize(files);
  rt::IndexedJob<WeightsError> job = [run](std::size_t index, const rt::IndexedStop& stop) {
    return verify_manifest_file(*run, index, stop);
  };
  auto hashed = co_await rt::offload_indexed(rt::blocking_pool(), files, verify_parallelism(files), std::move(job));
  // Any failing file ends the verification with its error, and no marker is written.
  if (!hashed) co_return std::unexpected(std::move(hashed.error()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  // The marker is written only after every file has passed, and it too is offloaded because it
  // stats files and writes the disk.
  co_await rt::offload(record_verification, run, static_cast<std::uint64_t>(elapsed.count()));
  co_return WeightsResult<void>();
}

}  // namespace mrvn::weights
