// Minisign signatures of releases: the public key and signature texts,
// Ed25519 verification of the artifact ("Ed": over its bytes; "ED": over
// its BLAKE2b-512 digest) and of the trusted comment, and the release the
// trusted comment binds ("{name}@{build id}", never an older build).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mrvn::handover {

struct ArtifactFile;

/// What a verified signature binds.
struct SignedRelease {
  /// The artifact name before the first "@" of the trusted comment.
  std::string name;
  /// Everything after that "@", "-dirty" included.
  std::string build_id;

  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

/// A minisign public key: "Ed" (or "ED"), key id, Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

/// A minisign signature file's content.
struct MinisignSignature {
  /// "ED": the signature covers the BLAKE2b-512 digest of the artifact.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  /// The third line after "trusted comment: ", as signed.
  std::string trusted_comment;
  /// Covers `signature` followed by `trusted_comment`.
  std::array<std::uint8_t, 64> global_signature{};
};

/// The reasons a key or signature text is refused.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";

/// The refusal of a legacy ("Ed") signature over exactly 64 bytes: no
/// signature covers the algorithm bytes, so it may be another artifact's
/// prehashed ("ED") signature presented with its BLAKE2b-512 digest.
inline constexpr std::string_view kLegacyDigestSizedRefusal =
    "signature verification failed: a legacy (\"Ed\") signature over 64 bytes is refused, as it may be the "
    "prehashed signature of another artifact";

/// The one-line base64 form (42 bytes decoded); the error is one of the
/// reasons above.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

/// The four lines of a signature file: untrusted comment (ignored), the
/// signature (74 bytes decoded), "trusted comment: " and the comment, the
/// global signature (64 bytes decoded). Lines end with "\n" or "\r\n"; only
/// line ends may follow the fourth. The error is one of the reasons above.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

/// The release the trusted comment binds: split at its first "@", the
/// build id of the form 14 digits "-" 40 lowercase hex digits ["-dirty"],
/// the name `expected_name`, and a build time (the first 14 characters) not
/// before that of `current_build_id` (an empty or shorter one refuses
/// nothing). The error is the refusal's text.
std::expected<SignedRelease, std::string> check_release_binding(std::string_view trusted_comment,
                                                                std::string_view expected_name,
                                                                std::string_view current_build_id);

/// Verifies `signature` over `artifact` with `public_key`, then the
/// release binding. Errors: "embedded public key invalid: {reason}",
/// "invalid signature format: {reason}", kLegacyDigestSizedRefusal,
/// "signature verification failed", and those of check_release_binding.
std::expected<SignedRelease, std::string> verify_release_signature(std::string_view public_key,
                                                                   std::span<const std::uint8_t> artifact,
                                                                   std::string_view signature,
                                                                   std::string_view expected_name,
                                                                   std::string_view current_build_id);

/// The same for a downloaded artifact, read from its file (which is not
/// copied into memory). A read failure: "cannot read the artifact: {}".
std::expected<SignedRelease, std::string> verify_release_signature(std::string_view public_key,
                                                                   const ArtifactFile& artifact,
                                                                   std::string_view signature,
                                                                   std::string_view expected_name,
                                                                   std::string_view current_build_id);

}  // namespace mrvn::handover
