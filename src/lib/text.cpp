/*
 * Byte-level UTF-8 helpers built around decode_utf8, which checks one character at a time.
 * Trimming, lowering, validation, UTF-16 counting and repair all walk a string through it and
 * decide for each character what to keep, count or replace. Invalid bytes never abort a helper:
 * each treats a byte that does not start a valid sequence as one character of its own, which it
 * keeps, counts once, escapes or replaces. The hex, duration and quoting helpers build display
 * forms for logs and messages. No state is shared between calls except the UTF-8 locale that
 * unicode_lower creates on first use.
 */
#include "lib/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "lib/quote.hpp"

namespace mrvn::text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length in bytes of the character starting at `s[i]` and its number
// of UTF-16 units; a byte that does not start a valid sequence counts as one
// character of one unit.
std::pair<std::size_t, std::size_t> next_character(std::string_view s, std::size_t i) {
  // Example: U+1F600 takes 4 bytes and needs a surrogate pair in UTF-16, so it yields {4, 2}; "é"
  // yields {2, 1}.
  const auto c = decode_utf8(s, i);
  if (!c) return {1, 1};
  return {c->length, c->code_point >= 0x10000 ? 2 : 1};
}

bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    // 0x85 is NEL and 0xA0 is NO-BREAK SPACE; the default branch covers the run U+2000 to U+200A.
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i) {
  // Precondition `i < s.size()`: s[i] is read without a bounds check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // Each branch keeps the payload bits of the lead byte and sets the smallest code point that
    // the length may encode, so overlong forms such as C0 80 are rejected below.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the view fails here, before any continuation byte is read.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Lead bytes F5 to F7 pass the mask test but always decode above U+10FFFF, so this range check
  // rejects them.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = decode_utf8(s, i);
    // An invalid byte stops the leading scan, so it is kept.
    if (!c || !is_unicode_space(c->code_point)) break;
    i += c->length;
  }
  s.remove_prefix(i);
  // Trailing: walk characters and remember where the last non-space ends.
  std::size_t end = 0;
  for (std::size_t j = 0; j < s.size();) {
    const auto c = decode_utf8(s, j);
    std::size_t len = 1;
    if (!c) {
      // An invalid byte counts as content: the cut point moves past it.
      end = j + 1;
    } else {
      len = c->length;
      if (!is_unicode_space(c->code_point)) end = j + len;
    }
    j += len;
  }
  return s.substr(0, end);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view in) {
  // Created once and never freed; if C.UTF-8 is not available, only ASCII letters are lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return ascii_lower(in);
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::optional<text::Utf8Char> c = decode_utf8(in, i);
    if (!c) {
      // An invalid byte is copied unchanged.
      out += in[i++];
      continue;
    }
    const std::size_t len = c->length;
    const char32_t cp = c->code_point;
    const auto lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    append_utf8(out, lower);
    i += len;
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // The size check avoids building lowered copies when the lengths already differ.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8(s, i);
    if (!c) return false;
    i += c->length;
  }
  return true;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The count is compared before it is incremented, so the test succeeds at the lead byte of
    // character number max_chars + 1. Example: "abc" with max 2 returns "ab".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max_chars) return s.substr(0, i);
  }
  return s;
}

void append_utf8(std::string& out, char32_t cp) {
  // No check for surrogates or values above U+10FFFF: whatever fits the four-byte form is encoded
  // as given.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto [bytes, u] = next_character(s, i);
    i += bytes;
    units += u;
  }
  return units;
}

std::string_view truncate_utf16_units(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [bytes, u] = next_character(text, i);
    // A character that would cross the limit is left out whole. Example: a limit of 1 before an
    // emoji gives an empty prefix.
    if (units + u > limit) break;
    units += u;
    i += bytes;
  }
  return text.substr(0, i);
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // The high nibble comes first, so byte 0xAB becomes "ab".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_u64(std::uint64_t value) {
  std::string out(16, '0');
  // Fills from the right, so leading zeros remain. Example: 255 gives "00000000000000ff".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHexDigits[value & 15];
    value >>= 4;
  }
  return out;
}

std::string format_duration(std::chrono::nanoseconds d) {
  // Sub-millisecond parts are truncated: 1.5 s gives "1500ms", 2 s gives "2s", and zero gives
  // "0s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8(s, i);
    if (!c) {
      // Each invalid byte gets its own U+FFFD. Example: the cut sequence E2 82 becomes two
      // replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, c->length));
      i += c->length;
    }
  }
  return out;
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    // Valid multibyte characters pass through unchanged; only a byte that does not start a valid
    // sequence is shown as \x{..} with its value.
    if (c >= 0x80) {
      const auto decoded = decode_utf8(s, i);
      if (decoded) {
        out.append(s.substr(i, decoded->length));
        i += decoded->length;
      } else {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\x{%x}", c);
        out += buf;
        ++i;
      }
      continue;
    }
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace mrvn::text
