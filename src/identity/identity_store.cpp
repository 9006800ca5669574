#include "identity/identity_store.hpp"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "lib/env.hpp"
#include "lib/files.hpp"

namespace mrvn::identity {
namespace {

WorkerResult<std::string> read_identity_file(const std::filesystem::path& dir, const char* name) {
  auto text = files::read_file(dir / name);
  if (!text) return std::unexpected(WorkerError::identity_store(std::string(name) + ": " + text.error().to_string()));
  return std::move(*text);
}

}  // namespace

std::filesystem::path resolve_identity_dir() {
  if (auto dir = env::read_env_nonempty("MRVN_IDENTITY_DIR")) return *dir;
  return "/etc/gpu-morvane/identity";
}

WorkerResult<WorkerIdentity> load_worker_identity(const std::filesystem::path& dir) {
  auto meta_text = files::read_file(dir / "identity.json");
  if (!meta_text) {
    if (meta_text.error().kind() == IoKind::NotFound) return std::unexpected(WorkerError::not_enrolled());
    return std::unexpected(WorkerError::io(meta_text.error()));
  }
  const auto parsed = nlohmann::json::parse(*meta_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected(WorkerError::identity_store("identity.json is not a JSON object"));
  }
  WorkerIdentity id;
  const auto member = [&](const char* key, std::string& out) -> bool {
    const auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!member("controller_url", id.meta.controller_url) || !member("worker_id", id.meta.worker_id) ||
      !member("spki_pin", id.meta.spki_pin)) {
    return std::unexpected(WorkerError::identity_store("identity.json lacks required members"));
  }
  member("org_id", id.meta.org_id);
  member("role", id.meta.role);
  member("not_after", id.meta.not_after);
  auto key = read_identity_file(dir, "key.pem");
  if (!key) return std::unexpected(key.error());
  auto cert = read_identity_file(dir, "cert.pem");
  if (!cert) return std::unexpected(cert.error());
  auto ca = read_identity_file(dir, "ca.pem");
  if (!ca) return std::unexpected(ca.error());
  id.key_pem = std::move(*key);
  id.cert_pem = std::move(*cert);
  id.ca_pem = std::move(*ca);
  return id;
}

}  // namespace mrvn::identity
