/*
 * Lists the daemon's managed engine containers, turns such a list into a sorted snapshot with a
 * digest, and keeps the latest snapshot behind a poisonable mutex. Sessions publish a listing;
 * readers get copies through read.
 */
#include "modules/docker/container_snapshot.hpp"

#include <algorithm>
#include <stdexcept>

#include "lib/hash64.hpp"
#include "modules/staging/engine/managed_containers.hpp"

namespace mrvn::docker {

boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(docker::DockerClient client) {
  docker::ListContainersOptions all;
  all.all = true;
  // Setting all=true includes stopped containers. A failed listing returns the empty vector rather
  // than an error.
  auto listed = co_await client.list_containers(std::move(all));
  std::vector<ManagedContainer> managed;
  if (!listed) co_return managed;
  for (const docker::ContainerSummary& container : *listed) {
    const std::optional<std::string> name = staging::engine::listed_container_name(container.names);
    if (!name || name->empty() || !staging::engine::is_managed_container_name(*name) || container.id.empty()) continue;
    managed.push_back(ManagedContainer{container.id, *name});
  }
  co_return managed;
}

ContainerSnapshot make_container_snapshot(std::vector<ManagedContainer> containers) {
  // The defaulted <=> orders by id, then by name, so the digest ignores the daemon's order. For
  // example, [(b,y),(a,x)] becomes the text "a/x\nb/y".
  std::sort(containers.begin(), containers.end());
  std::string text;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    if (i > 0) text += '\n';
    text += containers[i].id;
    text += '/';
    text += containers[i].name;
  }
  return ContainerSnapshot{std::move(containers), hash64_hex(text)};
}

void ContainerSnapshotStore::publish(std::vector<ManagedContainer> containers) {
  ContainerSnapshot next = make_container_snapshot(std::move(containers));
  (void)cell_.with_lock([&next](ContainerSnapshot& stored) { stored = std::move(next); });
}

ContainerSnapshot ContainerSnapshotStore::read() const {
  // Copies under the lock. with_lock yields nothing once the mutex is poisoned, and that becomes
  // an empty snapshot.
  auto copy = cell_.with_lock([](const ContainerSnapshot& stored) { return stored; });
  return copy ? std::move(*copy) : ContainerSnapshot{};
}

void ContainerSnapshotStore::poison_for_test() {
  // Throwing inside with_lock is what poisons the cell. The exception is caught here, so only the
  // poisoned state remains.
  try {
    (void)cell_.with_lock([](ContainerSnapshot&) -> int { throw std::runtime_error("poisoning"); });
  } catch (const std::runtime_error&) {
  }
}

}  // namespace mrvn::docker
