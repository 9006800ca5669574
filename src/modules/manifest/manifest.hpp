// The node manifest (manifest.json): the record, its reading and writing
// rules and its validation.
//
// Members are named after their JSON keys. Reading is strict at the top
// level (unknown keys refused, listing the 19 keys) and lenient inside the
// nested records (unknown keys skipped); a key given twice in a record is
// refused; null is accepted only where a member is optional. Writing always
// gives all 19 keys in declaration order, absent optional members as null.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/decode.hpp"
#include "json/value.hpp"

namespace mrvn::manifest {

/// GPUs given to the app container: a text (for example "all") or a list of
/// GPU indices. Written back in the form it has.
struct Gpus {
  std::variant<std::string, std::vector<std::uint32_t>> value = std::string("all");

  friend bool operator==(const Gpus&, const Gpus&) = default;
};

/// One entry of `cacheDisks`.
struct CacheDisk {
  std::string hostPath;
  std::optional<std::string> label;
  std::optional<std::string> containerPath;
  std::optional<double> budgetGb;  // GB of 2^30 bytes
  bool readOnly = false;

  friend bool operator==(const CacheDisk&, const CacheDisk&) = default;
};

/// The cluster's shared model origin, tagged by `kind` ("path" or "nfs").
struct SharedOrigin {
  /// kind "path": an already mounted directory.
  struct Path {
    std::string hostPath;

    friend bool operator==(const Path&, const Path&) = default;
  };
  /// kind "nfs": an NFS version 3 export.
  struct Nfs {
    std::string host;
    std::string exportPath;  // JSON key "export"
    std::optional<std::string> subpath;
    std::optional<std::uint16_t> nfsPort;    // 2049 when none
    std::optional<std::uint16_t> mountPort;  // asked from the portmapper when none
    std::optional<std::uint32_t> uid;        // 0 when none
    std::optional<std::uint32_t> gid;        // 0 when none

    friend bool operator==(const Nfs&, const Nfs&) = default;
  };

  std::variant<Path, Nfs> value;

  friend bool operator==(const SharedOrigin&, const SharedOrigin&) = default;
};

/// Serving of this node's model files to LAN peers.
struct PeerServe {
  bool enabled = true;
  std::uint32_t aggregateMiBps = 0;  // also read as "aggregateMibps"
  std::uint32_t maxSessions = 4;

  friend bool operator==(const PeerServe&, const PeerServe&) = default;
};

/// Model cache eviction policy.
struct EvictionPolicy {
  bool allowUnmanaged = false;
  std::optional<double> freeSpaceFloorGb;  // GB of 2^30 bytes

  friend bool operator==(const EvictionPolicy&, const EvictionPolicy&) = default;
};

/// The node manifest, 19 members in declaration (and writing) order.
struct Manifest {
  std::uint32_t schemaVersion = 1;
  std::string image;  // required; blank: no app container
  std::string containerName = "gpu-morvane";
  std::string mode = "worker";
  std::string cluster = "default";
  std::string networkMode = "host";
  Gpus gpus;
  std::string restartPolicy = "unless-stopped";
  std::string dataRoot;  // required
  std::vector<CacheDisk> cacheDisks;
  std::optional<SharedOrigin> sharedOrigin;
  bool sharedOriginInventory = true;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secretsRef;
  std::optional<std::string> ledBinary;
  PeerServe peerServe;
  EvictionPolicy eviction;
  bool externalRental = false;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// The 19 top-level keys in declaration order.
inline constexpr std::string_view kManifestKeys[] = {
    "schemaVersion", "image",         "containerName", "mode",       "cluster",      "networkMode",
    "gpus",          "restartPolicy", "dataRoot",      "cacheDisks", "sharedOrigin", "sharedOriginInventory",
    "ports",         "env",           "secretsRef",    "ledBinary",  "peerServe",    "eviction",
    "externalRental"};

// Reading rules, for json::read / json::decode / json::decode_text.
json::Result<Gpus> decode_json(const json::Node& node, json::Tag<Gpus>);
json::Result<CacheDisk> decode_json(const json::Node& node, json::Tag<CacheDisk>);
json::Result<SharedOrigin> decode_json(const json::Node& node, json::Tag<SharedOrigin>);
json::Result<PeerServe> decode_json(const json::Node& node, json::Tag<PeerServe>);
json::Result<EvictionPolicy> decode_json(const json::Node& node, json::Tag<EvictionPolicy>);
json::Result<Manifest> decode_json(const json::Node& node, json::Tag<Manifest>);

/// Reads a manifest from JSON text; the error is the reader's message with
/// the line and column where reading stopped.
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);

/// Reads a manifest from a JSON value held in memory; the error is the
/// reader's message without position.
[[nodiscard]] std::expected<Manifest, std::string> manifest_from_value(const json::Value& value);

/// The manifest as written to disk: two-blank indentation, no final
/// newline. Fails only for text that is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> render_manifest(const Manifest& manifest);

/// Checks, in order: "manifest.dataRoot is empty", "manifest.containerName
/// is empty" (both after trimming Unicode white space) and
/// "manifest.peerServe.maxSessions must be positive"; then that its places
/// do not nest (`check_manifest_places`), so that whatever applies,
/// installs or patches a manifest refuses nested places. Reads the file
/// system (the places' links, identities and mounts).
[[nodiscard]] std::expected<void, std::string> validate_manifest(const Manifest& manifest);

}  // namespace mrvn::manifest
