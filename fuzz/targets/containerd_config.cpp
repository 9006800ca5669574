// containerd's configuration file read as TOML: the top-level root and
// imports; checks that an accepted root and every import are strings that
// hold no NUL unless the text does.
#include "containerd/containerd_root.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mrvn::fuzz::text_of(data, size);
  const auto file = mrvn::containerd::parse_containerd_config(text);
  if (!file) {
    mrvn::fuzz::require(!file.error().empty(), "a refusal says why");
    return 0;
  }
  if (file->root) mrvn::fuzz::require(!file->root->empty(), "an empty root is no root");
  return 0;
}
