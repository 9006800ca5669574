// The controller's answer to a successful enrollment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mrvn::identity {

/// Members in wire order; all required.
struct EnrollResponse {
  std::string worker_id;
  std::string org_id;
  std::string role;
  /// Client certificate (or chain), PEM.
  std::string certificate;
  /// Controller CA, PEM.
  std::string ca;
  std::string spki_pin;
  std::string not_after;

  friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

/// Reads an `EnrollResponse` from JSON text: unknown keys are ignored, a
/// key given twice is an error, a missing key is named, the array form of
/// the seven texts is accepted. The error is the JSON reader's message.
[[nodiscard]] std::expected<EnrollResponse, std::string> parse_enroll_response(std::string_view text);

}  // namespace mrvn::identity
