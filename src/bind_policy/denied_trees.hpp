// Which trees no container is given, and why: the one list of them. The
// fixed node policy's system trees are also what the host browser shows as
// denied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containerd/containerd_root.hpp"

namespace mrvn::bind_policy {

enum class Verdict : std::uint8_t { Denied, Traversable, Selectable };

/// "denied", "traversable" or "selectable".
std::string_view verdict_name(Verdict verdict);

struct HostPathVerdict {
  Verdict verdict = Verdict::Denied;
  std::string reason;
};

/// The fixed node policy: "/", "/root", "/home" and "/var" themselves are
/// traversable; the system trees (/bin, /boot, /dev, /etc, /lib*, /proc,
/// /run, /sbin, /sys, /usr, /var/lib/{containerd,docker,kubelet}, /var/run)
/// and everything under them are denied; every other path is selectable.
/// Paths are compared component by component.
HostPathVerdict check_fixed_node_path_policy(const std::filesystem::path& path);

/// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

/// A tree no container is given, and what it is as refusals name it ("the
/// system directory", "Docker's data root").
struct DeniedTree {
  std::filesystem::path path;
  std::string what;
  friend bool operator==(const DeniedTree&, const DeniedTree&) = default;
};

using DeniedTrees = std::vector<DeniedTree>;

/// The trees denied on this host, and why:
/// - the fixed node policy's system trees (containerd's default root among
///   them), root's SSH directory and login files and the scheduled-job
///   spools ("the system directory"): writing there runs code as root;
/// - containerd's roots as decided (`containerd.roots`: its root, state
///   directory and plugins' roots) and Docker's data root (`docker_root`,
///   when known): every container's layers, configuration and environment;
/// - the worker's own files as the environment places them now: the update
///   marker and the weights-marker key (whoever writes them steers the
///   start-up recovery and forges move records), the identity directory
///   (the node's credentials), the runtime directory, and the benchmark
///   program's, execution and prompt-corpus directories (run or read as
///   root). The state directory itself is not a tree: the default cache
///   disk lies in it.
/// Blocking (reads the environment only).
DeniedTrees host_denied_trees(const containerd::ContainerdDataRoots& containerd,
                              const std::optional<std::filesystem::path>& docker_root = std::nullopt);

}  // namespace mrvn::bind_policy
