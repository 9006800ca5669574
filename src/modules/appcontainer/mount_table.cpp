/*
 * Parses the kernel's mountinfo text and uses it to place paths on their file systems.
 * `parse_mountinfo` keeps the device numbers, root and mount point of each well-formed line and
 * drops any line it cannot read. `place_in_mounts` maps a path through the deepest mount point
 * covering it, giving a device number pair and the path inside that file system. `mount_relation`
 * compares the source's own place, and then each mount point beneath the source, against the
 * tree's place. `read_own_mountinfo` supplies the text as seen from the calling thread's mount
 * namespace.
 */
#include "modules/appcontainer/mount_table.hpp"

#include <charconv>

#include "lib/files.hpp"
#include "modules/cache/weights_format.hpp"

namespace mrvn::appcontainer {

namespace fs = std::filesystem;

namespace {

// The read of mountinfo is capped at 16 MiB (16 << 20 bytes).
constexpr std::size_t kMountinfoCap = 16 << 20;

// The kernel writes space, tab, newline and backslash in a path as "\ooo".
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out.push_back(field[i]);
      continue;
    }
    // A backslash needs three more characters after it. "\04" at the end of a field makes the
    // whole field, and so the line, invalid.
    if (i + 3 >= field.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      const char c = field[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      // For example, "\040" gives 4 * 8 + 0 = 32, a space.
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    // Three octal digits can reach 0777, which is 511; any value above 255 does not fit in a char
    // and is rejected.
    if (value > 0xff) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

bool parse_number(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Only the first five space-separated fields are read: mount ID, parent ID, major:minor, root and
// mount point. A run of spaces produces no empty fields.
std::optional<MountEntry> parse_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size() && fields.size() < 5) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 5) return std::nullopt;
  const std::string_view device = fields[2];
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  MountEntry entry;
  if (!parse_number(device.substr(0, colon), entry.major) || !parse_number(device.substr(colon + 1), entry.minor)) {
    return std::nullopt;
  }
  auto root = unescape(fields[3]);
  auto mount_point = unescape(fields[4]);
  // A line with a bad escape or a relative root or mount point is dropped by the caller, not
  // treated as a failure of the whole table.
  if (!root || !mount_point || !root->starts_with('/') || !mount_point->starts_with('/')) return std::nullopt;
  // Rejects a NUL that came from decoding "\000".
  if (root->find('\0') != std::string::npos || mount_point->find('\0') != std::string::npos) return std::nullopt;
  entry.root = std::move(*root);
  entry.mount_point = std::move(*mount_point);
  return entry;
}

bool within(const fs::path& path, const fs::path& base) { return cache::path_is_within(path, base); }

// The place of a mount point under the source, as the mount shows it.
FsPlace mount_place(const MountEntry& entry) {
  // Used for mounts beneath the source, whose place is the root of the mounted file system they
  // show.
  return FsPlace{entry.major, entry.minor, fs::path(entry.root).lexically_normal()};
}

// `own` is true when `shown` is the source's own place: lying under the tree then counts as
// AtOrUnder. For a mount beneath the source, reaching into the tree counts as Contains.
std::optional<MountRelation> place_relation(const FsPlace& shown, const FsPlace& tree, bool own) {
  if (shown.major != tree.major || shown.minor != tree.minor) return std::nullopt;
  if (within(shown.path, tree.path)) return own ? MountRelation::AtOrUnder : MountRelation::Contains;
  if (within(tree.path, shown.path)) return MountRelation::Contains;
  return std::nullopt;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (auto entry = parse_line(text.substr(at, end - at))) out.push_back(std::move(*entry));
    at = end + 1;
  }
  return out;
}

std::optional<FsPlace> place_in_mounts(const std::vector<MountEntry>& mounts, const fs::path& path) {
  const MountEntry* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& entry : mounts) {
    const fs::path point = fs::path(entry.mount_point).lexically_normal();
    if (!within(path, point)) continue;
    // Depth is the number of path components: "/" counts 1 and "/mnt/a" counts 3.
    const auto depth = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
    // Because the comparison is >=, the last entry of equal depth wins.
    if (best == nullptr || depth >= best_depth) {
      best = &entry;
      best_depth = depth;
    }
  }
  if (best == nullptr) return std::nullopt;
  const fs::path point = fs::path(best->mount_point).lexically_normal();
  fs::path inside = fs::path(best->root);
  const fs::path rest = path.lexically_relative(point);
  // For example, with root "/data" mounted at "/mnt", the path "/mnt/a/b" maps to "/data/a/b" on
  // that mount's device. The path equal to the mount point itself gives "." and maps to the root
  // unchanged.
  if (!rest.empty() && rest != ".") inside /= rest;
  return FsPlace{best->major, best->minor, inside.lexically_normal()};
}

std::optional<MountRelation> mount_relation(const std::vector<MountEntry>& mounts, const fs::path& source,
                                            const fs::path& tree) {
  const auto tree_place = place_in_mounts(mounts, tree);
  // A tree outside every listed mount yields no relation.
  if (!tree_place) return std::nullopt;
  if (const auto own = place_in_mounts(mounts, source)) {
    if (auto relation = place_relation(*own, *tree_place, true)) return relation;
  }
  for (const auto& entry : mounts) {
    const fs::path point = fs::path(entry.mount_point).lexically_normal();
    // Skips mount points that lie at or above the source, keeping only those under it.
    if (!within(point, source) || within(source, point)) continue;
    if (auto relation = place_relation(mount_place(entry), *tree_place, false)) return relation;
  }
  return std::nullopt;
}

std::optional<std::string> read_own_mountinfo() {
  auto text =
      files::read_small_regular_file(fs::path("/proc/thread-self/mountinfo"), kMountinfoCap, files::FollowLinks::Yes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace mrvn::appcontainer
