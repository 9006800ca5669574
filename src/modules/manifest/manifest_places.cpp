#include "modules/manifest/manifest_places.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "lib/text.hpp"

namespace mrvn::manifest {
namespace {

namespace fs = std::filesystem;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;

  friend bool operator==(const Identity&, const Identity&) = default;
};

enum class Kind { WritableDisk, ReadOnlyDisk, Origin, DataRoot };

struct Place {
  std::string member;  // "manifest.cacheDisks[0]"
  Kind kind = Kind::WritableDisk;
  bool primary = false;
  // The normalised absolute text and, when it differs, the canonical path.
  std::vector<fs::path> spellings;
  // The place's own identity, when it exists.
  std::optional<Identity> identity;
  // The identities of the place and of every existing directory on its
  // canonical way from "/".
  std::vector<Identity> chain;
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
  return "";
}

// Absolute, without "." or ".." parts, repeated or trailing separators.
fs::path normalised(const std::string& text) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(text), ec);
  if (ec) p = fs::path(text);
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

std::optional<Identity> identity_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

Place make_place(std::string member, Kind kind, const std::string& text) {
  Place place{.member = std::move(member), .kind = kind};
  const fs::path plain = normalised(text);
  place.spellings.push_back(plain);
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(plain, ec);
  if (!ec && canonical != plain) place.spellings.push_back(canonical.lexically_normal());
  place.identity = identity_of(plain);
  const fs::path& walked = ec ? plain : canonical;
  fs::path prefix;
  for (const auto& part : walked) {
    prefix /= part;
    if (auto id = identity_of(prefix)) place.chain.push_back(*id);
  }
  return place;
}

// Whether `inner` is `outer` or lies under it, component by component.
bool at_or_under(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool same_place(const Place& a, const Place& b) {
  if (a.identity && b.identity && *a.identity == *b.identity) return true;
  for (const auto& x : a.spellings) {
    for (const auto& y : b.spellings) {
      if (x == y) return true;
    }
  }
  return false;
}

// Whether `inner` is `outer` or lies beneath it, by any spelling or by the
// identity of the directories on its way.
bool contains(const Place& outer, const Place& inner) {
  for (const auto& o : outer.spellings) {
    for (const auto& i : inner.spellings) {
      if (at_or_under(i, o)) return true;
    }
  }
  if (!outer.identity) return false;
  for (const auto& id : inner.chain) {
    if (id == *outer.identity) return true;
  }
  return false;
}

std::string shown(const Place& place) {
  return place.member + " (" + place.spellings.front().string() + ", " + std::string(role(place.kind)) + ")";
}

std::vector<Place> places_of(const Manifest& manifest) {
  std::vector<Place> places;
  bool have_primary = false;
  for (std::size_t i = 0; i < manifest.cacheDisks.size(); ++i) {
    const auto& disk = manifest.cacheDisks[i];
    if (text::trim_unicode(disk.hostPath).empty()) continue;
    Place place = make_place("manifest.cacheDisks[" + std::to_string(i) + "]",
                             disk.readOnly ? Kind::ReadOnlyDisk : Kind::WritableDisk, disk.hostPath);
    if (!disk.readOnly && !have_primary) place.primary = have_primary = true;
    places.push_back(std::move(place));
  }
  if (manifest.sharedOrigin) {
    if (const auto* path = std::get_if<SharedOrigin::Path>(&manifest.sharedOrigin->value)) {
      if (!text::trim_unicode(path->hostPath).empty()) {
        places.push_back(make_place("manifest.sharedOrigin.hostPath", Kind::Origin, path->hostPath));
      }
    }
  }
  if (!text::trim_unicode(manifest.dataRoot).empty()) {
    places.push_back(make_place("manifest.dataRoot", Kind::DataRoot, manifest.dataRoot));
  }
  return places;
}

// The refusal for `outer` holding `inner`, none when that is allowed.
std::optional<std::string> judge(const Place& outer, const Place& inner) {
  if (!writable(outer.kind) || !contains(outer, inner)) return std::nullopt;
  const bool same = same_place(outer, inner) || contains(inner, outer);
  if (same && outer.primary && (inner.kind == Kind::ReadOnlyDisk || inner.kind == Kind::Origin)) return std::nullopt;
  const std::string relation = same ? " is the same place as " : " lies inside ";
  return "manifest places nest: " + shown(inner) + relation + shown(outer) + ", which " +
         std::string(writers(outer.kind)) + " may write; give each its own directory";
}

}  // namespace

std::expected<void, std::string> check_manifest_places(const Manifest& manifest) {
  const std::vector<Place> places = places_of(manifest);
  for (std::size_t a = 0; a < places.size(); ++a) {
    for (std::size_t b = 0; b < places.size(); ++b) {
      if (a == b) continue;
      if (auto refusal = judge(places[a], places[b])) return std::unexpected(std::move(*refusal));
    }
  }
  return {};
}

}  // namespace mrvn::manifest
