/*
 * Tests how the launch-recipe payload is decoded from JSON and how engine texts are read. The
 * cases cover the defaults of a minimal payload, a table of one-member edits that must either
 * decode or fail with a given message fragment, the values decoded for vram and engine actions,
 * and the args_map message and health-check parsing of `LaunchEngine`. The helper `with` builds
 * every table case from `kMinimal`, so each case differs from the minimal payload in exactly one
 * place.
 */
#include "modules/staging/launch/launch_payload.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace mrvn::staging::launch {
namespace {

// Every table case starts from this payload. The cases show that removing `model`,
// `model.downloadable` or `engine.dockerImage` from it makes decoding fail.
constexpr std::string_view kMinimal = R"({
  "name": "r1",
  "gpuIds": [0],
  "engine": {"dockerImage": "img:1"},
  "model": {"hfRepo": "org/m", "source": "hf", "downloadable": true}
})";

// A parse failure is recorded as a test failure but still returns a default-constructed Value, so
// the calling test keeps running and reports its own expectations.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The minimal payload with `path` (a JSON pointer) set to `value`, or
// removed when `value` is empty.
json::Value with(std::string_view pointer, std::string_view value) {
  // A fresh copy of the minimal payload is built per call, so edits never carry over between
  // cases.
  json::Value v = parse_json(kMinimal);
  const nlohmann::json_pointer<std::string> ptr{std::string(pointer)};
  if (value.empty()) {
    // Removal erases the last pointer token from its parent object. The parent must already exist,
    // because `at` throws for a missing path.
    v.at(ptr.parent_pointer()).erase(ptr.back());
  } else {
    // The value text is parsed as JSON, so "null" stores a JSON null rather than removing the
    // member. Indexing by pointer creates missing objects, which is how "/model/extra" adds a
    // member that did not exist.
    v[ptr] = parse_json(value);
  }
  return v;
}

// Absent optional members must decode to empty or unset values, and `recipeParams` must decode to
// an empty object rather than to null.
TEST(LaunchRecipePayload, MinimalPayloadDecodesWithDefaults) {
  auto p = decode_launch_recipe_payload(parse_json(kMinimal));
  // gtest evaluates the streamed message only when the assertion fails, so `p.error()` is read
  // only when `p` holds an error.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "r1");
  EXPECT_EQ(p->gpuIds, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(p->recipeParams.is_object());
  EXPECT_TRUE(p->recipeParams.empty());
  EXPECT_TRUE(p->engineActions.empty());
  EXPECT_FALSE(p->fixedArgs || p->vram || p->hfToken || p->sourcePlan);
  EXPECT_FALSE(p->engine.name || p->engine.argsMap || p->engine.healthCheck);
  EXPECT_EQ(p->engine.dockerImage, "img:1");
  EXPECT_TRUE(p->model.downloadable);
}

TEST(LaunchRecipePayload, ShapeErrors) {
  struct Case {
    std::string_view name;
    std::string_view pointer;
    std::string_view value;  // empty: member removed
    std::optional<std::string_view> error_part;  // none: decodes
  };
  // The cases pin down several rules. A null `vram` counts as absent, while a null `engineActions`
  // or `recipeParams` is rejected. GPU ids must be non-negative integers, so even 1.0 fails. A
  // failure class is lower case and may also be written as a one-member object. Action entries
  // reject unknown members, while unknown members elsewhere are ignored. Port 0 decodes but 65536
  // does not.
  const Case cases[] = {
      {"missing model", "/model", "", "missing field `model`"},
      {"engineActions null", "/engineActions", "null", "invalid type: null"},
      {"vram null is absent", "/vram", "null", std::nullopt},
      {"negative gpu id", "/gpuIds", "[0, -1]", "invalid value: integer `-1`"},
      {"fractional gpu id", "/gpuIds", "[1.5]", "invalid type: floating point"},
      {"whole float gpu id", "/gpuIds", "[1.0]", "invalid type: floating point"},
      {"missing downloadable", "/model/downloadable", "", "missing field `downloadable`"},
      {"missing dockerImage", "/engine/dockerImage", "", "missing field `dockerImage`"},
      {"vram only reserved", "/vram", R"({"reserved_per_gpu_gb": 8})", "missing field `physical_per_gpu_gb`"},
      {"vram empty", "/vram", "{}", "missing field `physical_per_gpu_gb`"},
      {"vram integer", "/vram", R"({"physical_per_gpu_gb": 80, "reserved_per_gpu_gb": 8.5})", std::nullopt},
      {"failure class in capitals", "/engine/failurePatterns", R"([{"id": "a", "failure_class": "OOM", "pattern": "x"}])",
       "unknown variant `OOM`, expected one of `oom`, `engine_arg`, `unsupported_quant`, `model_load`, "
       "`image_pull`, `driver_mismatch`, `boot_timeout`, `preflight`, `runtime_timeout`, `no_progress`, `unknown`"},
      {"failure class as unit object", "/engine/failurePatterns",
       R"([{"id": "a", "failure_class": {"oom": null}, "pattern": "x"}])", std::nullopt},
      {"failure class object with two members", "/engine/failurePatterns",
       R"([{"id": "a", "failure_class": {"oom": null, "unknown": null}, "pattern": "x"}])", "invalid value"},
      {"action with extra member", "/engineActions",
       R"([{"type": "cuda_device_order", "value": "pci_bus_id", "engine_families": [], "runtimes": [], "note": 1}])",
       "unknown field `note`, expected one of `value`, `engine_families`, `runtimes`"},
      {"action without type", "/engineActions", R"([{"value": "pci_bus_id", "engine_families": [], "runtimes": []}])",
       "missing field `type`"},
      {"action with a third runtime", "/engineActions",
       R"([{"type": "cuda_device_order", "value": "pci_bus_id", "engine_families": ["vllm"],
            "runtimes": ["docker", "k8s"]}])",
       "unknown variant `k8s`, expected one of `docker`, `process`"},
      {"action value in capitals", "/engineActions",
       R"([{"type": "cuda_device_order", "value": "PCI_BUS_ID", "engine_families": [], "runtimes": ["process"]}])",
       "unknown variant `PCI_BUS_ID`, expected `pci_bus_id`"},
      {"action decodes", "/engineActions",
       R"([{"type": "cuda_device_order", "value": "pci_bus_id", "engine_families": ["vllm"], "runtimes": ["docker"]}])",
       std::nullopt},
      {"unknown member elsewhere ignored", "/model/extra", R"({"anything": [1]})", std::nullopt},
      {"lan source port 0", "/engine/source", R"({"host": "h", "port": 0, "grant": "g", "servingNodeId": "n"})",
       std::nullopt},
      {"lan source port 65536", "/engine/source", R"({"host": "h", "port": 65536, "grant": "g", "servingNodeId": "n"})",
       "invalid value: integer `65536`"},
      {"recipeParams not an object", "/recipeParams", "[1]", "invalid type"},
      {"recipeParams null", "/recipeParams", "null", "invalid type: null"},
      {"manifest missing member", "/model/manifest", R"({"version": 1})", "missing field"},
      {"source plan", "/sourcePlan", R"({"files": []})", std::nullopt},
      {"source plan wrong", "/sourcePlan", R"({"files": 1})", "invalid type"},
  };
  // SCOPED_TRACE labels any failure below with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decode_launch_recipe_payload(with(c.pointer, c.value));
    if (!c.error_part) {
      // As at the top of the file, the message is built only on failure, so `p.error()` is never
      // read from a successful result.
      EXPECT_TRUE(p.has_value()) << p.error().message();
    } else {
      ASSERT_FALSE(p.has_value());
      // The check is a substring match, so `error_part` only has to be a fragment of the full
      // decoder message.
      EXPECT_NE(p.error().message().find(*c.error_part), std::string::npos) << p.error().message();
    }
  }
}

