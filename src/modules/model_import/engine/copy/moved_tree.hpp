// A tree that a move brought into the cache (a hub repository directory,
// or a raw folder become a private model's snapshot), taken over by the
// worker before anything vouches for it: left with its former owner, it
// could still be changed under what the cache serves. Also the record of
// where a move took its tree from, which lets a later start finish or undo
// a move that was killed. Everything here blocks: it runs on the blocking
// pool, under the model target lock. The take-over, the record, the
// settlement and the give-back and put-back are each in a file of their
// own beside this one; the tree's entries are indexed as the source walk
// indexes what it meets (`WalkedTreeIndex`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/files.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/source/walked_tree_index.hpp"

namespace mrvn::model_import {

struct MovedEntry {
  enum class Kind : std::uint8_t { Directory, File, Link };
  /// Below the root, "/"-separated; empty for the root itself.
  std::string relative_path;
  Kind kind = Kind::File;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// A file's size, modification and change times (ns), as found before
  /// the take-over.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  /// The owner, group and mode before the worker took the entry over.
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  /// Taking it over changed its owner or mode (a directory or link), or
  /// the entry is the worker's copy of a renewed file, which goes back as
  /// the original was.
  bool changed = false;
  /// A file someone but the worker may write, also through a handle opened
  /// before the take-over (another user's, or writable by group or
  /// others): left as it is by the take-over, it is replaced by a fresh
  /// inode at settlement.
  bool renew = false;
  /// A link's target text.
  std::string link_text;
};

struct MovedTree {
  std::filesystem::path root;
  /// Each directory before what it holds.
  std::vector<MovedEntry> entries;
  /// The entries at their places (rooted at the root's canonical path),
  /// made once by the take-over: the check of its links and the audit of
  /// the tree as a source resolve links through it.
  WalkedTreeIndex index;
};

/// Takes the tree at `root` over: every directory and link gets the
/// worker's user as owner (its group kept), directories lose write access
/// for group and others; a link that more than one link reaches is left as
/// it is, and so is every file (nothing outside the tree changes hands
/// through a hard link): one that someone else may write is marked
/// `renew`. Top-down: each directory is taken before it is listed, so
/// nothing can be added to it afterwards.
/// Only directories, regular files and links are accepted, at most 16
/// levels below the root (a link at the root is refused). A failure gives
/// back what was taken.
/// With `recorded_at`, the staging place of a move whose record the worker
/// wrote (a record it cannot trust, or that names another folder, is left
/// alone): the walk goes level by level, and each entry's owner, group and
/// mode are added to that record, durably, before the entry changes, so
/// that a put-back after a kill anywhere gives every entry back. What an
/// earlier take-over recorded of an entry the worker holds since is kept;
/// a directory of another's folder found the worker's already and never
/// recorded (a take-over of an older build cut short) is recorded as the
/// folder's owner's. Once every entry is recorded the record says so, and
/// a later take-over adds nothing. A record that cannot be written fails
/// the take-over, and so does a trusted record of another moved folder
/// (nothing is taken over then).
[[nodiscard]] ImportResult<MovedTree> take_over_moved_tree(const std::filesystem::path& root,
                                                           const std::filesystem::path& recorded_at = {});

/// What the cache's measure of the tree (`cache::measure_tree_bytes`)
/// gives, from what the take-over saw: its regular files' sizes.
[[nodiscard]] std::uint64_t moved_tree_bytes(const MovedTree& tree);

/// Gives every entry that was changed its owner, group and mode back,
/// deepest first (as `put_back_moved_tree` gives back a record's entries),
/// the root last and only once every other entry has its own. Failures are
/// logged: the content is untouched either way. Whether every entry got
/// its owner back.
bool give_back_moved_tree(const MovedTree& tree);

/// Every link of the tree has a relative target that leads inside the
/// root through the tree's entries (a dangling one by its text): else
/// "moved model folder holds absolute symlink {}" or "moved model folder
/// symlink {} escapes it".
[[nodiscard]] ImportResult<void> check_moved_links(const MovedTree& tree);

/// Makes the taken tree safe to vouch for and durable. Every file marked
/// `renew` is replaced, several at once, by a copy within its filesystem
/// that the worker made (a reflink where the filesystem offers one, else a
/// kernel copy of its bytes under a reservation in `reservations`, or in a
/// registry of its own when null): the file's times and group, owned by the
/// worker without write access for group and others (nor, from another
/// owner, set-id bits), flushed, then renamed over the file, so that
/// handles opened on the former file, a writable mapping among them, reach
/// only that one. The copies are made as temporaries of `scratch`, beside
/// it (`files::remove_stale_temporaries(scratch)` sweeps what a kill
/// left). Nothing is flushed here: the staged-import publication flushes the
/// tree's filesystem before its rename. A file that no longer has its recorded size
/// and modification time is refused: "take over moved model folder {path}:
/// it changed while it was taken over".
[[nodiscard]] ImportResult<void> settle_moved_tree(MovedTree& tree, const std::filesystem::path& scratch,
                                                   const cache::DiskReservationsPtr& reservations);

/// An entry of a moved tree as it was before the worker took it over.
struct MovedOwner {
  /// Below the tree's root, "/"-separated; empty for the root itself.
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const MovedOwner&, const MovedOwner&) = default;
};

