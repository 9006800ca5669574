#include "modules/host/host_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScopeReason = "Sensitive system trees are excluded by the fixed node policy.";

// The names of an absolute path below "/", without empty and "." names.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto name = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return names;
}

// `base` followed by names[from, to).
fs::path join(const fs::path& base, const std::vector<std::string>& names, std::size_t from, std::size_t to) {
  fs::path out = base;
  for (std::size_t i = from; i < to; ++i) out /= names[i];
  return out;
}

// Whether `path` exists, following links; errors count as missing.
bool path_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

json::Value fixed_browse_scope_value() {
  json::Value scope = json::Value::object();
  scope["root"] = "/";
  scope["reason"] = kScopeReason;
  return scope;
}

std::expected<fs::path, std::string> validate_host_path(std::string_view text) {
  if (text::trim_unicode(text).empty()) return std::unexpected(std::string("path is required"));
  if (!text.starts_with('/')) return std::unexpected(std::string("path must be absolute"));
  const auto names = components(text);
  if (std::ranges::find(names, "..") != names.end()) {
    return std::unexpected(std::string("path traversal ('..') is not allowed"));
  }
  // The system calls would see only the part before a NUL.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("path must not contain NUL characters"));
  }
  return fs::path(std::string(text));
}

std::expected<fs::path, std::string> resolve_host_path(const fs::path& path) {
  const auto names = components(path.native());
  // The nearest existing ancestor: the path itself or a parent.
  std::size_t kept = names.size();
  while (!path_exists(join("/", names, 0, kept))) {
    if (kept == 0) return std::unexpected(std::string("path has no resolvable absolute ancestor"));
    --kept;
  }
  const fs::path ancestor = join("/", names, 0, kept);
  std::error_code ec;
  const fs::path canonical = fs::canonical(ancestor, ec);
  if (ec) {
    const auto error = IoError::from_errno(ec.value()).to_string();
    return std::unexpected("cannot resolve " + path_text(ancestor) + ": " + error);
  }
  return join(canonical, names, kept, names.size());
}

IoResult<void> create_directories_beneath_root(const fs::path& path) {
  constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open("/", kDirFlags));
  if (!dir) return std::unexpected(IoError::last_os_error());
  for (const auto& name : components(path.native())) {
    if (name == "..") return std::unexpected(IoError::from_errno(EINVAL));
    int fd = ::openat(dir.get(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::last_os_error());
      }
      // Whatever now stands under that name must be a directory, not a link.
      fd = ::openat(dir.get(), name.c_str(), kDirFlags);
    }
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    dir.reset(fd);
  }
  return {};
}

}  // namespace mrvn::host
