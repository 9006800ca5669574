/*
 * Reads environment variables so that unset, empty and non-UTF-8 values all count as absent, and
 * parses small decimal numbers from them; the blank check and the u16 reader both start from
 * read_env_nonempty.
 */
#include "lib/env.hpp"

#include <cstdlib>
#include <limits>

#include "lib/text.hpp"

namespace mrvn::env {

std::optional<std::string> read_env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string v(value);
  if (!text::is_valid_utf8(v)) return std::nullopt;
  return v;
}

std::optional<std::string> read_env_non_blank(const char* name) {
  auto value = read_env_nonempty(name);
  if (!value || text::trim_unicode(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying so the sum cannot wrap: with value
    // 1844674407370955161 and digit 6 the bound is (18446744073709551615 - 6) / 10 =
    // 1844674407370955160, so the digit is refused; with digit 5 the bound is 1844674407370955161,
    // so 18446744073709551615 is accepted.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint16_t read_env_u16(const char* name, std::uint16_t fallback) {
  const auto v = read_env_nonempty(name);
  if (!v) return fallback;
  const auto n = parse_decimal_u64(*v);
  // A value that parses but is too large, such as "70000", gives the fallback instead of being
  // truncated to 16 bits.
  if (!n || *n > 65535) return fallback;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace mrvn::env
