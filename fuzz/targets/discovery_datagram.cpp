// LAN discovery datagrams: queries (read by relays) and announcements.
#include "discovery/discovery_messages.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  (void)discovery::parse_discovery_query(fuzz::text_of(data, size));
  (void)discovery::parse_discovery_announce(std::span<const std::uint8_t>(data, size), "default");
  return 0;
}
