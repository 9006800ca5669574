// Verification markers that vouch under a key of the test's own, in a
// temporary directory: never the worker's state directory.
#pragma once

#include <filesystem>
#include <string>

#include "lib/state_dir.hpp"
#include "modules/weights/marker_key.hpp"
#include "support/subprocess.hpp"

namespace mrvn::weights::test {

/// While it lives, the process's markers are tagged with (and vouch only
/// under) a fresh key at `path()`, made on first use.
class TestMarkerKey {
 public:
  TestMarkerKey() { use_marker_key_at(path()); }
  ~TestMarkerKey() { use_marker_key_at(std::nullopt); }
  TestMarkerKey(const TestMarkerKey&) = delete;
  TestMarkerKey& operator=(const TestMarkerKey&) = delete;

  std::filesystem::path path() const { return dir_.path() / "state" / std::string(kWeightsMarkerKeyName); }

 private:
  testing::TempDir dir_;
};

}  // namespace mrvn::weights::test
