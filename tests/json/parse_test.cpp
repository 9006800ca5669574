/*
 * Exercises parse, parse_document and position_at. parse accepts exactly one JSON value with
 * surrounding white space and keeps the member order of the text. A repeated key collapses to its
 * first position and its last value. Failures are reported as a message ending in a line and a
 * column. parse_document also records each repeated key together with the path of the object
 * holding it, and drops those records when a later value replaces that object. The tests pin the
 * nesting limit, UTF-8 checking inside strings and how positions count lines and bytes.
 */
#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mrvn::json {
namespace {

TEST(JsonParse, AcceptsOneValueWithSurroundingWhiteSpace) {
  auto v = parse(" \n\t{\"a\": [1, -2, 3.5, true, null, \"x\"]}\r\n ");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["a"][0].get<std::uint64_t>(), 1u);
  EXPECT_EQ((*v)["a"][1].get<std::int64_t>(), -2);
  EXPECT_TRUE((*v)["a"][2].is_number_float());
  EXPECT_EQ((*v)["a"][5], "x");
}

TEST(JsonParse, KeepsMemberOrderOfTheText) {
  auto v = parse(R"({"z": 1, "a": 2, "m": 3})");
  ASSERT_TRUE(v);
  std::string keys;
  for (const auto& [k, _] : v->items()) keys += k;
  EXPECT_EQ(keys, "zam");
}

TEST(JsonParse, RepeatedMemberKeepsFirstPositionAndLastValue) {
  auto v = parse(R"({"a": 1, "b": 2, "a": {"x": 3}})");
  ASSERT_TRUE(v);
  // Two members remain: a keeps its place ahead of b, but its value is the object from the third
  // member.
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ(v->begin().key(), "a");
  EXPECT_EQ((*v)["a"]["x"], 3);
}

TEST(JsonParse, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string position;  // expected " at line L column C" ending
  };
  const Case cases[] = {
      {"empty", "", " at line 1 column 0"},
      {"blank", "  \n ", " at line 2 column 1"},
      {"second value", "{}\n{}", " at line 2 column 1"},
      {"trailing word", "[1, 2] x", " at line 1 column 8"},
      {"byte-order mark", "\xEF\xBB\xBF{}", " at line 1 column 1"},
      {"unterminated object", "{\"a\": 1", " at line 1 column 7"},
      {"bare word", "{\"a\": tru}", " at line 1 column 10"},
      {"trailing comma", "{\"a\": 1,}", " at line 1 column 9"},
      {"comment", "// note\n{}", " at line 1 column 1"},
      {"number out of range", "[1e400]", " at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().ends_with(c.position)) << v.error().message();
  }
}

