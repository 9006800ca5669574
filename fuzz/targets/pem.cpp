// PEM certificates and keys read from disk and from enrollment answers.
#include "fuzz_support.hpp"
#include "tls/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  (void)tls::read_pem_certificate_chain(text);
  (void)tls::read_pem_private_key(text);
  (void)tls::decode_base64_strict(text);
  return 0;
}
