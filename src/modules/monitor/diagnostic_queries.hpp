// Reading the payloads of the two diagnostic queries.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace mrvn::monitor {

/// The GPUs a crash diagnostic covers: the integers from 0 to 4294967295
/// in the payload's "gpuIds" array (other elements are skipped). Empty
/// means every GPU (also without the member or with a non-array).
std::set<std::uint32_t> read_gpu_selection(const json::Value& payload);

inline constexpr std::size_t kMaxJournalUuids = 64;
inline constexpr std::size_t kMaxJournalUuidBytes = 128;

struct XidJournalQuery {
  /// Trimmed, in request order (repeats kept).
  std::vector<std::string> uuids;
  std::int64_t since = 0;
};

/// Checks a "cmd:gpu_xid_journal" payload: "gpuUuids" an array of 1 to 64
/// strings of 1 to 128 bytes once trimmed, "since" a non-negative signed
/// 64-bit integer. The error is the text of the bad payload.
std::expected<XidJournalQuery, std::string> read_xid_journal_query(const json::Value& payload);

}  // namespace mrvn::monitor
