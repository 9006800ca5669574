/*
 * Decodes a model's source plan, from its list of files down to each file's integrity and sources.
 * The two tagged types read their tag field first, then turn its position in the allowed names
 * into an enum value or a variant alternative. Their remaining fields are read with the tag field
 * skipped. Each decoder returns the first reader error as it stands and never a partial value.
 */
#include "modules/staging/source_plan.hpp"

namespace mrvn::staging {

json::Result<ModelFileIntegrity> decode_json(const json::Node& node, json::Tag<ModelFileIntegrity>) {
  // The order of the names fixes the index: index 0 is sha256, and any other index becomes
  // git-blob-sha1.
  auto tag = json::read_tag(node, "algorithm", {"sha256", "git-blob-sha1"}, "internally tagged enum ModelFileIntegrity");
  if (!tag) return std::unexpected(std::move(tag.error()));
  ModelFileIntegrity out;
  out.algorithm = *tag == 0 ? ModelFileIntegrity::Algorithm::Sha256 : ModelFileIntegrity::Algorithm::GitBlobSha1;
  json::ObjectReader r("struct ModelFileIntegrity");
  // The digest is kept as the text that arrived; no check of its length or hex form is made here.
  r.required("digest", out.digest).skip("algorithm");
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

json::Result<ModelSourceRef> decode_json(const json::Node& node, json::Tag<ModelSourceRef>) {
  auto tag = json::read_tag(node, "kind", {"origin", "peer", "upstream"}, "internally tagged enum ModelSourceRef");
  if (!tag) return std::unexpected(std::move(tag.error()));
  ModelSourceRef out;
  // Index 0 maps to origin, 1 to peer, and the default branch to upstream. Each case builds its
  // own reader from the same node.
  switch (*tag) {
    case 0:
      // An origin source carries no fields, so nothing past the tag is read.
      out.value = OriginSource{};
      return out;
    case 1: {
      PeerSource peer;
      json::ObjectReader r("struct PeerSource");
      // baseUrl and grant are required, while source, the serving node's id, may be absent.
      r.required("baseUrl", peer.baseUrl).required("grant", peer.grant).optional("source", peer.source).skip("kind");
      if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
      out.value = std::move(peer);
      return out;
    }
    default: {
      UpstreamSource upstream;
      json::ObjectReader r("struct UpstreamSource");
      r.required("url", upstream.url).skip("kind");
      if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
      out.value = std::move(upstream);
      return out;
    }
  }
}

json::Result<ModelSourcePlanFile> decode_json(const json::Node& node, json::Tag<ModelSourcePlanFile>) {
  ModelSourcePlanFile out;
  json::ObjectReader r("struct ModelSourcePlanFile");
  // All four fields are required, including the integrity object and the list of sources.
  r.required("relPath", out.relPath)
      .required("sizeBytes", out.sizeBytes)
      .required("integrity", out.integrity)
      .required("sources", out.sources);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

json::Result<ModelSourcePlan> decode_json(const json::Node& node, json::Tag<ModelSourcePlan>) {
  ModelSourcePlan out;
  json::ObjectReader r("struct ModelSourcePlan");
  r.required("files", out.files);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace mrvn::staging
