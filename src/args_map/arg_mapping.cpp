/*
 * Turns an engine's JSON args map into command-line arguments and environment entries for one
 * launch. read_engine_args_map parses the text and decodes each top-level member through
 * decode_json into a (key, ArgMapping) pair. map_engine_args then asks source_value for each
 * mapping's value and emits it as an env entry, a bare flag, a negative flag, or a flag followed
 * by the value's text. The words of the fixed argument lines come after the mappings. Last,
 * rescale_memory_share rewrites GPU-memory share values across the whole list, so it also sees
 * shares given in fixed arguments.
 */
#include "args_map/arg_mapping.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace mrvn::args_map {

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::args_map";
constexpr std::string_view kEnvPrefix = "env:";
// The flags whose values are GPU-memory shares in (0, 1], rewritten by rescale_memory_share.
constexpr std::string_view kShareFlags[] = {"--gpu-memory-utilization", "--mem-fraction-static"};

bool is_share_flag(std::string_view s) {
  for (auto f : kShareFlags) {
    if (s == f) return true;
  }
  return false;
}

// A JSON null counts as absent, like a missing pointer, so a null parameter or a null fixed value
// emits nothing.
std::optional<json::Value> present(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

// The recipe parameter named by the mapping key, or none unless the parameters are an object
// holding that key.
const json::Value* param(const ArgMapInputs& in, const std::string& key) {
  if (in.recipe_params == nullptr || !in.recipe_params->is_object()) return nullptr;
  auto it = in.recipe_params->find(key);
  return it == in.recipe_params->end() ? nullptr : &*it;
}

std::optional<json::Value> source_value(const std::string& key, const ArgMapping& m, const ArgMapInputs& in) {
  switch (m.source) {
    case ArgSource::ModelHfRepo:
      return json::Value(in.hf_repo);
    case ArgSource::ModelLocalFile:
      if (!in.local_file) return std::nullopt;
      return json::Value(*in.local_file);
    case ArgSource::RuntimePort:
      return json::Value(in.host_port);
    case ArgSource::GpuCount:
      // A single GPU gives no value, so the GPU-count flag appears only for two or more GPUs; a
      // count of 0 or 1 skips the mapping.
      if (in.gpu_count < 2) return std::nullopt;
      return json::Value(static_cast<std::uint64_t>(in.gpu_count));
    case ArgSource::RecipeParams:
      return present(param(in, key));
    case ArgSource::Fixed:
      return m.value ? present(&*m.value) : std::nullopt;
    case ArgSource::Default:
      // Default prefers a non-null recipe parameter under the same key and falls back to the
      // mapping's own value.
      if (auto p = present(param(in, key))) return p;
      return m.value ? present(&*m.value) : std::nullopt;
    case ArgSource::Unrecognized:
      return std::nullopt;
  }
  // Reached only by a source value outside the listed enumerators.
  return std::nullopt;
}

// The rescaled share text, or none when the text is not a share in (0, 1].
std::optional<std::string> rescale_value(std::string_view text, double share) {
  double v = 0;
  const auto* end = text.data() + text.size();
  // from_chars must consume the whole text; a trailing character or a value outside (0, 1] leaves
  // the argument as it was.
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || !(v > 0.0 && v <= 1.0)) return std::nullopt;
  // Rounds to three decimals: a value of 0.8 with a share of 0.9 gives 0.72.
  const double scaled = std::round(v * share * 1000.0) / 1000.0;
  std::string out = json::format_double(scaled);
  // If the writer gives a whole number as "1.0", the trailing ".0" is dropped so the flag reads
  // "1".
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

}  // namespace

// The names are listed in enumerator order, so the index that is read is cast straight to
// ArgSource; reordering either list breaks the mapping.
json::Result<ArgSource> decode_json(const json::Node& node, json::Tag<ArgSource>) {
  auto index = json::read_unit_variant(
      node, {"model.hfRepo", "model.localFile", "runtime.port", "gpu.count", "recipe.params", "fixed", "default"},
      /*other_allowed=*/true);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ArgSource>(*index);
}

json::Result<ArgMapping> decode_json(const json::Node& node, json::Tag<ArgMapping>) {
  ArgMapping m;
  json::ObjectReader r("struct ArgMapping");
  // flag and source are required, value and negative_flag may be missing, and the array form takes
  // the fields by position in this order.
  r.required("flag", m.flag)
      .required("source", m.source)
      .optional("value", m.value)
      .optional("negative_flag", m.negative_flag)
      .accept_array_form();
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return m;
}

std::expected<ArgMappings, std::string> read_engine_args_map(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::unexpected(doc.error().message());
  // The top level must be an object, since each member key names one mapping.
  if (!doc->root().is_object()) return std::unexpected(std::string("not a JSON object"));
  const json::Node root(*doc);
  ArgMappings out;
  // Members are read in document order, and the first one that fails to decode fails the whole map
  // with its message.
  for (const auto& [key, value] : doc->root().get_ref<const json::Object&>()) {
    auto mapping = json::read<ArgMapping>(root.member(key, value));
    if (!mapping) return std::unexpected(mapping.error().message());
    out.emplace_back(key, std::move(*mapping));
  }
  return out;
}

