// The worker's mTLS identity on disk: identity.json, key.pem, cert.pem and
// ca.pem in the identity directory.
#pragma once

#include <filesystem>
#include <string>

#include "lib/worker_error.hpp"

namespace mrvn::identity {

struct IdentityMeta {
  std::string controller_url;
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;
  std::string spki_pin;
};

struct WorkerIdentity {
  IdentityMeta meta;
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  const std::string& worker_id() const { return meta.worker_id; }
};

/// MRVN_IDENTITY_DIR when set, else "/etc/gpu-morvane/identity".
std::filesystem::path resolve_identity_dir();

/// Loads the identity: NotEnrolled when identity.json is absent; Io, Json or
/// IdentityStore errors for a damaged or unreadable identity. Reads files
/// only.
[[nodiscard]] WorkerResult<WorkerIdentity> load_worker_identity(const std::filesystem::path& dir);

}  // namespace mrvn::identity
