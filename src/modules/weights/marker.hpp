// The verification marker beside a repository directory, which lets an
// unchanged snapshot skip hashing, and the verification of a snapshot
// against its weights manifest. The marker functions are blocking; the
// verification hashes several files at once on the blocking pool and
// observes cancellation between reads.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/weights/manifest.hpp"
#include "modules/weights/marker_key.hpp"

namespace mrvn::weights {

struct FileFingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

struct MarkerFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  /// Change time (ns) and inode of the file when it was verified. Nobody
  /// can set a change time: a file rewritten with its size and
  /// modification time put back still shows a new one. A record without
  /// them (an older marker, or a file recorded as it was hashed before the
  /// worker held it) never vouches by itself.
  std::optional<std::int64_t> ctime_ns;
  std::optional<std::uint64_t> ino;
  friend bool operator==(const MarkerFile&, const MarkerFile&) = default;
};

struct VerificationMarker {
  std::uint32_t version = 2;
  cache::WeightsManifest manifest;
  std::int64_t verified_at = 0;
  std::string node_id;
  std::vector<MarkerFile> files;
  /// HMAC-SHA256 (lower-case hexadecimal) under the worker's marker key of
  /// the marker's other fields and its repository's directory name
  /// (`marker_tag`). None in an older marker and in one written without
  /// the key.
  std::optional<std::string> tag;
};

/// Largest verification marker read: room for a manifest of the most
/// files a manifest may list, with their records.
inline constexpr std::size_t kVerificationMarkerMaxBytes = 67108864;

std::filesystem::path make_verification_marker_path(const std::filesystem::path& repo_dir);
/// Size and modification time (ns since the epoch, saturating; 0 before
/// the epoch) of a stat result.
FileFingerprint fingerprint_of(const struct stat& st);
/// `fingerprint_of` a regular file, links followed.
std::optional<FileFingerprint> read_file_fingerprint(const std::filesystem::path& path);
/// The record of a file verified with the status `st`.
MarkerFile marker_record_of(const struct stat& st, std::string manifest_path);
/// The record of a regular file verified at `path` now (links followed):
/// size, modification and change times, inode.
std::optional<MarkerFile> read_marker_record(const std::filesystem::path& path, std::string manifest_path);

/// Which file a path names and its state: a file keeps its device, inode,
/// size and modification time across a rename, and loses them when it is
/// rewritten or replaced.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  FileFingerprint fingerprint;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// `FileIdentity` of a regular file, links followed.
std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path);

/// A file whose SHA-256 this worker proved as it wrote the file: the
/// digest (hexadecimal) and the file's identity right after the proof.
struct ProvenFile {
  std::string sha256;
  FileIdentity identity;
};

/// Proven files by their path relative to the snapshot root.
using ProvenDigests = std::unordered_map<std::string, ProvenFile>;

/// The tag of `marker` beside the repository directory `repo_dir` under
/// `key`: an HMAC-SHA256 over the canonical text of every field but the
/// tag, bound to the directory's name, so that a marker copied beside
/// another repository does not vouch. None when the marker cannot be
/// written (invalid UTF-8) or the MAC is unavailable.
std::optional<std::string> marker_tag(const VerificationMarker& marker, const std::filesystem::path& repo_dir,
                                      const MarkerKey& key);
/// The marker carries the tag `marker_tag` gives (compared in constant
/// time).
bool marker_is_authentic(const VerificationMarker& marker, const std::filesystem::path& repo_dir,
                         const MarkerKey& key);

/// Fingerprints every manifest file now and records them in a new marker.
[[nodiscard]] WeightsResult<void> write_verification_marker(const std::filesystem::path& repo_dir,
                                                            const cache::WeightsManifest& manifest,
                                                            const std::filesystem::path& snapshot_root,
                                                            std::string_view node_id);
/// Records `files` (fingerprints taken by the caller, one per manifest file
/// in order) in a new marker, tagged under the process's marker key when
/// it has one.
[[nodiscard]] WeightsResult<void> write_verification_marker_records(const std::filesystem::path& repo_dir,
                                                                    const cache::WeightsManifest& manifest,
                                                                    std::vector<MarkerFile> files,
                                                                    std::string_view node_id);
void write_verification_marker_logged(const std::filesystem::path& repo_dir, const cache::WeightsManifest& manifest,
                                      const std::filesystem::path& snapshot_root, std::string_view node_id);
std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& repo_dir);

