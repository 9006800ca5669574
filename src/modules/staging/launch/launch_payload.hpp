// The payload of `cmd:launch_recipe` and the records nested in it. Decoding
// checks only the shape of the JSON; the launch checks the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args_map/arg_mapping.hpp"
#include "failure_classifier/failure_classifier.hpp"
#include "json/decode.hpp"
#include "json/value.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/source_plan.hpp"

namespace mrvn::staging::launch {

using args_map::ArgMapping;
using args_map::ArgSource;
using failure_classifier::FailureClass;
using failure_classifier::FailurePattern;

/// Where a peer serves the engine image (the stage command's record).
using staging::LanRegistrySource;
/// The model to serve (the stage command's record).
using staging::ModelRef;

struct LaunchEngine {
  std::optional<std::string> name;
  std::string dockerImage;
  /// JSON text, read by `args_map::parse_engine_args_map`.
  std::optional<std::string> argsMap;
  std::optional<std::string> processCommand;
  /// JSON text, read by `parse_engine_health_check`.
  std::optional<std::string> healthCheck;
  std::vector<FailurePattern> failurePatterns;
  std::optional<LanRegistrySource> source;
  friend bool operator==(const LaunchEngine&, const LaunchEngine&) = default;
};

struct HealthCheckConfig {
  std::string path;
  std::string port_source;
  std::optional<std::uint16_t> port;
  friend bool operator==(const HealthCheckConfig&, const HealthCheckConfig&) = default;
};

struct VramClass {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;
  friend bool operator==(const VramClass&, const VramClass&) = default;
};

enum class EngineRuntimeName : std::uint8_t { Docker, Process };

/// The one kind of `EnginePolicyAction` ("type": "cuda_device_order").
struct CudaDeviceOrderAction {
  /// The only order there is: "pci_bus_id".
  std::string value = "pci_bus_id";
  std::vector<std::string> engine_families;
  std::vector<EngineRuntimeName> runtimes;
  friend bool operator==(const CudaDeviceOrderAction&, const CudaDeviceOrderAction&) = default;
};

struct EnginePolicyAction {
  CudaDeviceOrderAction cuda_device_order;
  friend bool operator==(const EnginePolicyAction&, const EnginePolicyAction&) = default;
};

struct LaunchRecipePayload {
  std::string name;
  std::vector<std::uint64_t> gpuIds;
  LaunchEngine engine;
  ModelRef model;
  /// A JSON object (member order as received; no meaning is given to it).
  json::Value recipeParams = json::Value::object();
  std::optional<std::string> fixedArgs;
  std::vector<EnginePolicyAction> engineActions;
  std::optional<VramClass> vram;
  std::optional<std::string> hfToken;
  std::optional<staging::ModelSourcePlan> sourcePlan;
  friend bool operator==(const LaunchRecipePayload&, const LaunchRecipePayload&) = default;
};

json::Result<LaunchEngine> decode_json(const json::Node& node, json::Tag<LaunchEngine>);
json::Result<HealthCheckConfig> decode_json(const json::Node& node, json::Tag<HealthCheckConfig>);
json::Result<VramClass> decode_json(const json::Node& node, json::Tag<VramClass>);
json::Result<EngineRuntimeName> decode_json(const json::Node& node, json::Tag<EngineRuntimeName>);
json::Result<EnginePolicyAction> decode_json(const json::Node& node, json::Tag<EnginePolicyAction>);
json::Result<LaunchRecipePayload> decode_json(const json::Node& node, json::Tag<LaunchRecipePayload>);

/// Decodes a command's payload value.
[[nodiscard]] json::Result<LaunchRecipePayload> decode_launch_recipe_payload(const json::Value& payload);

/// The engine's health check, or none when the text is absent or does not
/// read as one (silently: a launch then uses its defaults).
std::optional<HealthCheckConfig> parse_engine_health_check(const std::optional<std::string>& text);

/// The args-map failure text of an engine (`name` empty when absent).
std::string missing_args_map_message(const LaunchEngine& engine);

}  // namespace mrvn::staging::launch
