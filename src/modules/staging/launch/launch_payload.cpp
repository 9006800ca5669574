/*
 * Decodes the launch payload and its nested records from JSON. Each record decoder starts from a
 * default-built record, registers its members on an `ObjectReader` bound to that record's fields,
 * and lets `finish` run the reader over the node. Members marked optional keep their defaults when
 * absent. The enum `EngineRuntimeName` is read by its index in a name list, and
 * `EnginePolicyAction` by its "type" tag. The payload decoder adds one check after reading:
 * `recipeParams` must be an object. The two helpers turn the engine's health-check text into a
 * config and build the missing-args-map message.
 */
#include "modules/staging/launch/launch_payload.hpp"

namespace mrvn::staging::launch {

namespace {

// Reads the record's members into `value` (which the reader refers to),
// then hands it out.
template <class T>
json::Result<T> finish(json::ObjectReader& reader, const json::Node& node, T& value) {
  // The reader writes through references to `value`'s members, so `value` is complete once `read`
  // succeeds; a read failure is passed on unchanged.
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  // Moving out is fine: `value` is the caller's local, and the caller returns straight away.
  return std::move(value);
}

}  // namespace

json::Result<LaunchEngine> decode_json(const json::Node& node, json::Tag<LaunchEngine>) {
  LaunchEngine e;
  json::ObjectReader r("struct LaunchEngine");
  r.optional("name", e.name)
      .required("dockerImage", e.dockerImage)
      .optional("argsMap", e.argsMap)
      .optional("processCommand", e.processCommand)
      .optional("healthCheck", e.healthCheck)
      .optional("failurePatterns", e.failurePatterns)
      .optional("source", e.source)
      .allow_duplicates();
  return finish(r, node, e);
}

json::Result<HealthCheckConfig> decode_json(const json::Node& node, json::Tag<HealthCheckConfig>) {
  HealthCheckConfig h;
  json::ObjectReader r("struct HealthCheckConfig");
  r.required("path", h.path).required("port_source", h.port_source).optional("port", h.port).accept_array_form();
  return finish(r, node, h);
}

json::Result<VramClass> decode_json(const json::Node& node, json::Tag<VramClass>) {
  VramClass v;
  json::ObjectReader r("struct VramClass");
  r.required("physical_per_gpu_gb", v.physical_per_gpu_gb).required("reserved_per_gpu_gb", v.reserved_per_gpu_gb);
  return finish(r, node, v);
}

json::Result<EngineRuntimeName> decode_json(const json::Node& node, json::Tag<EngineRuntimeName>) {
  // The index follows the list order, which matches the enum order: "docker" gives 0 (Docker) and
  // "process" gives 1 (Process).
  auto index = json::read_unit_variant(node, {"docker", "process"});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<EngineRuntimeName>(*index);
}

namespace {

// Exists only so that "value" must read as "pci_bus_id"; the decoded value is discarded, and
// `CudaDeviceOrderAction::value` keeps its default.
struct CudaDeviceOrderValue {};

json::Result<CudaDeviceOrderValue> decode_json(const json::Node& node, json::Tag<CudaDeviceOrderValue>) {
  auto index = json::read_unit_variant(node, {"pci_bus_id"});
  if (!index) return std::unexpected(std::move(index.error()));
  return CudaDeviceOrderValue{};
}

}  // namespace

json::Result<EnginePolicyAction> decode_json(const json::Node& node, json::Tag<EnginePolicyAction>) {
  // The "type" tag is checked here first, which is why the reader below skips it.
  auto tag = json::read_tag(node, "type", {"cuda_device_order"}, "internally tagged enum EnginePolicyAction");
  if (!tag) return std::unexpected(std::move(tag.error()));
  EnginePolicyAction a;
  CudaDeviceOrderValue value;
  json::ObjectReader r("struct CudaDeviceOrder");
  r.required("value", value)
      .required("engine_families", a.cuda_device_order.engine_families)
      .required("runtimes", a.cuda_device_order.runtimes)
      .skip("type")
      .refuse_unknown()
      .allow_duplicates();
  return finish(r, node, a);
}

json::Result<LaunchRecipePayload> decode_json(const json::Node& node, json::Tag<LaunchRecipePayload>) {
  LaunchRecipePayload p;
  json::ObjectReader r("struct LaunchRecipePayload");
  r.required("name", p.name)
      .required("gpuIds", p.gpuIds)
      .required("engine", p.engine)
      .required("model", p.model)
      .optional("recipeParams", p.recipeParams)
      .optional("fixedArgs", p.fixedArgs)
      .optional("engineActions", p.engineActions)
      .optional("vram", p.vram)
      .optional("hfToken", p.hfToken)
      .optional("sourcePlan", p.sourcePlan)
      .allow_duplicates();
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  // `recipeParams` defaults to an empty object, so an absent member passes; a present member that
  // is not an object fails, and the error names that member.
  if (!p.recipeParams.is_object()) {
    return std::unexpected(node.member("recipeParams", p.recipeParams).invalid_type("a map"));
  }
  return p;
}

json::Result<LaunchRecipePayload> decode_launch_recipe_payload(const json::Value& payload) {
  return json::decode<LaunchRecipePayload>(payload);
}

// An absent text, text that is not JSON and JSON that is not a health check all give none alike.
std::optional<HealthCheckConfig> parse_engine_health_check(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto config = json::decode<HealthCheckConfig>(*value);
  if (!config) return std::nullopt;
  return std::move(*config);
}

std::string missing_args_map_message(const LaunchEngine& engine) {
  // An engine without a name gives `Engine "" is missing args_map configuration.`
  return "Engine \"" + engine.name.value_or("") + "\" is missing args_map configuration.";
}

}  // namespace mrvn::staging::launch
