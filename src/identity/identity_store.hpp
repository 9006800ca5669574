// The worker's mTLS identity on disk: identity.json, key.pem, cert.pem and
// ca.pem in the identity directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "identity/enroll_response.hpp"
#include "lib/worker_error.hpp"

namespace mrvn::identity {

/// The content of "identity.json"; members in file order.
struct IdentityMeta {
  std::string worker_id;
  std::string org_id;
  std::string role;
  /// The client certificate's expiry as the controller stated it.
  std::string not_after;
  /// SPKI pin of the controller CA.
  std::string spki_pin;
  /// "wss://{host}:{port}/ws/worker".
  std::string controller_url;

  friend bool operator==(const IdentityMeta&, const IdentityMeta&) = default;
};

/// The stored identity: its meta and the three PEM texts as read.
struct WorkerIdentity {
  IdentityMeta meta;
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;
  const std::string& worker_id() const { return meta.worker_id; }
};

/// MRVN_IDENTITY_DIR when set and valid UTF-8 (used unchanged, even when
/// empty), else "/etc/gpu-morvane/identity".
std::filesystem::path resolve_identity_dir();

/// Removes what identity writes that died left in the identity directory
/// (temporaries no live writer holds). At start.
void remove_stale_identity_temporaries();

/// "wss://{host}:{port}/ws/worker".
std::string format_controller_ws_url(std::string_view host, std::uint16_t port);

/// Loads the identity of `dir`. NotEnrolled when "identity.json" does not
/// exist (or its existence cannot be established); IdentityStore for an
/// unreadable or malformed "identity.json" ("identity.json: " + the JSON
/// error) and for the first unreadable PEM file ("cert.pem: " + the I/O
/// error). The PEM texts are not checked. Fixed names are opened without
/// following symbolic links. Reads files only.
[[nodiscard]] WorkerResult<WorkerIdentity> load_worker_identity(const std::filesystem::path& dir);

/// Reads `IdentityMeta` from JSON text: six required texts; unknown keys
/// are ignored, a key given twice is an error, the array form of the six
/// texts is accepted. The error is the JSON reader's message.
[[nodiscard]] std::expected<IdentityMeta, std::string> parse_identity_meta(std::string_view text);

/// The six keys in order, two-blank indentation, no final newline. Json
/// when a text is not valid UTF-8.
[[nodiscard]] WorkerResult<std::string> serialize_identity_meta(const IdentityMeta& meta);

/// Stores a fresh identity in `resolve_identity_dir()` after enrollment:
/// creates the directory (mode 0700), then writes key.pem, cert.pem (0600),
/// ca.pem (default mode) and identity.json (0600), each to a flushed
/// temporary file first, and renames them into place with identity.json
/// last, after removing the previous identity.json: an interruption leaves
/// either the old identity or a node that is not enrolled. Errors: Io for
/// file-system failures (nothing is replaced when a write fails), Json for
/// an unserialisable meta.
[[nodiscard]] WorkerResult<void> persist_worker_identity(std::string_view host, std::uint16_t port,
                                                         std::string_view key_pem, const EnrollResponse& response);

}  // namespace mrvn::identity
