// Where containerd keeps its data (its "root"), learnt as containerd uses
// it: from the running containerd (the roots its plugins export) and from
// its configuration as containerd reads it (TOML, with `imports`
// followed). A root that neither answer gives for certain is reported as
// unknown, with why, never as "nothing".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "containerd/containerd_client.hpp"

namespace mrvn::containerd {

/// containerd's configuration file.
inline constexpr std::string_view kContainerdConfig = "/etc/containerd/config.toml";
/// The root when nothing sets another.
inline constexpr std::string_view kDefaultRoot = "/var/lib/containerd";

/// What one configuration file sets: its top-level `root` and `state`
/// (none when unset or empty), the non-empty `root_path` and `root` of each
/// plugin's table under `plugins` (keyed "{type}.{id}" in versions 2 and 3,
/// by id in version 1), and `imports` as written.
struct ContainerdConfigFile {
  std::optional<std::string> root;
  std::optional<std::string> state;
  std::vector<std::string> plugin_roots;
  std::vector<std::string> imports;
  friend bool operator==(const ContainerdConfigFile&, const ContainerdConfigFile&) = default;
};

/// One file's text read as TOML: every string and key form, a byte order
/// mark allowed. Fails with why: characters other than ASCII after the
/// mark (not read), not TOML, `root`, `state` or a plugin's `root_path` or
/// `root` not a string, `imports` not an array of strings.
std::expected<ContainerdConfigFile, std::string> parse_containerd_config(std::string_view text);

/// The places that a configuration gives containerd's data.
struct ContainerdConfigRoot {
  enum class State : std::uint8_t {
    /// No file at the configuration's path: containerd's defaults.
    Absent,
    /// Read fully: `root` (none for the default), `state` (none for the
    /// default, under /run) and the plugins' own roots.
    Read,
    /// A file, or one it imports, cannot be read or parsed (`problem`).
    Unreadable,
  };
  State state = State::Absent;
  std::optional<std::filesystem::path> root;
  /// The top-level `state`.
  std::optional<std::filesystem::path> state_dir;
  std::vector<std::filesystem::path> plugin_roots;
  std::string problem;
};

/// Reads `config` as containerd does: its `imports` (a path relative to
/// the directory of the file naming it, a relative glob pattern to "/",
/// containerd's working directory as a service; every file read once, in
/// the order found), the last non-empty `root` and `state` winning, the
/// plugins' roots of every file kept. A root, state or plugin root that is
/// not absolute is unreadable. Blocking.
ContainerdConfigRoot read_containerd_config_root(const std::filesystem::path& config);

/// containerd's root according to its plugins' roots: the directory holding
/// a plugin root named "{type}.{id}" (the content store's first). None when
/// no root has that form.
std::optional<std::filesystem::path> containerd_root_of_plugins(const std::vector<PluginRoot>& plugins);

/// Every root the running containerd's plugins export: containerd's root
/// (`containerd_root_of_plugins`) first, then each exported root that does
/// not lie in one before it (a snapshotter's `root_path` elsewhere). Empty
/// when no plugin exports an absolute root.
std::vector<std::filesystem::path> containerd_roots_of_plugins(const std::vector<PluginRoot>& plugins);

/// containerd's roots as far as they are certain.
struct ContainerdDataRoots {
  std::vector<std::filesystem::path> roots;
  /// Why the root cannot be determined (empty when it can).
  std::string unknown;
};

/// The verdict over the configuration and the running containerd's answer
/// (the roots its plugins export, or why it gave none): the answer's roots
/// and the configuration's root (the default when it sets none or is
/// absent), state and plugins' roots; an unreadable configuration without
/// an answer leaves the roots unknown.
ContainerdDataRoots decide_containerd_roots(
    const std::filesystem::path& config_path, const ContainerdConfigRoot& config,
    const std::expected<std::vector<std::filesystem::path>, std::string>& running);

/// Where to learn the root.
struct ContainerdRootQuery {
  std::filesystem::path config{kContainerdConfig};
  /// The sockets to ask (none: `find_containerd_socket`).
  std::optional<std::vector<std::string>> sockets;
  /// Its clock is the caller's (required).
  ContainerdLimits limits{.connect = std::chrono::seconds(2), .call = std::chrono::seconds(5)};
};

/// Reads the configuration (on the blocking pool), asks the first
/// containerd that answers, and decides.
[[nodiscard]] boost::asio::awaitable<ContainerdDataRoots> learn_containerd_roots(ContainerdRootQuery query);

}  // namespace mrvn::containerd
