/*
 * Tests for engine argument mapping. Engine args maps are read in object and array form, with the
 * reason a text is refused; JSON values are turned into argument text. map_engine_args then builds
 * an argv and an environment from recipe params, the GPU count, the port, model sources, fixed
 * argument lines and a VRAM share.
 */
#include "args_map/arg_mapping.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace mrvn::args_map {
namespace {

// A text that does not parse fails the test and gives a null Value, so the case goes on rather
// than crashing.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Entry order in the result follows the text, not key order. The array form is [flag, source,
// value, negative flag], and a source may be a one-member object with a null value. An unknown
// source word reads as Unrecognized and keeps its value, and an extra member in the object form is
// accepted.
TEST(ParseEngineArgsMap, ReadsObjectAndArrayFormsInTextOrder) {
  auto m = parse_engine_args_map(R"({
    "tp": {"flag": "--tensor-parallel-size", "source": "recipe.params", "extra": 1},
    "model": ["--model", "model.hfRepo"],
    "eager": ["--enforce-eager", {"recipe.params": null}, null, "--no-enforce-eager"],
    "weird": {"flag": "--x", "source": "something.else", "value": 3}
  })");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].first, "tp");
  EXPECT_EQ((*m)[0].second.source, ArgSource::RecipeParams);
  EXPECT_EQ((*m)[1].first, "model");
  EXPECT_EQ((*m)[1].second.source, ArgSource::ModelHfRepo);
  EXPECT_EQ((*m)[2].second.negative_flag, "--no-enforce-eager");
  EXPECT_FALSE((*m)[2].second.value.has_value());
  EXPECT_EQ((*m)[3].second.source, ArgSource::Unrecognized);
  EXPECT_EQ((*m)[3].second.value, json::Value(3));
}

// Arrays of one or five elements are refused, so an array entry has two to four elements. A source
// object must have exactly one member with a null value; gpu.count as a source object is accepted.
TEST(ParseEngineArgsMap, UnreadableTexts) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool readable;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"not json", "{flag", false},
      {"array", "[]", false},
      {"entry not object or array", R"({"a": "x"})", false},
      {"missing source", R"({"a": {"flag": "--a"}})", false},
      {"one-element array", R"({"a": ["--a"]})", false},
      {"five-element array", R"({"a": ["--a", "fixed", 1, "--b", 2]})", false},
      {"member twice inside a mapping", R"({"a": {"flag": "--a", "flag": "--b", "source": "fixed"}})", false},
      {"source object with a string value", R"({"a": {"flag": "--a", "source": {"fixed": "x"}}})", false},
      {"source object with two members", R"({"a": {"flag": "--a", "source": {"fixed": null, "default": null}}})",
       false},
      {"source object of gpu.count", R"({"a": {"flag": "--a", "source": {"gpu.count": null}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_engine_args_map(c.text).has_value(), c.readable);
  }
}

// Why a text does not read (the launch logs it; its answer stays the same).
TEST(ParseEngineArgsMap, SaysWhyATextDoesNotRead) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {"{flag", "line 1"},
      {"[]", "not a JSON object"},
      {R"({"tp": {"source": "recipe.params"}})", "flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_engine_args_map(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
  }
  EXPECT_TRUE(read_engine_args_map("{}").has_value());
}

// Arrays are flattened and joined with commas and objects become "[object Object]". Floats keep a
// ".0" such as "2.0", and the largest 64-bit unsigned number prints exactly.
TEST(JsonValueToArgText, Table) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  const Case cases[] = {
      {"null", "null"},      {"true", "true"},       {"false", "false"}, {R"("a b")", "a b"},
      {"-12", "-12"},        {"18446744073709551615", "18446744073709551615"},
      {"0.5", "0.5"},        {"2.0", "2.0"},         {"0.0", "0.0"},     {"[1, 2]", "1,2"},
      {R"([1, "x", [true]])", "1,x,true"},             {R"({"a": 1})", "[object Object]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_value_to_arg_text(parse_json(c.json)), c.text);
  }
}

// One mapping case: the expected argv, env and unconsumed param names for a map, params, GPU
// count, optional fixed argument lines and optional VRAM share.
struct MapCase {
  std::string_view name;
  std::string_view args_map;
  std::string_view params;
  std::size_t gpus = 1;
  std::optional<std::string> fixed;
  std::optional<VramShare> vram;
  Args args;
  Env env;
  std::vector<std::string> unconsumed;
};

