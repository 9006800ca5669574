// The root that containerd's configuration names; checks that an accepted
// root is an absolute path without a NUL and lies in the text as written.
#include "fuzz_support.hpp"
#include "modules/appcontainer/bind_mount.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mrvn::fuzz::text_of(data, size);
  const auto root = mrvn::appcontainer::containerd_config_root(text);
  if (!root) return 0;
  const std::string& path = root->native();
  mrvn::fuzz::require(path.starts_with('/'), "the root is absolute");
  mrvn::fuzz::require(path.find('\0') == std::string::npos, "the root holds no NUL");
  mrvn::fuzz::require(text.find(path) != std::string_view::npos, "the root is taken from the text as written");
  return 0;
}
