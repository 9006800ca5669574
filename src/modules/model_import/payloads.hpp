// The model_import module's command payloads and its probe reply (the
// preflight, echoed back by the controller as `expected`).
//
// The four payloads are read strictly (an unlisted key is refused); the
// preflight records are read leniently (unlisted keys are skipped at any
// depth). A key given twice counts once with its last value. Counts are
// JSON integers only (12.0 and 1e3 are refused). A preflight the worker
// wrote reads back into an equal record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"

namespace mrvn::model_import {

/// How selected units enter the primary hub.
enum class ImportMode : std::uint8_t { Link, Move, Copy };
/// What a probed folder is.
enum class ModelFolderKind : std::uint8_t { HubCache, HubRepository, RawWeights };
/// How the worker stands to a probed folder ("referenced" is read-only).
enum class SourceOwnership : std::uint8_t { Managed, Referenced, External };
/// The variant of an import unit.
enum class ImportUnitKind : std::uint8_t { Repository, GgufQuant, RawWeights };

/// Wire words: "hub_cache", ...
std::string_view folder_kind_word(ModelFolderKind kind);
std::string_view ownership_word(SourceOwnership ownership);
std::string_view unit_kind_word(ImportUnitKind kind);

struct ModeAvailability {
  bool available = false;
  /// Why the mode cannot be used; none when there is no reason.
  std::optional<std::string> reason;

  bool operator==(const ModeAvailability&) const = default;
};

struct ProbeModes {
  ModeAvailability link;
  ModeAvailability move;
  ModeAvailability copy;

  bool operator==(const ProbeModes&) const = default;
  const ModeAvailability& of(ImportMode mode) const;
  ModeAvailability& of(ImportMode mode);
};

/// One hub repository of a probed folder.
struct ProbeRepository {
  std::string hfRepo;
  std::string revision;
  std::uint64_t sizeBytes = 0;
  /// Relative to the probed folder; "." for the folder itself.
  std::string sourceRelativePath;
  std::vector<std::string> unitIds;
  bool rootFullyListed = false;
  ProbeModes modes;

  bool operator==(const ProbeRepository&) const = default;
};

/// One unit that can be imported or deleted on its own. Only the fields of
/// its `kind` are written, read and compared: `hf_repo` and `revision` for
/// repository and GGUF quant units, the `group_key` ... `shard_count` four
/// for GGUF quant units.
struct ProbeImportUnit {
  ImportUnitKind kind = ImportUnitKind::Repository;
  std::string id;
  std::string label;
  /// For a GGUF quant: `weight_bytes` + `shared_bytes`.
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;
  std::string group_key;
  std::uint64_t weight_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shard_count = 0;

  bool operator==(const ProbeImportUnit& other) const;
};

/// The reply of cmd:probe_model_folder.
struct ProbeModelFolderResponse {
  ModelFolderKind kind = ModelFolderKind::HubCache;
  std::string canonicalPath;
  std::uint64_t repoCount = 0;
  std::uint64_t totalBytes = 0;
  SourceOwnership sourceOwnership = SourceOwnership::External;
  std::optional<std::string> suggestedSlug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;

  bool operator==(const ProbeModelFolderResponse&) const = default;
};

struct ProbeModelFolderPayload {
  std::string path;

  bool operator==(const ProbeModelFolderPayload&) const = default;
};

struct CancelModelImportPayload {
  std::string operationId;

  bool operator==(const CancelModelImportPayload&) const = default;
};

struct ImportModelFolderPayload {
  std::string operationId;
  std::string path;
  ImportMode mode = ImportMode::Link;
  std::optional<std::string> slug;
  std::optional<std::string> expectedRootSha256;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selectedUnitIds;

  bool operator==(const ImportModelFolderPayload&) const = default;
};

struct DeleteModelFolderUnitsPayload {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selectedUnitIds;

  bool operator==(const DeleteModelFolderUnitsPayload&) const = default;
};

// Readers (found by json::read / json::decode through argument-dependent
// lookup).
json::Result<ImportMode> decode_json(const json::Node& node, json::Tag<ImportMode>);
json::Result<ModelFolderKind> decode_json(const json::Node& node, json::Tag<ModelFolderKind>);
json::Result<SourceOwnership> decode_json(const json::Node& node, json::Tag<SourceOwnership>);
json::Result<ModeAvailability> decode_json(const json::Node& node, json::Tag<ModeAvailability>);
json::Result<ProbeModes> decode_json(const json::Node& node, json::Tag<ProbeModes>);
json::Result<ProbeRepository> decode_json(const json::Node& node, json::Tag<ProbeRepository>);
json::Result<ProbeImportUnit> decode_json(const json::Node& node, json::Tag<ProbeImportUnit>);
json::Result<ProbeModelFolderResponse> decode_json(const json::Node& node, json::Tag<ProbeModelFolderResponse>);
json::Result<ProbeModelFolderPayload> decode_json(const json::Node& node, json::Tag<ProbeModelFolderPayload>);
json::Result<CancelModelImportPayload> decode_json(const json::Node& node, json::Tag<CancelModelImportPayload>);
json::Result<ImportModelFolderPayload> decode_json(const json::Node& node, json::Tag<ImportModelFolderPayload>);
json::Result<DeleteModelFolderUnitsPayload> decode_json(const json::Node& node,
                                                        json::Tag<DeleteModelFolderUnitsPayload>);

/// A command's payload read as `T`; a payload that does not read is a
/// BadPayload error carrying the reader's message.
template <class T>
std::expected<T, module::ModuleError> read_payload(const json::Value& payload) {
  auto out = json::decode<T>(payload);
  if (!out) return std::unexpected(module::ModuleError::bad_payload(out.error().message()));
  return std::move(*out);
}

// Writers: every key of every record, in wire order; none as null.
json::Value write_mode_availability(const ModeAvailability& mode);
json::Value write_probe_modes(const ProbeModes& modes);
json::Value write_probe_repository(const ProbeRepository& repository);
json::Value write_probe_unit(const ProbeImportUnit& unit);
/// The preflight as a JSON object, or why it cannot be one (a text that is
/// not UTF-8 cannot be sent).
std::expected<json::Value, std::string> write_probe_response(const ProbeModelFolderResponse& response);
/// The reply of cmd:probe_model_folder; a preflight that cannot be written
/// fails with "cannot serialize preflight: {cause}".
std::expected<json::Value, module::ModuleError> probe_reply_json(const ProbeModelFolderResponse& response);

}  // namespace mrvn::model_import
