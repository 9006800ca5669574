// Docker image references as the worker reads them: the repository in
// containerd's normalized form (docker.io/library/nginx), and a tag or a
// digest.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mrvn::registry {

struct ImageReference {
  /// Normalized (`normalize_image_repository`).
  std::string repository;
  /// A tag, or a digest when `is_digest`.
  std::string reference;
  bool is_digest = false;

  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};

/// "name@digest" (a tag given with the digest is dropped), "name:tag", or
/// "name" (tag "latest"); a ":" before the last "/" belongs to a registry
/// port.
[[nodiscard]] ImageReference parse_image_reference(std::string_view text);

/// Unchanged when the first component names a registry (contains "." or
/// ":", or is "localhost"); else "docker.io/" before names with a "/" and
/// "docker.io/library/" before the rest.
[[nodiscard]] std::string normalize_image_repository(std::string_view text);

/// The from-image and tag arguments of a Docker pull: (repository "@"
/// digest, "") for a digest reference, (repository, tag) otherwise.
[[nodiscard]] std::pair<std::string, std::string> split_image_pull_reference(std::string_view text);

}  // namespace mrvn::registry
