// Incremental SHA-256 and SHA-1 over OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace mrvn::staging {

class Digest {
 public:
  enum class Kind { Sha256, Sha1 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void update(std::string_view bytes);
  /// Lowercase hexadecimal; the digest cannot be fed afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mrvn::staging
