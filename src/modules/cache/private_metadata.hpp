// The metadata of a private model (".mrvn-private.json" inside its
// repository directory): handle, manifest and shape, and the strict rules
// under which the worker accepts it. Failing any rule means "no metadata".
// Declared in namespace weights, beside the manifest it carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.hpp"
#include "modules/cache/weights_format.hpp"

namespace mrvn::cache {

inline constexpr std::uint64_t kPrivateMetadataMaxBytes = 67108864;
inline constexpr std::size_t kPrivateSlugMaxLen = 64;
inline constexpr std::uint64_t kPrivateArchitectureMax = 2147483647;

struct PrivateModelArchitecture {
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_key_value_heads;
  std::optional<std::uint64_t> max_position_embeddings;
  std::optional<std::uint64_t> hidden_size;
  std::optional<std::uint64_t> num_hidden_layers;
  friend bool operator==(const PrivateModelArchitecture&, const PrivateModelArchitecture&) = default;
};

struct PrivateModelMetadata {
  std::uint32_t version = 1;
  std::string handle;
  WeightsManifest manifest;
  PrivateModelArchitecture architecture;
  friend bool operator==(const PrivateModelMetadata&, const PrivateModelMetadata&) = default;
};

/// Reads, validates and checks every listed file's size; none on any failure.
std::optional<PrivateModelMetadata> load_private_model_metadata(const std::filesystem::path& repo_dir,
                                                                std::string_view repo_id, std::string_view revision);
bool validate_private_model_metadata(const PrivateModelMetadata& metadata, std::string_view repo_id,
                                     std::string_view revision);
json::Value serialize_private_model_metadata_value(const PrivateModelMetadata& metadata);
[[nodiscard]] json::Result<PrivateModelMetadata> deserialize_private_model_metadata(std::string_view bytes);

json::Result<PrivateModelArchitecture> decode_json(const json::Node& node, json::Tag<PrivateModelArchitecture>);
json::Result<PrivateModelMetadata> decode_json(const json::Node& node, json::Tag<PrivateModelMetadata>);

}  // namespace mrvn::cache
