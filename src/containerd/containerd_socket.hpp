// Where containerd listens: the Unix socket paths tried, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrvn::containerd {

/// Names a socket to try before the fixed paths.
inline constexpr const char* kSocketEnv = "MRVN_CONTAINERD_SOCKET";
inline constexpr std::string_view kSystemSocket = "/run/containerd/containerd.sock";
inline constexpr std::string_view kDockerSocket = "/run/docker/containerd/containerd.sock";

/// The candidates for an override value (the environment's, or none):
/// the value unchanged when it has anything besides white space, then
/// kSystemSocket and kDockerSocket.
std::vector<std::string> containerd_socket_candidates(std::optional<std::string_view> override_path);

/// `containerd_socket_candidates` of MRVN_CONTAINERD_SOCKET (when set and
/// valid UTF-8), read afresh on every call.
std::vector<std::string> find_containerd_socket();

/// Whether anything exists at `path`, following symbolic links; any
/// failure counts as absent.
bool socket_path_exists(const std::string& path);

}  // namespace mrvn::containerd