// gpu.count emits nothing for one GPU. true gives the flag alone, and false gives the negative
// flag or nothing. An "env:" flag sets a variable, keeping even false as text and ignoring its
// negative flag. Unconsumed params keep text order and leave out nulls. Fixed lines follow the
// mapped args, with comment and blank lines dropped. With VramShare{80, 8}, 0.9 becomes 0.81 and
// 0.85 becomes 0.765, each times 0.9, while values out of range, non-numbers and other flags stay
// as written.
TEST(MapEngineArgs, RecipesToArgvAndEnv) {
  const MapCase cases[] = {
      {"recipe param number", R"({"tp": ["--tensor-parallel-size", "recipe.params"]})", R"({"tp": 2})", 1, {}, {},
       {"--tensor-parallel-size", "2"}, {}, {}},
      {"recipe param null: nothing, no warning", R"({"tp": ["--tensor-parallel-size", "recipe.params"]})",
       R"({"tp": null})", 1, {}, {}, {}, {}, {}},
      {"gpu.count single gpu", R"({"n": ["--tp", "gpu.count"]})", "{}", 1, {}, {}, {}, {}, {}},
      {"gpu.count two gpus", R"({"n": ["--tp", "gpu.count"]})", "{}", 2, {}, {}, {"--tp", "2"}, {}, {}},
      {"true gives the flag alone", R"({"eager": ["--enforce-eager", "recipe.params", null, "--no-eager"]})",
       R"({"eager": true})", 1, {}, {}, {"--enforce-eager"}, {}, {}},
      {"false gives the negative flag", R"({"eager": ["--enforce-eager", "recipe.params", null, "--no-eager"]})",
       R"({"eager": false})", 1, {}, {}, {"--no-eager"}, {}, {}},
      {"false without negative flag", R"({"eager": ["--enforce-eager", "recipe.params"]})", R"({"eager": false})", 1,
       {}, {}, {}, {}, {}},
      {"env flag", R"({"log": ["env:LOG_LEVEL", "recipe.params", null, "--ignored"]})", R"({"log": "DEBUG"})", 1, {},
       {}, {}, {{"LOG_LEVEL", "DEBUG"}}, {}},
      {"env flag false keeps its text", R"({"x": ["env:X", "fixed", false, "--neg"]})", "{}", 1, {}, {}, {},
       {{"X", "false"}}, {}},
      {"list and object values", R"({"l": ["--l", "recipe.params"], "o": ["--o", "recipe.params"]})",
       R"({"l": [1, 2], "o": {"k": 1}})", 1, {}, {}, {"--l", "1,2", "--o", "[object Object]"}, {}, {}},
      {"fixed, default, port, repo, local file",
       R"({"a": ["--a", "fixed", 7], "b": ["--b", "default", "dflt"], "c": ["--c", "default", "dflt"],
           "p": ["--port", "runtime.port"], "m": ["--model", "model.hfRepo"], "f": ["--gguf", "model.localFile"],
           "u": ["--u", "unknown.source", 1]})",
       R"({"c": "given"})", 1, {}, {},
       {"--a", "7", "--b", "dflt", "--c", "given", "--port", "8001", "--model", "org/m", "--gguf", "/c/x.gguf"}, {},
       {}},
      {"unconsumed params in order", R"({"tp": ["--tp", "recipe.params"]})", R"({"z": 1, "tp": 2, "a": null, "b": 0})",
       1, {}, {}, {"--tp", "2"}, {}, {"z", "b"}},
      {"fixed args after the mapped ones", R"({"tp": ["--tp", "recipe.params"]})", R"({"tp": 2})", 1,
       std::string("--a 1\n  # comment\n\n--b"), {}, {"--tp", "2", "--a", "1", "--b"}, {}, {}},
      {"share rescaled", "{}", "{}", 1,
       std::string("--gpu-memory-utilization=0.9\n--mem-fraction-static 0.85\n--other=0.5"), VramShare{80, 8},
       {"--gpu-memory-utilization=0.81", "--mem-fraction-static", "0.765", "--other=0.5"}, {}, {}},
      {"share out of range unchanged", "{}", "{}", 1, std::string("--gpu-memory-utilization 1.5"),
       VramShare{80, 8}, {"--gpu-memory-utilization", "1.5"}, {}, {}},
      {"share 1 rounds to a whole number", "{}", "{}", 1, std::string("--gpu-memory-utilization=1"),
       VramShare{10000, 4}, {"--gpu-memory-utilization=1"}, {}, {}},
      {"reserved equal to physical: nothing rescaled", "{}", "{}", 1,
       std::string("--gpu-memory-utilization=0.9"), VramShare{80, 80}, {"--gpu-memory-utilization=0.9"}, {}, {}},
      {"share flag last without value", "{}", "{}", 1, std::string("--mem-fraction-static"), VramShare{80, 8},
       {"--mem-fraction-static"}, {}, {}},
      {"not a number unchanged", "{}", "{}", 1, std::string("--mem-fraction-static abc"), VramShare{80, 8},
       {"--mem-fraction-static", "abc"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mappings = parse_engine_args_map(c.args_map);
    ASSERT_TRUE(mappings.has_value());
    const json::Value params = parse_json(c.params);
    // These inputs give the expected "org/m", "/c/x.gguf" and "8001" in the fixed/default/port
    // case; only the GPU count, fixed args and share vary per case.
    ArgMapInputs in;
    in.recipe_params = &params;
    in.hf_repo = "org/m";
    in.local_file = "/c/x.gguf";
    in.host_port = 8001;
    in.gpu_count = c.gpus;
    in.fixed_args = c.fixed;
    in.vram = c.vram;
    const MappedArgs out = map_engine_args(*mappings, in);
    EXPECT_EQ(out.args, c.args);
    EXPECT_EQ(out.env, c.env);
    EXPECT_EQ(out.unconsumed_params, c.unconsumed);
  }
}

// Default inputs leave the local file unset, so a model.localFile mapping emits neither the flag
// nor a value.
TEST(MapEngineArgs, LocalFileUnresolvedEmitsNothing) {
  auto mappings = parse_engine_args_map(R"({"f": ["--gguf", "model.localFile"]})");
  ASSERT_TRUE(mappings);
  ArgMapInputs in;
  EXPECT_TRUE(map_engine_args(*mappings, in).args.empty());
}

}  // namespace
}  // namespace mrvn::args_map
