// The names the client puts into Engine API paths: image references by
// Docker's reference grammar, container and network names and ids by
// Docker's name rule. Anything else is refused before a request is sent,
// so no name can walk out of its path segment ("x/../../containers/y").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_error.hpp"

namespace mrvn::docker {

/// Why `reference` is not an image reference Docker accepts: name[:tag]
/// [@digest], where name is [domain[:port]/]component[/component...] and a
/// component is lowercase letters and digits joined by ".", "_", "__" or
/// dashes; or an image id (sha256:hex or a hex prefix, which the same
/// grammar covers). None when it is one.
std::optional<std::string> image_reference_problem(std::string_view reference);

/// Why `name` is not a container or network name or id: Docker's rule
/// [a-zA-Z0-9][a-zA-Z0-9_.-]*. None when it is one.
std::optional<std::string> object_name_problem(std::string_view name);

/// The refusal of an image reference: "refusing image reference \"{ref}\":
/// {problem}" (InvalidArgument); nothing when it is accepted.
[[nodiscard]] DockerResult<void> check_image_reference(std::string_view reference);

/// The same for a container ("container") or network ("network") name:
/// "refusing {what} name \"{name}\": {problem}".
[[nodiscard]] DockerResult<void> check_object_name(std::string_view what, std::string_view name);

}  // namespace mrvn::docker
