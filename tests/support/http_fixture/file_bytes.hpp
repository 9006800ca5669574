// Whole-file reads and writes and SHA-256 texts for download tests.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "lib/text.hpp"

namespace mrvn::testing {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, like an
// empty file.
inline std::string read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Creates the parent folders too.
inline void write_file_bytes(const std::filesystem::path& p, std::string_view bytes) {
  // `create_directories` throws when the parent folders cannot be made.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Any EVP digest, SHA-256 by default; `len` comes from `EVP_Digest`, so SHA-256's 32 bytes give 64
// lower-case hex characters.
inline std::string digest_hex(std::string_view bytes, const EVP_MD* kind = EVP_sha256()) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, kind, nullptr);
  return text::hex_lower(std::span<const unsigned char>(md, len));
}

}  // namespace mrvn::testing
