// Colour texts: six hexadecimal digits, red, green, blue.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/rgb_controller.hpp"

namespace mrvn::rgb {

/// Exactly six hexadecimal digits (either case), no "#". Otherwise an
/// invalid-colour error "expected 6 hex digits without '#', got {}" with the
/// text quoted.
[[nodiscard]] RgbResult<Rgb> parse_hex_rgb(std::string_view text);

/// The colours in order, or the displayed error of the first that fails
/// ("invalid color: ...").
[[nodiscard]] std::expected<std::vector<Rgb>, std::string> parse_color_list(std::span<const std::string> texts);

/// Six lowercase hexadecimal digits.
std::string format_rgb_hex(Rgb c);

/// `text` in double quotes with quotes, backslashes and control characters
/// escaped, as a string literal is shown in diagnostics.
std::string quote_text(std::string_view text);

}  // namespace mrvn::rgb
