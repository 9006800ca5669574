// The release-signing public key carried by the executable.
#pragma once

#include <optional>
#include <string>

namespace mrvn::handover {

/// The minisign public key (one-line base64 form) in the executable's
/// section .mrvn_update_pubkey, white space trimmed; none when the section
/// holds no key. Read from the loaded section at every call, so a key
/// stamped into the file after linking is the one seen.
std::optional<std::string> embedded_update_public_key();

}  // namespace mrvn::handover
