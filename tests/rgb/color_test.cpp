/*
 * Checks colour parsing and helpers: parse_hex_rgb takes exactly six hex digits in either case and
 * format_rgb_hex writes lowercase; other input fails with the text quoted and escaped.
 * parse_color_list reports the first bad colour; color_at repeats the last colour and gives black
 * for an empty list; CheckedEffect::form names the present parameters in a fixed order.
 */
#include <gtest/gtest.h>

#include "rgb/color.hpp"
#include "rgb/controllers/common.hpp"

namespace mrvn::rgb {
namespace {

TEST(ParseHexRgb, AcceptsSixHexDigitsOfEitherCase) {
  // Mixed case parses: ff, a0 and b1 give 255, 160 and 177.
  auto c = parse_hex_rgb("FfA0b1");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Rgb{255, 160, 177}));
  EXPECT_EQ(format_rgb_hex(*c), "ffa0b1");
  EXPECT_EQ(format_rgb_hex(Rgb{0, 0x50, 0xff}), "0050ff");
}

TEST(ParseHexRgb, RefusesEverythingElseWithTheQuotedText) {
  struct Case {
    std::string_view input;
    std::string_view quoted;
  };
  const Case cases[] = {{"#ffffff", "\"#ffffff\""}, {"fff", "\"fff\""},       {"ffff", "\"ffff\""},
                        {"fffff", "\"fffff\""},     {"fffffff", "\"fffffff\""}, {" ffffff", "\" ffffff\""},
                        {"gggggg", "\"gggggg\""},   {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""}, {"", "\"\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto r = parse_hex_rgb(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RgbError::Kind::InvalidColor);
    EXPECT_EQ(r.error().to_string(), "invalid color: expected 6 hex digits without '#', got " + std::string(c.quoted));
  }
}

TEST(ParseColorList, StopsAtTheFirstBadColour) {
  const std::vector<std::string> good = {"ff0000", "00ff00"};
  auto ok = parse_color_list(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2U);
  const std::vector<std::string> bad = {"ff0000", "#00ff00", "zz"};
  auto r = parse_color_list(bad);
  ASSERT_FALSE(r);
  // Only the first bad entry, "#00ff00", is reported, not the later "zz".
  EXPECT_EQ(r.error(), "invalid color: expected 6 hex digits without '#', got \"#00ff00\"");
}

TEST(ColorAt, RepeatsTheLastColourAndGivesBlackForNone) {
  EXPECT_EQ(color_at({}, 0), kBlack);
  EXPECT_EQ(color_at({Rgb{1, 2, 3}}, 2), (Rgb{1, 2, 3}));
  EXPECT_EQ(color_at({Rgb{1, 2, 3}, Rgb{4, 5, 6}}, 0), (Rgb{1, 2, 3}));
}

TEST(CheckedEffectForm, NamesTheParametersPresent) {
  CheckedEffect e;
  EXPECT_EQ(e.form(), "none");
  e.speed = 1;
  e.direction = LedDirection::Left;
  // The order speed, brightness, direction is fixed, whatever order the fields were set in.
  EXPECT_EQ(e.form(), "speed+direction");
  e.brightness = 2;
  EXPECT_EQ(e.form(), "speed+brightness+direction");
}

}  // namespace
}  // namespace mrvn::rgb
