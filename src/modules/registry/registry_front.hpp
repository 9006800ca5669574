// The read-only image registry (HTTP API version 2) that the data gateway
// serves under "/v2/" straight out of containerd's image store: the base
// endpoint, manifests by tag or digest, and blobs by digest. Each request
// is authorised by a transfer grant of kind "registry" given as the Basic
// password of the user "registry", for the peer named by the connection's
// client certificate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/data_gateway_context.hpp"
#include "gateway/peer_file_serving.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::registry {

/// The largest manifest served (read whole into memory).
inline constexpr std::size_t kManifestSizeLimit = 4194304;
inline constexpr std::string_view kRegistryRepositoryPrefix = "mrvn/";
inline constexpr std::string_view kDefaultManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

/// The process-wide switch of the registry front: false at start, written
/// only by `cmd:registry_config`, never persisted.
using RegistryEnabled = std::atomic<bool>;
using RegistryEnabledPtr = std::shared_ptr<RegistryEnabled>;

/// The repository named by a request path's name: "mrvn/" followed by the
/// hexadecimal form (either case) of 1 to 255 bytes of UTF-8. None for any
/// other name.
[[nodiscard]] std::optional<std::string> decode_registry_name(std::string_view name);

/// The LAN name of a repository: "mrvn/" and two lower-case hexadecimal
/// digits per byte.
[[nodiscard]] std::string encode_registry_name(std::string_view repository);

/// "sha256:" followed by exactly 64 hexadecimal digits (either case).
[[nodiscard]] bool is_sha256_digest(std::string_view reference);

struct RegistryRoute {
  enum class Kind { Base, Manifest, Blob };
  Kind kind = Kind::Base;
  /// Manifest and blob: the name and reference as received.
  std::string name;
  std::string reference;
};

/// The route of a request path (without its query), used as received
/// (never percent-decoded): "/v2/", ".../manifests/{reference}" split at
/// the last "/manifests/", else ".../blobs/{digest}" split at the last
/// "/blobs/"; both sides must be non-empty. None: not found.
[[nodiscard]] std::optional<RegistryRoute> parse_registry_path(std::string_view path);

/// The password of an Authorization value "Basic {base64}" (strict
/// standard base64) whose decoded UTF-8 text is "registry:{password}" with
/// a non-empty password. None otherwise.
[[nodiscard]] std::optional<std::string> registry_basic_password(std::string_view authorization);

/// The text member "mediaType" of a JSON object, else the OCI image
/// manifest type.
[[nodiscard]] std::string manifest_media_type(std::string_view manifest);

/// What the front reads of the rest of the node.
struct RegistryFrontDeps {
  RegistryEnabledPtr enabled;
  /// The manifest's peerServe.aggregateMiBps, read for each blob; 0 when
  /// the manifest cannot be read.
  std::function<std::uint32_t()> budget_mibps;
  gateway::TrafficGateWait gate;
  /// Shared by every blob stream of the front.
  std::shared_ptr<gateway::PacingClock> pacer = std::make_shared<gateway::PacingClock>();
  /// containerd socket candidates; none: `find_containerd_socket`.
  std::optional<std::vector<std::string>> containerd_sockets;
  /// Milliseconds since the Unix epoch, for grant expiry.
  std::function<std::uint64_t()> now_ms;
  /// The clock of the containerd connect limit (required).
  rt::ClockPtr clock;
};

/// The handler the data gateway hands every request under "/v2/".
[[nodiscard]] gateway::RegistryHandler make_registry_front(RegistryFrontDeps deps);

/// The manifest's peerServe.aggregateMiBps, read at each call.
[[nodiscard]] std::function<std::uint32_t()> manifest_registry_budget(std::string manifest_path);

}  // namespace mrvn::registry
