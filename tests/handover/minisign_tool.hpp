// Key pairs and signatures made with Debian's minisign, for the release
// signature tests.
#pragma once

#include <string>

#include "support/subprocess.hpp"

namespace mrvn::test {

/// A fresh unencrypted key pair in its own directory.
class MinisignKeys {
 public:
  MinisignKeys();

  /// The one-line public key (56 base64 characters).
  const std::string& public_key() const { return public_key_; }
  std::string public_key_file() const { return dir_.file("key.pub"); }

  /// Signs `file` into "{file}.minisig" with `trusted_comment`: prehashed
  /// ("ED") unless `legacy` ("Ed"); returns the signature text.
  std::string sign(const std::string& file, const std::string& trusted_comment, bool legacy = false) const;

  /// minisign -V of `file` against `signature_file`.
  bool minisign_accepts(const std::string& file, const std::string& signature_file) const;

 private:
  testing::TempDir dir_;
  std::string public_key_;
};

}  // namespace mrvn::test
