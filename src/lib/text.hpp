// Small text helpers: trimming, case folding, UTF-8 checks and cuts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mrvn::text {

/// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view s);

/// Removes characters with the Unicode White_Space property at both ends
/// (UTF-8 input; invalid bytes are kept).
std::string_view trim_unicode(std::string_view s);

std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

/// One character decoded from UTF-8: its code point and its length in bytes.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};

/// The character that starts at `s[i]` (`i < s.size()`); none when the bytes
/// there are not UTF-8: a stray continuation or invalid lead byte, a cut or
/// broken sequence, an overlong form, a surrogate or a value past U+10FFFF.
std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

/// The longest prefix of `s` of at most `max_bytes` bytes that ends on a
/// UTF-8 character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);

/// The longest prefix of `s` of at most `max_chars` characters; a character
/// starts at every byte that does not continue a UTF-8 sequence.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);

/// Appends `code_point` to `out` encoded as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

/// The length of `s` in UTF-16 code units (a character above U+FFFF counts
/// two; a byte that is not part of a valid character counts one).
std::size_t utf16_length(std::string_view s);

/// The longest prefix of whole characters of `text` that is at most `limit`
/// UTF-16 code units long (counted as by `utf16_length`).
std::string_view truncate_utf16_units(std::string_view text, std::size_t limit);

/// Lowercase hexadecimal digits of `bytes`.
std::string hex_lower(std::span<const unsigned char> bytes);

/// `value` as 16 lowercase hexadecimal digits.
std::string hex_u64(std::uint64_t value);

/// A duration for log fields: whole seconds as "2s", otherwise "250ms".
std::string format_duration(std::chrono::nanoseconds d);

/// Replaces invalid UTF-8 sequences by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace mrvn::text
