// A container's inspection and a volume's, as the daemon answers them, read
// for the places they give the container: any document gives binds and a
// verdict on the volume, never a crash; a volume judged to bind a host
// directory names an absolute one.
#include "docker/docker_decode.hpp"
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "modules/docker/hub_binds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = mrvn::json::parse(mrvn::fuzz::text_of(data, size));
  if (!parsed) return 0;
  (void)mrvn::docker::container_binds(*parsed);
  const auto volume = mrvn::docker::detail::decode_volume(*parsed);
  const auto directory = mrvn::docker::volume_host_directory(volume);
  if (directory && *directory) {
    mrvn::fuzz::require(directory->value().starts_with('/'), "a volume binds an absolute host directory");
  }
  return 0;
}
