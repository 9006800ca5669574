// How a recipe's parameters and the facts of a launch become engine
// arguments and "env:" environment entries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/decode.hpp"
#include "json/value.hpp"

namespace mrvn::args_map {

/// Where a mapping takes its value. Any name not listed reads as
/// `Unrecognized`, which never gives a value.
enum class ArgSource : std::uint8_t {
  ModelHfRepo,     // "model.hfRepo"
  ModelLocalFile,  // "model.localFile"
  RuntimePort,     // "runtime.port"
  GpuCount,        // "gpu.count"
  RecipeParams,    // "recipe.params"
  Fixed,           // "fixed"
  Default,         // "default"
  Unrecognized,
};

struct ArgMapping {
  /// An engine flag, or "env:NAME" for an environment entry.
  std::string flag;
  ArgSource source = ArgSource::Unrecognized;
  /// The value of "fixed" and the fallback of "default"; null reads as none.
  std::optional<json::Value> value;
  /// Emitted instead of `flag` when the value is false.
  std::optional<std::string> negative_flag;

  friend bool operator==(const ArgMapping&, const ArgMapping&) = default;
};

/// The (key, mapping) pairs of an args map, in the order of its text.
using ArgMappings = std::vector<std::pair<std::string, ArgMapping>>;

json::Result<ArgSource> decode_json(const json::Node& node, json::Tag<ArgSource>);
/// An object {flag, source, value?, negative_flag?} or an array of two to
/// four of those values in that order.
json::Result<ArgMapping> decode_json(const json::Node& node, json::Tag<ArgMapping>);

/// Reads the JSON text of an engine's args map: an object whose members are
/// the mappings. None when the text is not JSON, not an object, or one of
/// its members does not read as a mapping (a member given twice inside a
/// mapping included). An empty object gives no pairs.
[[nodiscard]] std::optional<ArgMappings> parse_engine_args_map(std::string_view text);
/// The same, with why the text does not read.
[[nodiscard]] std::expected<ArgMappings, std::string> read_engine_args_map(std::string_view text);

/// The argument text of a JSON value: strings without quotes, integers in
/// decimal, other numbers as the JSON writer writes them, arrays as their
/// elements' texts joined with ",", objects as "[object Object]".
std::string json_value_to_arg_text(const json::Value& value);

/// The VRAM class of a launch, as far as the share rescaling needs it.
struct VramShare {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;
};

/// What one launch attempt contributes to the mapping.
struct ArgMapInputs {
  /// The recipe parameters (an object; anything else counts as empty).
  const json::Value* recipe_params = nullptr;
  std::string hf_repo;
  /// The engine-side path of the resolved GGUF file, when resolved.
  std::optional<std::string> local_file;
  std::uint16_t host_port = 0;
  std::size_t gpu_count = 0;
  std::optional<std::string> fixed_args;
  std::optional<VramShare> vram;
};

struct MappedArgs {
  std::vector<std::string> args;
  /// ("env:" name, value text) pairs, in mapping order.
  std::vector<std::pair<std::string, std::string>> env;
  /// Parameters with a value that no mapping consumed, in parameter order.
  std::vector<std::string> unconsumed_params;

  friend bool operator==(const MappedArgs&, const MappedArgs&) = default;
};

/// Maps one attempt: the mappings in order, then the fixed argument lines,
/// then the GPU-memory share flags rescaled by the VRAM class. Never fails;
/// logs a warning naming unconsumed parameters.
MappedArgs map_engine_args(const ArgMappings& mappings, const ArgMapInputs& inputs);

/// The words of `text` split at runs of ASCII white space.
std::vector<std::string> split_words(std::string_view text);

/// The words of a fixed-arguments text: lines trimmed, empty and "#" lines
/// skipped, the rest split at white space.
std::vector<std::string> split_fixed_args(std::string_view text);

/// Rescales "--gpu-memory-utilization" and "--mem-fraction-static" values
/// (as "flag=value" or "flag value") by the share (physical - reserved) /
/// physical. Nothing changes unless both figures are finite and positive
/// and reserved < physical.
void rescale_memory_share(std::vector<std::string>& args, const VramShare& vram);

}  // namespace mrvn::args_map