/// What a marker says of a snapshot now.
enum class MarkerStanding {
  /// No marker, or it no longer matches the manifest or the files on disk
  /// (a size, modification or change time, or inode differs).
  Stale,
  /// It matches, but cannot vouch by itself: it carries no valid tag under
  /// the process's marker key (an older marker, one rewritten by anyone but
  /// the worker, moved beside another repository, or a process without its
  /// key), a record holds no change time or inode, or a file could be
  /// changed by someone but the worker's user (owned by another user, or
  /// writable by group or others: a writable mapping can change it without
  /// its times telling).
  Unsettled,
  /// It vouches for the snapshot: nothing needs hashing.
  Current,
};
/// What `marker`, found beside `repo_dir`, says of the snapshot at
/// `snapshot_root` against `manifest`.
MarkerStanding assess_marker(const VerificationMarker& marker, const std::filesystem::path& repo_dir,
                             const cache::WeightsManifest& manifest, const std::filesystem::path& snapshot_root);
MarkerStanding assess_verification_marker(const std::filesystem::path& repo_dir,
                                          const std::filesystem::path& snapshot_root,
                                          const cache::WeightsManifest& manifest);
/// `assess_marker` is `Current`.
bool match_marker_to_manifest(const VerificationMarker& marker, const std::filesystem::path& repo_dir,
                              const cache::WeightsManifest& manifest, const std::filesystem::path& snapshot_root);
/// `assess_verification_marker` is `Current`.
bool check_verification_marker(const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_root,
                               const cache::WeightsManifest& manifest);
/// Blocking, on the calling thread: hashes every manifest file under
/// `snapshot_root`, one after the other, against its entry (the texts of
/// `verify_snapshot_weights`, whose `progress` error ends it); the records
/// of the files as they were verified, in manifest order.
[[nodiscard]] WeightsResult<std::vector<MarkerFile>> verify_snapshot_files(const cache::WeightsManifest& manifest,
                                                                           const std::filesystem::path& snapshot_root,
                                                                           const HashProgress& progress);
/// Blocking, on the calling thread: true when the marker is `Current`, or
/// when it is `Unsettled` and every file hashes to its manifest entry now
/// (the marker is then written anew under its node id, tagged). False for
/// a stale or absent marker (nothing is read) and for a file that differs.
bool confirm_verification_marker(const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_root,
                                 const cache::WeightsManifest& manifest);
void remove_weights_verification_marker(const std::filesystem::path& repo_dir);

[[nodiscard]] std::string serialize_verification_marker(const VerificationMarker& marker);
json::Result<MarkerFile> decode_json(const json::Node& node, json::Tag<MarkerFile>);
json::Result<VerificationMarker> decode_json(const json::Node& node, json::Tag<VerificationMarker>);

/// Progress of a verification: (detail, bytes just hashed, total bytes).
using ActivityReport = std::function<void(std::string_view detail, std::uint64_t bytes, std::uint64_t total)>;

struct VerifyTask {
  cache::WeightsManifest manifest;
  std::filesystem::path repo_dir;
  std::filesystem::path snapshot_root;
  bool skip_marker = false;
  std::string node_id;
  /// The stage operation's cancel flag, when there is one (shared: hashing
  /// threads may outlive the awaiting task).
  std::shared_ptr<const std::atomic<bool>> cancelled;
  /// The activity to report progress to, when there is one. Called from
  /// several hashing threads at once.
  ActivityReport report;
  /// Files whose digest was proven when they were written: one that still
  /// has its identity and whose proven digest and size are the manifest's
  /// is not read again.
  std::shared_ptr<const ProvenDigests> proven;
};

/// Called with the manifest path of every file a verification reads to
/// hash it (tests count reads with it).
using VerifyHashTestHook = void (*)(std::string_view path);
void set_verify_hash_hook_for_test(VerifyHashTestHook hook);

/// How many files a verification hashes at once.
std::size_t verify_parallelism(std::size_t files);

/// Verifies a snapshot against its manifest (the marker's fast path unless
/// `skip_marker`; files proven unchanged are compared, not read), hashing up to `verify_parallelism` files at once on the
/// blocking pool; the first failing file in manifest order is the result.
/// After a full hash writes a new marker. Cancellation (the flag) ends
/// every file's hashing within one read; cancelling the awaiting task
/// stops the hashing threads the same way.
[[nodiscard]] boost::asio::awaitable<WeightsResult<void>> verify_snapshot_weights(VerifyTask task);

/// "1.5s", "250ms", "12µs", "80ns".
std::string format_elapsed(std::uint64_t nanos);

}  // namespace mrvn::weights
