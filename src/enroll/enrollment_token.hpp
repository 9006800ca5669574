// Enrollment tokens: the fixed prefix, a 43-character secret, "_" and the
// 43-character SPKI pin of the controller CA.
#pragma once

#include <string>
#include <string_view>

#include "lib/worker_error.hpp"

namespace mrvn::enroll {

/// Prefix (10) + secret (43) + "_" + pin (43).
inline constexpr std::size_t kEnrollmentTokenLength = 97;

struct EnrollmentToken {
  /// Only ever sent back to the controller inside the whole token.
  std::string secret;
  /// SPKI pin of the CA the token enrolls against.
  std::string pin;
};

/// Checks the token as given (no trimming). TokenMalformed, checked in this
/// order: "missing {prefix} prefix", "wrong length", "missing separator",
/// "non-base64url content".
[[nodiscard]] WorkerResult<EnrollmentToken> parse_enrollment_token(std::string_view token);

}  // namespace mrvn::enroll
