/*
 * Reads a process's start time from /proc/{pid}/stat, so that a pid together with its start ticks
 * names one run of a process. Matching fails closed: ticks that cannot be read or parsed, or a
 * stored value of zero, never match.
 */
#include "handover/process_identity.hpp"

#include <unistd.h>

#include <string>

#include "lib/env.hpp"
#include "lib/files.hpp"

namespace mrvn::handover {

std::optional<std::uint64_t> parse_process_start_ticks(std::string_view stat_line) {
  // The command name may itself hold ") ": fields are counted from the last
  // one. The state is field 3, the start time field 22.
  const auto close = stat_line.rfind(") ");
  // No ") " at all means the line is not a stat line.
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_line.substr(close + 2);
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  // After the last ") " item 0 is field 3, the state, so item 19 is field 22; items 0, 1, 2 are
  // fields 3, 4, 5.
  for (int item = 0;; ++item) {
    const auto begin = rest.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    // The last item has no blank after it, so its end is the size of the rest.
    const auto end = std::min(rest.find_first_of(kBlanks), rest.size());
    if (item == 19) return env::parse_decimal_u64(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> read_process_start_ticks(std::uint32_t pid) {
  const auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return parse_process_start_ticks(*stat);
}

bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks) {
  // Zero never matches, so a record that stored no ticks cannot pass for a live process.
  if (start_ticks == 0) return false;
  const auto ticks = read_process_start_ticks(pid);
  return ticks && *ticks == start_ticks;
}

std::expected<std::uint64_t, HandoverError> current_process_identity() {
  const auto ticks = read_process_start_ticks(static_cast<std::uint32_t>(::getpid()));
  if (!ticks) return std::unexpected(HandoverError::state("read current worker process identity from /proc"));
  return *ticks;
}

}  // namespace mrvn::handover
