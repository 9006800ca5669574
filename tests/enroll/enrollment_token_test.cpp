/*
 * Tests parse_enrollment_token on a fixed prefix followed by a 43-character secret, an underscore
 * and a 43-character pin, and checks the order in which a malformed token is reported.
 */
#include "enroll/enrollment_token.hpp"

#include <gtest/gtest.h>

namespace mrvn::enroll {
namespace {

const std::string kSecret(43, 'S');
// 43 characters, all from the base64url alphabet, including '-' and '_'.
const std::string kPin = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

std::string token(const std::string& rest) { return std::string(kEnrollmentTokenPrefix) + rest; }

TEST(EnrollmentToken, SplitsSecretAndPin) {
  auto t = parse_enrollment_token(token(kSecret + "_" + kPin));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->secret, kSecret);
  EXPECT_EQ(t->pin, kPin);
  EXPECT_EQ(token(kSecret + "_" + kPin).size(), kEnrollmentTokenLength);
}

TEST(EnrollmentToken, ChecksInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::string prefix_error = "missing " + std::string(kEnrollmentTokenPrefix) + " prefix";
  // Checks run in the order prefix, length, separator, alphabet. The no-prefix text is padded with
  // ten digits to full length so that only its prefix is wrong. Leading white space is not
  // skipped, and a trailing newline counts toward the length. A '-' in the separator's place,
  // though base64url, is reported as a missing separator.
  const std::vector<Case> cases = {
      {"no prefix", kSecret + "_" + kPin + "0123456789", prefix_error},
      {"prefix after white space", " " + token(kSecret + "_" + kPin), prefix_error},
      {"empty", "", prefix_error},
      {"96 characters", token(kSecret + "_" + kPin.substr(1)), "wrong length"},
      {"98 characters", token(kSecret + "_" + kPin + "x"), "wrong length"},
      {"trailing newline", token(kSecret + "_" + kPin + "\n"), "wrong length"},
      {"separator missing", token(kSecret + "-" + kPin), "missing separator"},
      {"plus in the secret", token("+" + kSecret.substr(1) + "_" + kPin), "non-base64url content"},
      {"slash in the pin", token(kSecret + "_" + kPin.substr(1) + "/"), "non-base64url content"},
      {"padding in the pin", token(kSecret + "_" + kPin.substr(1) + "="), "non-base64url content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_enrollment_token(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), WorkerError::Kind::TokenMalformed);
    EXPECT_EQ(t.error().to_string(), "enrollment token malformed: " + c.error);
  }
}

}  // namespace
}  // namespace mrvn::enroll
