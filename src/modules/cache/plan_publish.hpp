// Publication of repositories into a model cache and the ownership marker
// by which the worker marks a repository as its own. Blocking: callers run
// these on the blocking pool while they hold the target's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/io_error.hpp"

namespace mrvn::cache {

inline constexpr std::string_view kMarkerWriter = "gpu-morvane-worker";

std::filesystem::path make_ownership_marker_path(const std::filesystem::path& repo_dir);
/// {"repo","revision","node_id","staged_at","source","by"}, compact.
std::string build_ownership_marker_json(std::string_view repo_id, const std::optional<std::string>& revision,
                                        std::string_view node_id, std::string_view source);
std::uint64_t get_unix_time_secs();
/// The marker exists, or the directory holds the pending ownership mark.
bool has_ownership_marker(const std::filesystem::path& repo_dir);
/// Removes the marker and the pending ownership mark, ignoring errors.
void remove_ownership_marker(const std::filesystem::path& repo_dir);

/// The pending ownership mark: the empty file ".mrvn.pending-owner" inside
/// the repository directory, so that it belongs to that very directory (a
/// directory made later under the same name is not marked by it).
std::filesystem::path make_pending_ownership_path(const std::filesystem::path& repo_dir);
/// Marks the directory open as `dir_fd` (a new repository directory, or
/// the staged directory about to be renamed to one) as the worker's own
/// before its first byte lands: the mark is created and flushed in it. It
/// counts as the ownership marker until write_ownership_marker replaces it.
[[nodiscard]] IoResult<void> write_pending_ownership(int dir_fd);
/// Whether `repo_dir` is a directory holding the pending ownership mark.
bool has_pending_ownership(const std::filesystem::path& repo_dir);
/// Whether `repo_dir` is an empty directory (links not followed below the
/// cache root): what a publication killed between making the directory and
/// marking it leaves. Nobody's content is in it, so the next publication
/// takes it over whatever marks it lacks.
bool is_empty_repo_dir(const std::filesystem::path& repo_dir);
/// Writes the marker beside its name and renames it over it, so a kill
/// leaves the old marker or the new one; a file or link already at the
/// marker's name is replaced, never written through. The pending ownership
/// mark is removed after it. With `flush` both are on disk when it returns
/// (the marker's data, the hub directory, the repository directory, each
/// flushed after both changes: one journal commit, which keeps their
/// order); without, nothing is flushed.
[[nodiscard]] std::expected<void, std::string> write_ownership_marker(const std::filesystem::path& repo_dir,
                                                                      std::string_view repo_id,
                                                                      const std::optional<std::string>& revision,
                                                                      std::string_view node_id,
                                                                      std::string_view source, bool flush = false);

/// A repository still marked as pending ownership gets its marker for
/// good: written now (flushed) when it has none (a kill after its
/// publication, before its marker), kept when a kill came between the
/// marker's rename and the mark's removal; the mark then goes, flushed as
/// `write_ownership_marker` flushes. Anything else is left as it is.
[[nodiscard]] std::expected<void, std::string> finish_pending_ownership(const std::filesystem::path& repo_dir,
                                                                        std::string_view repo_id,
                                                                        std::string_view node_id,
                                                                        std::string_view source);
/// At the worker's start: every repository directory of `hub` whose marker
/// is in place but which still holds the pending ownership mark (a kill
/// between the two) loses the mark, flushed as `finish_pending_ownership`
/// does. Ownership is the same before and after, so no lock is needed.
/// Blocking; errors are ignored (the repository's next import retries).
void finish_settled_pending_ownership(const std::filesystem::path& hub);
/// The ownership marker's `source` of a repository whose marker the
/// worker's start wrote for a publication that lost it.
inline constexpr std::string_view kRecoveredMarkerSource = "recovered";
/// At the worker's start: the repository directories of `hub` that a
/// publication left without their marker (refs/main names a snapshot
/// there, the pending ownership mark is in them, no marker beside them):
/// a kill, or a power loss, came before the marker reached the disk.
/// In name order. Blocking; what cannot be read is left out.
std::vector<std::string> find_unmarked_publications(const std::filesystem::path& hub);
/// Under the repository's target lock: when `repo_dir` is still such a
/// repository, it gets its marker (`kRecoveredMarkerSource`, refs/main's
/// revision) and loses its pending mark, both flushed as
/// `finish_pending_ownership` does. Whether it was settled.
bool finish_unmarked_publication(const std::filesystem::path& repo_dir, std::string_view repo_id,
                                 std::string_view node_id);
/// Removes the temporary files a write of the ownership or verification
/// marker beside `repo_dir` killed before its rename left (a directory
/// there stays). The caller holds the repository's target lock, so no
/// write of its own is under way; errors are ignored.
void remove_marker_temporaries(const std::filesystem::path& repo_dir);

/// Whether a repository id may be used to build cache paths (no NUL).
bool is_usable_repo_id(std::string_view repo_id);

struct PlannedFile {
  std::string relative_path;
  std::uint64_t size = 0;
  /// False for a hard link to a file this publication did not write: its
  /// data is not ours to flush (and flushing it costs a journal commit for
  /// the link count alone). The directories naming it are flushed either way.
  bool flush = true;
};

struct PlannedMove {
  std::string relative_path;
  std::filesystem::path staged;
  std::filesystem::path destination;
  bool flush = true;
};

/// What the caller vouches for of a staging directory it filled itself
/// just now, holding the target's lock: `Checked`, each planned file is
/// there as a regular file of its planned size (it checked each as it put
/// it there); `CallerAlone`, also nothing else is in the directory (it
/// made it empty and is its only writer). The publication does not look
/// again at what is vouched for.
enum class StagedBy : std::uint8_t { Unchecked, Checked, CallerAlone };

/// Moves the planned files from `staging_dir` into the revision's snapshot
/// of `repo_dir` and switches refs/main last. A new repository directory
/// (or an empty one a killed publication left) is marked as pending
/// ownership before anything lands in it. Into a snapshot not there yet, a
/// `staging_dir` holding just the planned files (and their directories) on
/// the repository's file system becomes the snapshot by one rename; else
/// each file is renamed. Below the cache root (the hub's parent) no link is
/// followed. Each staged file is checked (a regular file of its planned
/// size) and the staging directory found to hold nothing else before its
/// rename, unless `staged` vouches for it. Error: the message text.
[[nodiscard]] std::expected<void, std::string> publish_planned_files(const std::vector<PlannedFile>& files,
                                                                     const std::filesystem::path& staging_dir,
                                                                     const std::filesystem::path& repo_dir,
                                                                     std::string_view revision,
                                                                     StagedBy staged = StagedBy::Unchecked);
/// Flushes the staged files (one `syncfs` of the file system holding the
/// first, an `fsync` for one on another), renames them, writes the next
/// refs/main, flushes it and then every directory naming a renamed file
/// (`fsync` each: the first commits them all, the others find nothing left
/// to write), then renames it to refs/main and flushes the refs directory.
[[nodiscard]] std::expected<void, std::string> commit_planned_publication(const std::filesystem::path& repo_dir,
                                                                          std::string_view revision,
                                                                          const std::vector<PlannedMove>& moves);

struct ImportPublishOutcome {
  enum class Kind { Published, Conflict, Failed, Cancelled };
  Kind kind = Kind::Published;
  std::string message;
  /// Published: the destination held the revision already and stays as it
  /// was; the staged tree was dropped instead of renamed there.
  bool already_present = false;
};

/// Publishes a complete staged repository directory by one rename, with
/// its ownership marker (source "import"); the file system it lies on is
/// flushed (`syncfs`) between the marker and the rename, so the staged
/// files' data and the marker are on disk before the repository appears.
ImportPublishOutcome publish_staged_import(const std::filesystem::path& staging_dir,
                                           const std::filesystem::path& repo_dir, std::string_view repo_id,
                                           std::string_view revision, std::string_view node_id,
                                           const std::atomic<bool>* import_cancelled, bool consult_cancellation);

/// Test hook called by commit_planned_publication after "files_flushed",
/// each "file_renamed" (once per file after a whole staging directory's
/// rename), "next_main_written", "dirs_flushed" and "main_renamed"; by
/// publish_planned_files after "repo_dir_created" (a new repository
/// directory, before its pending mark); by publish_staged_import after
/// "import_flushed" (before its rename); by the ownership marker's write
/// after "marker_renamed" and, when it flushes, "marker_flushed" (the mark
/// removed, the marker and the hub directory flushed) and "pending_flushed"
/// (the repository directory flushed). nullptr removes it.
using PublishStageTestHook = void (*)(std::string_view stage);
void set_publish_stage_hook_for_test(PublishStageTestHook hook);

}  // namespace mrvn::cache
