#include "enroll/token_enrollment.hpp"

namespace mrvn::enroll {

// The enrollment exchange with the controller is not part of this build
// yet; nothing is stored.
WorkerResult<void> enroll_with_token(const std::string&, const std::string&) {
  return std::unexpected(WorkerError::config("token enrollment is not available in this build"));
}

}  // namespace mrvn::enroll
