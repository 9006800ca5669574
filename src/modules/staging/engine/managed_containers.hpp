// Which containers are the worker's engine containers, by name.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrvn::staging::engine {

/// Name prefixes of managed engine containers, in the order they are tested.
/// Companion app containers ("mrvn-app-") are not among them.
inline constexpr std::array<std::string_view, 4> kManagedContainerPrefixes = {"recipe-", "bench-infer-", "engine-test-",
                                                                              "infer-"};

/// Whether `name` starts with a managed prefix (bytes, case-sensitive).
bool has_managed_container_prefix(std::string_view name);

/// `has_managed_container_prefix` after removing at most one leading "/".
bool is_managed_container_name(std::string_view name);

/// A container's name as a listing gives it: the first of `names` with
/// every leading "/" removed; none when the container has no name.
std::optional<std::string> listed_container_name(const std::vector<std::string>& names);

}  // namespace mrvn::staging::engine
