// WorkerConfig: the daemon's environment configuration, read once at start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/worker_error.hpp"

namespace mrvn::config {

inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
inline constexpr std::uint16_t kDefaultHealthPort = 8001;

struct WorkerConfig {
  std::vector<std::string> controller_urls;
  std::map<std::string, std::string> labels;
  bool discovery_enabled = true;
  std::string cluster = "default";
  std::uint16_t discovery_port = kDefaultDiscoveryPort;
  std::optional<std::string> display_name;
  std::uint16_t health_port = kDefaultHealthPort;
  std::string health_bind = "127.0.0.1";
  std::optional<std::string> self_enroll_file;
  std::string node_id;
};

/// Reads every member from the environment in declaration order, the node
/// id last (NODE_ID, else the node id file, else a new id written to it).
/// Fails only when no node id can be made (the random source failed).
[[nodiscard]] WorkerResult<WorkerConfig> read_worker_config();

/// Splits MRVN_CONTROLLER_URLS-style text: pieces at ",", trimmed, empty
/// ones dropped, order kept.
std::vector<std::string> parse_controller_urls(std::string_view text);

/// NODE_LABELS: a JSON object of strings (sorted by key, last duplicate
/// wins); anything else gives an empty map.
std::map<std::string, std::string> parse_node_labels(std::string_view text);

/// The node id file: $HOME/.gpu-morvane-node-id, or /tmp/.gpu-morvane-node-id
/// when HOME is unset.
std::string node_id_file_path();

/// NODE_ID when set; else the trimmed content of the node id file when not
/// blank; else a new lowercase version-4 UUID, written to the file (a failed
/// write is ignored).
[[nodiscard]] WorkerResult<std::string> resolve_node_id();

}  // namespace mrvn::config
