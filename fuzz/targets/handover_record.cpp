// The handover record file: what decodes is written back and decodes as
// the same record, and a refused state move leaves the record unchanged.
#include "fuzz_support.hpp"
#include "handover/handover_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  auto record = handover::decode_handover_record(fuzz::text_of(data, size));
  if (!record) return 0;
  auto text = handover::encode_handover_record(*record);
  fuzz::require(text.has_value(), "decoded record encodes");
  auto again = handover::decode_handover_record(*text);
  fuzz::require(again.has_value(), "written record reads back");
  fuzz::require(*again == *record, "written record reads back equal");
  for (int s = 0; s <= static_cast<int>(handover::HandoverState::Aborted); ++s) {
    const auto target = static_cast<handover::HandoverState>(s);
    handover::HandoverRecord moved = *record;
    const bool ok = handover::transition_handover_state(moved, target).has_value();
    fuzz::require(ok == handover::handover_transition_allowed(record->state, target), "transition follows the table");
    moved.state = record->state;
    fuzz::require(moved == *record, "a transition changes only the state");
  }
  return 0;
}
