// The record of where a move took its tree from, read from beside its
// staging place at the worker's start; checks that an accepted record is
// an absolute, normal path with a known parent, names only plain paths
// below the moved folder, and reads back the same from the text it is
// written as.
#include "fuzz_support.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const auto record = model_import::parse_moved_source(fuzz::text_of(data, size));
  if (!record) return 0;
  fuzz::require(record->path.is_absolute() && record->path.lexically_normal() == record->path &&
                    record->path.has_filename() && record->path.parent_path() != record->path,
                "an accepted source is an absolute, normal path with a parent");
  fuzz::require(record->parent_inode != 0, "an accepted record names its parent");
  for (const auto& owner : record->owners) {
    const std::string& path = owner.path;
    const bool plain = path.empty() || (path.front() != '/' && path.back() != '/' && path.find("//") == std::string::npos &&
                                        ("/" + path + "/").find("/../") == std::string::npos &&
                                        ("/" + path + "/").find("/./") == std::string::npos);
    fuzz::require(plain, "an owner's path is a plain relative one");
  }
  fuzz::require(model_import::parse_moved_source(model_import::encode_moved_source(*record)) == record,
                "a written record reads back");
  return 0;
}
