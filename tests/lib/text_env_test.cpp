#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/env.hpp"
#include "lib/text.hpp"

namespace mrvn {
namespace {

TEST(Text, TrimUnicodeRemovesWhiteSpaceProperty) {
  EXPECT_EQ(text::trim_unicode(" \t\n/data\n "), "/data");
  EXPECT_EQ(text::trim_unicode("\u00a0\u3000x y\u2003"), "x y");
  EXPECT_EQ(text::trim_unicode("   "), "");
  EXPECT_EQ(text::trim_unicode("\xff "), "\xff");  // invalid bytes are kept
}

TEST(Text, TruncateUtf8EndsOnCharacterBoundary) {
  const std::string s = "ab\u00e9";  // é is two bytes
  EXPECT_EQ(text::truncate_utf8(s, 3), "ab");
  EXPECT_EQ(text::truncate_utf8(s, 4), s);
  EXPECT_EQ(text::truncate_utf8(s, 10), s);
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(text::is_valid_utf8("plain \u00e9\U0001F600"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\x80"));   // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xe2\x82"));   // cut short
  EXPECT_EQ(text::to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("MRVN_TEST_VAR"); }
};

TEST_F(EnvTest, ReadU16) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t expected;
  };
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

TEST_F(EnvTest, NonEmptyTreatsEmptyAndInvalidUtf8AsUnset) {
  ::setenv("MRVN_TEST_VAR", "", 1);
  EXPECT_FALSE(env::read_env_nonempty("MRVN_TEST_VAR"));
  ::setenv("MRVN_TEST_VAR", "\xff", 1);
  EXPECT_FALSE(env::read_env_nonempty("MRVN_TEST_VAR"));
  ::setenv("MRVN_TEST_VAR", "  ", 1);
  EXPECT_EQ(env::read_env_nonempty("MRVN_TEST_VAR"), "  ");
}

}  // namespace
}  // namespace mrvn
