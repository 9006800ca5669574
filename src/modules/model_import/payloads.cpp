/*
 * Reads and writes the model_import wire records. Enums map to wire words through arrays indexed
 * by the enum's underlying value, so each array's order must match its enum's declaration order.
 * Readers use json::ObjectReader, which refuses unknown keys for the four command payloads and not
 * for the preflight records. ProbeImportUnit reads its kind tag first and then requires only that
 * variant's fields, and its writer and operator== follow the same split by kind.
 * write_probe_response builds the whole object and then walks it to refuse any key or string that
 * is not valid UTF-8.
 */
#include "modules/model_import/payloads.hpp"

#include <limits>
#include <utility>

#include "json/object_writer.hpp"
#include "lib/text.hpp"

namespace mrvn::model_import {
namespace {

// The index equals the enum value: "link" is 0 (Link), "move" 1 (Move), "copy" 2 (Copy);
// reordering either side changes both reading and writing.
constexpr std::string_view kModeWords[] = {"link", "move", "copy"};
// Same rule: the order must follow HubCache, HubRepository, RawWeights.
constexpr std::string_view kFolderKindWords[] = {"hub_cache", "hub_repository", "raw_weights"};
// Same rule: the order must follow Managed, Referenced, External.
constexpr std::string_view kOwnershipWords[] = {"managed", "referenced", "external"};
// Same rule: the order must follow Repository, GgufQuant, RawWeights.
constexpr std::string_view kUnitKindWords[] = {"repository", "gguf_quant", "raw_weights"};

/// A count whose wire type is the machine word (`repoCount`, `shard_count`).
struct WordCount {
  std::uint64_t value = 0;
};

[[maybe_unused]] json::Result<WordCount> decode_json(const json::Node& node, json::Tag<WordCount>) {
  // The bound is the largest size_t, so where size_t is 32 bits a count above 4294967295 is
  // refused even though the uint64_t field could hold it.
  auto n = json::detail::read_unsigned(node, std::numeric_limits<std::size_t>::max(), "usize");
  if (!n) return std::unexpected(std::move(n.error()));
  return WordCount{*n};
}

}  // namespace

// Precondition: kind must be a declared enumerator, because the cast value indexes the array
// unchecked.
std::string_view folder_kind_word(ModelFolderKind kind) { return kFolderKindWords[static_cast<std::size_t>(kind)]; }
std::string_view ownership_word(SourceOwnership ownership) {
  return kOwnershipWords[static_cast<std::size_t>(ownership)];
}
std::string_view unit_kind_word(ImportUnitKind kind) { return kUnitKindWords[static_cast<std::size_t>(kind)]; }

// Copy is the fallback after the switch, so any value other than Link or Move yields copy.
const ModeAvailability& ProbeModes::of(ImportMode mode) const {
  switch (mode) {
    case ImportMode::Link:
      return link;
    case ImportMode::Move:
      return move;
    case ImportMode::Copy:
      break;
  }
  return copy;
}

ModeAvailability& ProbeModes::of(ImportMode mode) {
  // Reuses the const overload and casts the const away, which is legal because this object is
  // itself non-const here.
  return const_cast<ModeAvailability&>(std::as_const(*this).of(mode));
}

// Example: two RawWeights units that differ only in hf_repo compare equal, since those fields are
// neither written nor read for that kind.
bool ProbeImportUnit::operator==(const ProbeImportUnit& other) const {
  if (kind != other.kind || id != other.id || label != other.label || size_bytes != other.size_bytes ||
      modes != other.modes) {
    return false;
  }
  if (kind == ImportUnitKind::RawWeights) return true;
  if (hf_repo != other.hf_repo || revision != other.revision) return false;
  if (kind == ImportUnitKind::Repository) return true;
  return group_key == other.group_key && weight_bytes == other.weight_bytes && shared_bytes == other.shared_bytes &&
         shard_count == other.shard_count;
}

// ---- readers ---------------------------------------------------------------

json::Result<ImportMode> decode_json(const json::Node& node, json::Tag<ImportMode>) {
  // read_choice gives the index of the matched word, which is cast back to the enum, so "move"
  // gives 1, that is ImportMode::Move.
  auto i = json::read_choice(node, {kModeWords[0], kModeWords[1], kModeWords[2]});
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<ImportMode>(*i);
}

json::Result<ModelFolderKind> decode_json(const json::Node& node, json::Tag<ModelFolderKind>) {
  auto i = json::read_choice(node, {kFolderKindWords[0], kFolderKindWords[1], kFolderKindWords[2]});
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<ModelFolderKind>(*i);
}

json::Result<SourceOwnership> decode_json(const json::Node& node, json::Tag<SourceOwnership>) {
  auto i = json::read_choice(node, {kOwnershipWords[0], kOwnershipWords[1], kOwnershipWords[2]});
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<SourceOwnership>(*i);
}

json::Result<ModeAvailability> decode_json(const json::Node& node, json::Tag<ModeAvailability>) {
  ModeAvailability m;
  json::ObjectReader r("struct ModeAvailability");
  // A missing reason leaves the optional empty.
  r.allow_duplicates().required("available", m.available).optional("reason", m.reason);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return m;
}

json::Result<ProbeModes> decode_json(const json::Node& node, json::Tag<ProbeModes>) {
  ProbeModes m;
  json::ObjectReader r("struct ProbeModes");
  r.allow_duplicates().required("link", m.link).required("move", m.move).required("copy", m.copy);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return m;
}

json::Result<ProbeRepository> decode_json(const json::Node& node, json::Tag<ProbeRepository>) {
  ProbeRepository p;
  json::ObjectReader r("struct ProbeRepository");
  // Every repository field is required; unknown keys are skipped because refuse_unknown is not
  // set.
  r.allow_duplicates()
      .required("hfRepo", p.hfRepo)
      .required("revision", p.revision)
      .required("sizeBytes", p.sizeBytes)
      .required("sourceRelativePath", p.sourceRelativePath)
      .required("unitIds", p.unitIds)
      .required("rootFullyListed", p.rootFullyListed)
      .required("modes", p.modes);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<ProbeImportUnit> decode_json(const json::Node& node, json::Tag<ProbeImportUnit>) {
  // The tag decides the variant before any other member is looked at.
  auto tag = json::read_tag(node, "kind", {kUnitKindWords[0], kUnitKindWords[1], kUnitKindWords[2]},
                            "internally tagged enum ProbeImportUnit");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Every other member is decided by this kind, so it must be set before the reader is configured.
  ProbeImportUnit u;
  u.kind = static_cast<ImportUnitKind>(*tag);
  WordCount shards;
  json::ObjectReader r(u.kind == ImportUnitKind::Repository   ? "struct variant ProbeImportUnit::Repository"
                       : u.kind == ImportUnitKind::GgufQuant ? "struct variant ProbeImportUnit::GgufQuant"
                                                             : "struct variant ProbeImportUnit::RawWeights");
  r.allow_duplicates()
      .skip("kind")
      .required("id", u.id)
      .required("label", u.label)
      .required("size_bytes", u.size_bytes)
      .required("modes", u.modes);
  // Only Repository and GgufQuant units require these; on a RawWeights unit they are skipped and
  // left empty.
  if (u.kind != ImportUnitKind::RawWeights) r.required("hf_repo", u.hf_repo).required("revision", u.revision);
  if (u.kind == ImportUnitKind::GgufQuant) {
    r.required("group_key", u.group_key)
        .required("weight_bytes", u.weight_bytes)
        .required("shared_bytes", u.shared_bytes)
        .required("shard_count", shards);
  }
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  // Copied only after the read succeeds, and for any kind other than GgufQuant shards keeps its
  // default of 0.
  u.shard_count = shards.value;
  return u;
}

json::Result<ProbeModelFolderResponse> decode_json(const json::Node& node, json::Tag<ProbeModelFolderResponse>) {
  ProbeModelFolderResponse p;
  WordCount repo_count;
  json::ObjectReader r("struct ProbeModelFolderResponse");
  r.allow_duplicates()
      .required("kind", p.kind)
      .required("canonicalPath", p.canonicalPath)
      .required("repoCount", repo_count)
      .required("totalBytes", p.totalBytes)
      .required("sourceOwnership", p.sourceOwnership)
      .optional("suggestedSlug", p.suggestedSlug)
      .required("repositories", p.repositories)
      .required("units", p.units)
      .required("modes", p.modes);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  // The count is read through WordCount and copied into the uint64_t field only on success.
  p.repoCount = repo_count.value;
  return p;
}

json::Result<ProbeModelFolderPayload> decode_json(const json::Node& node, json::Tag<ProbeModelFolderPayload>) {
  ProbeModelFolderPayload p;
  json::ObjectReader r("struct ProbeModelFolderPayload");
  // Strict: {"path":"/m","x":1} is refused for its unknown key "x".
  r.refuse_unknown().allow_duplicates().required("path", p.path);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<CancelModelImportPayload> decode_json(const json::Node& node, json::Tag<CancelModelImportPayload>) {
  CancelModelImportPayload p;
  json::ObjectReader r("struct CancelModelImportPayload");
  // Strict in the same way: operationId is the only key accepted.
  r.refuse_unknown().allow_duplicates().required("operationId", p.operationId);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<ImportModelFolderPayload> decode_json(const json::Node& node, json::Tag<ImportModelFolderPayload>) {
  ImportModelFolderPayload p;
  json::ObjectReader r("struct ImportModelFolderPayload");
  // The payload's own keys are strict while expected is a preflight read leniently; the whole
  // payload is later compared with == when a request joins a running import under the same
  // operationId.
  r.refuse_unknown()
      .allow_duplicates()
      .required("operationId", p.operationId)
      .required("path", p.path)
      .required("mode", p.mode)
      .optional("slug", p.slug)
      .optional("expectedRootSha256", p.expectedRootSha256)
      .required("expected", p.expected)
      .required("selectedUnitIds", p.selectedUnitIds);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<DeleteModelFolderUnitsPayload> decode_json(const json::Node& node,
                                                        json::Tag<DeleteModelFolderUnitsPayload>) {
  DeleteModelFolderUnitsPayload p;
  json::ObjectReader r("struct DeleteModelFolderUnitsPayload");
  // Strict like the import payload, but with no mode, slug or operation id.
  r.refuse_unknown()
      .allow_duplicates()
      .required("path", p.path)
      .required("expected", p.expected)
      .required("selectedUnitIds", p.selectedUnitIds);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

// ---- writers ---------------------------------------------------------------

namespace {

json::Value nullable_text(const std::optional<std::string>& text) {
  // An empty optional becomes JSON null rather than an absent key, which keeps the rule that every
  // key is written.
  if (!text) return nullptr;
  return *text;
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

/// The first text (key or string) of `v` that is not UTF-8, or none.
const std::string* first_invalid_text(const json::Value& v) {
  // Walks depth first and returns a pointer into v, so v must outlive the result.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return text::is_valid_utf8(s) ? nullptr : &s;
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (const auto* bad = first_invalid_text(item)) return bad;
    }
  } else if (v.is_object()) {
    for (const auto& [key, item] : v.get_ref<const json::Object&>()) {
      // A key is checked before its value, so the first bad text found is the key when both are
      // invalid.
      if (!text::is_valid_utf8(key)) return &key;
      if (const auto* bad = first_invalid_text(item)) return bad;
    }
  }
  return nullptr;
}

}  // namespace

json::Value write_mode_availability(const ModeAvailability& mode) {
  // nullable writes null when there is no reason, so "reason" is always present.
  return json::ObjectWriter().required("available", mode.available).nullable("reason", mode.reason).take();
}

json::Value write_probe_modes(const ProbeModes& modes) {
  return json::ObjectWriter()
      .required("link", write_mode_availability(modes.link))
      .required("move", write_mode_availability(modes.move))
      .required("copy", write_mode_availability(modes.copy))
      .take();
}

json::Value write_probe_repository(const ProbeRepository& repository) {
  return json::ObjectWriter()
      .required("hfRepo", repository.hfRepo)
      .required("revision", repository.revision)
      .required("sizeBytes", repository.sizeBytes)
      .required("sourceRelativePath", repository.sourceRelativePath)
      .required("unitIds", text_array(repository.unitIds))
      .required("rootFullyListed", repository.rootFullyListed)
      .required("modes", write_probe_modes(repository.modes))
      .take();
}

json::Value write_probe_unit(const ProbeImportUnit& unit) {
  json::ObjectWriter w;
  // The kind word comes from the same array the reader matches, so a written unit reads back as
  // the same variant.
  w.required("kind", std::string(unit_kind_word(unit.kind)))
      .required("id", unit.id)
      .required("label", unit.label)
      .required("size_bytes", unit.size_bytes)
      .required("modes", write_probe_modes(unit.modes));
  // Mirrors the reader's split by kind, which is what lets a preflight the worker wrote read back
  // into an equal record.
  if (unit.kind != ImportUnitKind::RawWeights) w.required("hf_repo", unit.hf_repo).required("revision", unit.revision);
  if (unit.kind == ImportUnitKind::GgufQuant) {
    w.required("group_key", unit.group_key)
        .required("weight_bytes", unit.weight_bytes)
        .required("shared_bytes", unit.shared_bytes)
        .required("shard_count", unit.shard_count);
  }
  return w.take();
}

std::expected<json::Value, std::string> write_probe_response(const ProbeModelFolderResponse& response) {
  json::Value repositories = json::Value::array();
  for (const auto& r : response.repositories) repositories.push_back(write_probe_repository(r));
  json::Value units = json::Value::array();
  for (const auto& u : response.units) units.push_back(write_probe_unit(u));
  // The whole object is built first and validated once afterwards, instead of each string being
  // checked as it is added.
  json::Value out = json::ObjectWriter()
                        .required("kind", std::string(folder_kind_word(response.kind)))
                        .required("canonicalPath", response.canonicalPath)
                        .required("repoCount", response.repoCount)
                        .required("totalBytes", response.totalBytes)
                        .required("sourceOwnership", std::string(ownership_word(response.sourceOwnership)))
                        .required("suggestedSlug", nullable_text(response.suggestedSlug))
                        .required("repositories", std::move(repositories))
                        .required("units", std::move(units))
                        .required("modes", write_probe_modes(response.modes))
                        .take();
  if (const auto* bad = first_invalid_text(out)) {
    // The offending text is made valid with to_valid_utf8 so that the error message itself can be
    // sent.
    return std::unexpected("text is not valid UTF-8: " + text::to_valid_utf8(*bad));
  }
  return out;
}

std::expected<json::Value, module::ModuleError> probe_reply_json(const ProbeModelFolderResponse& response) {
  auto out = write_probe_response(response);
  // Any write failure becomes a failed ModuleError carrying the UTF-8 cause after the fixed
  // prefix.
  if (!out) return std::unexpected(module::ModuleError::failed("cannot serialize preflight: " + out.error()));
  return std::move(*out);
}

}  // namespace mrvn::model_import
