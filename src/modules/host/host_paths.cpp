#include "modules/host/host_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::host {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kTraversable{"/", "/root", "/home", "/var"};
constexpr std::array<std::string_view, 17> kDenied{
    "/bin", "/boot", "/dev",  "/etc", "/lib",           "/lib32",          "/lib64",
    "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr", "/var/lib/containerd",
    "/var/lib/docker", "/var/lib/kubelet", "/var/run"};

constexpr std::string_view kTraversableReason = "Browse to a specific subdirectory before selecting a cache folder.";
constexpr std::string_view kSelectableReason = "Allowed by the fixed node policy.";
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

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Denied: return "denied";
    case Verdict::Traversable: return "traversable";
    case Verdict::Selectable: return "selectable";
  }
  return "denied";
}

HostPathVerdict check_fixed_node_path_policy(const fs::path& path) {
  const auto names = components(path.native());
  for (const auto entry : kTraversable) {
    if (names == components(entry)) return {Verdict::Traversable, std::string(kTraversableReason)};
  }
  for (const auto entry : kDenied) {
    if (starts_with(names, components(entry))) {
      return {Verdict::Denied,
              "\"" + path_text(path) + "\" is at or under the system directory " + std::string(entry)};
    }
  }
  return {Verdict::Selectable, std::string(kSelectableReason)};
}

std::span<const std::string_view> fixed_denied_system_trees() { return kDenied; }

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
  auto resolved = files::resolve_nearest_existing(path);
  if (!resolved) {
    const auto error = IoError::from_errno(resolved.error().error).to_string();
    return std::unexpected("cannot resolve " + path_text(resolved.error().ancestor) + ": " + error);
  }
  return std::move(*resolved);
}

IoResult<void> create_directories_beneath_root(const fs::path& path) {
  constexpr int kDirFlags = O_PATH | O_DIRECTORY;
  auto chain = files::DirectoryChain::open_prefix(path, kDirFlags);
  if (!chain) return std::unexpected(IoError::from_errno(chain.error()));
  if (chain->stop_error() != 0 && chain->stop_error() != ENOENT) {
    return std::unexpected(IoError::from_errno(chain->stop_error()));
  }
  for (const auto& name : std::vector<std::string>(chain->rest())) {
    if (::mkdirat(chain->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
    // Whatever now stands under that name must be a directory, not a link.
    if (auto entered = chain->descend(name); !entered) return std::unexpected(IoError::from_errno(entered.error()));
  }
  return {};
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

}  // namespace mrvn::host
