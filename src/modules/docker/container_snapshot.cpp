#include "modules/docker/container_snapshot.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "lib/hash64.hpp"
#include "modules/staging/engine/managed_containers.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::docker {

namespace {

using SnapshotCell = rt::PoisonableMutex<ContainerSnapshot>;

// Replaced only by reset_container_snapshot_ForTest, which tests call while
// nothing else uses the snapshot.
std::unique_ptr<SnapshotCell>& cell() {
  static std::unique_ptr<SnapshotCell> snapshot = std::make_unique<SnapshotCell>();
  return snapshot;
}

}  // namespace

boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(DockerClient client) {
  ListContainersOptions all;
  all.all = true;
  auto listed = co_await client.list_containers(std::move(all));
  std::vector<ManagedContainer> managed;
  if (!listed) co_return managed;
  for (const ContainerSummary& container : *listed) {
    const std::optional<std::string> name = engine::listed_container_name(container.names);
    if (!name || name->empty() || !engine::is_managed_container_name(*name) || container.id.empty()) continue;
    managed.push_back(ManagedContainer{container.id, *name});
  }
  co_return managed;
}

ContainerSnapshot make_container_snapshot(std::vector<ManagedContainer> containers) {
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

void publish_container_snapshot(std::vector<ManagedContainer> containers) {
  ContainerSnapshot next = make_container_snapshot(std::move(containers));
  (void)cell()->with_lock([&next](ContainerSnapshot& stored) { stored = std::move(next); });
}

ContainerSnapshot read_container_snapshot() {
  auto copy = cell()->with_lock([](const ContainerSnapshot& stored) { return stored; });
  return copy ? std::move(*copy) : ContainerSnapshot{};
}

void poison_container_snapshot_ForTest() {
  try {
    (void)cell()->with_lock([](ContainerSnapshot&) -> int { throw std::runtime_error("poisoning"); });
  } catch (const std::runtime_error&) {
  }
}

void reset_container_snapshot_ForTest() { cell() = std::make_unique<SnapshotCell>(); }

}  // namespace mrvn::docker
