// The benchmark program's standard output and error: lines cut from the
// stream at any point, each read as an output event, and the error tail.
// Checks that a line never exceeds its cap, every line is valid UTF-8, and
// the tail stays within its bound.
#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "modules/bench/pipeline/job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  // The first byte picks the piece size, so lines arrive cut anywhere.
  const std::size_t piece = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 64;
  bench::OutputLines lines(256);
  bench::OutputTail tail;
  auto take = [](std::string_view line) {
    fuzz::require(line.size() <= 256 * 3 + 3, "a kept line stays near its cap");
    fuzz::require(text::is_valid_utf8(line), "lines are valid UTF-8");
    (void)bench::parse_bench_output_line(line);
  };
  for (std::size_t at = 0; at < text.size(); at += piece) {
    lines.feed(text.substr(at, piece), take);
    tail.feed(text.substr(at, piece));
  }
  lines.finish(take);
  const std::string collected = tail.finish();
  fuzz::require(collected.size() <= bench::OutputTail::kHigh * 3 + 4, "the tail is bounded");
  (void)bench::parse_bench_output_line(text);
  return 0;
}
