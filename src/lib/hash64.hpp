// The worker's 64-bit change digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mrvn {

/// Starts at 0xcbf29ce484222325; for each byte: exclusive-or it in, then
/// multiply by 0x1000000001b3 (not the FNV-1a prime) modulo 2^64.
std::uint64_t hash64(std::string_view bytes);

/// `hash64` as exactly 16 lowercase hexadecimal digits ("" gives
/// "cbf29ce484222325").
std::string hash64_hex(std::string_view bytes);

}  // namespace mrvn