TEST(JsonParse, ByteOrderMarkIsRefusedWithTheValueError) {
  // The byte-order mark is not skipped; its first byte is refused as the start of a value.
  auto v = parse("\xEF\xBB\xBF{}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "expected value at line 1 column 1");
}

TEST(JsonParse, LimitsNesting) {
  // 128 nested arrays parse, but 129 are refused. The error falls on the 129th opening bracket, at
  // column 129.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, RefusesInvalidUtf8InStrings) {
  EXPECT_FALSE(parse("\"\xC3\x28\""));
  EXPECT_TRUE(parse("\"\xC3\xA9\""));
}

TEST(JsonParse, DocumentRemembersRepeatedKeysPerObject) {
  using Path = std::vector<PathStep>;
  // A path lists the enclosing steps from the root, each a member key or an array index. Only the
  // object that directly holds the repeat is recorded, so the root is not flagged for a.
  auto doc = parse_document(R"({"a": {"k": 1, "k": 2}, "b": {"k": 1}, "c": [{}, {"x": 1, "x": 2}]})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->duplicates().contains(Path{"a"}, "k"));
  EXPECT_FALSE(doc->duplicates().contains(Path{"b"}, "k"));
  EXPECT_FALSE(doc->duplicates().contains(Path{}, "a"));
  // Index 1 of array c holds the repeated x; the empty object at index 0 holds none.
  EXPECT_TRUE(doc->duplicates().contains(Path{"c", std::size_t{1}}, "x"));
  EXPECT_FALSE(doc->duplicates().contains(Path{"c", std::size_t{0}}, "x"));
}

TEST(JsonParse, ReplacedValueTakesItsRepeatedKeysAlong) {
  using Path = std::vector<PathStep>;
  // The first "a" held a repeated key; the value that replaces it holds none.
  auto doc = parse_document(R"({"a": {"k": 1, "k": 2}, "a": {"k": 3}})");
  ASSERT_TRUE(doc);
  // The root records a as repeated. The k repeat inside the replaced first value is dropped along
  // with that value.
  EXPECT_TRUE(doc->duplicates().contains(Path{}, "a"));
  EXPECT_FALSE(doc->duplicates().contains(Path{"a"}, "k"));
}

// Objects large enough to be searched by hash behave as small ones: a
// repeated key keeps its first position and its last value, and is
// remembered with the path of its object.
TEST(JsonParse, LargeObjectsCollapseRepeatedKeys) {
  using Path = std::vector<PathStep>;
  // Each size builds the same shape, so small and large objects face identical repeats.
  for (const int members : {4, 40, 5000}) {
    SCOPED_TRACE(members);
    std::string text = R"({"list": [0, {)";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // Repeats of the first, a middle and the last key, the middle one
    // holding an object with a repeated key of its own.
    const std::string middle = "k" + std::to_string(members / 2);
    const std::string last = "k" + std::to_string(members - 1);
    // For members = 4, the text ends with "k0": "again", "k2": {"x": 1, "x": 2}, "k3": -1. middle
    // is therefore k2 and last is k3.
    text += R"("k0": "again", ")" + middle + R"(": {"x": 1, "x": 2}, ")" + last + R"(": -1}]})";
    auto doc = parse_document(text);
    ASSERT_TRUE(doc) << doc.error().message();
    const auto& object = doc->root()["list"][1];
    // The repeats add no members. k0 stays first and the last key stays last, even though all
    // three values were replaced.
    ASSERT_EQ(object.size(), static_cast<std::size_t>(members));
    EXPECT_EQ(object.begin().key(), "k0");
    EXPECT_EQ(object["k0"], "again");
    EXPECT_EQ(object[middle]["x"], 2);
    EXPECT_EQ(object[last], -1);
    EXPECT_EQ(object.get_ref<const Object&>().back().first, last);
    const Path at{"list", std::size_t{1}};
    EXPECT_TRUE(doc->duplicates().contains(at, "k0"));
    EXPECT_TRUE(doc->duplicates().contains(at, middle));
    EXPECT_TRUE(doc->duplicates().contains(at, last));
    EXPECT_FALSE(doc->duplicates().contains(at, "k1"));
    // The inner x repeat is recorded under its own object's path: list, index 1, then the middle
    // key.
    EXPECT_TRUE(doc->duplicates().contains(Path{"list", std::size_t{1}, middle}, "x"));
    EXPECT_FALSE(doc->duplicates().contains(Path{}, "list"));
  }
}

TEST(JsonParse, RepeatedKeysInsideAReplacedLargeObjectAreForgotten) {
  using Path = std::vector<PathStep>;
  std::string big = "{";
  // The object that gets replaced holds 100 keys, each with a repeated y, and it repeats k0
  // itself.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\": {\"y\": 1, \"y\": 2}, ";
  big += R"("k0": 0})";
  auto doc = parse_document(R"({"a": )" + big + R"(, "b": 1, "a": {"k0": 1}})");
  ASSERT_TRUE(doc) << doc.error().message();
  // After the second a replaces the large object, none of its records survive. Only the repeat of
  // a at the root stays, and a holds its single member.
  EXPECT_TRUE(doc->duplicates().contains(Path{}, "a"));
  EXPECT_FALSE(doc->duplicates().contains(Path{"a"}, "k0"));
  EXPECT_FALSE(doc->duplicates().contains(Path{"a", "k5"}, "y"));
  EXPECT_EQ(doc->root()["a"].size(), 1u);
}

TEST(JsonParse, PositionCountsLinesAndBytes) {
  constexpr std::string_view text = "ab\ncd\n\nef";
  EXPECT_EQ(position_at(text, 0).line, 1u);
  EXPECT_EQ(position_at(text, 2).column, 2u);
  EXPECT_EQ(position_at(text, 3).line, 2u);
  EXPECT_EQ(position_at(text, 3).column, 0u);
  EXPECT_EQ(position_at(text, 8).line, 4u);
  EXPECT_EQ(position_at(text, 8).column, 1u);
}

}  // namespace
}  // namespace mrvn::json
