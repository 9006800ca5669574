#include "modules/staging/image_use.hpp"

#include <system_error>

#include "lib/files.hpp"
#include "lib/hash64.hpp"

namespace mrvn::staging {

std::filesystem::path image_use_marker_path(const std::filesystem::path& runtime_dir, std::string_view image) {
  return runtime_dir / kImageUseDirName / hash64_hex(image);
}

void record_image_use(const std::filesystem::path& runtime_dir, std::string_view image) noexcept {
  try {
    const auto marker = image_use_marker_path(runtime_dir, image);
    std::error_code ignored;
    std::filesystem::create_directories(marker.parent_path(), ignored);
    // Replaced by rename, so a crash leaves the old marker or the new one.
    (void)files::write_private_file_atomically(marker, image);
  } catch (...) {
    // Marking is best effort.
  }
}

}  // namespace mrvn::staging
