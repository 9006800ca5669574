// Prometheus text scraped from inference engines.
#include "engine_metrics/prometheus.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  // The same input is read both as one sample line and as a whole scrape searched for named
  // metrics.
  const std::string_view text = fuzz::text_of(data, size);
  (void)engine_metrics::parse_prometheus_sample_line(text);
  // One engine metric name and one single-letter name, so the same text is searched for a long and
  // a short name.
  const std::string_view names[] = {"vllm:num_requests_running", "a"};
  (void)engine_metrics::max_prometheus_metrics(text, names);
  return 0;
}
