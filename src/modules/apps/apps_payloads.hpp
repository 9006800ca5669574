// The payloads of the apps module's commands and the rules they share:
// companion app names, data subdirectories and containment under the apps
// data root. Payloads are read leniently: members are matched by exact
// name, others are ignored, and an optional member may be null.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"

namespace mrvn::apps {

inline constexpr std::string_view kAppNamePrefix = "mrvn-app-";
inline constexpr std::string_view kAppDataPrefix = "apps/";

struct PullPayload {
  std::string image;
};

struct PurgePayload {
  std::string dataSubdir;
};

struct NetworkPayload {
  std::string network;
};

struct PreflightPayload {
  std::string dataSubdir;
  std::uint16_t hostPort = 0;
  std::uint64_t minFreeBytes = 0;
  std::uint64_t minMemoryBytes = 0;
  std::string proxyBaseUrl;
  std::optional<std::string> kernelIncompatibleFrom;
  std::optional<std::string> kernelIncompatibleReason;
};

struct AppLaunchPayload {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> hostPort;
  std::optional<std::uint16_t> containerPort;
  std::optional<std::string> network;
  std::optional<std::string> networkAlias;
  std::string dataSubdir;
  std::string containerDataPath;
  std::map<std::string, std::string> env;
  std::vector<std::string> extraHosts;
  std::string restartPolicy;
  std::optional<std::vector<std::string>> command;
};

json::Result<PullPayload> decode_json(const json::Node& node, json::Tag<PullPayload>);
json::Result<PurgePayload> decode_json(const json::Node& node, json::Tag<PurgePayload>);
json::Result<NetworkPayload> decode_json(const json::Node& node, json::Tag<NetworkPayload>);
json::Result<PreflightPayload> decode_json(const json::Node& node, json::Tag<PreflightPayload>);
json::Result<AppLaunchPayload> decode_json(const json::Node& node, json::Tag<AppLaunchPayload>);

/// `text` in double quotes with backslash escapes.
std::string quoted_literal(std::string_view text);

/// The name rule of containers and networks: after its leading "/"s the
/// name is "mrvn-app-" and a slug of Docker's name characters
/// ([a-zA-Z0-9_.-]). The refusal text.
[[nodiscard]] std::expected<void, std::string> check_app_resource_name(std::string_view name);

/// The dataSubdir rule: a canonical relative path below "apps/". The
/// refusal text.
[[nodiscard]] std::expected<void, std::string> check_app_data_subdir(std::string_view subdir);

/// Whether `path` (already resolved) equals or lies below where one of
/// `roots` is or would be (`paths::would_be_path`), by whole components; a
/// root that cannot be worked out matches nothing. Blocking (resolves the
/// roots).
bool path_within_roots(const std::filesystem::path& path, std::span<const std::filesystem::path> roots);

/// "unless-stopped", "always", "on-failure" or "no", exactly.
bool is_supported_restart_policy(std::string_view policy);

}  // namespace mrvn::apps
