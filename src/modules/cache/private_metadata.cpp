/*
 * Decodes, encodes, checks and loads the metadata of a private model, and any failed rule turns
 * into a plain "no". The decode_json overloads turn JSON into the two structs and reject unknown
 * keys. validate_private_model_metadata then checks the decoded value against the repo id and
 * revision it must match. load_private_model_metadata chains a bounded read, the decode and the
 * validation, then confirms each listed file on disk. Every failure there returns nullopt, with no
 * reason given.
 */
#include "modules/cache/private_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "lib/files.hpp"
#include "lib/paths.hpp"
#include "modules/cache/layout.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first and last characters must be ASCII alphanumeric, and every character must be lowercase,
// a digit, '.', '_' or '-', so an uppercase letter fails the whole slug. "llama-3.1" passes; "-a",
// "a--b", "a..b" and anything longer than kPrivateSlugMaxLen fail.
bool valid_slug(std::string_view slug) {
  if (slug.empty()) return false;
  if (!is_ascii_alnum(slug.front()) || !is_ascii_alnum(slug.back()) || slug.size() > kPrivateSlugMaxLen) return false;
  if (slug.find("--") != std::string_view::npos || slug.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(slug, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// An absent value is accepted; a present one must lie in 1..kPrivateArchitectureMax, so 0 fails.
bool valid_architecture_value(const std::optional<std::uint64_t>& v) {
  return !v || (*v >= 1 && *v <= kPrivateArchitectureMax);
}

// Tests the rest of the path from each component's start, so "a/b/c" is tested as "a/b/c", "b/c"
// and "c". The prefix counts only at a component's start.
bool has_reserved_component(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (path.substr(start).starts_with(cache::kReservedComponentPrefix)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// An absent value becomes JSON null, so the serialized architecture object carries all five keys.
json::Value optional_value(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

bool validate_private_model_metadata(const PrivateModelMetadata& m, std::string_view repo_id,
                                     std::string_view revision) {
  // The cheap whole-object checks run before the per-file loop. The handle must equal repo_id
  // exactly, and repo_id must be "mrvn/" followed by a valid slug.
  if (m.version != 1) return false;
  if (m.handle != repo_id) return false;
  constexpr std::string_view kOwnerPrefix = "mrvn/";
  if (!repo_id.starts_with(kOwnerPrefix)) return false;
  if (!valid_slug(repo_id.substr(kOwnerPrefix.size()))) return false;
  if (m.manifest.version != 1 || m.manifest.files.empty() || m.manifest.files.size() > kManifestMaxFiles) return false;
  // The revision is the manifest's root hash itself and must also be lowercase hex.
  if (m.manifest.root_sha256 != revision || !is_lower_sha256_hex(revision)) return false;
  if (!check_manifest_consistency(m.manifest) || m.manifest.total_size > kManifestMaxTotalSize) return false;
  const auto& a = m.architecture;
  if (!valid_architecture_value(a.num_attention_heads) || !valid_architecture_value(a.num_key_value_heads) ||
      !valid_architecture_value(a.max_position_embeddings) || !valid_architecture_value(a.hidden_size) ||
      !valid_architecture_value(a.num_hidden_layers)) {
    return false;
  }
  // Holds views into the manifest's own strings, which live as long as `m`. A path listed twice
  // fails at the insert.
  std::set<std::string_view> seen;
  for (const auto& f : m.manifest.files) {
    if (!validate_canonical_relative_path(f.path, "private manifest file path")) return false;
    if (has_reserved_component(f.path)) return false;
    if (!is_lower_sha256_hex(f.sha256) || f.size > kManifestMaxTotalSize) return false;
    if (!seen.insert(f.path).second) return false;
  }
  return true;
}

json::Result<PrivateModelArchitecture> decode_json(const json::Node& node, json::Tag<PrivateModelArchitecture>) {
  PrivateModelArchitecture a;
  json::ObjectReader r("struct PrivateModelArchitecture");
  // Any unknown key fails the decode. All five architecture fields are optional and may be null.
  r.refuse_unknown()
      .accept_array_form()
      .optional("numAttentionHeads", a.num_attention_heads)
      .optional("numKeyValueHeads", a.num_key_value_heads)
      .optional("maxPositionEmbeddings", a.max_position_embeddings)
      .optional("hiddenSize", a.hidden_size)
      .optional("numHiddenLayers", a.num_hidden_layers);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return a;
}

json::Result<PrivateModelMetadata> decode_json(const json::Node& node, json::Tag<PrivateModelMetadata>) {
  PrivateModelMetadata m;
  json::ObjectReader r("struct PrivateModelMetadata");
  // Unlike the architecture, all four keys are required here.
  r.refuse_unknown()
      .accept_array_form()
      .required("version", m.version)
      .required("handle", m.handle)
      .required("manifest", m.manifest)
      .required("architecture", m.architecture);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return m;
}

json::Result<PrivateModelMetadata> deserialize_private_model_metadata(std::string_view bytes) {
  return json::decode_text<PrivateModelMetadata>(bytes);
}

json::Value serialize_private_model_metadata_value(const PrivateModelMetadata& m) {
  json::Value arch = json::Value::object();
  arch["numAttentionHeads"] = optional_value(m.architecture.num_attention_heads);
  arch["numKeyValueHeads"] = optional_value(m.architecture.num_key_value_heads);
  arch["maxPositionEmbeddings"] = optional_value(m.architecture.max_position_embeddings);
  arch["hiddenSize"] = optional_value(m.architecture.hidden_size);
  arch["numHiddenLayers"] = optional_value(m.architecture.num_hidden_layers);
  json::Value out = json::Value::object();
  out["version"] = m.version;
  out["handle"] = m.handle;
  out["manifest"] = serialize_weights_manifest_value(m.manifest);
  out["architecture"] = std::move(arch);
  return out;
}

std::optional<PrivateModelMetadata> load_private_model_metadata(const fs::path& repo_dir, std::string_view repo_id,
                                                                std::string_view revision) {
  // A missing, unreadable or oversized file yields nullopt, like a file that fails validation.
  auto bytes = files::read_small_regular_file(repo_dir / cache::kPrivateMetadataName, kPrivateMetadataMaxBytes);
  if (!bytes) return std::nullopt;
  auto metadata = deserialize_private_model_metadata(*bytes);
  if (!metadata || !validate_private_model_metadata(*metadata, repo_id, revision)) return std::nullopt;
  std::error_code ec;
  // The canonical repository path is the bound that every resolved file must stay at or under. A
  // link in the snapshot that leads outside the repository rejects the whole metadata.
  const fs::path repo = fs::canonical(repo_dir, ec);
  if (ec || !fs::is_directory(repo, ec)) return std::nullopt;
  const fs::path snapshot = repo_dir / "snapshots" / metadata->manifest.root_sha256;
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  for (const auto& f : metadata->manifest.files) {
    const fs::path resolved = fs::canonical(snapshot / f.path, ec);
    if (ec || !paths::at_or_under(resolved, repo)) return std::nullopt;
    // stat follows the resolved target. st_size is signed, so it is cast before it is compared
    // with the manifest's size.
    struct stat fst {};
    if (::stat(resolved.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) ||
        static_cast<std::uint64_t>(fst.st_size) != f.size) {
      return std::nullopt;
    }
  }
  return std::move(*metadata);
}

}  // namespace mrvn::cache
