// The installation id: a random version-4 UUID created once per node and
// sent with every enrollment and registration.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/worker_error.hpp"

namespace mrvn::identity {

/// MRVN_MACHINE_ID_FILE when set and valid UTF-8, else
/// "/etc/gpu-morvane/machine-id".
std::filesystem::path resolve_installation_id_path();

/// Whether `text`, trimmed and with A-Z lower-cased, is a version-4 UUID
/// (8-4-4-4-12 hexadecimal, "4" at 14, one of 8 9 a b at 19).
bool is_valid_installation_id(std::string_view text);

/// Reads and validates the id file: the trimmed, lower-cased id, or
/// IdentityStore "{path}: {io error}" / "{path} does not contain a valid
/// UUIDv4". The file is opened without following a symbolic link.
[[nodiscard]] WorkerResult<std::string> read_installation_id(const std::filesystem::path& path);

/// The id of `resolve_installation_id_path()`, created when the file does
/// not exist: written to a flushed private temporary file and hard-linked
/// to the target, so that of two processes creating it at once one wins
/// and the other returns the winner's id. An existing file is never
/// rewritten; invalid content is an error. Errors: IdentityStore (reading),
/// Io (creating), CertKeyGeneration (random source).
[[nodiscard]] WorkerResult<std::string> load_or_create_installation_id();

}  // namespace mrvn::identity
