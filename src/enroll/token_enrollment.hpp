// Token enrollment: obtains and stores the worker's identity from the
// controller with an enrollment token.
#pragma once

#include <string>

#include "lib/worker_error.hpp"

namespace mrvn::enroll {

/// Enrolls against `controller_url` with `token` and stores the identity;
/// nothing is stored on failure.
[[nodiscard]] WorkerResult<void> enroll_with_token(const std::string& controller_url, const std::string& token);

}  // namespace mrvn::enroll
