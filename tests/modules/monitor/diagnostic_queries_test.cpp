/*
 * Checks the two payload readers for monitor diagnostic queries. read_gpu_selection turns a gpuIds
 * array into a set of 32-bit indices. read_xid_journal_query validates gpuUuids and since, and
 * reports the first failed check as its error text. Each case is table-driven and labelled with
 * SCOPED_TRACE.
 */
#include "modules/monitor/diagnostic_queries.hpp"

#include <gtest/gtest.h>

namespace mrvn::monitor {
namespace {

json::Value parse(std::string_view text) { return json::Value::parse(text); }

TEST(DiagnosticQueries, GpuSelectionKeepsOnlyIndicesInRange) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::set<std::uint32_t> selected;
  };
  // Only integers from 0 to 4294967295 are kept. Negatives, strings, fractions and 4294967296 are
  // dropped, and repeated indices collapse in the set, so [4294967295,0,0] gives {0, 4294967295}.
  // Any payload that is not an object with an array gpuIds yields an empty set.
  const Case cases[] = {
      {"mixed elements", R"({"gpuIds":[1,-1,"2",1.5,4294967296]})", {1}},
      {"largest index", R"({"gpuIds":[4294967295,0,0]})", {0, 4294967295u}},
      {"empty list", R"({"gpuIds":[]})", {}},
      {"no member", R"({})", {}},
      {"not an array", R"({"gpuIds":3})", {}},
      {"payload not an object", R"([1])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_gpu_selection(parse(c.payload)), c.selected);
  }
}

// Builds a JSON array of n strings GPU-0, GPU-1 and so on. For example, n = 2 gives
// ["GPU-0","GPU-1"] and n = 0 gives [].
std::string uuid_list(std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i) list += (i ? ",\"GPU-" : "\"GPU-") + std::to_string(i) + "\"";
  return list + "]";
}

TEST(DiagnosticQueries, XidJournalQueryChecksInOrder) {
  const std::string too_long(129, 'u');
  struct Case {
    std::string name;
    std::string payload;
    std::string error;  // empty: accepted
  };
  // Checks run in this order. First, gpuUuids must be an array. Next, each entry must be a
  // non-blank string of at most 128 bytes. Then the list must hold 1 to 64 entries. Last, since
  // must be an integer from 0 to 9223372036854775807. The insert case puts a blank entry first in
  // a 65-entry list, making 66 entries, and still gets the UUID error rather than the count error.
  const Case cases[] = {
      {"no uuids", R"({"since":0})", "gpuUuids must be an array"},
      {"uuids not an array", R"({"gpuUuids":"GPU-1","since":0})", "gpuUuids must be an array"},
      {"blank uuid", R"({"gpuUuids":["GPU-1"," \t "],"since":0})", "gpuUuids holds an invalid UUID"},
      {"number as uuid", R"({"gpuUuids":[7],"since":0})", "gpuUuids holds an invalid UUID"},
      {"uuid over 128 bytes", R"({"gpuUuids":[")" + too_long + R"("],"since":0})", "gpuUuids holds an invalid UUID"},
      {"empty list", R"({"gpuUuids":[],"since":0})", "gpuUuids must hold 1..=64 entries"},
      {"65 uuids", R"({"gpuUuids":)" + uuid_list(65) + R"(,"since":0})", "gpuUuids must hold 1..=64 entries"},
      {"64 uuids", R"({"gpuUuids":)" + uuid_list(64) + R"(,"since":0})", ""},
      {"invalid uuid is reported before the count",
       R"({"gpuUuids":)" + uuid_list(65).insert(1, R"(" ",)") + R"(,"since":0})", "gpuUuids holds an invalid UUID"},
      {"no since", R"({"gpuUuids":["GPU-1"]})", "since must be a non-negative epoch-ms"},
      {"negative since", R"({"gpuUuids":["GPU-1"],"since":-1})", "since must be a non-negative epoch-ms"},
      {"fractional since", R"({"gpuUuids":["GPU-1"],"since":1.5})", "since must be a non-negative epoch-ms"},
      {"since above i64", R"({"gpuUuids":["GPU-1"],"since":9223372036854775808})",
       "since must be a non-negative epoch-ms"},
      {"since as text", R"({"gpuUuids":["GPU-1"],"since":"0"})", "since must be a non-negative epoch-ms"},
      {"largest since", R"({"gpuUuids":["GPU-1"],"since":9223372036854775807})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = read_xid_journal_query(parse(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(query.has_value()) << query.error();
    } else {
      ASSERT_FALSE(query.has_value());
      EXPECT_EQ(query.error(), c.error);
    }
  }
}

TEST(DiagnosticQueries, XidJournalQueryTrimsUuidsAndKeepsSince) {
  // Surrounding whitespace is trimmed from each UUID, while order and duplicates are kept as
  // given.
  auto query = read_xid_journal_query(parse(R"({"gpuUuids":["  GPU-a\n","GPU-b","GPU-a"],"since":0})"));
  ASSERT_TRUE(query.has_value()) << query.error();
  EXPECT_EQ(query->uuids, (std::vector<std::string>{"GPU-a", "GPU-b", "GPU-a"}));
  EXPECT_EQ(query->since, 0);
}

}  // namespace
}  // namespace mrvn::monitor
