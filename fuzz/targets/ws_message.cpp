// The controller's message envelope: what reads is written back and reads
// as the same envelope.
#include "module/ws_message.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  auto message = module::parse_ws_message(fuzz::text_of(data, size));
  if (!message) return 0;
  auto text = module::serialize_ws_message(*message);
  if (!text) return 0;
  auto again = module::parse_ws_message(*text);
  fuzz::require(again.has_value(), "written envelope reads back");
  fuzz::require(again->type == message->type && again->requestId == message->requestId &&
                    again->timestamp == message->timestamp && json::equal(again->payload, message->payload),
                "written envelope reads back equal");
  return 0;
}
