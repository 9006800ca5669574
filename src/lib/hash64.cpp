/*
 * Computes the change digest one byte at a time and formats it as hex.
 */
#include "lib/hash64.hpp"

#include "lib/text.hpp"

namespace mrvn {

std::uint64_t hash64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Cast to unsigned, so bytes above 0x7F mix in as 128 to 255.
    h ^= static_cast<unsigned char>(c);
    h *= 0x1000000001b3ULL;
  }
  return h;
}

std::string hash64_hex(std::string_view bytes) {
  return text::hex_u64(hash64(bytes));
}

}  // namespace mrvn
