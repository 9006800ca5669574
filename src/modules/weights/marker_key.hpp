// The key that authenticates verification markers: 32 random bytes in a
// file only the worker's user can read, in the worker's state directory,
// outside every container bind. Code that can rewrite a marker (an engine
// with the cache bound into it) cannot forge its tag. Loaded or created on
// first need and kept for the life of the process.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mrvn::weights {

inline constexpr std::size_t kMarkerKeyBytes = 32;

using MarkerKey = std::array<unsigned char, kMarkerKeyBytes>;

/// The daemon's key file: the worker's state directory / kWeightsMarkerKeyName.
std::filesystem::path worker_marker_key_path();

/// Markers are tagged with, and vouch only under, the key at `path`; none
/// (the start of every process): markers are written untagged and never
/// vouch by themselves. The key is read or made at its first use after
/// this call. The daemon's start names `worker_marker_key_path()`; tests
/// name a key of their own.
void use_marker_key_at(std::optional<std::filesystem::path> path);

/// The key of this process; none without a key path, or when the key can
/// neither be read nor made (said once in the log). Blocking on first use.
std::shared_ptr<const MarkerKey> marker_key();

/// Blocking: the key at `path`. A regular file of exactly kMarkerKeyBytes,
/// mode 0600, owned by the process's user is read; anything else at that
/// name but a directory is not trusted and is removed (logged). A missing
/// key is made: a private temporary beside it written, flushed and linked
/// into place without replacing a key another process made meanwhile
/// (that key wins), then the directory flushed. The directory is made when
/// missing. Nothing is opened through a link. The error says why there is
/// no key.
[[nodiscard]] std::expected<MarkerKey, std::string> load_or_create_marker_key(const std::filesystem::path& path);

}  // namespace mrvn::weights
