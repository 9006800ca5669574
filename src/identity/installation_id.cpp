#include "identity/installation_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "identity/identity_files.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::identity {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::identity";

std::string normalise(std::string_view text) {
  std::string out(text::trim_unicode(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_normalised(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  if (id[14] != '4') return false;
  const char variant = id[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

std::string temporary_stem(const std::filesystem::path& target) {
  const auto stem = target.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return "machine-id";
  return stem;
}

// Steps of the creation that may lose the race to another process.
IoResult<void> create_linked(const std::filesystem::path& tmp, const std::filesystem::path& target,
                             const std::string& id) {
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last_os_error());
  while (::fchmod(fd.get(), 0600) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  if (auto r = files::write_all(fd.get(), id + "\n"); !r) return r;
  if (auto r = files::fsync_fd(fd.get()); !r) return r;
  fd.reset();
  // link() fails when the target exists: only one creator can win.
  if (::link(tmp.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

std::filesystem::path resolve_installation_id_path() {
  const char* value = std::getenv("MRVN_MACHINE_ID_FILE");
  if (value != nullptr && text::is_valid_utf8(value)) return value;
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
  if (entry_exists(path)) return read_installation_id(path);

  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(WorkerError::io(IoError::from_errno(ec.value())));
  }
  auto id = files::generate_uuid_v4();
  if (!id) return std::unexpected(id.error());
  auto tmp_uuid = files::generate_uuid_v4();
  if (!tmp_uuid) return std::unexpected(tmp_uuid.error());
  const auto tmp =
      (parent.empty() ? std::filesystem::path(".") : parent) / ("." + temporary_stem(path) + "." + *tmp_uuid + ".tmp");

  auto created = create_linked(tmp, path, *id);
  ::unlink(tmp.c_str());
  if (!created) {
    if (entry_exists(path)) return read_installation_id(path);
    return std::unexpected(WorkerError::io(created.error()));
  }
  (void)files::sync_parent_dir(path);
  log::info(kTarget, "installation id created", {{"path", path.string()}});
  return std::move(*id);
}

}  // namespace mrvn::identity
