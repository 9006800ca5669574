/*
 * Turns the kernel's mountinfo text into MountEntry values and answers where a path lies on its
 * file system. parse_mountinfo splits the text into lines, and parse_line decodes each one,
 * reading an overlay's places from its super options. place_in_mounts finds the mount that shows a
 * path through holding_entry and mounted_on, walking the path one component at a time as path
 * lookup does. mount_relation combines that place, the overlay places and the mounts under the
 * source to relate a source to a tree. All these functions read one entries vector, and
 * holding_entry returns pointers into it, so the vector must not change while those pointers are
 * in use.
 */
#include "bind_policy/mount_table.hpp"

#include <algorithm>
#include <charconv>

#include "lib/files.hpp"
#include "lib/paths.hpp"

namespace mrvn::bind_policy {

namespace fs = std::filesystem;

namespace {

// At most 16 << 20 bytes (16 MiB) of the table are read.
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
    // An escape needs three more characters, so a field ending in "\04" is unreadable as a whole.
    if (i + 3 >= field.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      const char c = field[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      value = value * 8 + static_cast<unsigned>(c - '0');
    }
    // Three octal digits can reach 0777 (511), but only up to 0377 is a byte; for example, "\040"
    // gives 32, a space.
    if (value > 0xff) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  // The number must be the whole text: "12x", "" and a value too large for Number all fail.
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Undoes overlayfs's own escaping of a super option's value: a backslash
// takes the next character as it is, and an unescaped `separator` (when
// not NUL) ends a place. Empty places (the "::" before data-only layers)
// are left out.
std::vector<std::string> split_overlay_value(std::string_view value, char separator) {
  std::vector<std::string> out;
  std::string place;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that is the last character has nothing to escape, so the last branch keeps it.
    // With ':' as the separator, "a\:b:c" gives "a:b" and "c".
    if (value[i] == '\\' && i + 1 < value.size()) {
      place.push_back(value[++i]);
    } else if (separator != '\0' && value[i] == separator) {
      if (!place.empty()) out.push_back(std::move(place));
      place.clear();
    } else {
      place.push_back(value[i]);
    }
  }
  if (!place.empty()) out.push_back(std::move(place));
  return out;
}

// The same value split at `separator` alone, backslashes kept.
std::vector<std::string> split_overlay_value_plain(std::string_view value, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= value.size()) {
    // With NUL as the separator, the whole value is one piece. Otherwise a missing separator ends
    // the piece at the value's end, which moves at past the size and stops the loop.
    const std::size_t end = separator == '\0' ? value.size() : std::min(value.find(separator, at), value.size());
    if (end > at) out.emplace_back(value.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The places an overlay's super options name, each as overlayfs reads it
// and as written (a layer given through the new mount API is not escaped).
std::vector<std::string> overlay_places(std::string_view options) {
  std::vector<std::string> out;
  // Drops empty places and places holding a NUL (a decoded "\000"), and makes relative ones
  // absolute with a leading "/". It keeps each text once, so where both split forms agree they
  // give one place.
  const auto add = [&out](std::string place) {
    if (place.empty() || place.find('\0') != std::string::npos) return;
    if (!place.starts_with('/')) place.insert(0, 1, '/');
    if (std::ranges::find(out, place) == out.end()) out.push_back(std::move(place));
  };
  std::size_t at = 0;
  while (at <= options.size()) {
    const std::size_t end = std::min(options.find(',', at), options.size());
    const std::string_view option = options.substr(at, end - at);
    at = end + 1;
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = option.substr(0, equals);
    // Only lowerdir lists several layers, split at ':'. Each of lowerdir+, datadir+, upperdir and
    // workdir names one directory, hence the NUL separator below.
    const bool layers = key == "lowerdir" || key == "lowerdir+" || key == "datadir+";
    if (!layers && key != "upperdir" && key != "workdir") continue;
    auto value = unescape(option.substr(equals + 1));
    // A value whose octal escapes do not decode is still kept, as written and unsplit.
    if (!value) {
      add(std::string(option.substr(equals + 1)));
      continue;
    }
    const char separator = key == "lowerdir" ? ':' : '\0';
    for (auto& place : split_overlay_value(*value, separator)) add(std::move(place));
    for (auto& place : split_overlay_value_plain(*value, separator)) add(std::move(place));
  }
  return out;
}

std::optional<MountEntry> parse_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    // Runs of spaces give no empty fields. Fields 0 to 4 are the mount id, the parent id,
    // "major:minor", the root and the mount point.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() < 5) return std::nullopt;
  const std::string_view device = fields[2];
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  MountEntry entry;
  if (!parse_number(fields[0], entry.id) || !parse_number(fields[1], entry.parent)) return std::nullopt;
  if (!parse_number(device.substr(0, colon), entry.major) || !parse_number(device.substr(colon + 1), entry.minor)) {
    return std::nullopt;
  }
  auto root = unescape(fields[3]);
  auto mount_point = unescape(fields[4]);
  // Both must decode and be absolute, and a NUL from "\000" cannot stand in a path.
  if (!root || !mount_point || !root->starts_with('/') || !mount_point->starts_with('/')) return std::nullopt;
  if (root->find('\0') != std::string::npos || mount_point->find('\0') != std::string::npos) return std::nullopt;
  entry.root = std::move(*root);
  entry.mount_point = std::move(*mount_point);
  // After the optional fields: "-", the type, the source, the super options.
  const auto dash = std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
  if (std::distance(dash, fields.end()) >= 4 && (dash[1] == "overlay" || dash[1] == "overlayfs")) {
    entry.overlay_places = overlay_places(dash[3]);
  }
  return entry;
}

// The place of a mount point under the source, as the mount shows it.
FsPlace mount_place(const MountEntry& entry) {
  return FsPlace{entry.major, entry.minor, paths::normal_form(entry.root)};
}

// Different devices never relate. Take the tree (8:1, /var/lib/docker): shown (8:1,
// /var/lib/docker/x) is AtOrUnder when own and Contains for a mount under the source, while shown
// (8:1, /var) holds the tree and is Contains.
std::optional<MountRelation> place_relation(const FsPlace& shown, const FsPlace& tree, bool own) {
  if (shown.major != tree.major || shown.minor != tree.minor) return std::nullopt;
  if (paths::at_or_under(shown.path, tree.path)) return own ? MountRelation::AtOrUnder : MountRelation::Contains;
  if (paths::at_or_under(tree.path, shown.path)) return MountRelation::Contains;
  return std::nullopt;
}

// The topmost of `held` mounted on `on` at `point`: a mount on a mount at
// the same point stacks over it.
const MountEntry* mounted_on(const std::vector<const MountEntry*>& held, const MountEntry& on,
                             const std::string& point) {
  // Each round looks for a mount whose parent is the current top and whose point is the same, and
  // the latest such entry wins. guard limits the rounds to held.size() + 1, so a cycle of ids
  // cannot loop forever. The result is null when nothing is mounted on `on` at `point`.
  const MountEntry* top = nullptr;
  for (std::size_t guard = 0; guard <= held.size(); ++guard) {
    const MountEntry& below = top != nullptr ? *top : on;
    const MountEntry* next = nullptr;
    for (const MountEntry* entry : held) {
      if (entry != &below && entry->parent == below.id && entry->mount_point == point) next = entry;
    }
    if (next == nullptr) return top;
    top = next;
  }
  return top;
}

// The entry that shows `path`, found as the kernel walks it (see
// `place_in_mounts`). Only the entries whose mount points hold the path
// take part.
const MountEntry* holding_entry(const std::vector<MountEntry>& mounts, const fs::path& path) {
  std::vector<const MountEntry*> held;
  for (const auto& entry : mounts) {
    // The path is compared as given, so it must already be canonical.
    if (paths::at_or_under(path, paths::normal_form(entry.mount_point))) held.push_back(&entry);
  }
  if (held.empty()) return nullptr;
  // The mount at "/" that is not mounted on another one there.
  const std::string root = "/";
  const MountEntry* current = nullptr;
  // A root mount whose parent is absent from held also qualifies.
  for (const MountEntry* entry : held) {
    if (entry->mount_point != root) continue;
    const bool on_another = std::ranges::any_of(held, [entry, &root](const MountEntry* other) {
      return other != entry && other->id == entry->parent && other->mount_point == root;
    });
    if (!on_another) {
      current = entry;
      break;
    }
  }
  // Without such a root mount, the latest entry holding the path is used.
  if (current == nullptr) return held.back();
  if (const MountEntry* top = mounted_on(held, *current, root)) current = top;
  fs::path walked = root;
  // Example for /var/lib/x: with root mount 1, mount 2 at /var on 1 and mount 3 at /var/lib on 2,
  // current becomes 1, then 2, then 3. Were mount 3's parent 1, mount 2 would hide it and 2 would
  // be returned.
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    if (const MountEntry* top = mounted_on(held, *current, walked.native())) current = top;
  }
  return current;
}

// The relation to the tree of what an overlay shows (its places), seen
// from a source on it (`on`) or above its mount point.
std::optional<MountRelation> overlay_relation(const std::vector<MountEntry>& mounts, const MountEntry& overlay,
                                              const fs::path& tree, const FsPlace& tree_place, bool on) {
  for (const auto& written : overlay.overlay_places) {
    const fs::path place = paths::normal_form(written);
    // The place's text is compared first, and a tree under the place is only contained. The place
    // is then resolved through the mounts and compared by device, and seen from above the overlay
    // every match counts as Contains.
    if (paths::at_or_under(place, tree)) return on ? MountRelation::AtOrUnder : MountRelation::Contains;
    if (paths::at_or_under(tree, place)) return MountRelation::Contains;
    if (const auto shown = place_in_mounts(mounts, place)) {
      if (auto relation = place_relation(*shown, tree_place, true)) {
        return on ? *relation : MountRelation::Contains;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// A last line without a newline still counts, and unparsable lines are dropped silently.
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
  const MountEntry* holder = holding_entry(mounts, path);
  if (holder == nullptr) return std::nullopt;
  const fs::path point = paths::normal_form(holder->mount_point);
  // Example: a mount of /data/vol at /mnt shows /mnt/a/b as /data/vol/a/b on its device. The mount
  // point itself gives ".", which leaves the root as it is.
  fs::path inside = fs::path(holder->root);
  const fs::path rest = path.lexically_relative(point);
  if (!rest.empty() && rest != ".") inside /= rest;
  return FsPlace{holder->major, holder->minor, paths::normal_form(inside)};
}

std::optional<MountRelation> mount_relation(const std::vector<MountEntry>& mounts, const fs::path& source,
                                            const fs::path& tree) {
  // The checks run in order: the tree's place (none ends the search), the source's own place, the
  // overlay holding the source, then every entry whose mount point lies strictly under the source,
  // which can only contain the tree.
  const auto tree_place = place_in_mounts(mounts, tree);
  if (!tree_place) return std::nullopt;
  const MountEntry* holder = holding_entry(mounts, source);
  if (const auto own = place_in_mounts(mounts, source)) {
    if (auto relation = place_relation(*own, *tree_place, true)) return relation;
  }
  if (holder != nullptr) {
    if (auto relation = overlay_relation(mounts, *holder, tree, *tree_place, true)) return relation;
  }
  for (const auto& entry : mounts) {
    const fs::path point = paths::normal_form(entry.mount_point);
    // Skips mount points not under the source, as well as the source's own point and its
    // ancestors, which the earlier checks cover.
    if (!paths::at_or_under(point, source) || paths::at_or_under(source, point)) continue;
    if (auto relation = place_relation(mount_place(entry), *tree_place, false)) return relation;
    if (auto relation = overlay_relation(mounts, entry, tree, *tree_place, false)) return relation;
  }
  return std::nullopt;
}

std::optional<std::string> read_own_mountinfo() {
  auto text =
      files::read_small_regular_file(fs::path("/proc/thread-self/mountinfo"), kMountinfoCap, files::FollowLinks::Yes);
  // A failed read gives none, without its cause.
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace mrvn::bind_policy
