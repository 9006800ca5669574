#include "handover/handover_record.hpp"

#include <limits>
#include <string>

#include "handover/handover_env.hpp"
#include "json/parse.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::handover {

namespace {

template <class T>
bool read_unsigned(const json::Value& record, const char* key, std::optional<T>& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

bool read_text(const json::Value& record, const char* key, std::optional<std::string>& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<HandoverRecordFacts> read_handover_record_facts() {
  const auto content = files::read_file(resolve_runtime_dir() / kHandoverRecordFile);
  if (!content) return std::nullopt;
  auto parsed = json::parse(*content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& record = *parsed;
  HandoverRecordFacts facts;
  std::optional<std::uint64_t> created;
  const bool ok = read_text(record, "state", facts.state) && read_text(record, "generation", facts.generation) &&
                  read_text(record, "token", facts.token) && read_unsigned(record, "createdAtMs", created) &&
                  read_unsigned(record, "oldPid", facts.old_pid) &&
                  read_unsigned(record, "oldStartTicks", facts.old_start_ticks) &&
                  read_unsigned(record, "gatewayPort", facts.gateway_port) &&
                  read_unsigned(record, "oldGatewayPort", facts.old_gateway_port);
  if (!ok) return std::nullopt;
  if (created) {
    if (*created > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    facts.created_at_ms = static_cast<std::int64_t>(*created);
  }
  return facts;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  const auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ")". The state is field 3, the start time field 22.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  constexpr int kFieldsAfterState = 19;
  for (int field = 0; field <= kFieldsAfterState; ++field) {
    rest = text::trim_ascii(rest);
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    if (field == kFieldsAfterState) return env::parse_decimal_u64(value);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  return std::nullopt;
}

bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks) {
  const auto ticks = process_start_ticks(pid);
  return ticks && *ticks == start_ticks;
}

}  // namespace mrvn::handover
