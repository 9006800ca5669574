// The kernel's mount table: every entry has absolute root and mount point
// paths without NUL, and the place of any mount point is found.
#include "fuzz_support.hpp"
#include "modules/appcontainer/mount_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mrvn::fuzz::text_of(data, size);
  const auto mounts = mrvn::appcontainer::parse_mountinfo(text);
  for (const auto& entry : mounts) {
    mrvn::fuzz::require(entry.root.starts_with('/') && entry.mount_point.starts_with('/'), "paths are absolute");
    mrvn::fuzz::require(entry.root.find('\0') == std::string::npos, "the root holds no NUL");
    const auto place = mrvn::appcontainer::place_in_mounts(mounts, entry.mount_point);
    mrvn::fuzz::require(place.has_value(), "a mount point has a place");
    (void)mrvn::appcontainer::mount_relation(mounts, entry.mount_point, "/var/lib/docker");
  }
  return 0;
}
