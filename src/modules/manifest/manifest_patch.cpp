/*
 * Turns a manifest into a JSON object, applies a controller's patch to that object and reads it
 * back, and builds the shorter summary that status replies carry. The anonymous helpers each
 * render one nested member, and both `manifest_to_value` and `summarize_manifest` reuse them, so a
 * member that appears in both is rendered the same way. `apply_manifest_patch` depends on
 * `manifest_to_value` producing objects for nested members, because only an object-valued member
 * can be merged one level down.
 */
#include "modules/manifest/manifest_patch.hpp"

#include <cmath>


namespace mrvn::manifest {
namespace {

using json::Value;

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// JSON has no value for NaN or infinity, so a non-finite or absent number is written as null.
Value optional_number(const std::optional<double>& d) { return d && std::isfinite(*d) ? Value(*d) : Value(nullptr); }

template <class T>
Value optional_integer(const std::optional<T>& n) {
  return n ? Value(*n) : Value(nullptr);
}

// The GPU choice is either one text such as "all", written as a string, or a list of device
// indices, written as an array of numbers.
Value gpus_value(const Gpus& gpus) {
  if (const auto* text = std::get_if<std::string>(&gpus.value)) return Value(*text);
  Value list = Value::array();
  for (auto index : std::get<std::vector<std::uint32_t>>(gpus.value)) list.push_back(index);
  return list;
}

Value cache_disk_value(const CacheDisk& d) {
  Value v = Value::object();
  v["hostPath"] = d.hostPath;
  v["label"] = optional_text(d.label);
  v["containerPath"] = optional_text(d.containerPath);
  v["budgetGb"] = optional_number(d.budgetGb);
  v["readOnly"] = d.readOnly;
  return v;
}

Value cache_disks_value(const std::vector<CacheDisk>& disks) {
  Value list = Value::array();
  for (const auto& d : disks) list.push_back(cache_disk_value(d));
  return list;
}

// Only the variant that is present is written, so a path origin has two members and an NFS origin
// has eight, with absent optional parts set to null.
Value shared_origin_value(const SharedOrigin& origin) {
  Value v = Value::object();
  if (const auto* p = std::get_if<SharedOrigin::Path>(&origin.value)) {
    v["kind"] = "path";
    v["hostPath"] = p->hostPath;
    return v;
  }
  const auto& n = std::get<SharedOrigin::Nfs>(origin.value);
  v["kind"] = "nfs";
  v["host"] = n.host;
  v["export"] = n.exportPath;
  v["subpath"] = optional_text(n.subpath);
  v["nfsPort"] = optional_integer(n.nfsPort);
  v["mountPort"] = optional_integer(n.mountPort);
  v["uid"] = optional_integer(n.uid);
  v["gid"] = optional_integer(n.gid);
  return v;
}

template <class M>
Value map_value(const M& map) {
  Value v = Value::object();
  for (const auto& [name, value] : map) v[name] = value;  // std::map: ascending byte order
  return v;
}

Value peer_serve_value(const PeerServe& p) {
  Value v = Value::object();
  v["enabled"] = p.enabled;
  v["aggregateMiBps"] = p.aggregateMiBps;
  v["maxSessions"] = p.maxSessions;
  return v;
}

Value eviction_value(const EvictionPolicy& e) {
  Value v = Value::object();
  v["allowUnmanaged"] = e.allowUnmanaged;
  v["freeSpaceFloorGb"] = optional_number(e.freeSpaceFloorGb);
  return v;
}

}  // namespace

// Optional members that are unset are written as null rather than left out. Because of this every
// key is present in `base` during a patch, and a patch object sent for a member that is null
// replaces the member instead of merging into it.
Value manifest_to_value(const Manifest& m) {
  Value v = Value::object();
  v["schemaVersion"] = m.schemaVersion;
  v["image"] = m.image;
  v["containerName"] = m.containerName;
  v["mode"] = m.mode;
  v["cluster"] = m.cluster;
  v["networkMode"] = m.networkMode;
  v["gpus"] = gpus_value(m.gpus);
  v["restartPolicy"] = m.restartPolicy;
  v["dataRoot"] = m.dataRoot;
  v["cacheDisks"] = cache_disks_value(m.cacheDisks);
  v["sharedOrigin"] = m.sharedOrigin ? shared_origin_value(*m.sharedOrigin) : Value(nullptr);
  v["sharedOriginInventory"] = m.sharedOriginInventory;
  v["ports"] = map_value(m.ports);
  v["env"] = map_value(m.env);
  v["secretsRef"] = map_value(m.secretsRef);
  v["ledBinary"] = optional_text(m.ledBinary);
  v["peerServe"] = peer_serve_value(m.peerServe);
  v["eviction"] = eviction_value(m.eviction);
  v["externalRental"] = m.externalRental;
  return v;
}

std::expected<void, std::string> apply_manifest_patch(Manifest& manifest, const Value& patch) {
  // `secretsRef` is refused even when its value is null, before any work is done, so secret
  // references can never change through this path.
  if (!patch.is_object()) return std::unexpected("patch must be a JSON object");
  if (patch.contains("secretsRef")) return std::unexpected("secretsRef cannot be modified via patch");

  Value base = manifest_to_value(manifest);
  if (!base.is_object()) return std::unexpected("internal: manifest did not serialize to an object");

  // Example: a patch of {"peerServe":{"maxSessions":4}} merges into the existing peerServe object,
  // so `enabled` and `aggregateMiBps` are kept. A patch of {"ports":{"http":null}} removes only
  // the "http" entry. A patch of {"image":"x"} replaces the whole member.
  for (const auto& [key, value] : patch.items()) {
    auto it = base.find(key);
    if (it != base.end() && it->is_object() && value.is_object()) {
      for (const auto& [inner_key, inner_value] : value.items()) {
        if (inner_value.is_null()) {
          it->erase(inner_key);
        } else {
          (*it)[inner_key] = inner_value;
        }
      }
    } else {
      base[key] = value;
    }
  }

  // The patched object is parsed by the normal reader and then validated. Only when both succeed
  // is the caller's manifest replaced, so any failure leaves it exactly as it was.
  auto next = manifest_from_value(base);
  if (!next) return std::unexpected(std::move(next.error()));
  if (auto valid = validate_manifest(*next); !valid) return std::unexpected(std::move(valid.error()));
  manifest = std::move(*next);
  return {};
}

Value summarize_manifest(const Manifest& m) {
  Value v = Value::object();
  v["schemaVersion"] = m.schemaVersion;
  v["image"] = m.image;
  v["containerName"] = m.containerName;
  v["mode"] = m.mode;
  v["cluster"] = m.cluster;
  v["networkMode"] = m.networkMode;
  v["gpus"] = gpus_value(m.gpus);
  v["dataRoot"] = m.dataRoot;
  v["cacheDisks"] = cache_disks_value(m.cacheDisks);
  v["ports"] = map_value(m.ports);
  Value keys = Value::array();
  // Only the secret names are copied into the summary; their referenced values never appear in
  // status replies.
  for (const auto& [name, _] : m.secretsRef) keys.push_back(name);
  v["secretKeys"] = std::move(keys);
  v["ledBinary"] = optional_text(m.ledBinary);
  v["peerServe"] = peer_serve_value(m.peerServe);
  v["externalRental"] = m.externalRental;
  return v;
}

}  // namespace mrvn::manifest
