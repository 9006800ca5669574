#include "tls/openssl_error.hpp"

#include <openssl/err.h>

#include <array>

namespace mrvn::tls {

std::string take_openssl_errors(const std::string& fallback) {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long code; (code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (!out.empty()) out += "; ";
    out += buf.data();
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out.empty() ? fallback : out;
}

void clear_openssl_errors() { ERR_clear_error(); }

}  // namespace mrvn::tls
