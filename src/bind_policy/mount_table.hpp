// The mount table as the kernel lists it (/proc/self/mountinfo), and where
// a path lies on its file system: a bind mount shows one directory of a
// file system at a second path, and only the table says which.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrvn::bind_policy {

/// One line of the table: the file system's device ("major:minor"), the
/// directory of that file system that is mounted (`root`) and where
/// (`mount_point`), both with the kernel's octal escapes decoded. For an
/// overlay, the directories it shows (`overlay_places`): each `lowerdir`
/// layer, `upperdir` and `workdir` of its super options. The mount's id and
/// the id of the mount it is mounted on (`parent`).
struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;
  std::string mount_point;
  std::vector<std::string> overlay_places;
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

/// The entries of a mountinfo text, in its order (later mounts over
/// earlier ones). A line without the fields up to the mount point, or
/// whose device, root or mount point is not well formed, is left out.
/// An overlay's places are read from its super options as the kernel shows
/// them: octal escapes decoded, layers split at ":" and "\"-escapes
/// undone as overlayfs does; a place read both with and without that
/// unescaping is given in both forms, one that is not absolute from "/".
std::vector<MountEntry> parse_mountinfo(std::string_view text);

/// A path as its file system knows it: the device and the path from that
/// file system's root.
struct FsPlace {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::filesystem::path path;
  friend bool operator==(const FsPlace&, const FsPlace&) = default;
};

/// Where the absolute, canonical `path` lies: on the mount that shows it,
/// its root joined with the rest of the path. That mount is found as the
/// kernel walks the path: from the mount at "/", at each step a mount on
/// the current one at that point (the topmost of a stack) takes over, so a
/// later mount over an ancestor hides a longer mount point beneath it and a
/// mount moved under another is found on it. Without a mount at "/" (or
/// ids), the latest entry whose mount point holds the path. None when no
/// entry holds it.
std::optional<FsPlace> place_in_mounts(const std::vector<MountEntry>& mounts, const std::filesystem::path& path);

/// How a source relates to a protected place on the file systems.
enum class MountRelation : std::uint8_t {
  /// The source shows the place or a directory under it.
  AtOrUnder,
  /// The source, or a mount at a path under it, shows the place.
  Contains,
};

/// The relation of the canonical `source` to the place of the canonical
/// `tree` through `mounts`: the source's own place at or under the tree's,
/// or holding it; or a mount whose mount point lies under the source and
/// whose root, on the tree's device, is at or under the tree's place or
/// holds it. An overlay counts its places as its own: a source on an
/// overlay, or holding the mount point of one, one of whose places is, lies
/// under or holds the tree (as text or through the mounts) is at or under
/// the tree when the source is on the overlay and the place at or under
/// the tree, and contains it otherwise. None when neither; none when the
/// tree has no place.
std::optional<MountRelation> mount_relation(const std::vector<MountEntry>& mounts, const std::filesystem::path& source,
                                            const std::filesystem::path& tree);

/// The mount table of the calling thread's namespace (/proc/thread-self/mountinfo).
std::optional<std::string> read_own_mountinfo();

}  // namespace mrvn::bind_policy
