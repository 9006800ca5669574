// Writing JSON text.
//
// Members are written in the order the value holds them. Integers in
// decimal; floating point in the shortest form that reads back to the same
// double, always with a fraction or an exponent ("100.0", "15.6", "1e300",
// "1.5e-7"; plain decimals from 1e-5 up to below 1e16); a value that is not
// finite is written as null. Strings escape the quotation mark, the
// backslash and control characters (\b \f \n \r \t or \u00xx) and keep every
// other character as UTF-8; a string or key that is not valid UTF-8 is an
// error.
#pragma once

#include <string>

#include "json/value.hpp"

namespace mrvn::json {

/// No white space at all: {"a":1,"b":[true,null]}.
[[nodiscard]] Result<std::string> write_compact(const Value& value);

/// Two blanks of indentation per level, "key": value, each member or
/// element on its own line, {} and [] for empty containers, no newline
/// after the last bracket.
[[nodiscard]] Result<std::string> write_pretty(const Value& value);

/// The number text of a double as the writers produce it ("null" when not
/// finite).
std::string format_double(double d);

}  // namespace mrvn::json
