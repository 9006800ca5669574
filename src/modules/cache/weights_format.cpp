/*
 * Checks, hashes and converts weights manifests. compute_manifest_root_sha256 hashes a text built
 * from each file's path, digest and size in path order. check_manifest_consistency compares that
 * hash and the sum of sizes with the recorded root and total. is_valid_weights_manifest adds
 * version, count, size, path, digest and duplicate rules on top. The decode_json overloads read
 * the fields through json::ObjectReader, and the read_ functions pass text or values to the json
 * decoders.
 */
#include "modules/cache/weights_format.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "lib/text.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest's return value is ignored; for SHA-256, len becomes 32, which gives 64 hex digits.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return text::hex_lower(std::span(digest, len));
}

}  // namespace

std::expected<void, std::string> validate_canonical_relative_path(std::string_view path, std::string_view description) {
  const auto fail = [&] {
    return std::unexpected("invalid " + std::string(description) + ": expected a canonical relative path");
  };
  if (path.empty() || path.front() == '/') return fail();
  // Backslashes and NUL bytes are rejected anywhere in the path.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return fail();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Example: "a//b" and "a/" hold an empty part and "a/./b" holds ".", so each fails, while
    // "a/b" passes.
    if (part.empty() || part == "." || part == "..") return fail();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string compute_manifest_root_sha256(const std::vector<ManifestFile>& files) {
  std::vector<const ManifestFile*> order;
  order.reserve(files.size());
  for (const auto& f : files) order.push_back(&f);
  // std::string compares bytes as unsigned char. The sort is stable, so duplicate paths keep their
  // input order and the hash stays deterministic.
  std::ranges::stable_sort(order, [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
  std::string text;
  for (const auto* f : order) {
    text += f->path;
    text += '\n';
    text += f->sha256;
    text += '\n';
    text += std::to_string(f->size);
    text += '\n';
  }
  return sha256_hex(text);
}

bool check_manifest_consistency(const WeightsManifest& manifest) {
  std::uint64_t sum = 0;
  for (const auto& f : manifest.files) {
    // A size sum that overflows 64 bits makes the manifest inconsistent rather than wrapping.
    if (__builtin_add_overflow(sum, f.size, &sum)) return false;
  }
  return sum == manifest.total_size && compute_manifest_root_sha256(manifest.files) == manifest.root_sha256;
}

bool is_lower_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_valid_weights_manifest(const WeightsManifest& manifest) {
  if (manifest.version != 1) return false;
  if (manifest.files.empty() || manifest.files.size() > kManifestMaxFiles) return false;
  if (manifest.total_size > kManifestMaxTotalSize) return false;
  for (const auto& f : manifest.files) {
    // Paths are checked before the consistency check, which hashes every entry.
    if (!validate_canonical_relative_path(f.path, "weights manifest file path")) return false;
  }
  if (!check_manifest_consistency(manifest)) return false;
  for (const auto& f : manifest.files) {
    // Each size is also bounded alone; the total check cannot see per-file values that wrap.
    if (f.size > kManifestMaxTotalSize || !is_lower_sha256_hex(f.sha256)) return false;
  }
  std::vector<std::string_view> paths;
  paths.reserve(manifest.files.size());
  for (const auto& f : manifest.files) paths.push_back(f.path);
  std::ranges::sort(paths);
  // After sorting, equal paths sit next to each other, so any duplicate rejects the manifest.
  return std::ranges::adjacent_find(paths) == paths.end();
}

json::Value serialize_weights_manifest_value(const WeightsManifest& manifest) {
  json::Value files = json::Value::array();
  for (const auto& f : manifest.files) {
    json::Value item = json::Value::object();
    item["path"] = f.path;
    item["sha256"] = f.sha256;
    item["size"] = f.size;
    files.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["version"] = manifest.version;
  out["files"] = std::move(files);
  out["total_size"] = manifest.total_size;
  out["root_sha256"] = manifest.root_sha256;
  return out;
}

json::Result<ManifestFile> decode_json(const json::Node& node, json::Tag<ManifestFile>) {
  ManifestFile f;
  json::ObjectReader r("struct ManifestFile");
  r.accept_array_form().required("path", f.path).required("sha256", f.sha256).required("size", f.size);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return f;
}

json::Result<WeightsManifest> decode_json(const json::Node& node, json::Tag<WeightsManifest>) {
  WeightsManifest m;
  json::ObjectReader r("struct WeightsManifest");
  r.accept_array_form()
      .required("version", m.version)
      .required("files", m.files)
      .required("total_size", m.total_size)
      .required("root_sha256", m.root_sha256);
  if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
  return m;
}

json::Result<WeightsManifest> read_weights_manifest_text(std::string_view text) {
  return json::decode_text<WeightsManifest>(text);
}

json::Result<WeightsManifest> read_weights_manifest_value(const json::Value& value) {
  return json::decode<WeightsManifest>(value);
}

}  // namespace mrvn::cache
