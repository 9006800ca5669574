// The controller's enrollment answers (direct and LAN) and the identity
// metadata file written from them.
#include "enroll/lan_enrollment.hpp"
#include "fuzz_support.hpp"
#include "identity/enroll_response.hpp"
#include "identity/identity_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  (void)identity::parse_enroll_response(text);
  (void)identity::parse_identity_meta(text);
  (void)enroll::parse_pending_enroll_response(text);
  (void)enroll::parse_claim_status_response(text);
  return 0;
}
