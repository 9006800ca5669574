// Image use markers: one small file per image reference under
// "{runtime dir}/image-use", whose modification time is the image's last use.
// The stale-image sweep removes only images unused since its cutoff.
#pragma once

#include <filesystem>
#include <string_view>

namespace mrvn::staging {

inline constexpr std::string_view kImageUseDirName = "image-use";

/// "{runtime_dir}/image-use/{hash64_hex(image)}": the reference is hashed
/// exactly as given, so two spellings of one image have two markers.
std::filesystem::path image_use_marker_path(const std::filesystem::path& runtime_dir, std::string_view image);

/// Writes the marker (content: the reference), creating its directory.
/// Best effort: never fails and reports nothing. Blocking file work.
void record_image_use(const std::filesystem::path& runtime_dir, std::string_view image) noexcept;

}  // namespace mrvn::staging
