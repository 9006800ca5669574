// The Xid journal file: what reads is written back and reads as the same
// state.
#include "fuzz_support.hpp"
#include "xid_journal/xid_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  auto state = xid_journal::parse_xid_journal(fuzz::text_of(data, size));
  if (!state) return 0;
  auto text = xid_journal::serialize_xid_journal(*state);
  if (!text) return 0;
  auto again = xid_journal::parse_xid_journal(*text);
  fuzz::require(again.has_value(), "written journal reads back");
  fuzz::require(*again == *state, "written journal reads back equal");
  return 0;
}
