/*
 * Converts colour texts of exactly six hex digits into Rgb values and back. parse_color_list stops
 * at the first bad text and returns that error's displayed form. format_rgb_hex writes the
 * lowercase inverse.
 */
#include "rgb/color.hpp"

#include <cstdio>

#include "lib/hex.hpp"
#include "lib/quote.hpp"

namespace mrvn::rgb {

std::string quote_text(std::string_view text) { return text::quote_text(text); }

RgbResult<Rgb> parse_hex_rgb(std::string_view text) {
  int v[6];
  bool ok = text.size() == 6;
  for (std::size_t i = 0; ok && i < 6; ++i) {
    v[i] = text::hex_digit_value(text[i]);
    ok = v[i] >= 0;
  }
  // ok starts false for any length other than six, so the digit loop never indexes past a short
  // text.
  if (!ok) return std::unexpected(RgbError::invalid_color("expected 6 hex digits without '#', got " + quote_text(text)));
  // Each pair is high nibble then low: "ff8000" gives 255, 128, 0.
  return Rgb{static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
             static_cast<std::uint8_t>(v[4] * 16 + v[5])};
}

std::expected<std::vector<Rgb>, std::string> parse_color_list(std::span<const std::string> texts) {
  std::vector<Rgb> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto c = parse_hex_rgb(t);
    if (!c) return std::unexpected(c.error().to_string());
    out.push_back(*c);
  }
  return out;
}

std::string format_rgb_hex(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

}  // namespace mrvn::rgb
