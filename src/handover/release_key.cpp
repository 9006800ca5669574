#include "handover/release_key.hpp"

#include <cstddef>
#include <string_view>

#include "lib/text.hpp"

// The generated unit update_pubkey_section.cpp: 64 bytes, NUL-padded.
extern "C" const unsigned char mrvn_update_pubkey[64];

namespace mrvn::handover {

std::optional<std::string> embedded_update_public_key() {
  const unsigned char* bytes = mrvn_update_pubkey;
  // The compiler may not see through this: the bytes are whatever the
  // section holds in the file, which objcopy may have replaced.
  asm volatile("" : "+r"(bytes));
  std::size_t length = 0;
  while (length < sizeof mrvn_update_pubkey && bytes[length] != 0) ++length;
  const std::string_view key = text::trim_unicode(std::string_view(reinterpret_cast<const char*>(bytes), length));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

}  // namespace mrvn::handover
