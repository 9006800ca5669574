/*
 * Decides by name prefix whether a container is one of the worker's engines, and normalises names
 * taken from a container listing.
 */
#include "modules/staging/engine/managed_containers.hpp"

namespace mrvn::staging::engine {

bool has_managed_container_prefix(std::string_view name) {
  // Prefixes are tested in array order, and the first match returns true.
  for (const std::string_view prefix : kManagedContainerPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool is_managed_container_name(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  return has_managed_container_prefix(name);
}

std::optional<std::string> listed_container_name(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  // Only the first name is used, so "//infer-a" becomes "infer-a".
  std::string_view name = names.front();
  while (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

}  // namespace mrvn::staging::engine