TEST(LaunchRecipePayload, VramAndActionValues) {
  auto p = decode_launch_recipe_payload(with("/vram", R"({"physical_per_gpu_gb": 80, "reserved_per_gpu_gb": 8})"));
  ASSERT_TRUE(p);
  // The integer 8 in the JSON compares equal to the double 8.0, in the field order physical, then
  // reserved.
  EXPECT_EQ(p->vram, (VramClass{80.0, 8.0}));
  auto a = decode_launch_recipe_payload(with(
      "/engineActions",
      R"([{"type": "cuda_device_order", "value": "pci_bus_id", "engine_families": ["vllm"], "runtimes": ["process"]}])"));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->engineActions.size(), 1u);
  // The action's fields are reached through its `cuda_device_order` member, and the runtime string
  // "process" decodes to `EngineRuntimeName::Process`.
  EXPECT_EQ(a->engineActions[0].cuda_device_order.engine_families, std::vector<std::string>{"vllm"});
  EXPECT_EQ(a->engineActions[0].cuda_device_order.runtimes, std::vector<EngineRuntimeName>{EngineRuntimeName::Process});
}

TEST(LaunchEngine, ArgsMapAndHealthCheckTexts) {
  LaunchEngine vllm;
  vllm.name = "vllm";
  EXPECT_EQ(missing_args_map_message(vllm), "Engine \"vllm\" is missing args_map configuration.");
  // The engine name goes between the quotes even when it is empty.
  EXPECT_EQ(missing_args_map_message(LaunchEngine{}), "Engine \"\" is missing args_map configuration.");

  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::optional<HealthCheckConfig> config;
  };
  // Every case that cannot be used yields nullopt rather than an error: absent text, text that is
  // not JSON, port 70000 outside 16 bits, or a missing path. Extra members such as "x" are
  // ignored, the port is optional, and the array form gives path, port source and port by
  // position.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"not json", "{", std::nullopt},
      {"port out of range", R"({"path": "/health", "port_source": "fixed", "port": 70000})", std::nullopt},
      {"full", R"({"path": "/h", "port_source": "fixed", "port": 9000, "x": 1})",
       HealthCheckConfig{"/h", "fixed", 9000}},
      {"no port", R"({"path": "/h", "port_source": "runtime"})", HealthCheckConfig{"/h", "runtime", std::nullopt}},
      {"array form", R"(["/h", "fixed", 9000])", HealthCheckConfig{"/h", "fixed", 9000}},
      {"port source without path", R"({"port_source": "runtime"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_engine_health_check(c.text), c.config);
  }
}

}  // namespace
}  // namespace mrvn::staging::launch
