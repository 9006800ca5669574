// The config.json of a raw-weights folder, read for a private model's
// shape: any text gives each value either none or an integer 1..2^31-1,
// and the key-value heads fall back to the attention heads.
#include "fuzz_support.hpp"
#include "modules/model_import/engine/private/private_proof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mrvn;
  const std::string_view text = fuzz::text_of(data, size);
  const cache::PrivateModelArchitecture shape = model_import::private_architecture_from_config(text);
  for (const auto& value : {shape.num_attention_heads, shape.num_key_value_heads, shape.max_position_embeddings,
                            shape.hidden_size, shape.num_hidden_layers}) {
    fuzz::require(!value || (*value >= 1 && *value <= 2147483647), "shape value outside 1..2^31-1");
  }
  fuzz::require(shape.num_key_value_heads || !shape.num_attention_heads, "key-value heads lost their fallback");
  return 0;
}
