// The payload of a launch request, the args map and health check texts it
// carries, and the argument mapping and failure rules applied to them.
#include "args_map/arg_mapping.hpp"
#include "failure_classifier/failure_classifier.hpp"
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "modules/staging/launch/launch_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  // The text also serves as an args map, a health check and an engine log.
  (void)staging::launch::parse_engine_health_check(std::string(text));
  if (auto loose = args_map::parse_engine_args_map(text)) {
    // in.recipe_params holds a pointer to this local object, which stays alive until
    // map_engine_args returns.
    const json::Value params = json::Value::object();
    args_map::ArgMapInputs in;
    in.recipe_params = &params;
    in.fixed_args = std::string(text);
    // A fixed VRAM share of 80 and 8 stands for the physical and reserved amounts per GPU.
    in.vram = args_map::VramShare{80, 8};
    (void)args_map::map_engine_args(*loose, in);
  }

  auto value = json::parse(text);
  if (!value) return 0;
  // Only text that parses as JSON and decodes as a launch recipe payload reaches the checks on the
  // payload's engine.
  auto payload = staging::launch::decode_launch_recipe_payload(*value);
  if (!payload) return 0;
  fuzz::require(payload->recipeParams.is_object(), "recipe parameters are an object");
  const auto& engine = payload->engine;
  if (engine.argsMap) {
    if (auto mappings = args_map::parse_engine_args_map(*engine.argsMap)) {
      args_map::ArgMapInputs in;
      in.recipe_params = &payload->recipeParams;
      in.hf_repo = payload->model.hfRepo;
      // The host port is fixed at 8001; gpu_count comes from the number of gpuIds, and the VRAM
      // share is set only when the payload carries one.
      in.host_port = 8001;
      in.gpu_count = payload->gpuIds.size();
      in.fixed_args = payload->fixedArgs;
      if (payload->vram) in.vram = args_map::VramShare{payload->vram->physical_per_gpu_gb, payload->vram->reserved_per_gpu_gb};
      const auto mapped = args_map::map_engine_args(*mappings, in);
      // Each mapping may add at most one environment entry, so the env list never outgrows the
      // mapping list.
      fuzz::require(mapped.env.size() <= mappings->size(), "one env entry at most per mapping");
    }
  }
  (void)staging::launch::parse_engine_health_check(engine.healthCheck);
  if (!failure_classifier::validate_failure_patterns(engine.failurePatterns)) {
    (void)failure_classifier::classify_engine_failure(engine.failurePatterns, text);
  }
  // The payload's own name is classified with its patterns whatever the validator said.
  auto m = failure_classifier::classify_engine_failure(engine.failurePatterns, payload->name);
  // The excerpt's size in bytes may be at most four times kFailureExcerptChars.
  if (m) fuzz::require(m->excerpt.size() <= 4 * failure_classifier::kFailureExcerptChars, "excerpt is bounded");
  return 0;
}
