/*
 * Stores and loads the worker identity kept in one directory as identity.json plus three PEM
 * files. load_worker_identity checks for identity.json first, parses it, then reads key, cert and
 * CA in that order, stopping at the first failure. persist_worker_identity builds the meta from an
 * EnrollResponse, serialises it before touching the disk, prepares the directory and hands the
 * four files to replace_files_together with identity.json removed first and renamed last.
 * resolve_identity_dir reads the environment on each call.
 */
#include "identity/identity_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "identity/identity_files.hpp"
#include "json/decode.hpp"
#include "json/write.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace mrvn::identity {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::identity";
constexpr const char* kMetaFile = "identity.json";

WorkerResult<std::string> read_pem_file(const std::filesystem::path& dir, const char* name) {
  auto text = read_text_nofollow(dir / name);
  // The file name prefixes the I/O text, e.g. "key.pem: " followed by the error, so the caller
  // knows which file failed.
  if (!text) return std::unexpected(WorkerError::identity_store(std::string(name) + ": " + text.error().to_string()));
  return std::move(*text);
}

}  // namespace

json::Result<IdentityMeta> decode_json(const json::Node& node, json::Tag<IdentityMeta>) {
  IdentityMeta m;
  json::ObjectReader reader("struct IdentityMeta");
  // In array form the positions follow these calls: worker_id first, controller_url sixth.
  reader.accept_array_form()
      .required("worker_id", m.worker_id)
      .required("org_id", m.org_id)
      .required("role", m.role)
      .required("not_after", m.not_after)
      .required("spki_pin", m.spki_pin)
      .required("controller_url", m.controller_url);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return m;
}

std::filesystem::path resolve_identity_dir() {
  if (auto value = env::read_env_nonempty("MRVN_IDENTITY_DIR")) return *value;
  return "/etc/gpu-morvane/identity";
}

void remove_stale_identity_temporaries() {
  const auto dir = resolve_identity_dir();
  // Nothing is logged when no temporary was removed.
  if (const auto removed = files::remove_stale_temporaries_in(dir); removed > 0) {
    log::info(kTarget, "removed stale temporary identity files", {{"directory", dir.string()}, {"count", removed}});
  }
}

std::string format_controller_ws_url(std::string_view host, std::uint16_t port) {
  return "wss://" + std::string(host) + ":" + std::to_string(port) + "/ws/worker";
}

std::expected<IdentityMeta, std::string> parse_identity_meta(std::string_view text) {
  auto decoded = json::decode_text<IdentityMeta>(text);
  if (!decoded) return std::unexpected(decoded.error().message());
  return std::move(*decoded);
}

WorkerResult<std::string> serialize_identity_meta(const IdentityMeta& meta) {
  json::Value v = json::Value::object();
  v["worker_id"] = meta.worker_id;
  v["org_id"] = meta.org_id;
  v["role"] = meta.role;
  v["not_after"] = meta.not_after;
  v["spki_pin"] = meta.spki_pin;
  v["controller_url"] = meta.controller_url;
  auto text = json::write_pretty(v);
  if (!text) return std::unexpected(WorkerError::json(text.error().message()));
  return std::move(*text);
}

WorkerResult<WorkerIdentity> load_worker_identity(const std::filesystem::path& dir) {
  const auto meta_path = dir / kMetaFile;
  // A missing meta file means not enrolled, distinct from an unreadable one.
  if (!entry_exists(meta_path)) return std::unexpected(WorkerError::not_enrolled());
  auto meta_text = read_text_nofollow(meta_path);
  if (!meta_text) return std::unexpected(WorkerError::identity_store(meta_text.error().to_string()));
  auto meta = parse_identity_meta(*meta_text);
  if (!meta) return std::unexpected(WorkerError::identity_store(std::string(kMetaFile) + ": " + meta.error()));

  WorkerIdentity id;
  id.meta = std::move(*meta);
  auto key = read_pem_file(dir, "key.pem");
  if (!key) return std::unexpected(key.error());
  auto cert = read_pem_file(dir, "cert.pem");
  if (!cert) return std::unexpected(cert.error());
  auto ca = read_pem_file(dir, "ca.pem");
  if (!ca) return std::unexpected(ca.error());
  // Members are filled only after all three reads succeed, so no partial identity is returned.
  id.key_pem = std::move(*key);
  id.cert_pem = std::move(*cert);
  id.ca_pem = std::move(*ca);
  return id;
}

WorkerResult<void> persist_worker_identity(std::string_view host, std::uint16_t port, std::string_view key_pem,
                                           const EnrollResponse& response) {
  const auto dir = resolve_identity_dir();
  // Serialised first: a meta that cannot be written fails before any file
  // changes.
  IdentityMeta meta{response.worker_id, response.org_id,   response.role,
                    response.not_after, response.spki_pin, format_controller_ws_url(host, port)};
  auto meta_text = serialize_identity_meta(meta);
  if (!meta_text) return std::unexpected(meta_text.error());

  // An empty directory path skips creation, and open_directory then opens ".".
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error_code's value is taken as an errno for IoError.
    if (ec) return std::unexpected(WorkerError::io(IoError::from_errno(ec.value())));
  }
  auto dir_fd = open_directory(dir);
  if (!dir_fd) return std::unexpected(WorkerError::io(dir_fd.error()));
  // The directory keeps the private key; a failure to narrow its mode does
  // not stop enrollment.
  (void)::fchmod(dir_fd->get(), 0700);

  // Vector order is rename order: identity.json comes last, after the three PEM files are in
  // place.
  const std::vector<StagedFile> files = {
      {"key.pem", key_pem, true},
      {"cert.pem", response.certificate, true},
      {"ca.pem", response.ca, false},
      {kMetaFile, *meta_text, true},
  };
  // Naming identity.json for removal means a set renamed only in part is read as not enrolled
  // rather than as a mismatched identity.
  if (auto done = replace_files_together(dir_fd->get(), files, kMetaFile); !done) return done;
  log::info(kTarget, "identity persisted", {{"dir", dir.string()}, {"worker_id", response.worker_id}});
  return {};
}

}  // namespace mrvn::identity
