// The model_import module's command payloads and the echoed preflight:
// no input crashes a reader, and a preflight the worker writes reads back
// into an equal record, as a value and through its text.
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "modules/model_import/payloads.hpp"

namespace {

using namespace mrvn::model_import;

void check_round_trip(const ProbeModelFolderResponse& preflight) {
  auto written = write_probe_response(preflight);
  if (!written) return;  // a text that is not UTF-8 is refused, not sent
  auto back = mrvn::json::decode<ProbeModelFolderResponse>(*written);
  mrvn::fuzz::require(back.has_value() && *back == preflight, "a written preflight reads back equal");
  auto text = mrvn::json::write_compact(*written);
  mrvn::fuzz::require(text.has_value(), "a written preflight has a text");
  auto reparsed = mrvn::json::parse(*text);
  mrvn::fuzz::require(reparsed.has_value(), "the text parses");
  auto again = mrvn::json::decode<ProbeModelFolderResponse>(*reparsed);
  mrvn::fuzz::require(again.has_value() && *again == preflight, "the text reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = mrvn::json::parse(mrvn::fuzz::text_of(data, size));
  if (!value) return 0;
  (void)read_payload<ProbeModelFolderPayload>(*value);
  (void)read_payload<CancelModelImportPayload>(*value);
  if (auto preflight = mrvn::json::decode<ProbeModelFolderResponse>(*value)) check_round_trip(*preflight);
  if (auto import = read_payload<ImportModelFolderPayload>(*value)) {
    check_round_trip(import->expected);
    auto same = read_payload<ImportModelFolderPayload>(*value);
    mrvn::fuzz::require(same.has_value() && *same == *import, "reading is deterministic");
  }
  if (auto del = read_payload<DeleteModelFolderUnitsPayload>(*value)) check_round_trip(del->expected);
  return 0;
}
