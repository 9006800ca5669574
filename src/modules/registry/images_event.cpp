/*
 * Builds the images-event payload from Docker's image list. Each real tag becomes one JSON entry
 * with the image id, the size and, when a repository digest matches, the manifest digest. Entries
 * are capped at kMaxImagesEventEntries.
 */
#include "modules/registry/images_event.hpp"

namespace mrvn::registry {

bool is_tagged_image_ref(std::string_view ref) { return ref != "<none>:<none>"; }

std::optional<std::string> manifest_digest_for(std::string_view ref, const docker::ImageSummary& image) {
  const auto colon = ref.rfind(':');
  // For "nginx:1.25" the prefix is "nginx@"; a ref without ":" is used whole.
  const std::string prefix = std::string(colon == std::string_view::npos ? ref : ref.substr(0, colon)) + "@";
  for (const std::string& digest : image.repo_digests) {
    if (digest.starts_with(prefix)) return digest.substr(digest.find('@') + 1);
  }
  return std::nullopt;
}

json::Value build_images_event_payload(std::string_view node_id, const std::vector<docker::ImageSummary>& images) {
  json::Value entries = json::Value::array();
  bool truncated = false;
  for (const docker::ImageSummary& image : images) {
    for (const std::string& ref : image.repo_tags) {
      if (!is_tagged_image_ref(ref)) continue;
      // The cap is tested before adding, so exactly 256 tags leave truncated unset and only a
      // 257th tag sets it.
      if (entries.size() >= kMaxImagesEventEntries) {
        truncated = true;
        break;
      }
      json::Value entry = json::Value::object();
      entry["ref"] = ref;
      entry["imageId"] = image.id;
      entry["sizeBytes"] = image.size < 0 ? std::int64_t{0} : image.size;
      if (std::optional<std::string> digest = manifest_digest_for(ref, image)) entry["manifestDigest"] = *digest;
      entries.push_back(std::move(entry));
    }
    // The inner break leaves only the tag loop; this stops the image loop as well.
    if (truncated) break;
  }
  json::Value payload = json::Value::object();
  payload["nodeId"] = std::string(node_id);
  payload["images"] = std::move(entries);
  if (truncated) payload["truncated"] = true;
  return payload;
}

boost::asio::awaitable<std::optional<json::Value>> collect_images_event_payload(docker::DockerClient client,
                                                                                std::string node_id) {
  const docker::ListImagesOptions tagged;
  auto images = co_await client.list_images(tagged);
  // A list that cannot be read yields no payload rather than an empty image list.
  if (!images) co_return std::nullopt;
  co_return build_images_event_payload(node_id, *images);
}

}  // namespace mrvn::registry
