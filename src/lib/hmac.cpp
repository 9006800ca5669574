/*
 * Wraps OpenSSL's one-shot EVP_Q_mac for HMAC-SHA256, and compares byte strings without an early
 * exit.
 */
#include "lib/hmac.hpp"

#include <openssl/evp.h>

namespace mrvn {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac, &len) == nullptr) {
    // A failure yields an empty string, never a partial MAC.
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Declared volatile so the accumulation is not cut short once a difference has been seen.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace mrvn
