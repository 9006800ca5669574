// Showing a text in diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace mrvn::text {

/// `s` in double quotes with quotes, backslashes and control characters
/// escaped, as a string literal is shown in diagnostics; bytes that are not
/// UTF-8 are shown as \x{..}.
std::string quote_text(std::string_view s);

}  // namespace mrvn::text
