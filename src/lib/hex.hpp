// Reading hexadecimal digits (writing them: text::hex_lower).
#pragma once

namespace mrvn::text {

/// The value of the hexadecimal digit `c` (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace mrvn::text
