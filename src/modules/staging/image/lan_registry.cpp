/*
 * Builds the daemon-free parts of a pull from a LAN registry: the address and reference strings,
 * the canonical tag the image keeps, progress text, credentials, the test for an authorisation
 * failure, and the alias and certificate files on disk. The alias file name is a SHA-256 hash of
 * the reference, so read_image_alias compares the stored canonical text against the asked image
 * before returning it. write_image_alias and the non-private certificate write share
 * replace_readable_file. It writes a temporary in the target directory, flushes it, renames it
 * over the target and then flushes the directory. Private certificate files go through
 * files::write_private_file_atomically instead.
 */
#include "modules/staging/image/lan_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "modules/registry/image_reference.hpp"
#include "modules/registry/registry_front.hpp"
#include "modules/staging/chunked/digest.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;

namespace {

/// Aliases are a few hundred bytes; anything larger is not one.
constexpr std::size_t kMaxAliasBytes = 64 * 1024;

/// Replaces `path` by rename with a temporary made by `create_unique_temporary`
/// (create-new, no link following, `mode` before the umask), flushed first.
std::expected<void, std::string> replace_readable_file(const fs::path& path, std::string_view contents) {
  // The directory is opened once, and temporary creation, unlink, rename and the directory flush
  // all act relative to this descriptor, so the temporary and the final name always share one
  // directory.
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last_os_error().to_string());
  auto tmp = files::create_unique_temporary(dir.get(), path.filename().string(), 0644);
  if (!tmp) return std::unexpected(tmp.error().to_string());
  // Once the temporary exists, every failure path unlinks it so no stray temporary is left behind;
  // the unlink's own result is ignored.
  auto fail = [&](const IoError& e) {
    ::unlinkat(dir.get(), tmp->name.c_str(), 0);
    return std::unexpected(e.to_string());
  };
  if (auto w = files::write_all(tmp->fd.get(), contents); !w) return fail(w.error());
  // Flushing before the rename means the rename can only ever expose complete contents, never a
  // partly written file.
  if (auto f = files::fsync_fd(tmp->fd.get()); !f) return fail(f.error());
  if (::renameat(dir.get(), tmp->name.c_str(), dir.get(), path.filename().c_str()) != 0) {
    return fail(IoError::last_os_error());
  }
  (void)files::fsync_fd(dir.get());
  return {};
}

}  // namespace

std::string lan_registry_address(std::string_view host, std::uint16_t port) {
  std::string address;
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    address.append("[").append(host).append("]");
  } else {
    address.append(host);
  }
  return address + ":" + std::to_string(port);
}

std::expected<std::string, std::string> lan_registry_reference(std::string_view address, std::string_view image) {
  const auto parsed = registry::parse_image_reference(image);
  std::string name = registry::encode_registry_name(parsed.repository);
  // The limit is checked on the encoded name, whose length grows with the repository's length, so
  // an overlong repository fails here before any pull is attempted.
  if (name.size() > kMaxLanNameLength) return std::unexpected(std::string(kRepositoryTooLongText));
  std::string reference(address);
  // The separator follows the parsed reference: "@" before a digest and ":" before a tag, giving
  // for example "{address}/{name}:v1".
  reference.append("/").append(name).append(parsed.is_digest ? "@" : ":").append(parsed.reference);
  return reference;
}

CanonicalTag canonical_tag(std::string_view image) {
  auto parsed = registry::parse_image_reference(image);
  CanonicalTag out{.repo = std::move(parsed.repository), .tag = {}};
  if (!parsed.is_digest) {
    out.tag = std::move(parsed.reference);
    return out;
  }
  // Only the text before the first "@" is searched. A colon counts as a tag only when it comes
  // after the last "/". Example: "repo:v1@sha256:ab" gives tag "v1", while
  // "host:5000/repo@sha256:ab" has its colon before the slash and so gets kDigestTag.
  const std::string_view named = image.substr(0, image.find('@'));
  const auto colon = named.rfind(':');
  const auto slash = named.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.tag = std::string(named.substr(colon + 1));
  } else {
    out.tag = std::string(kDigestTag);
  }
  return out;
}

