// The hub cache layout as the worker reads and names it: repository
// directories, refs, snapshots, tree sizes, GGUF groups and the names
// inside a cache that belong to the worker. Nothing here writes or fails:
// unreadable things turn into none, false, 0 or a skipped entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mrvn::cache {

inline constexpr std::string_view kOwnershipMarkerSuffix = ".mrvn.lock";
inline constexpr std::string_view kVerificationMarkerSuffix = ".mrvn.manifest.ok";
inline constexpr std::string_view kPrivateMetadataName = ".mrvn-private.json";
/// What ".mrvn-private.json" is written as before its rename.
inline constexpr std::string_view kPrivateMetadataTemporaryName = ".mrvn-private.json.tmp";
inline constexpr std::string_view kNextMainRefName = ".main.mrvn-publish";
inline constexpr std::string_view kWriteProbeName = ".mrvn-write-probe";
inline constexpr std::string_view kStagingSuffix = ".staging-tmp";
inline constexpr std::string_view kCopyStagingInfix = ".staging-tmp-";
/// Where a repository being replaced waits while its replacement is renamed
/// in, when the file system cannot exchange the two at once.
inline constexpr std::string_view kReplacedSuffix = ".staging-tmp-old";
/// Inside a repository directory: the worker created it and its first
/// publication has not finished yet.
inline constexpr std::string_view kPendingOwnerName = ".mrvn.pending-owner";
inline constexpr std::string_view kStagingIdentityName = ".mrvn-staging-revision";
/// Prefix of the name a directory of the hub (or of its ".staging-tmp")
/// takes beside itself while it is removed, so that it leaves the cache in
/// one step; what a killed removal left there is removed later.
inline constexpr std::string_view kRemovedDirPrefix = ".mrvn-removed-";
/// A model import fills its staging place beside the repository directory
/// it imports into: "." + that directory's name + this infix + the
/// revision, with an identity file of the same name and ".identity".
inline constexpr std::string_view kImportStagingInfix = ".mrvn-import-";
inline constexpr std::string_view kImportStagingIdentitySuffix = ".identity";
inline constexpr std::string_view kHubStagingDirName = ".staging-tmp";
/// Largest refs file and staging identity file read: a revision and some
/// white space.
inline constexpr std::size_t kRefFileMaxBytes = 4096;
/// Snapshot path components with this prefix belong to the worker.
inline constexpr std::string_view kReservedComponentPrefix = ".mrvn.";

/// {root}/hub.
std::filesystem::path join_hub_dir(const std::filesystem::path& root);
/// "models--" + the id with every "/" replaced by "--".
std::string format_repo_dir_name(std::string_view repo_id);
std::filesystem::path join_hub_repo_dir(const std::filesystem::path& root, std::string_view repo_id);
/// The id of a "models--" directory name; none for other names and for
/// "models--" alone.
std::optional<std::string> parse_repo_dir_name(std::string_view name);
/// Whether hub entry `name` is one of the staging directories this cache
/// makes beside the repository directory named `repo_dir_name`: that name
/// with ".staging-tmp", ".staging-tmp-old" or ".staging-tmp-" and a
/// revision appended.
bool is_staging_dir_name_of(std::string_view name, std::string_view repo_dir_name);
/// Whether hub entry `name` is such a staging directory of some repository
/// directory name.
bool is_repo_staging_dir_name(std::string_view name);
/// Whether hub entry `name` is a model import's staging place or its
/// identity file.
bool is_import_staging_name(std::string_view name);
/// Whether hub entry `name` is a place only the worker writes while it
/// stages, imports or removes a repository: the hub's ".staging-tmp", a
/// repository's staging directory, an import's staging place or identity
/// file, or a directory on its way out.
bool is_worker_staging_name(std::string_view name);
/// `suffix` appended to the last component of `path`, without a separator.
std::filesystem::path append_path_suffix(const std::filesystem::path& path, std::string_view suffix);

