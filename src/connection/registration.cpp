#include "connection/registration.hpp"

#include <utility>

#include "docker/docker_connect.hpp"
#include "json/write.hpp"
#include "module/worker_events.hpp"
#include "modules/registry/images_event.hpp"

namespace mrvn::connection {

namespace {

template <class T>
void put_optional(json::Value& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

template <class T>
void put_or_null(json::Value& object, const char* key, const std::optional<T>& value) {
  if (value) {
    object[key] = *value;
  } else {
    object[key] = nullptr;
  }
}

json::Value capabilities_payload(const WorkerRegistration& r) {
  json::Value caps = json::Value::object();
  caps["docker"] = r.docker;
  put_optional(caps, "engineRuntime", r.engineRuntime);
  put_optional(caps, "fatImageDigest", r.fatImageDigest);
  put_optional(caps, "engineImageDigest", r.engineImageDigest);
  caps["gpuCount"] = r.gpuCount;
  if (r.dataGateway == true) {
    caps["dataGateway"] = true;
    put_optional(caps, "dataGatewayPort", r.dataGatewayPort);
  }
  caps["modelTransferPort"] = r.modelTransferPort;
  if (r.containerdImageStore == true) caps["containerdImageStore"] = true;
  return caps;
}

// Queues `payload` unless it cannot be written as JSON.
void queue_event(const module::OutboundSender& outbound, std::string_view type, json::Value payload) {
  if (!json::write_compact(payload)) return;
  module::emit_worker_event(outbound, type, std::move(payload));
}

}  // namespace

json::Value server_info_payload(const ServerInfo& info) {
  json::Value out = json::Value::object();
  out["hostname"] = info.hostname;
  out["os"] = info.os;
  out["arch"] = info.arch;
  out["cpu_model"] = info.cpu_model;
  out["cpu_cores_physical"] = info.cpu_cores_physical;
  out["cpu_cores_logical"] = info.cpu_cores_logical;
  out["ram_total_gb"] = info.ram_total_gb;
  out["ram_used_gb"] = info.ram_used_gb;
  out["ram_free_gb"] = info.ram_free_gb;
  put_optional(out, "gpu_vendor", info.gpu_vendor);
  put_optional(out, "gpu_driver", info.gpu_driver);
  return out;
}

json::Value registration_payload(const WorkerRegistration& r) {
  json::Value out = json::Value::object();
  out["nodeId"] = r.nodeId;
  out["installationId"] = r.installationId;
  out["hostname"] = r.hostname;
  out["displayName"] = r.displayName;
  out["version"] = r.version;
  out["buildInfo"] = serialize_build_info(r.buildInfo);
  out["capabilities"] = capabilities_payload(r);
  out["serverInfo"] = server_info_payload(r.serverInfo);
  json::Value labels = json::Value::object();
  for (const auto& [key, value] : r.labels) labels[key] = value;
  out["labels"] = std::move(labels);
  put_optional(out, "controllerHost", r.controllerHost);
  put_optional(out, "controllerPort", r.controllerPort);
  put_optional(out, "dataHost", r.dataHost);
  put_optional(out, "dataGatewayCsr", r.dataGatewayCsr);
  put_optional(out, "handoverGeneration", r.handoverGeneration);
  put_optional(out, "handoverPreviousGatewayPort", r.handoverPreviousGatewayPort);
  put_optional(out, "handoverStartedAtMs", r.handoverStartedAtMs);
  put_optional(out, "handoverAbortGeneration", r.handoverAbortGeneration);
  put_optional(out, "handoverReplacementGatewayPort", r.handoverReplacementGatewayPort);
  return out;
}

json::Value gpu_inventory_entry_payload(const gpu::GpuInventoryEntry& e) {
  json::Value out = json::Value::object();
  out["index"] = e.index;
  out["name"] = e.name;
  put_optional(out, "pci_bus_id", e.pci_bus_id);
  put_optional(out, "gpu_uuid", e.gpu_uuid);
  put_optional(out, "gpu_uuid_kind", e.gpu_uuid_kind);
  put_or_null(out, "parent_gpu_uuid", e.parent_gpu_uuid);
  out["vram_gb"] = e.vram_gb;
  put_or_null(out, "nvlink_peers", e.nvlink_peers);
  out["vendor"] = e.vendor;
  put_or_null(out, "compute_capability", e.compute_capability);
  put_optional(out, "clock_max_mhz", e.clock_max_mhz);
  put_optional(out, "power_max_limit_w", e.power_max_limit_w);
  return out;
}

json::Value gpu_inventory_payload(std::string_view node_id, const std::vector<gpu::GpuInventoryEntry>& gpus) {
  json::Value out = json::Value::object();
  out["nodeId"] = std::string(node_id);
  json::Value list = json::Value::array();
  for (const auto& entry : gpus) list.push_back(gpu_inventory_entry_payload(entry));
  out["gpus"] = std::move(list);
  return out;
}

boost::asio::awaitable<void> queue_registration_messages(module::OutboundSender outbound,
                                                         WorkerRegistration registration, std::string node_id,
                                                         gpu::GpuBackendPtr gpu) {
  queue_event(outbound, kRegisterType, registration_payload(registration));

  std::vector<gpu::GpuInventoryEntry> gpus;
  if (gpu) {
    if (auto inventory = gpu->inventory()) gpus = std::move(*inventory);
  }
  queue_event(outbound, kGpuInventoryType, gpu_inventory_payload(node_id, gpus));

  auto client = docker::connect_docker();
  if (!client) co_return;
  docker::DockerClient docker_client = std::move(*client);
  auto listing = registry::collect_images_event_payload(std::move(docker_client), node_id);
  auto images = co_await std::move(listing);
  if (images) queue_event(outbound, registry::kImagesEventType, std::move(*images));
}

}  // namespace mrvn::connection
