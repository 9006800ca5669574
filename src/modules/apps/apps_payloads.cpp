/*
 * Decodes the apps command payloads through `json::ObjectReader` and holds the validation rules
 * the commands apply to them. Each `decode_json` declares its required and optional members, reads
 * the node once, and returns either the filled struct or the reader's error. `quoted_literal`
 * formats text for refusal messages. `check_app_resource_name` and `check_app_data_subdir` enforce
 * the name and path rules, while `path_within_roots` and `is_supported_restart_policy` each answer
 * a single yes/no question.
 */
#include "modules/apps/apps_payloads.hpp"

#include <array>
#include <cstdio>
#include <system_error>

#include "lib/paths.hpp"
#include "modules/weights/manifest.hpp"

namespace mrvn::apps {

namespace fs = std::filesystem;

json::Result<PullPayload> decode_json(const json::Node& node, json::Tag<PullPayload>) {
  PullPayload p;
  json::ObjectReader r("struct PullPayload");
  r.required("image", p.image);
  // The reader's error is passed on unchanged; `p` is returned only when every required member was
  // read.
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<PurgePayload> decode_json(const json::Node& node, json::Tag<PurgePayload>) {
  PurgePayload p;
  json::ObjectReader r("struct PurgePayload");
  r.required("dataSubdir", p.dataSubdir);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<NetworkPayload> decode_json(const json::Node& node, json::Tag<NetworkPayload>) {
  NetworkPayload p;
  json::ObjectReader r("struct NetworkPayload");
  r.required("network", p.network);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<PreflightPayload> decode_json(const json::Node& node, json::Tag<PreflightPayload>) {
  PreflightPayload p;
  json::ObjectReader r("struct PreflightPayload");
  // `kernelIncompatibleFrom` and `kernelIncompatibleReason` may be left out; the other five
  // members must be present.
  r.required("dataSubdir", p.dataSubdir)
      .required("hostPort", p.hostPort)
      .required("minFreeBytes", p.minFreeBytes)
      .required("minMemoryBytes", p.minMemoryBytes)
      .required("proxyBaseUrl", p.proxyBaseUrl)
      .optional("kernelIncompatibleFrom", p.kernelIncompatibleFrom)
      .optional("kernelIncompatibleReason", p.kernelIncompatibleReason);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<AppLaunchPayload> decode_json(const json::Node& node, json::Tag<AppLaunchPayload>) {
  AppLaunchPayload p;
  json::ObjectReader r("struct AppLaunchPayload");
  // `hostPort`, `containerPort`, `network`, `networkAlias` and `command` may be left out; the
  // other seven, `env` and `extraHosts` included, must be present.
  r.required("name", p.name)
      .required("image", p.image)
      .optional("hostPort", p.hostPort)
      .optional("containerPort", p.containerPort)
      .optional("network", p.network)
      .optional("networkAlias", p.networkAlias)
      .required("dataSubdir", p.dataSubdir)
      .required("containerDataPath", p.containerDataPath)
      .required("env", p.env)
      .required("extraHosts", p.extraHosts)
      .required("restartPolicy", p.restartPolicy)
      .optional("command", p.command);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The unsigned byte value is needed for the control-character test, since `char` may be
    // signed.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          std::array<char, 8> escaped{};
          std::snprintf(escaped.data(), escaped.size(), "\\u{%x}", byte);
          out += escaped.data();
        } else {
          // Bytes at or above 0x80 are copied as they are, so UTF-8 text passes through unchanged.
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

bool is_docker_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

std::expected<void, std::string> check_app_resource_name(std::string_view name) {
  // Leading slashes are stripped first, so "/mrvn-app-x" passes, while the refusal still quotes
  // the name as given.
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  // The prefix alone, "mrvn-app-", is refused because the slug must be non-empty.
  if (!bare.starts_with(kAppNamePrefix) || bare.size() <= kAppNamePrefix.size()) {
    return std::unexpected("refusing to launch " + quoted_literal(name) + ": a companion app container must be named " +
                           std::string(kAppNamePrefix) + "<slug>");
  }
  // The name reaches request paths and queries: only Docker's name
  // characters, so no "/", ".." step or escape gets through.
  for (const char c : bare) {
    if (!is_docker_name_char(c)) {
      return std::unexpected("refusing to launch " + quoted_literal(name) +
                             ": a companion app name holds only ASCII letters, digits, \"_\", \".\" and \"-\"");
    }
  }
  return {};
}

std::expected<void, std::string> check_app_data_subdir(std::string_view subdir) {
  // The canonical-path check runs first and its error is returned as is. Only then is the "apps/"
  // prefix required, so "apps/" alone fails but "apps/x" passes.
  if (auto ok = cache::validate_canonical_relative_path(subdir, "dataSubdir"); !ok) return ok;
  if (!subdir.starts_with(kAppDataPrefix) || subdir.size() <= kAppDataPrefix.size()) {
    return std::unexpected("invalid dataSubdir " + quoted_literal(subdir) + ": expected a path under " +
                           std::string(kAppDataPrefix));
  }
  return {};
}

bool path_within_roots(const fs::path& path, std::span<const fs::path> roots) {
  for (const auto& root : roots) {
    // A root whose would-be path cannot be worked out is skipped rather than failing the whole
    // check.
    const auto where = paths::would_be_path(root);
    if (where && paths::at_or_under(path, *where)) return true;
  }
  return false;
}

bool is_supported_restart_policy(std::string_view policy) {
  return policy == "unless-stopped" || policy == "always" || policy == "on-failure" || policy == "no";
}

}  // namespace mrvn::apps
