// The bench module's command payloads (run, cancel, cancel-session), read
// from the command's text as the module reads them: no input crashes a
// reader, every refusal is a bad payload, and an accepted run names a run.
#include "fuzz_support.hpp"
#include "json/parse.hpp"
#include "module/strict_payload.hpp"
#include "modules/bench/wire/payloads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  auto doc = json::parse_document(fuzz::text_of(data, size));
  if (!doc) return 0;
  const json::Node node(*doc);
  auto check_error = [](const std::string& error) {
    fuzz::require(error.starts_with("bad payload: "), "a refusal is a bad payload");
  };
  if (auto run = bench::read_run_benchmark(node)) {
    fuzz::require(!run->runs.empty(), "an accepted run names a run");
    fuzz::require(run->recipeParams.is_object() && run->model.members.is_object(), "objects stay objects");
    for (const std::int64_t id : bench::job_gpu_ids(*run)) {
      if (auto index = bench::gpu_index_of(id)) fuzz::require(static_cast<std::int64_t>(*index) == id, "no wrap");
    }
  } else {
    check_error(run.error());
  }
  // The cancellations are decoded as the module decodes them; their id
  // ranges are the module's to judge.
  (void)json::read<bench::CancelBenchmarkPayload>(node);
  (void)json::read<bench::CancelBenchmarkSessionPayload>(node);
  return 0;
}
