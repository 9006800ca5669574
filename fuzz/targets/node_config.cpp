// NODE_LABELS and the controller URL list from the environment.
#include "config/worker_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mrvn::fuzz::text_of(data, size);
  (void)mrvn::config::parse_node_labels(text);
  (void)mrvn::config::parse_controller_urls(text);
  return 0;
}
