// The three messages that register the node at the start of every
// controller connection: worker:register, worker:gpu_inventory and
// worker:images_event, always the first three, in this order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/host_facts.hpp"
#include "docker/docker_connect.hpp"
#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "lib/build_info.hpp"
#include "module/worker_module.hpp"

namespace mrvn::connection {

inline constexpr std::string_view kRegisterType = "worker:register";
inline constexpr std::string_view kGpuInventoryType = "worker:gpu_inventory";

/// The values of worker:register, gathered once per session. Absent
/// optionals are left out of the message.
struct WorkerRegistration {
  std::string nodeId;
  std::string installationId;
  std::string hostname;
  std::string displayName;
  std::string version;
  BuildInfo buildInfo;
  // The capabilities object.
  bool docker = false;
  std::optional<std::string> engineRuntime;
  std::optional<std::string> fatImageDigest;
  std::optional<std::string> engineImageDigest;
  std::uint32_t gpuCount = 0;
  std::optional<bool> dataGateway;  // only ever true
  std::optional<std::uint16_t> dataGatewayPort;
  std::uint16_t modelTransferPort = 0;
  std::optional<bool> containerdImageStore;  // only ever true

  ServerInfo serverInfo;
  std::map<std::string, std::string> labels;
  std::optional<std::string> controllerHost;
  std::optional<std::uint16_t> controllerPort;
  std::optional<std::string> dataHost;
  std::optional<std::string> dataGatewayCsr;
  std::optional<std::string> handoverGeneration;
  std::optional<std::uint16_t> handoverPreviousGatewayPort;
  std::optional<std::int64_t> handoverStartedAtMs;
  std::optional<std::string> handoverAbortGeneration;
  std::optional<std::uint16_t> handoverReplacementGatewayPort;

  friend bool operator==(const WorkerRegistration&, const WorkerRegistration&) = default;
};

/// The `serverInfo` object: eleven keys, gpu_vendor and gpu_driver left out
/// when absent.
json::Value server_info_payload(const ServerInfo& info);

/// The worker:register payload, keys in their fixed order (capabilities and
/// serverInfo nested at their places).
json::Value registration_payload(const WorkerRegistration& registration);

/// One worker:gpu_inventory entry: pci_bus_id, gpu_uuid, gpu_uuid_kind,
/// clock_max_mhz and power_max_limit_w left out when absent;
/// parent_gpu_uuid, nvlink_peers and compute_capability written as null.
json::Value gpu_inventory_entry_payload(const gpu::GpuInventoryEntry& entry);

/// The worker:gpu_inventory payload {nodeId, gpus}.
json::Value gpu_inventory_payload(std::string_view node_id, const std::vector<gpu::GpuInventoryEntry>& gpus);

/// Queues the three registration messages into a new, empty channel:
/// worker:register; worker:gpu_inventory for `node_id` (the session's) from
/// the backend's inventory (an
/// error gives an empty list); worker:images_event from the local Docker
/// daemon through `docker` (none when there is no client or the list cannot
/// be read). A
/// payload that cannot be written as JSON is skipped without a log.
[[nodiscard]] boost::asio::awaitable<void> queue_registration_messages(module::OutboundSender outbound,
                                                                        WorkerRegistration registration,
                                                                        std::string node_id,
                                                                        gpu::GpuBackendPtr gpu,
                                                                        docker::DockerConnection docker);

}  // namespace mrvn::connection
