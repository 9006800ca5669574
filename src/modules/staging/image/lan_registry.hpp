// The pieces of an engine image pull from a peer's LAN registry that need no
// daemon: the registry address and the LAN reference of an image, the tag an
// image keeps afterwards, the alias that remembers what was pulled, Docker's
// per-registry certificate files, and the progress line of a pull item.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_types.hpp"

namespace mrvn::staging {

inline constexpr std::string_view kImageAliasDirName = "image-aliases";
inline constexpr std::string_view kDefaultDockerCertsDir = "/etc/docker/certs.d";
/// The tag of an image pulled by a digest reference that names no tag.
inline constexpr std::string_view kDigestTag = "mrvn-digest";
inline constexpr std::string_view kRepositoryTooLongText =
    "image repository is too long for the LAN registry encoding";
/// The longest LAN name ("mrvn/" and two hex digits per byte).
inline constexpr std::size_t kMaxLanNameLength = 255;

/// "{host}:{port}"; a bare IPv6 host (a ":" and no leading "[") is put in
/// square brackets first.
std::string lan_registry_address(std::string_view host, std::uint16_t port);

/// "{address}/mrvn/{hex of the normalized repository}" followed by
/// ":{tag}" or "@{digest}"; refused when the LAN name would be longer than
/// 255 characters.
std::expected<std::string, std::string> lan_registry_reference(std::string_view address, std::string_view image);

/// The repository and tag under which an image pulled for `image` is
/// tagged: the normalized repository, and the tag of a tag reference; for a
/// digest reference the tag written before "@", else "mrvn-digest".
struct CanonicalTag {
  std::string repo;
  std::string tag;
  friend bool operator==(const CanonicalTag&, const CanonicalTag&) = default;
};
CanonicalTag canonical_tag(std::string_view image);

/// The item's status, id and progress, those present, joined by " · ";
/// "pulling image layers" when none is.
std::string format_pull_progress(const docker::PullProgress& item);

/// User "registry" with the grant as password; nothing else.
docker::RegistryAuth lan_registry_credentials(std::string grant);

/// A pull error that the registry's authorisation caused: it contains
/// "401" or, in any ASCII case, "unauthorized".
bool is_authorization_failure(std::string_view error);

/// "{runtime_dir}/image-aliases/{sha256 hex of image}.json".
std::filesystem::path image_alias_path(const std::filesystem::path& runtime_dir, std::string_view image);

/// What an earlier LAN pull left: the reference asked for and the local
/// image id it got.
struct ImageAlias {
  std::string canonical;
  std::string image_id;
  friend bool operator==(const ImageAlias&, const ImageAlias&) = default;
};

/// Compact JSON {canonical, image_id}.
std::expected<std::string, std::string> encode_image_alias(const ImageAlias& alias);
/// None unless the text is an object with the two texts.
std::optional<ImageAlias> parse_image_alias(std::string_view text);
/// The alias of `image` when its file is readable and names `image` byte
/// for byte.
std::optional<ImageAlias> read_image_alias(const std::filesystem::path& runtime_dir, std::string_view image);
/// Replaces the alias file by rename (a crash leaves the old or the new
/// one); the error text says which step failed.
std::expected<void, std::string> write_image_alias(const std::filesystem::path& runtime_dir, const ImageAlias& alias);

/// MRVN_DOCKER_CERTS_DIR when present (unchanged, even when empty), else
/// "/etc/docker/certs.d".
std::filesystem::path docker_certs_root();

/// Replaces one certificates file by rename. The temporary is created
/// exclusively without following links, with mode 0600 from the start when
/// `private_file` (else 0644 before the umask), so the key is never
/// readable by others, even for a moment.
std::expected<void, std::string> write_docker_certs_file(const std::filesystem::path& path, std::string_view contents,
                                                         bool private_file);

}  // namespace mrvn::staging