/// Whether `text` is 40 or 64 ASCII hexadecimal digits (either case).
bool is_snapshot_revision(std::string_view text);
/// Whether `repo_id` is a safe repository id: "owner/name", or a single
/// "name" as the hub's oldest repositories have ("gpt2"); each part
/// non-empty, neither "." nor "..", of ASCII letters, digits, "-", "." and
/// "_" only. Every way a model arrives in a cache is refused without it.
bool is_safe_repo_id(std::string_view repo_id);
/// A safe repository id of both parts, "owner/name".
bool is_complete_safe_repo_id(std::string_view repo_id);
/// The revision named by refs/main (or by the first ref in byte order when
/// there is no "main"; the next "main" a publication writes is none),
/// trimmed, returned as read.
std::optional<std::string> read_main_ref_revision(const std::filesystem::path& repo_dir);
/// The same for the repository directory open as `repo_fd`: its refs are
/// read beneath it, no link followed (a link there counts nothing).
std::optional<std::string> read_main_ref_revision_at(int repo_fd);
/// The repository directory exists, its refs resolve and the snapshot
/// directory of that revision is a directory (links followed).
bool has_resolved_snapshot(const std::filesystem::path& repo_dir);
/// The same for the repository directory open as `repo_fd`, read beneath
/// it without following a link: the snapshot directory must be one itself.
bool has_resolved_snapshot_at(int repo_fd);

/// Sizes of the regular files under the directory `dir` (itself no link),
/// links not followed, files of at most seven directory levels counted.
std::uint64_t measure_tree_bytes(const std::filesystem::path& dir);
/// The same for the directory open as `dir` (read from its start).
std::uint64_t measure_tree_bytes_at(int dir);
/// Whether a regular file at `relative_path` ("/"-separated, below a tree)
/// counts in `measure_tree_bytes` of the tree: one of at most seven
/// directory levels.
bool counts_in_tree_bytes(std::string_view relative_path);
/// Sizes of everything under the directory `dir` (itself no link), links
/// followed only where their whole resolution stays beneath `dir`: a link
/// that leads out of it (absolute, through "..", or through another link)
/// adds nothing, so that what stands in a repository never makes the
/// measure walk anything outside it. A directory reached a second time
/// (same device and inode) is not walked again.
std::uint64_t measure_tree_bytes_following_links(const std::filesystem::path& dir);
/// As `measure_tree_bytes_following_links`, but each file (device, inode)
/// counts once however many names or links reach it: the space a copy of
/// the tree takes where links and hard links are kept.
std::uint64_t measure_tree_unique_bytes(const std::filesystem::path& dir);
/// What the models of a hub take: its files, and each of its directories
/// measured by `measure_tree_bytes_following_links` (a link from one
/// repository into another adds nothing); a link in the hub itself adds
/// nothing.
std::uint64_t measure_hub_bytes(const std::filesystem::path& hub_dir);

/// Entry names of the hub directory that begin with "models--", in listing
/// order, decoded lossily.
std::vector<std::string> list_hub_repo_dir_names(const std::filesystem::path& hub_dir);
/// (name, path) of the entries of a snapshots directory that are
/// directories (links followed) with UTF-8 names, in listing order.
std::vector<std::pair<std::string, std::filesystem::path>> list_snapshot_dirs(
    const std::filesystem::path& snapshots_dir);
/// Every readable entry name of `dir`, decoded lossily, in listing order.
std::vector<std::string> list_entry_names_lossy(const std::filesystem::path& dir);

/// The shared name of the shards of one split GGUF file.
std::string derive_gguf_group_name(std::string_view file_name);
/// The quantisation token pattern; capture group 1 is the token.
const std::regex& gguf_quant_pattern();

/// The last component of `path`, decoded lossily.
std::string file_name_lossy(const std::filesystem::path& path);

}  // namespace mrvn::cache
