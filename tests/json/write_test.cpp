/*
 * Checks the JSON writer. format_double picks the shortest text that reads back as the same
 * double, always showing a dot or an exponent, and writes non-finite values as null. write_pretty
 * and write_compact lay out a sample Value in member order, with string escapes. Written text
 * parses back equal to the Value. Invalid UTF-8 in a value or a key makes writing fail.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/parse.hpp"

namespace mrvn::json {
namespace {

TEST(JsonWrite, DoublesUseTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    std::string_view text;
  };
  // In these cases plain notation runs from 0.00001 up to 1e15, and the exponent form appears from
  // 1e16 and 1e-6 outward. Integral values in plain form keep a trailing .0 so that they read back
  // as floats.
  const Case cases[] = {
      {100.0, "100.0"},
      {2.0, "2.0"},
      {15.6, "15.6"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto text = format_double(c.value);
    EXPECT_EQ(text, c.text);
    // Non-finite values become null, which cannot read back as a double, so only finite values are
    // round-tripped.
    if (std::isfinite(c.value)) {
      auto back = parse(text);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(back->is_number_float());
      EXPECT_EQ(back->get<double>(), c.value);
    }
  }
}

TEST(JsonWrite, RoundTripOfManyDoubles) {
  // Values with every digit count survive a write and a read.
  double d = 1.0 / 3.0;
  // Multiplying by -7.3 flips the sign and grows the magnitude each step. Over 200 steps this
  // crosses both the plain and the exponent forms.
  for (int i = 0; i < 200; ++i, d *= -7.3) {
    const auto text = format_double(d);
    EXPECT_EQ(parse(text)->get<double>(), d) << text;
    EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
}

Value sample() {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array({true, nullptr, -5, 2.0});
  v["empty_object"] = Value::object();
  v["empty_array"] = Value::array();
  v["nested"] = Value::object();
  v["nested"]["s"] = "a\"b\\c\n\t\x01é";
  // The largest uint64 must print exactly, as an integer, and not as a double.
  v["nested"]["u"] = std::numeric_limits<std::uint64_t>::max();
  v["nan"] = std::nan("");
  return v;
}

TEST(JsonWrite, PrettyLayout) {
  auto text = write_pretty(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    -5,\n"
            "    2.0\n"
            "  ],\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"nested\": {\n"
            "    \"s\": \"a\\\"b\\\\c\\n\\t\\u0001é\",\n"
            "    \"u\": 18446744073709551615\n"
            "  },\n"
            "  \"nan\": null\n"
            "}");
}

TEST(JsonWrite, CompactLayout) {
  auto text = write_compact(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"zeta\":1,\"alpha\":[true,null,-5,2.0],\"empty_object\":{},\"empty_array\":[],"
            "\"nested\":{\"s\":\"a\\\"b\\\\c\\n\\t\\u0001é\",\"u\":18446744073709551615},\"nan\":null}");
  EXPECT_EQ(*write_compact(Value("x")), "\"x\"");
  EXPECT_EQ(*write_pretty(Value::object()), "{}");
}

TEST(JsonWrite, WrittenTextParsesBackEqual) {
  auto v = sample();
  // NaN is removed because it is written as null and would not parse back equal.
  v.erase("nan");
  for (auto* writer : {&write_pretty, &write_compact}) {
    auto back = parse(*writer(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST(JsonWrite, InvalidUtf8IsAnError) {
  Value v = Value::object();
  v["k"] = std::string("\xFF");
  EXPECT_FALSE(write_compact(v));
  Value w = Value::object();
  // The key is a single byte that is not valid UTF-8, so keys are checked as well as values.
  w[std::string("\xC3")] = 1;
  EXPECT_FALSE(write_pretty(w));
}

}  // namespace
}  // namespace mrvn::json
