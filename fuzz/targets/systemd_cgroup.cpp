// A /proc/self/cgroup text read for the worker's systemd unit: any bytes.
// The unit found is one line's last segment ending in ".service", and a
// line put in front that names no service changes nothing.
#include <string>

#include "fuzz_support.hpp"
#include "handover/systemd/systemd_handover.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  const auto unit = handover::systemd_unit_from_cgroup(text);
  if (unit) {
    fuzz::require(unit->ends_with(".service"), "a unit is a service");
    fuzz::require(unit->find('/') == std::string::npos && unit->find('\n') == std::string::npos,
                  "a unit is one segment of one line");
  }
  const std::string prefixed = "0::/user.slice/session-1.scope\n" + std::string(text);
  fuzz::require(handover::systemd_unit_from_cgroup(prefixed) == unit, "lines without a service are skipped");
  return 0;
}
