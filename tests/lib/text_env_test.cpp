/*
 * Table tests for the text helpers: trimming Unicode white space, cutting UTF-8 by bytes,
 * characters or UTF-16 units, encoding and decoding code points, validity checks and hex digit
 * values. Further tables cover the env readers that parse or filter variables. EnvTest unsets
 * MRVN_TEST_VAR after each test, and the Env test sets its variable through ScopedEnv.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/env.hpp"
#include "lib/hex.hpp"
#include "lib/text.hpp"
#include "support/scoped_env.hpp"

namespace mrvn {
namespace {

TEST(Text, TrimUnicodeRemovesWhiteSpaceProperty) {
  EXPECT_EQ(text::trim_unicode(" \t\n/data\n "), "/data");
  // No-break, ideographic and em spaces are stripped from the ends, while the inner ASCII space
  // stays.
  EXPECT_EQ(text::trim_unicode("\u00a0\u3000x y\u2003"), "x y");
  EXPECT_EQ(text::trim_unicode("   "), "");
  EXPECT_EQ(text::trim_unicode("\xff "), "\xff");  // invalid bytes are kept
}

TEST(Text, TruncateUtf8EndsOnCharacterBoundary) {
  const std::string s = "ab\u00e9";  // é is two bytes
  // A three-byte cut would split é, which takes bytes three and four, so the result falls back to
  // "ab".
  EXPECT_EQ(text::truncate_utf8(s, 3), "ab");
  EXPECT_EQ(text::truncate_utf8(s, 4), s);
  EXPECT_EQ(text::truncate_utf8(s, 10), s);
}

TEST(Text, TruncateCharsCountsCharactersNotBytes) {
  // truncate_chars counts code points: a limit of 4 keeps a, é, € and the emoji, 1+2+3+4 = 10
  // bytes.
  const std::string s = "a\u00e9\u20ac\U0001F600b";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(text::truncate_chars(s, 0), "");
  EXPECT_EQ(text::truncate_chars(s, 3), "a\u00e9\u20ac");
  EXPECT_EQ(text::truncate_chars(s, 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(text::truncate_chars(s, 5), s);
  EXPECT_EQ(text::truncate_chars(s, 9), s);
}

TEST(Text, AppendUtf8EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) text::append_utf8(out, cp);
  EXPECT_EQ(out, "a\u00e9\u20ac\U0001F600");
}

TEST(Text, HexDigitValuesInEitherCaseAndNothingElse) {
  struct Case {
    char c;
    int value;
  };
  // The neighbours of each digit and letter range ('/' and ':' around the digits, '@' and '`'
  // before the letters) give -1, as does NUL.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}};
  for (const Case& c : cases) EXPECT_EQ(text::hex_digit_value(c.c), c.value) << c.c;
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(text::is_valid_utf8("plain \u00e9\U0001F600"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\x80"));   // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xe2\x82"));   // cut short
  // The invalid byte is replaced by a three-byte sequence while the letters around it are kept.
  EXPECT_EQ(text::to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

class EnvTest : public ::testing::Test {
 protected:
  // Unsetting after each test keeps a value from leaking into later tests.
  void TearDown() override { ::unsetenv("MRVN_TEST_VAR"); }
};

TEST_F(EnvTest, ReadU16) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t expected;
  };
  // 8001 is the fallback for unset, empty, out of range (70000 exceeds 65535), a leading space, a
  // minus sign, trailing letters or a bare plus; a plus followed by digits is accepted, and 0 and
  // 65535 are the range ends.
  const Case cases[] = {
      {nullptr, 8001}, {"", 8001},    {"70000", 8001}, {" 8001", 8001}, {"-1", 8001},
      {"+9000", 9000}, {"0", 0},      {"65535", 65535}, {"12a", 8001},  {"+", 8001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("MRVN_TEST_VAR", c.value, 1);
    } else {
      ::unsetenv("MRVN_TEST_VAR");
    }
    EXPECT_EQ(env::read_env_u16("MRVN_TEST_VAR", 8001), c.expected);
  }
}

// Only an empty or invalid UTF-8 value counts as unset; a value of spaces is returned as it is.
TEST_F(EnvTest, NonEmptyTreatsEmptyAndInvalidUtf8AsUnset) {
  ::setenv("MRVN_TEST_VAR", "", 1);
  EXPECT_FALSE(env::read_env_nonempty("MRVN_TEST_VAR"));
  ::setenv("MRVN_TEST_VAR", "\xff", 1);
  EXPECT_FALSE(env::read_env_nonempty("MRVN_TEST_VAR"));
  ::setenv("MRVN_TEST_VAR", "  ", 1);
  EXPECT_EQ(env::read_env_nonempty("MRVN_TEST_VAR"), "  ");
}


TEST(Text, DecodeUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<char32_t> code_point;  // none: not UTF-8
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"three bytes", "\xE6\x97\xA5", U'\u65E5', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"stray continuation byte", "\x80", std::nullopt, 0},
      {"cut short", "\xE6\x97", std::nullopt, 0},
      {"broken continuation", "\xC3(", std::nullopt, 0},
      {"overlong", "\xE0\x80\x80", std::nullopt, 0},
      {"surrogate", "\xED\xA0\x80", std::nullopt, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decodes at offset 0; on failure there is no value, so length is compared only on success.
    const auto decoded = text::decode_utf8(c.text, 0);
    ASSERT_EQ(decoded.has_value(), c.code_point.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->code_point, *c.code_point);
      EXPECT_EQ(decoded->length, c.length);
    }
  }
}

TEST(Text, Utf16CutKeepsWholeCharactersWithinTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two units
  const std::string e_acute = "\xC3\xA9";        // U+00E9: one unit, two bytes
  const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";  // two characters of three bytes
  // Characters above U+FFFF count two units and are kept whole or dropped; each byte of an invalid
  // form counts one unit, so the overlong form at limit 2 keeps its first two bytes.
  const std::vector<Case> cases = {
      {"within the limit", "abc", 5, "abc"},
      {"exactly the limit", "abc", 3, "abc"},
      {"ASCII cut", "abcdef", 3, "abc"},
      {"limit zero", "abc", 0, ""},
      {"two-byte characters count one unit", e_acute + e_acute + e_acute, 2, e_acute + e_acute},
      {"three-byte characters count one unit", nihon, 1, "\xE6\x97\xA5"},
      {"a surrogate pair is not split", "a" + emoji, 2, "a"},
      {"a surrogate pair fits", "a" + emoji, 3, "a" + emoji},
      {"a lone pair over the limit", emoji, 1, ""},
      {"bytes of an overlong form count one unit each", "\xE0\x80\x80" "a", 2, "\xE0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::truncate_utf16_units(c.text, c.limit), c.expected);
  }
}

// Unlike read_env_nonempty, a value of white space alone is also none, but a value that is kept
// comes back untrimmed.
TEST(Env, NonBlankValueUnchangedOrNone) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces only", " \t ", std::nullopt},
      {"not UTF-8", "\xff", std::nullopt},
      {"kept untrimmed", " sha256:ab ", " sha256:ab "},
  };
  test::ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing nullopt leaves the variable unset for that case.
    env.set("MRVN_TEST_NON_BLANK", c.value);
    EXPECT_EQ(env::read_env_non_blank("MRVN_TEST_NON_BLANK"), c.expected);
  }
}

}  // namespace
}  // namespace mrvn