// Drops the reason, for callers that need only whether the map reads.
std::optional<ArgMappings> parse_engine_args_map(std::string_view text) {
  auto mappings = read_engine_args_map(text);
  if (!mappings) return std::nullopt;
  return std::move(*mappings);
}

// Arrays recurse, so [1,[2,3]] becomes "1,2,3"; a null element inside an array is written as
// "null".
std::string json_value_to_arg_text(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::string:
      return value.get_ref<const std::string&>();
    case json::Value::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return json::format_double(value.get<double>());
    case json::Value::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        out += json_value_to_arg_text(e);
      }
      return out;
    }
    default:
      // Objects, and any other kind of value, fall here.
      return "[object Object]";
  }
}

std::vector<std::string> split_fixed_args(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // The loop runs while start <= size so that a last line without a newline is still read; a
  // trailing newline yields one empty last line, which is skipped, and empty text yields no words.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text::trim_unicode(text.substr(start, nl - start));
    start = nl + 1;
    // A comment line must start with '#' after trimming; a '#' later in a line stays part of a
    // word.
    if (line.empty() || line.front() == '#') continue;
    for (auto& word : split_words(line)) words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Example: 80 GB physical and 10 GB reserved give a share of 0.875, so
// "--gpu-memory-utilization=0.8" becomes 0.7; a reserved figure of 0, one that is NaN, or one at
// or above physical leaves the arguments untouched.
void rescale_memory_share(std::vector<std::string>& args, const VramShare& vram) {
  const double physical = vram.physical_per_gpu_gb;
  const double reserved = vram.reserved_per_gpu_gb;
  if (!std::isfinite(physical) || !std::isfinite(reserved) || !(physical > 0) || !(reserved > 0) ||
      !(reserved < physical)) {
    return;
  }
  const double share = (physical - reserved) / physical;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // eq > 0 keeps an argument that starts with '=' from being taken for a flag.
    if (const auto eq = arg.find('='); eq != std::string::npos && eq > 0) {
      const std::string flag = arg.substr(0, eq);
      if (!is_share_flag(flag)) continue;
      if (auto v = rescale_value(std::string_view(arg).substr(eq + 1), share)) args[i] = flag + "=" + *v;
    } else if (is_share_flag(arg) && i + 1 < args.size()) {
      if (auto v = rescale_value(args[i + 1], share)) args[i + 1] = *v;
      ++i;
    }
  }
}

MappedArgs map_engine_args(const ArgMappings& mappings, const ArgMapInputs& inputs) {
  MappedArgs out;
  for (const auto& [key, m] : mappings) {
    auto value = source_value(key, m, inputs);
    if (!value) continue;
    // An "env:" flag becomes an environment entry whatever the value's type; a boolean is written
    // as "true" or "false".
    if (m.flag.starts_with(kEnvPrefix)) {
      out.env.emplace_back(m.flag.substr(kEnvPrefix.size()), json_value_to_arg_text(*value));
    } else if (value->is_boolean() && value->get<bool>()) {
      out.args.push_back(m.flag);
    } else if (value->is_boolean()) {
      if (m.negative_flag) out.args.push_back(*m.negative_flag);
    } else {
      out.args.push_back(m.flag);
      out.args.push_back(json_value_to_arg_text(*value));
    }
  }

  if (inputs.recipe_params != nullptr && inputs.recipe_params->is_object()) {
    for (const auto& [name, v] : inputs.recipe_params->get_ref<const json::Object&>()) {
      if (v.is_null()) continue;
      bool consumed = false;
      // A parameter counts as consumed when any mapping key equals its name, whatever that
      // mapping's source is; a null parameter is never reported.
      for (const auto& pair : mappings) consumed = consumed || pair.first == name;
      if (!consumed) out.unconsumed_params.push_back(name);
    }
  }
  if (!out.unconsumed_params.empty()) {
    // The warning lists the names as a compact JSON array; if that write fails, the field is
    // empty.
    auto names = json::write_compact(json::Value(out.unconsumed_params));
    log::warn(kLogTarget, "recipe params without an args_map entry were not emitted",
              {{"params", names ? *names : std::string()}});
  }

  // Fixed words follow the mapped arguments in the order of their lines.
  if (inputs.fixed_args) {
    for (auto& word : split_fixed_args(*inputs.fixed_args)) out.args.push_back(std::move(word));
  }
  // Rescaling runs last, over every argument, mapped and fixed alike.
  if (inputs.vram) rescale_memory_share(out.args, *inputs.vram);
  return out;
}

}  // namespace mrvn::args_map
