// The payloads of the staging commands, and the check of a source plan
// before its texts name paths.
#include <cctype>

#include "fuzz_support.hpp"
#include "modules/staging/model/stage_model.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/traffic/traffic_gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  // Each payload type is decoded from the same input only to find crashes; only the stage payload
  // goes on to the checks below.
  const std::string_view text = fuzz::text_of(data, size);
  (void)json::decode_text<staging::StageOperationLimits>(text);
  (void)json::decode_text<staging::ExtendStageSourcesPayload>(text);
  (void)json::decode_text<staging::StageControlCommand>(text);
  (void)json::decode_text<staging::DescribeModelFilesPayload>(text);
  (void)json::decode_text<traffic::InferencePressure>(text);
  auto stage = json::decode_text<staging::StageResourcesPayload>(text);
  // Without a source plan there are no paths to check.
  if (!stage || !stage->sourcePlan) return 0;
  // Past this point the plan passed validation, so the checks below state what validation promises
  // for the revision and for every path.
  if (!staging::validate_source_plan(stage->model, *stage->sourcePlan)) return 0;
  const auto revision = staging::exact_model_revision(stage->model);
  // The revision must exist and be 40 or 64 characters long, and each character must be a hex
  // digit.
  fuzz::require(revision && (revision->size() == 40 || revision->size() == 64), "an accepted revision is exact");
  for (const char c : *revision) fuzz::require(std::isxdigit(static_cast<unsigned char>(c)) != 0, "hex revision");
  for (const auto& file : stage->sourcePlan->files) {
    const std::string& p = file.relPath;
    fuzz::require(!p.empty() && p.front() != '/', "an accepted path is relative");
    fuzz::require(p.find('\0') == std::string::npos && p.find('\\') == std::string::npos, "no NUL or backslash");
    // Segments are read as in the source-plan target: split at each '/', with the last running to
    // the end of the path.
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = p.find('/', start);
      const std::string segment = p.substr(start, slash == std::string::npos ? slash : slash - start);
      fuzz::require(segment != ".." && segment != "." && !segment.empty(), "no parent or empty segment");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return 0;
}
