/*
 * Parses the two diagnostic payloads in opposite styles. The GPU selection is lenient: it drops
 * whatever is not a u32 and falls back to every GPU. The journal query is strict: it rejects the
 * whole payload at the first bad field, with a message naming that field.
 */
#include "modules/monitor/diagnostic_queries.hpp"

#include <limits>

#include "lib/text.hpp"

namespace mrvn::monitor {

std::set<std::uint32_t> read_gpu_selection(const json::Value& payload) {
  std::set<std::uint32_t> selected;
  if (!payload.is_object()) return selected;
  auto it = payload.find("gpuIds");
  if (it == payload.end() || !it->is_array()) return selected;
  for (const auto& element : *it) {
    // Negative numbers, fractions, strings and values above 4294967295 are skipped, and duplicates
    // collapse in the set.
    if (const std::optional<std::uint32_t> index = json::as_u32(element)) selected.insert(*index);
  }
  return selected;
}

std::expected<XidJournalQuery, std::string> read_xid_journal_query(const json::Value& payload) {
  const json::Value* uuids = nullptr;
  const json::Value* since = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("gpuUuids"); it != payload.end()) uuids = &*it;
    if (auto it = payload.find("since"); it != payload.end()) since = &*it;
  }
  // A non-object payload leaves `uuids` null, so it fails here with the gpuUuids message.
  if (uuids == nullptr || !uuids->is_array()) return std::unexpected(std::string("gpuUuids must be an array"));
  XidJournalQuery query;
  for (const auto& element : *uuids) {
    if (!element.is_string()) return std::unexpected(std::string("gpuUuids holds an invalid UUID"));
    const std::string_view trimmed = text::trim_unicode(element.get_ref<const std::string&>());
    // Length is checked in bytes after trimming, so an all-whitespace string counts as empty.
    if (trimmed.empty() || trimmed.size() > kMaxJournalUuidBytes) {
      return std::unexpected(std::string("gpuUuids holds an invalid UUID"));
    }
    query.uuids.emplace_back(trimmed);
  }
  // The count is checked only after the loop, so a bad element among 65 reports the invalid UUID
  // rather than the count.
  if (query.uuids.empty() || query.uuids.size() > kMaxJournalUuids) {
    return std::unexpected("gpuUuids must hold 1..=" + std::to_string(kMaxJournalUuids) + " entries");
  }
  // An unsigned number must not exceed 9223372036854775807, so that the int64 read below cannot
  // overflow. A signed number must be ≥ 0. Floats pass neither check.
  const bool valid_since =
      since != nullptr && ((since->is_number_unsigned() &&
                            since->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ||
                           (since->is_number_integer() && !since->is_number_unsigned() && since->get<std::int64_t>() >= 0));
  if (!valid_since) return std::unexpected(std::string("since must be a non-negative epoch-ms"));
  query.since = since->get<std::int64_t>();
  return query;
}

}  // namespace mrvn::monitor