/// A file of a moved tree that someone but the worker may write, as the
/// check of the tree saw it.
struct CheckedFile {
  /// Below the tree's root, "/"-separated.
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const CheckedFile&, const CheckedFile&) = default;
};

/// Where a move took its tree from, recorded beside its staging place
/// before the rename, so that a start after a kill can finish or undo it.
struct MovedSource {
  /// The canonical source path.
  std::filesystem::path path;
  /// The directory that held it, as it was then (never 0/0).
  std::uint64_t parent_device = 0;
  std::uint64_t parent_inode = 0;
  /// A raw folder moved into a private model's snapshot (else a hub
  /// repository directory, which is the staging place itself).
  bool private_folder = false;
  /// The moved directory first (its owner as it was before the rename),
  /// then, once the take-over has recorded them, every entry it changed.
  std::vector<MovedOwner> owners;
  /// The owners list every entry of the take-over.
  bool taken_over = false;
  /// The worker's keyed tag over the staging place's name and every field.
  std::optional<std::string> tag;
  /// The moved tree was held to what the move's preflight found of it.
  /// A hub move renames first and checks in its take-over's walk: from its
  /// record until then this is false, and a start puts such a tree back,
  /// never publishes it. Records that lack the member were checked before
  /// their rename.
  bool checked = true;
  /// Once the tree was checked: each of its files that someone but the
  /// worker may write (a file to renew), as the check saw it. A start
  /// publishes the tree only when it still holds these (the worker's copy
  /// of one since, of its size and modification time, in its place).
  /// None in records written before the member, and before the check.
  std::optional<std::vector<CheckedFile>> checked_files;
  friend bool operator==(const MovedSource&, const MovedSource&) = default;
};

/// The staging place's name followed by ".source", beside it.
[[nodiscard]] ImportResult<std::filesystem::path> moved_source_record_path(const std::filesystem::path& staging);
/// {"source": text, "parentDevice": n, "parentInode": n, "private": b,
/// "owners": [{"path","device","inode","uid","gid","mode"}...],
/// "takenOver": b, "checked": false, "checkedFiles": [{"path","device",
/// "inode","size","mtime","ctime"}...], "tag": hex}; "checked" only when
/// false, "checkedFiles" and the tag only when the record has them.
[[nodiscard]] std::string encode_moved_source(const MovedSource& source);
/// The record a text holds (unknown members skipped; records without the
/// later members still load): the source an absolute, normal path of
/// valid UTF-8 with a parent, its parent's inode not 0; none for anything
/// else.
std::optional<MovedSource> parse_moved_source(std::string_view text);
/// The tag of `source` for the staging place named `place_name` under the
/// worker's weights-marker key; none without a key.
std::optional<std::string> moved_source_tag(const MovedSource& source, std::string_view place_name);
/// Records `source` (its parent and itself as `place`, the checked place
/// the move renames it from, holds them; tagged when the worker has a key)
/// for the move into `staging`, durably, before the rename; `checked`
/// false when the tree is held to its preflight only after the rename.
/// The record written.
[[nodiscard]] ImportResult<MovedSource> record_moved_source(const std::filesystem::path& staging,
                                                            const std::filesystem::path& source,
                                                            const files::CheckedPlace& place, bool private_folder,
                                                            bool checked = true);
/// Marks the worker's record of the move into `staging` checked, with
/// what the check saw of `tree`'s files (`CheckedFile`), durably (nothing
/// to do when it holds them already, or when the worker cannot read it as
/// its own).
[[nodiscard]] ImportResult<void> mark_moved_source_checked(const std::filesystem::path& staging,
                                                           const MovedTree& tree);
