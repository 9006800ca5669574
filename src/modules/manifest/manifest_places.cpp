/*
 * Checks that the directories a manifest hands out do not overlap in a way that would let one
 * writer reach another's files. `places_of` collects the cache disks, a path-based shared origin
 * and the data root. `PlaceMap` builds a single bind policy over all of them and caches how each
 * place reaches each other place. `judge` decides one ordered pair, and `check_manifest_places`
 * calls it for every ordered pair, returning the first refusal it finds.
 */
#include "modules/manifest/manifest_places.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bind_policy/bind_mount.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace mrvn::manifest {
namespace {

namespace fs = std::filesystem;
using bind_policy::MountRelation;

// Only `WritableDisk` and `DataRoot` can refuse a nested place, because those are the kinds that
// some party writes to.
enum class Kind { WritableDisk, ReadOnlyDisk, Origin, DataRoot };

struct Place {
  std::string member;  // "manifest.cacheDisks[0]"
  Kind kind = Kind::WritableDisk;
  bool primary = false;
  std::string path;  // as written
};

bool writable(Kind kind) { return kind == Kind::WritableDisk || kind == Kind::DataRoot; }

std::string_view writers(Kind kind) {
  return kind == Kind::DataRoot ? "the app container and every app" : "the app container, apps and engines";
}

std::string_view role(Kind kind) {
  switch (kind) {
    case Kind::WritableDisk:
      return "a writable cache disk";
    case Kind::ReadOnlyDisk:
      return "a read-only cache disk";
    case Kind::Origin:
      return "the shared origin other nodes copy from";
    case Kind::DataRoot:
      return "the data root, holding every app's apps/<name>";
  }
  // Reached only for a value outside the four named kinds.
  return "";
}

// Produces the text used in refusal messages: the member name, the path in normal form and the
// role, for example "manifest.cacheDisks[1] (…, a read-only cache disk)".
std::string shown(const Place& place) {
  return place.member + " (" + paths::normal_form(fs::path(place.path)).string() + ", " + std::string(role(place.kind)) +
         ")";
}

std::vector<Place> places_of(const Manifest& manifest) {
  std::vector<Place> places;
  bool have_primary = false;
  for (std::size_t i = 0; i < manifest.cacheDisks.size(); ++i) {
    const auto& disk = manifest.cacheDisks[i];
    // A disk whose host path is blank after trimming has no place to judge, but it still uses up
    // its index, so member names keep the manifest's own numbering.
    if (text::trim_unicode(disk.hostPath).empty()) continue;
    Place place{.member = "manifest.cacheDisks[" + std::to_string(i) + "]",
                .kind = disk.readOnly ? Kind::ReadOnlyDisk : Kind::WritableDisk,
                .path = disk.hostPath};
    // The first writable disk in manifest order becomes the primary. Any read-only disk listed
    // before it is skipped for this purpose.
    if (!disk.readOnly && !have_primary) place.primary = have_primary = true;
    places.push_back(std::move(place));
  }
  // An NFS origin has no local path, so it adds no place.
  if (manifest.sharedOrigin) {
    if (const auto* path = std::get_if<SharedOrigin::Path>(&manifest.sharedOrigin->value)) {
      if (!text::trim_unicode(path->hostPath).empty()) {
        places.push_back({.member = "manifest.sharedOrigin.hostPath", .kind = Kind::Origin, .path = path->hostPath});
      }
    }
  }
  if (!text::trim_unicode(manifest.dataRoot).empty()) {
    places.push_back({.member = "manifest.dataRoot", .kind = Kind::DataRoot, .path = manifest.dataRoot});
  }
  return places;
}

// How the places lie to one another, as the bind policy judges a source
// against a tree: one policy of all the places (each walked once, the mount
// table read once), narrowed to each place in turn, and every other place
// judged against it once.
class PlaceMap {
 public:
  // Every place is walked once and the mount table is read once, inside `make`. `only(i)` then
  // narrows that shared result to tree i, so each place gets a policy without repeating that work.
  explicit PlaceMap(std::vector<Place> places) : places_(std::move(places)) {
    bind_policy::DeniedTrees trees;
    trees.reserve(places_.size());
    for (const Place& place : places_) trees.push_back({fs::path(place.path), std::string(role(place.kind))});
    const auto all = bind_policy::BindPolicy::make(std::move(trees));
    policies_.reserve(places_.size());
    for (std::size_t i = 0; i < places_.size(); ++i) policies_.push_back(all.only(i));
    // This is an n×n table of reaches, filled lazily. For three places, the reach of source 2
    // against tree 0 is stored in slot 2*3+0 = 6.
    reaches_.resize(places_.size() * places_.size());
  }

