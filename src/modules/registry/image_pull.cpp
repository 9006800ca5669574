/*
 * Pulls one Docker image and reads its progress stream to the end. The reference is split into a
 * from-image and a tag, the pull is started, and items are read until the stream ends, an item
 * carries an error, or a read fails. Every failure comes back as "pull {reference}: {error}".
 */
#include "modules/registry/image_pull.hpp"

#include <utility>

#include "modules/registry/image_reference.hpp"

namespace mrvn::registry {

boost::asio::awaitable<std::expected<void, std::string>> pull_docker_image(docker::DockerClient client,
                                                                           std::string reference,
                                                                           std::optional<docker::RegistryAuth> auth,
                                                                           PullItemFn on_item) {
  auto [from_image, tag] = split_image_pull_reference(reference);
  docker::PullOptions options;
  options.from_image = std::move(from_image);
  options.tag = std::move(tag);
  options.auth = std::move(auth);
  auto failed = [&reference](const std::string& error) {
    return std::unexpected("pull " + reference + ": " + error);
  };
  auto pull = co_await client.pull_image(options);
  if (!pull) co_return failed(pull.error().to_string());
  for (;;) {
    auto item = co_await pull->next();
    if (!item) co_return failed(item.error().to_string());
    // An empty item marks the end of the stream, and that counts as success.
    if (!*item) co_return std::expected<void, std::string>{};
    if ((*item)->error) co_return failed(*(*item)->error);
    if (on_item) on_item(**item);
  }
}

}  // namespace mrvn::registry
