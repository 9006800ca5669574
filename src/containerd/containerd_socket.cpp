/*
 * Gives the ordered containerd socket paths to try, starting with an optional override from the
 * environment, and tests whether a path exists.
 */
#include "containerd/containerd_socket.hpp"

#include <sys/stat.h>

#include "lib/env.hpp"
#include "lib/text.hpp"

namespace mrvn::containerd {

std::vector<std::string> containerd_socket_candidates(std::optional<std::string_view> override_path) {
  std::vector<std::string> candidates;
  // A value that is only white space is dropped. A kept value is used untrimmed, so " /tmp/c.sock"
  // keeps its leading space.
  if (override_path && !text::trim_unicode(*override_path).empty()) {
    candidates.emplace_back(*override_path);
  }
  // The fixed paths are always appended, even when the override already names one of them.
  candidates.emplace_back(kSystemSocket);
  candidates.emplace_back(kDockerSocket);
  return candidates;
}

std::vector<std::string> find_containerd_socket() {
  const std::optional<std::string> value = env::read_env_nonempty(kSocketEnv);
  return containerd_socket_candidates(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

bool socket_path_exists(const std::string& path) {
  struct stat st {};
  // `stat` follows symbolic links. Any failure, including a permission error, reads as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace mrvn::containerd
