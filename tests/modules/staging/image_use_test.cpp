/*
 * Tests the image-use marker, a file under `<runtime>/image-use` whose name is a fixed
 * 16-hex-digit hash of the reference string exactly as given and whose content is that reference.
 * Recording creates missing directories, rewrites the marker and moves its modification time to
 * now. It leaves no temporary files behind, and when the runtime path cannot hold directories it
 * does nothing and raises no error.
 */
#include "modules/staging/image_use.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) { return testing::read_text(path.string()); }

// The hash values are pinned. "nginx" and its fully qualified form get different markers, so
// references are not normalised.
TEST(ImageUse, MarkerNameIsTheWorkersHashOfTheReferenceAsGiven) {
  const fs::path runtime = "/run/gpu-morvane";
  EXPECT_EQ(image_use_marker_path(runtime, ""), runtime / "image-use" / "cbf29ce484222325");
  EXPECT_EQ(image_use_marker_path(runtime, "abc"), runtime / "image-use" / "1922bb190541574b");
  EXPECT_NE(image_use_marker_path(runtime, "nginx"), image_use_marker_path(runtime, "docker.io/library/nginx:latest"));
}

TEST(ImageUse, RecordWritesTheReferenceAndMovesTheTimeForward) {
  testing::TempDir dir;
  const fs::path runtime = dir.path() / "run" / "nested";
  record_image_use(runtime, "registry.local/engine:1");
  const auto marker = image_use_marker_path(runtime, "registry.local/engine:1");
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(slurp(marker), "registry.local/engine:1");

  // The marker is back-dated 48 hours. After recording again, it must be newer than old + 47 h,
  // that is within the last hour.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(marker, old_time);
  record_image_use(runtime, "registry.local/engine:1");
  EXPECT_GT(fs::last_write_time(marker), old_time + std::chrono::hours(47));
  EXPECT_EQ(slurp(marker), "registry.local/engine:1");
  // Only the marker itself is left in the directory (no temporaries).
  EXPECT_EQ(std::distance(fs::directory_iterator(marker.parent_path()), fs::directory_iterator()), 1);
}

// Creating the directory fails because a regular file holds the runtime path. record_image_use
// must neither throw nor leave a marker.
TEST(ImageUse, UnwritableRuntimeDirectoryLeavesNoMarkerAndNoError) {
  testing::TempDir dir;
  const fs::path blocker = dir.path() / "file";
  testing::write_text(blocker.string(), "x");
  // The runtime directory's place is taken by a regular file.
  record_image_use(blocker, "nginx");
  EXPECT_FALSE(fs::exists(image_use_marker_path(blocker, "nginx")));
}

}  // namespace
}  // namespace mrvn::staging
