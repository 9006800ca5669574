/*
 * Derives a stable import-unit id as the lowercase hex SHA-256 of kImportUnitHashDomain, a zero
 * byte, and four fields, each preceded by its length.
 */
#include "modules/model_import/plan/unit_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "lib/text.hpp"

namespace mrvn::model_import {

std::string hash_import_unit_id(std::string_view field1, std::string_view field2, std::string_view field3,
                                std::string_view field4) {
  // unique_ptr frees the digest context on every return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), kImportUnitHashDomain.data(), kImportUnitHashDomain.size());
  const unsigned char zero = 0;
  EVP_DigestUpdate(ctx.get(), &zero, 1);
  // Each field is preceded by its size as 8 big-endian bytes, so ("ab","c") and ("a","bc") hash
  // differently. Example: size 5 gives 00 00 00 00 00 00 00 05.
  for (const std::string_view field : {field1, field2, field3, field4}) {
    std::array<unsigned char, 8> length{};
    auto n = static_cast<std::uint64_t>(field.size());
    for (int i = 7; i >= 0; --i) {
      length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n & 0xFF);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx.get(), length.data(), length.size());
    EVP_DigestUpdate(ctx.get(), field.data(), field.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return text::hex_lower(std::span<const unsigned char>(digest.data(), size));
}

}  // namespace mrvn::model_import
