/*
 * Produces one string per running managed engine container, holding its command and environment,
 * which callers search to see what is in use. Listing, name filtering and inspection run in
 * sequence. The first failure aborts the whole census, so a partial view is never returned.
 */
#include "modules/staging/engine/workload_census.hpp"

#include "modules/staging/engine/managed_containers.hpp"

namespace mrvn::staging::engine {

namespace {

void append_joined(std::string& out, const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The separator goes only between words, so an empty list appends nothing and {"a","b"} gives
    // "a b".
    if (i > 0) out += ' ';
    out += words[i];
  }
}

}  // namespace

std::string census_text(const docker::ContainerConfig& config) {
  std::string text;
  append_joined(text, config.cmd);
  if (config.env) {
    // The space is added even when the environment list is empty, so such a text ends with one
    // space.
    text += ' ';
    append_joined(text, *config.env);
  }
  return text;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> census_managed_containers(
    docker::DockerClient client) {
  // Running containers only, no filters.
  const docker::ListContainersOptions running;
  auto listed = co_await client.list_containers(running);
  if (!listed) co_return std::unexpected("cannot list running containers: " + listed.error().to_string());

  std::vector<std::string> census;
  for (const docker::ContainerSummary& container : *listed) {
    const std::optional<std::string> name = listed_container_name(container.names);
    if (!name || !has_managed_container_prefix(*name)) continue;
    // Unlike the name checks, a missing id fails the whole census instead of skipping the
    // container.
    if (container.id.empty()) co_return std::unexpected(std::string("a running managed container has no id"));
    auto inspected = co_await client.inspect_container(container.id);
    if (!inspected) {
      co_return std::unexpected("cannot inspect running container " + container.id + ": " +
                                inspected.error().to_string());
    }
    if (!inspected->config) co_return std::unexpected("running container " + container.id + " has no config");
    census.push_back(census_text(*inspected->config));
  }
  co_return census;
}

}  // namespace mrvn::staging::engine
