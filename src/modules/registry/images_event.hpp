// What `worker:images_event` reports: the node's local Docker images, one
// entry per tag.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "json/value.hpp"

namespace mrvn::registry {

inline constexpr std::string_view kImagesEventType = "worker:images_event";
inline constexpr std::size_t kMaxImagesEventEntries = 256;

/// False exactly for "<none>:<none>".
bool is_tagged_image_ref(std::string_view ref);

/// The digest of `image` that belongs to tag `ref`: the text after the first
/// "@" of the first repository digest that begins with the tag's repository
/// (the tag up to its last ":", or the whole tag) followed by "@".
std::optional<std::string> manifest_digest_for(std::string_view ref, const docker::ImageSummary& image);

/// The payload {nodeId, images [{ref, imageId, sizeBytes, manifestDigest}],
/// truncated}: one entry per tag in the daemon's order (images, then their
/// tags), "<none>:<none>" skipped, at most 256 entries; `truncated` (true)
/// only when a further tag existed; a negative size as 0; `manifestDigest`
/// left out when there is none.
json::Value build_images_event_payload(std::string_view node_id, const std::vector<docker::ImageSummary>& images);

/// Lists the local images (not all, no filters) and builds the payload;
/// none when the list cannot be read.
[[nodiscard]] boost::asio::awaitable<std::optional<json::Value>> collect_images_event_payload(
    docker::DockerClient client, std::string node_id);

}  // namespace mrvn::registry
