/*
 * Builds the JSON payloads of the three registration messages and queues them in order. The
 * registration fields become the worker:register object, with the capabilities and server info
 * nested inside it. The GPU backend's inventory becomes worker:gpu_inventory, and a Docker image
 * listing, when one can be read, becomes worker:images_event. Each payload is checked for JSON
 * serializability before it is queued.
 */
#include "connection/registration.hpp"

#include <utility>

#include "docker/docker_connect.hpp"
#include "json/object_writer.hpp"
#include "json/write.hpp"
#include "module/worker_events.hpp"
#include "modules/registry/images_event.hpp"

namespace mrvn::connection {

namespace {

// The capabilities object: docker, engineRuntime, fatImageDigest, engineImageDigest and gpuCount
// first, then the data gateway keys when present, modelTransferPort, and containerdImageStore
// last.
json::Value capabilities_payload(const WorkerRegistration& r) {
  json::ObjectWriter caps;
  caps.required("docker", r.docker)
      .optional("engineRuntime", r.engineRuntime)
      .optional("fatImageDigest", r.fatImageDigest)
      .optional("engineImageDigest", r.engineImageDigest)
      .required("gpuCount", r.gpuCount);
  // The data gateway keys are written only when dataGateway is true, so a port set without the
  // flag never appears.
  if (r.dataGateway == true) caps.required("dataGateway", true).optional("dataGatewayPort", r.dataGatewayPort);
  caps.required("modelTransferPort", r.modelTransferPort);
  if (r.containerdImageStore == true) caps.required("containerdImageStore", true);
  return caps.take();
}

// Queues `payload` unless it cannot be written as JSON.
void queue_event(const module::OutboundSender& outbound, std::string_view type, json::Value payload) {
  // Serializing serves only as a check here, and a payload that fails it is dropped silently. The
  // later messages are still queued, so the order stays register, inventory, images, minus any
  // that were skipped.
  if (!json::write_compact(payload)) return;
  module::emit_worker_event(outbound, type, std::move(payload));
}

}  // namespace

json::Value server_info_payload(const ServerInfo& info) {
  return json::ObjectWriter()
      .required("hostname", info.hostname)
      .required("os", info.os)
      .required("arch", info.arch)
      .required("cpu_model", info.cpu_model)
      .required("cpu_cores_physical", info.cpu_cores_physical)
      .required("cpu_cores_logical", info.cpu_cores_logical)
      .required("ram_total_gb", info.ram_total_gb)
      .required("ram_used_gb", info.ram_used_gb)
      .required("ram_free_gb", info.ram_free_gb)
      .optional("gpu_vendor", info.gpu_vendor)
      .optional("gpu_driver", info.gpu_driver)
      .take();
}

json::Value registration_payload(const WorkerRegistration& r) {
  json::Value labels = json::Value::object();
  // The labels come from a `std::map`, so the keys are copied in sorted order.
  for (const auto& [key, value] : r.labels) labels[key] = value;
  return json::ObjectWriter()
      .required("nodeId", r.nodeId)
      .required("installationId", r.installationId)
      .required("hostname", r.hostname)
      .required("displayName", r.displayName)
      .required("version", r.version)
      .required("buildInfo", serialize_build_info(r.buildInfo))
      .required("capabilities", capabilities_payload(r))
      .required("serverInfo", server_info_payload(r.serverInfo))
      .required("labels", std::move(labels))
      .optional("controllerHost", r.controllerHost)
      .optional("controllerPort", r.controllerPort)
      .optional("dataHost", r.dataHost)
      .optional("dataGatewayCsr", r.dataGatewayCsr)
      .optional("handoverGeneration", r.handoverGeneration)
      .optional("handoverPreviousGatewayPort", r.handoverPreviousGatewayPort)
      .optional("handoverStartedAtMs", r.handoverStartedAtMs)
      .optional("handoverAbortGeneration", r.handoverAbortGeneration)
      .optional("handoverReplacementGatewayPort", r.handoverReplacementGatewayPort)
      .take();
}

json::Value gpu_inventory_entry_payload(const gpu::GpuInventoryEntry& e) {
  return json::ObjectWriter()
      .required("index", e.index)
      .required("name", e.name)
      .optional("pci_bus_id", e.pci_bus_id)
      .optional("gpu_uuid", e.gpu_uuid)
      .optional("gpu_uuid_kind", e.gpu_uuid_kind)
      .nullable("parent_gpu_uuid", e.parent_gpu_uuid)
      .required("vram_gb", e.vram_gb)
      .nullable("nvlink_peers", e.nvlink_peers)
      .required("vendor", e.vendor)
      .nullable("compute_capability", e.compute_capability)
      .optional("clock_max_mhz", e.clock_max_mhz)
      .optional("power_max_limit_w", e.power_max_limit_w)
      .take();
}

// An empty `gpus` still yields an empty "gpus" array, never a missing key.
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
                                                         gpu::GpuBackendPtr gpu,
                                                         docker::DockerConnection docker) {
  queue_event(outbound, kRegisterType, registration_payload(registration));

  std::vector<gpu::GpuInventoryEntry> gpus;
  // A null backend, or an inventory that returns no value, both leave `gpus` empty, and the
  // inventory message is still sent.
  if (gpu) {
    if (auto inventory = gpu->inventory()) gpus = std::move(*inventory);
  }
  queue_event(outbound, kGpuInventoryType, gpu_inventory_payload(node_id, gpus));

  // With no Docker connection the coroutine ends after two messages, and no images event is
  // queued.
  if (!docker) co_return;
  docker::DockerClient docker_client = std::move(*docker);
  auto listing = registry::collect_images_event_payload(std::move(docker_client), node_id);
  // This is the only suspension point: the listing is awaited before the third message is queued,
  // and nothing is queued when it yields no payload.
  auto images = co_await std::move(listing);
  if (images) queue_event(outbound, registry::kImagesEventType, std::move(*images));
}

}  // namespace mrvn::connection
