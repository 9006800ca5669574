/*
 * Checks requested host paths for the host module, creates missing directories by descending an
 * open directory chain, and builds the fixed scope value sent in browse replies.
 */
#include "modules/host/host_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScopeReason = "Sensitive system trees are excluded by the fixed node policy.";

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
  const auto names = files::path_names(text);
  // Only a whole ".." component is refused; a name such as "a..b" passes.
  if (std::ranges::find(names, "..") != names.end()) {
    return std::unexpected(std::string("path traversal ('..') is not allowed"));
  }
  // The system calls would see only the part before a NUL.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("path must not contain NUL characters"));
  }
  return fs::path(std::string(text));
}

IoResult<void> create_directories_beneath_root(const fs::path& path) {
  constexpr int kDirFlags = O_PATH | O_DIRECTORY;
  auto chain = files::DirectoryChain::open_prefix(path, kDirFlags);
  if (!chain) return std::unexpected(IoError::from_errno(chain.error()));
  // ENOENT marks where the names to create begin; any other stop error aborts before anything is
  // created.
  if (chain->stop_error() != 0 && chain->stop_error() != ENOENT) {
    return std::unexpected(IoError::from_errno(chain->stop_error()));
  }
  for (const auto& name : std::vector<std::string>(chain->rest())) {
    // EEXIST is accepted so a directory created meanwhile does not fail the call; descend() then
    // checks what stands there.
    if (::mkdirat(chain->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
    // Whatever now stands under that name must be a directory, not a link.
    if (auto entered = chain->descend(name); !entered) return std::unexpected(IoError::from_errno(entered.error()));
  }
  return {};
}

}  // namespace mrvn::host
