/*
 * Decodes the controller's enrollment answer from JSON into EnrollResponse through an ObjectReader
 * that binds each of the seven required keys to a member. parse_enroll_response runs decode_text
 * and keeps only the error's message.
 */
#include "identity/enroll_response.hpp"

#include "json/decode.hpp"

namespace mrvn::identity {

json::Result<EnrollResponse> decode_json(const json::Node& node, json::Tag<EnrollResponse>) {
  EnrollResponse r;
  json::ObjectReader reader("struct EnrollResponse");
  // The order of the required calls is also the element order accepted in array form, so
  // reordering them changes which array element fills which member.
  reader.accept_array_form()
      .required("worker_id", r.worker_id)
      .required("org_id", r.org_id)
      .required("role", r.role)
      .required("certificate", r.certificate)
      .required("ca", r.ca)
      .required("spki_pin", r.spki_pin)
      .required("not_after", r.not_after);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

std::expected<EnrollResponse, std::string> parse_enroll_response(std::string_view text) {
  auto decoded = json::decode_text<EnrollResponse>(text);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

}  // namespace mrvn::identity
