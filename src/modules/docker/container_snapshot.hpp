// The list of managed engine containers and its change digest, reported by
// the heartbeat and the staging inventory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::docker {

struct ManagedContainer {
  std::string id;
  /// Without leading "/".
  std::string name;

  friend auto operator<=>(const ManagedContainer&, const ManagedContainer&) = default;
};

struct ContainerSnapshot {
  /// In ascending order (by id, then by name, comparing bytes).
  std::vector<ManagedContainer> containers;
  /// `hash64_hex` of the pairs rendered "{id}/{name}" and joined with line
  /// feeds; empty before the first publication.
  std::string digest;

  friend bool operator==(const ContainerSnapshot&, const ContainerSnapshot&) = default;
};

/// Every managed container, running or not, in the daemon's listing order:
/// those with a first name that is not empty once its leading "/" are
/// removed, is a managed name, and that have an id. A failed listing gives
/// the empty list.
[[nodiscard]] boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(
    docker::DockerClient client);

/// Sorts the pairs and computes the digest.
ContainerSnapshot make_container_snapshot(std::vector<ManagedContainer> containers);

/// The last published snapshot. One per process, owned by the composition
/// root: each controller session publishes, the heartbeat reads.
class ContainerSnapshotStore {
 public:
  /// Replaces the stored snapshot with `make_container_snapshot(containers)`
  /// (an empty list too). With a poisoned mutex the stored one stays.
  void publish(std::vector<ManagedContainer> containers);
  /// A copy of the stored snapshot; empty list and digest when the mutex is
  /// poisoned.
  ContainerSnapshot read() const;
  /// Tests only: poisons the mutex.
  void poison_for_test();

 private:
  mutable rt::PoisonableMutex<ContainerSnapshot> cell_;
};

using ContainerSnapshotStorePtr = std::shared_ptr<ContainerSnapshotStore>;

}  // namespace mrvn::docker
