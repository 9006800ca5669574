// Reading a symbolic link's text beneath a descriptor.
#pragma once

#include <expected>
#include <string>

namespace mrvn::files {

/// The text of the link `name` in the directory open at `dir_fd` (`""` with
/// a descriptor of the link itself), read into a buffer on the stack and
/// kept at its length. The error is an errno value; a text that fills
/// PATH_MAX is ENAMETOOLONG.
[[nodiscard]] std::expected<std::string, int> read_link_text(int dir_fd, const char* name);

}  // namespace mrvn::files
