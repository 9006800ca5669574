// Reading the environment: unset, empty or non-UTF-8 values count as unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrvn::env {

/// The variable's value when set, valid UTF-8 and not empty.
std::optional<std::string> read_env_nonempty(const char* name);

/// The variable's value unchanged; none when unset, not UTF-8, or empty or
/// only white space.
std::optional<std::string> read_env_non_blank(const char* name);

/// `read_env_nonempty` parsed as a decimal 0..65535 (an optional leading
/// "+"); anything else gives `fallback`.
std::uint16_t read_env_u16(const char* name, std::uint16_t fallback);

/// Parses a decimal unsigned number with an optional "+", no spaces.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

}  // namespace mrvn::env
