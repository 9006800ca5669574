// A /proc/{pid}/stat line read for a process's start ticks: any bytes, and
// the same line with a command name that holds ") " and blanks.
#include <string>

#include "fuzz_support.hpp"
#include "handover/process_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view line = fuzz::text_of(data, size);
  const auto ticks = handover::parse_process_start_ticks(line);
  // Fields are counted after the last ") ": a name made of more of them in
  // front of the line changes nothing.
  if (line.find(") ") != std::string_view::npos) {
    const std::string renamed = "1 (a) b) (c) " + std::string(line);
    fuzz::require(handover::parse_process_start_ticks(renamed) == ticks, "the command name is skipped");
  }
  return 0;
}