/// Whether `tree` (taken over again after the check `record` holds) is
/// the tree that was checked: each file to renew the very file checked,
/// unchanged (inode, size, modification and change times), or the
/// worker's copy of it (its own, of the checked size and modification
/// time); every checked file still there. Else "take over moved model
/// folder {path}: it changed since it was checked"; a record without
/// what its check saw cannot vouch: "... what its check saw is not
/// recorded".
[[nodiscard]] ImportResult<void> hold_moved_tree_to_check(const MovedTree& tree, const MovedSource& record);
/// The record of the move into `staging`, only when the worker wrote it:
/// tagged under its key for that place. Else why not (for the log).
[[nodiscard]] std::expected<MovedSource, std::string> read_trusted_moved_source(const std::filesystem::path& staging);
/// What a move knows of its source as things are now: the path, its parent
/// (reached from "/" without following a link) and the moved directory at
/// `tree` with its owner, untagged. A running move that cannot trust its record
/// puts its tree back by this.
[[nodiscard]] ImportResult<MovedSource> moved_source_now(const std::filesystem::path& source,
                                                         const std::filesystem::path& tree, bool private_folder);
/// Removes the record (errors ignored).
void forget_moved_source(const std::filesystem::path& staging);
/// Puts `tree` back at its recorded source: the moved directory must still
/// be the recorded one; the owners the record holds are given back inside
/// it (never through a link, never outside it, only through directories
/// nobody but the worker may change; each entry's recorded mode whoever
/// owns it now); then it is renamed into the directory that held it,
/// reached from "/" without following a link and refused unless it is the
/// recorded one, never over anything; then the moved directory itself is
/// given back through its descriptor, once every entry in it has its
/// owner back (else it stays the worker's and the answer says it is "back
/// but not fully given back to its owner"); the moved directory and both
/// directories are flushed. An error once it is renamed (an owner not
/// given back, a flush failed) leaves the record to the next start, which
/// finishes it (`finish_put_back_moved_tree`): the record goes only after
/// this succeeds.
[[nodiscard]] ImportResult<void> put_back_moved_tree(const std::filesystem::path& tree, const MovedSource& source);
/// Finishes a put-back killed after its rename: when the recorded source
/// (reached as the put-back reaches it) holds the moved directory, what the
/// record holds is given back inside it (taken again first when it was
/// given back already), then to it, and it and the directory holding it
/// are flushed; the same error as the put-back's while an entry cannot be
/// given back. Nothing to do when the source holds
/// anything else, or nothing. An error when it cannot be finished.
[[nodiscard]] ImportResult<void> finish_put_back_moved_tree(const MovedSource& source);

/// Before a move readies its staging place again: a put-back of an earlier
/// move into `staging` that could not give every owner back (its record
/// left, the moved directory `tree` gone from the place) is finished, then
/// its record goes. Nothing to do without such a record; an error while
/// the folder cannot be fully given back.
[[nodiscard]] ImportResult<void> finish_recorded_put_back(const std::filesystem::path& staging,
                                                          const std::filesystem::path& tree);

/// Why the checked place of the move source `path` could not be used
/// (`err` from `files::open_checked_place` or `files::rename_checked`).
[[nodiscard]] std::string checked_place_error(const std::filesystem::path& path, int err);

/// Called by the moves with each step and the path it concerns: "renaming"
/// (the source, recorded and about to be renamed through its checked
/// place), "renamed" (the tree in its staging place, right after the
/// rename), "set aside" (the removal place of a move onto a present
/// destination, holding its source, before it is removed), "checked" (the
/// staging place, once its record says the tree was checked), "flushed" (each
/// path a hub move's publication flushed after its rename), "take over"
/// (an entry about to get the worker as owner), "renewed" (a file replaced
/// by the worker's copy, right after its rename), "give back" (an entry
/// about to get its owner back), "owner given back" (between its owner
/// and its mode), "put back" (the source, right after a put-back's
/// rename), "metadata written" (a private model's metadata temporary,
/// before its rename). nullptr removes it.
using MoveStepTestHook = void (*)(std::string_view step, const std::filesystem::path& path);
void set_move_step_hook_for_test(MoveStepTestHook hook);
/// Calls the hook, when one is set.
void report_move_step(std::string_view step, const std::filesystem::path& path);

}  // namespace mrvn::model_import
