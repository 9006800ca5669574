// The enrollment token and the controller address it names.
#include "config/controller_address.hpp"
#include "enroll/enrollment_token.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mrvn::fuzz::text_of(data, size);
  (void)mrvn::enroll::parse_enrollment_token(text);
  (void)mrvn::config::parse_controller_host_port(text);
  return 0;
}
