/*
 * Maintains the node's installation id file, a version-4 UUID kept as lower-case text with a
 * trailing newline. Reading goes through read_text_nofollow, then normalise and valid_normalised.
 * Creation writes a fresh id to a private temporary in the target's directory and hard-links it to
 * the target; linkat refuses an existing name, so concurrent creators settle on one file and the
 * loser rereads the winner's content. The temporary is unlinked after the link attempt either way.
 */
#include "identity/installation_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "identity/identity_files.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::identity {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::identity";

std::string normalise(std::string_view text) {
  // Only A-Z are lowered; other bytes are kept, so non-ASCII content later fails validation.
  std::string out(text::trim_unicode(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_normalised(std::string_view id) {
  // E.g. "0f8e2c1a-3b4d-4e5f-9a6b-7c8d9e0f1a2b": 36 characters, dashes at 8, 13, 18 and 23.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  // Position 14 is the version digit, position 19 the variant.
  if (id[14] != '4') return false;
  const char variant = id[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

std::string temporary_stem(const std::filesystem::path& target) {
  // "/etc/gpu-morvane/machine-id" gives "machine-id"; "id.txt" gives "id".
  const auto stem = target.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return "machine-id";
  return stem;
}

// Steps of the creation that may lose the race to another process.
IoResult<void> create_linked(int dir_fd, files::UniqueTemporary& tmp, const std::filesystem::path& target,
                             const std::string& id) {
  // Narrowed before any byte is written, so the id is never readable through a wider mode.
  while (::fchmod(tmp.fd.get(), 0600) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  if (auto r = files::write_all(tmp.fd.get(), id + "\n"); !r) return r;
  if (auto r = files::fsync_fd(tmp.fd.get()); !r) return r;
  // Closed before linking so the written, flushed content is final when the name appears.
  tmp.fd.reset();
  // link() fails when the target exists: only one creator can win.
  if (::linkat(dir_fd, tmp.name.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace

std::filesystem::path resolve_installation_id_path() {
  if (auto value = env::read_env_nonempty("MRVN_MACHINE_ID_FILE")) return *value;
  return "/etc/gpu-morvane/machine-id";
}

bool is_valid_installation_id(std::string_view text) { return valid_normalised(normalise(text)); }

WorkerResult<std::string> read_installation_id(const std::filesystem::path& path) {
  auto content = read_text_nofollow(path);
  if (!content) {
    return std::unexpected(WorkerError::identity_store(path.string() + ": " + content.error().to_string()));
  }
  std::string id = normalise(*content);
  if (!valid_normalised(id)) {
    return std::unexpected(WorkerError::identity_store(path.string() + " does not contain a valid UUIDv4"));
  }
  return id;
}

WorkerResult<std::string> load_or_create_installation_id() {
  const auto path = resolve_installation_id_path();
  const auto parent = path.parent_path();
  // A bare file name lives in ".".
  const auto dir = parent.empty() ? std::filesystem::path(".") : parent;
  // What a creation that died left behind.
  (void)files::remove_stale_temporaries(dir / temporary_stem(path));
  // An existing entry is only read, never rewritten; a symbolic link there fails the read.
  if (entry_exists(path)) return read_installation_id(path);

  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(WorkerError::io(IoError::from_errno(ec.value())));
  }
  auto id = files::generate_uuid_v4();
  if (!id) return std::unexpected(id.error());
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(WorkerError::io(IoError::last_os_error()));
  auto tmp = files::create_unique_temporary(dir_fd.get(), temporary_stem(path), 0600);
  if (!tmp) return std::unexpected(tmp.error());

  auto created = create_linked(dir_fd.get(), *tmp, path, *id);
  ::unlinkat(dir_fd.get(), tmp->name.c_str(), 0);
  if (!created) {
    // The target now existing means another creator won, so its id is returned.
    if (entry_exists(path)) return read_installation_id(path);
    return std::unexpected(WorkerError::io(created.error()));
  }
  (void)files::sync_parent_dir(path);
  log::info(kTarget, "installation id created", {{"path", path.string()}});
  return std::move(*id);
}

}  // namespace mrvn::identity