std::string format_pull_progress(const docker::PullProgress& item) {
  std::string line;
  // Parts are joined in the order status, id, progress, and empty ones are skipped. Example:
  // status "Downloading", id "" and progress "[==> ]" give "Downloading · [==> ]".
  for (const std::string* part : {&item.status, &item.id, &item.progress}) {
    if (part->empty()) continue;
    if (!line.empty()) line += " · ";
    line += *part;
  }
  return line.empty() ? std::string("pulling image layers") : line;
}

docker::RegistryAuth lan_registry_credentials(std::string grant) {
  docker::RegistryAuth auth;
  auth.username = "registry";
  auth.password = std::move(grant);
  return auth;
}

bool is_authorization_failure(std::string_view error) {
  // Any "401" substring counts as a match. The case folding below is ASCII-only and applies just
  // to the "unauthorized" test.
  if (error.find("401") != std::string_view::npos) return true;
  std::string lower(error);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("unauthorized") != std::string::npos;
}

fs::path image_alias_path(const fs::path& runtime_dir, std::string_view image) {
  // Hashing the whole reference gives a fixed-length file name whatever characters the reference
  // contains.
  Digest digest(Digest::Kind::Sha256);
  digest.update(image);
  return runtime_dir / kImageAliasDirName / (digest.finish_hex() + ".json");
}

std::expected<std::string, std::string> encode_image_alias(const ImageAlias& alias) {
  json::Value value = json::Value::object();
  value["canonical"] = alias.canonical;
  value["image_id"] = alias.image_id;
  auto text = json::write_compact(value);
  if (!text) return std::unexpected(text.error().to_string());
  return std::move(*text);
}

std::optional<ImageAlias> parse_image_alias(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto canonical = value->find("canonical");
  const auto image_id = value->find("image_id");
  if (canonical == value->end() || image_id == value->end() || !canonical->is_string() || !image_id->is_string()) {
    return std::nullopt;
  }
  return ImageAlias{.canonical = canonical->get<std::string>(), .image_id = image_id->get<std::string>()};
}

std::optional<ImageAlias> read_image_alias(const fs::path& runtime_dir, std::string_view image) {
  // Every read failure, including one caused by the kMaxAliasBytes cap, is treated as no alias.
  auto text = files::read_small_regular_file(image_alias_path(runtime_dir, image), kMaxAliasBytes);
  if (!text) return std::nullopt;
  auto alias = parse_image_alias(*text);
  // A file whose stored canonical text differs from the asked reference, even by case or spelling,
  // is not used.
  if (!alias || alias->canonical != image) return std::nullopt;
  return alias;
}

std::expected<void, std::string> write_image_alias(const fs::path& runtime_dir, const ImageAlias& alias) {
  const fs::path path = image_alias_path(runtime_dir, alias.canonical);
  if (!path.has_parent_path()) return std::unexpected(std::string("alias path has no parent"));
  std::error_code ec;
  // The alias directory is created on demand, so the first write under a fresh runtime directory
  // succeeds; a directory that already exists is not an error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create image alias dir: " + ec.message());
  auto text = encode_image_alias(alias);
  if (!text) return std::unexpected("encode image alias: " + text.error());
  auto written = replace_readable_file(path, *text);
  if (!written) return std::unexpected("write image alias: " + written.error());
  return {};
}

fs::path docker_certs_root() {
  // Present but empty is used as it is.
  if (const char* value = std::getenv("MRVN_DOCKER_CERTS_DIR")) return fs::path(value);
  return fs::path(kDefaultDockerCertsDir);
}

std::expected<void, std::string> write_docker_certs_file(const fs::path& path, std::string_view contents,
                                                         bool private_file) {
  if (!path.has_parent_path()) return std::unexpected(std::string("certificate path has no parent"));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create certs.d: " + ec.message());
  if (private_file) {
    // Made 0600 from its creation, never chmod-ed afterwards.
    auto written = files::write_private_file_atomically(path, contents);
    if (!written) return std::unexpected("write certs.d: " + written.error().to_string());
    return {};
  }
  // Public certificate files take the same rename-based replacement as aliases, created with mode
  // 0644 before the umask.
  auto written = replace_readable_file(path, contents);
  if (!written) return std::unexpected("write certs.d: " + written.error());
  return {};
}

}  // namespace mrvn::staging
