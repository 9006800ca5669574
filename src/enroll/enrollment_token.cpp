/*
 * Splits an enrollment token into its secret and CA pin after checking, in order, the prefix, the
 * total length, the separator position and the character set. Each failed check becomes a
 * TokenMalformed error with its own message.
 */
#include "enroll/enrollment_token.hpp"

namespace mrvn::enroll {
namespace {

constexpr std::size_t kPartLength = 43;

bool base64url(std::string_view part) {
  for (const char c : part) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

WorkerResult<EnrollmentToken> parse_enrollment_token(std::string_view token) {
  if (!token.starts_with(kEnrollmentTokenPrefix)) {
    return std::unexpected(WorkerError::token_malformed("missing " + std::string(kEnrollmentTokenPrefix) + " prefix"));
  }
  const std::string_view rest = token.substr(kEnrollmentTokenPrefix.size());
  // After the prefix, 43 + "_" + 43 = 87 characters are required, so the separator is always at
  // index 43.
  if (rest.size() != 2 * kPartLength + 1) return std::unexpected(WorkerError::token_malformed("wrong length"));
  // The split is by position rather than by searching for "_", because "_" is also a base64url
  // character and may occur inside either part.
  if (rest[kPartLength] != '_') return std::unexpected(WorkerError::token_malformed("missing separator"));
  const std::string_view secret = rest.substr(0, kPartLength);
  const std::string_view pin = rest.substr(kPartLength + 1);
  if (!base64url(secret) || !base64url(pin)) {
    return std::unexpected(WorkerError::token_malformed("non-base64url content"));
  }
  return EnrollmentToken{std::string(secret), std::string(pin)};
}

}  // namespace mrvn::enroll
