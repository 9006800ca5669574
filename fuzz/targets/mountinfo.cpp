// The kernel's mount table: every entry has absolute root and mount point
// paths (and overlay places) without NUL, and the place of any mount point
// is found.
#include "fuzz_support.hpp"
#include "bind_policy/mount_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mrvn::fuzz::text_of(data, size);
  const auto mounts = mrvn::bind_policy::parse_mountinfo(text);
  for (const auto& entry : mounts) {
    mrvn::fuzz::require(entry.root.starts_with('/') && entry.mount_point.starts_with('/'), "paths are absolute");
    mrvn::fuzz::require(entry.root.find('\0') == std::string::npos, "the root holds no NUL");
    for (const auto& place : entry.overlay_places) {
      mrvn::fuzz::require(place.starts_with('/') && place.find('\0') == std::string::npos,
                          "an overlay's places are absolute, without NUL");
    }
    const auto place = mrvn::bind_policy::place_in_mounts(mounts, entry.mount_point);
    mrvn::fuzz::require(place.has_value(), "a mount point has a place");
    (void)mrvn::bind_policy::mount_relation(mounts, entry.mount_point, "/var/lib/docker");
  }
  return 0;
}
