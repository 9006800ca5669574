/*
 * Defines how each manifest record is read from JSON, through one json::ObjectReader per record
 * that declares its required and optional keys; members that are absent keep their struct
 * defaults. parse_manifest and manifest_from_value run the Manifest reader on text or on an
 * in-memory value and reduce its error to a message. render_manifest writes the value from
 * manifest_to_value in pretty form. validate_manifest applies the semantic checks that reading
 * does not make.
 */
#include "modules/manifest/manifest.hpp"

#include "json/write.hpp"
#include "lib/text.hpp"
#include "modules/manifest/manifest_patch.hpp"
#include "modules/manifest/manifest_places.hpp"

namespace mrvn::manifest {
// The text form is tried first, then a list of unsigned indices. Anything else, such as a number,
// an object or a list holding a negative, fails with an error naming "Gpus".
json::Result<Gpus> decode_json(const json::Node& node, json::Tag<Gpus>) {
  if (auto text = json::read<std::string>(node)) return Gpus{std::move(*text)};
  if (auto list = json::read<std::vector<std::uint32_t>>(node)) return Gpus{std::move(*list)};
  return std::unexpected(json::no_variant_matched(node, "Gpus"));
}

json::Result<CacheDisk> decode_json(const json::Node& node, json::Tag<CacheDisk>) {
  CacheDisk d;
  json::ObjectReader r("struct CacheDisk");
  // Only hostPath must be present; readOnly stays false when omitted.
  r.required("hostPath", d.hostPath)
      .optional("label", d.label)
      .optional("containerPath", d.containerPath)
      .optional("budgetGb", d.budgetGb)
      .optional("readOnly", d.readOnly);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return d;
}

json::Result<SharedOrigin> decode_json(const json::Node& node, json::Tag<SharedOrigin>) {
  // read_tag yields the tag's index in {"path", "nfs"}: 0 selects Path, and any other index
  // selects Nfs.
  auto kind = json::read_tag(node, "kind", {"path", "nfs"}, "internally tagged enum SharedOrigin");
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == 0) {
    SharedOrigin::Path p;
    json::ObjectReader r("struct Path");
    // "kind" is skipped because the tag has already been read.
    r.skip("kind").required("hostPath", p.hostPath);
    if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
    return SharedOrigin{std::move(p)};
  }
  SharedOrigin::Nfs n;
  json::ObjectReader r("struct Nfs");
  // The JSON key "export" fills exportPath. The ports, uid and gid stay empty when omitted.
  r.skip("kind")
      .required("host", n.host)
      .required("export", n.exportPath)
      .optional("subpath", n.subpath)
      .optional("nfsPort", n.nfsPort)
      .optional("mountPort", n.mountPort)
      .optional("uid", n.uid)
      .optional("gid", n.gid);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return SharedOrigin{std::move(n)};
}

json::Result<PeerServe> decode_json(const json::Node& node, json::Tag<PeerServe>) {
  PeerServe p;
  json::ObjectReader r("struct PeerServe");
  // The alias lets "aggregateMibps" fill the same member as "aggregateMiBps".
  r.optional("enabled", p.enabled)
      .optional("aggregateMiBps", p.aggregateMiBps)
      .alias("aggregateMibps", "aggregateMiBps")
      .optional("maxSessions", p.maxSessions);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<EvictionPolicy> decode_json(const json::Node& node, json::Tag<EvictionPolicy>) {
  EvictionPolicy e;
  json::ObjectReader r("struct EvictionPolicy");
  r.optional("allowUnmanaged", e.allowUnmanaged).optional("freeSpaceFloorGb", e.freeSpaceFloorGb);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return e;
}

json::Result<Manifest> decode_json(const json::Node& node, json::Tag<Manifest>) {
  Manifest m;
  json::ObjectReader r("struct Manifest");
  // Only this top-level reader refuses unknown keys. image and dataRoot are the only required
  // keys; the others fall back to the defaults in Manifest.
  r.refuse_unknown()
      .optional("schemaVersion", m.schemaVersion)
      .required("image", m.image)
      .optional("containerName", m.containerName)
      .optional("mode", m.mode)
      .optional("cluster", m.cluster)
      .optional("networkMode", m.networkMode)
      .optional("gpus", m.gpus)
      .optional("restartPolicy", m.restartPolicy)
      .required("dataRoot", m.dataRoot)
      .optional("cacheDisks", m.cacheDisks)
      .optional("sharedOrigin", m.sharedOrigin)
      .optional("sharedOriginInventory", m.sharedOriginInventory)
      .optional("ports", m.ports)
      .optional("env", m.env)
      .optional("secretsRef", m.secretsRef)
      .optional("ledBinary", m.ledBinary)
      .optional("peerServe", m.peerServe)
      .optional("eviction", m.eviction)
      .optional("externalRental", m.externalRental);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return m;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto m = json::decode_text<Manifest>(text);
  // Only the reader's message is kept, not the error object.
  if (!m) return std::unexpected(m.error().message());
  return std::move(*m);
}

std::expected<Manifest, std::string> manifest_from_value(const json::Value& value) {
  auto m = json::decode<Manifest>(value);
  if (!m) return std::unexpected(m.error().message());
  return std::move(*m);
}

std::expected<std::string, std::string> render_manifest(const Manifest& manifest) {
  // Writing goes through manifest_to_value, so the text always holds all 19 keys.
  auto text = json::write_pretty(manifest_to_value(manifest));
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::expected<void, std::string> validate_manifest(const Manifest& manifest) {
  // Checks run in order, and the first failure is the one returned. The places check comes last,
  // so its file-system reads are made only when the simple checks pass.
  if (text::trim_unicode(manifest.dataRoot).empty()) return std::unexpected("manifest.dataRoot is empty");
  if (text::trim_unicode(manifest.containerName).empty()) return std::unexpected("manifest.containerName is empty");
  // Zero is the only value refused here; maxSessions is unsigned.
  if (manifest.peerServe.maxSessions == 0) return std::unexpected("manifest.peerServe.maxSessions must be positive");
  return check_manifest_places(manifest);
}

}  // namespace mrvn::manifest