  const std::vector<Place>& places() const { return places_; }

  // Whether place `inner` is place `outer` or lies in it: at or under it,
  // or shown under it by a mount.
  std::expected<bool, std::string> lies_in(std::size_t inner, std::size_t outer) {
    auto down = reach(inner, outer);
    if (!down) return std::unexpected(std::move(down.error()));
    // If the first direction already shows `inner` at or under `outer`, the opposite direction is
    // never computed.
    if (*down == MountRelation::AtOrUnder) return true;
    auto up = reach(outer, inner);
    if (!up) return std::unexpected(std::move(up.error()));
    return *up == MountRelation::Contains;
  }

 private:
  // How `source` reaches the place `tree`, judged once.
  using Reach = std::expected<std::optional<MountRelation>, std::string>;

  Reach reach(std::size_t source, std::size_t tree) {
    auto& cached = reaches_[source * places_.size() + tree];
    // Errors are cached as well, so a failed lookup is returned again for the same pair without
    // retrying while this map exists.
    if (!cached) {
      auto found = bind_policy::find_tree_reach(places_[source].path, policies_[tree]);
      if (!found) {
        cached.emplace(std::unexpect, std::move(found.error()));
      } else {
        cached.emplace(*found ? std::optional<MountRelation>((*found)->relation) : std::nullopt);
      }
    }
    return *cached;
  }

  std::vector<Place> places_;
  std::vector<bind_policy::BindPolicy> policies_;
  std::vector<std::optional<Reach>> reaches_;
};

// The refusal for `outer` holding `inner`, none when that is allowed.
std::expected<std::optional<std::string>, std::string> judge(PlaceMap& map, std::size_t outer_at, std::size_t inner_at) {
  const Place& outer = map.places()[outer_at];
  const Place& inner = map.places()[inner_at];
  // A read-only disk or the origin may contain anything, so only a writable outer place is ever
  // looked at further.
  if (!writable(outer.kind)) return std::nullopt;
  auto inside = map.lies_in(inner_at, outer_at);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if (!*inside) return std::nullopt;
  // Each place lying inside the other means they are the same place. This is the only case in
  // which the primary disk may coincide with a read-only disk or the origin.
  auto same = map.lies_in(outer_at, inner_at);
  if (!same) return std::unexpected(std::move(same.error()));
  if (*same && outer.primary && (inner.kind == Kind::ReadOnlyDisk || inner.kind == Kind::Origin)) return std::nullopt;
  const std::string relation = *same ? " is the same place as " : " lies inside ";
  return "manifest places nest: " + shown(inner) + relation + shown(outer) + ", which " +
         std::string(writers(outer.kind)) + " may write; give each its own directory";
}

}  // namespace

std::expected<void, std::string> check_manifest_places(const Manifest& manifest) {
  PlaceMap map(places_of(manifest));
  const std::size_t count = map.places().size();
  // Both orders of each pair are judged, since `judge` only checks whether `b` lies in `a`. With
  // four places this makes twelve judgements.
  for (std::size_t a = 0; a < count; ++a) {
    for (std::size_t b = 0; b < count; ++b) {
      if (a == b) continue;
      auto refusal = judge(map, a, b);
      if (!refusal) return std::unexpected("manifest places cannot be judged: " + refusal.error());
      if (*refusal) return std::unexpected(std::move(**refusal));
    }
  }
  return {};
}

}  // namespace mrvn::manifest
